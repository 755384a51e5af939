// The server's log, one line per event, written so that it never stops the
// event loop: lines wait in a bounded buffer and go out when the descriptor
// takes them. A reader that does not keep up loses lines, never the server;
// how many were lost is logged once there is room again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct event;
struct event_base;

class CServerLog
{
public:
    static constexpr size_t kDefaultBound = 256 * 1024;

    // Logs to fd (standard error by default), which stays open; -1 logs nowhere.
    explicit CServerLog(int fd = 2, size_t nBound = kDefaultBound);
    ~CServerLog();
    CServerLog(const CServerLog&) = delete;
    CServerLog& operator=(const CServerLog&) = delete;

    // Lines that wait are written when the descriptor takes them, as pBase
    // tells; without it, only when the next line comes.
    void Watch(event_base* pBase);

    void Write(std::string_view line);
    // Writes what the descriptor takes now, waiting at most nTimeoutMs for it
    // to take the rest (used on the way out).
    void Flush(int nTimeoutMs);

    uint64_t GetDropped() const { return m_nDropped; }
    size_t GetPending() const { return m_strPending.size() - m_nPendingPos; }

private:
    enum Mode
    {
        Nowhere,
        Ready,   // never blocks: non-blocking, or a file
        Socket,  // send with MSG_DONTWAIT
        Polled,  // blocking pipe or terminal: written only when poll allows
    };

    static void OnWritable(int fd, short nWhat, void* pArg);
    void Pump();
    // One write of at most nSize bytes; the count taken, 0 when it would
    // block, -1 on an error.
    int64_t WriteSome(const char* pData, size_t nSize);
    void Append(std::string_view text);
    void SetWatching(bool bOn);

    int m_fd;
    int m_fdOwned = -1;
    Mode m_nMode = Nowhere;
    size_t m_nBound;
    std::string m_strPending;
    size_t m_nPendingPos = 0;
    uint64_t m_nDropped = 0;
    bool m_bBroken = false;
    event* m_pEvent = nullptr;
    bool m_bWatching = false;
};
