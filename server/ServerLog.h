// The server's log, one line per event, written so that it never stops the
// event loop: lines wait in a bounded buffer and go out when the descriptor
// takes them. A reader that does not keep up loses lines, never the server;
// how many were lost is logged once there is room again.
#pragma once

#include <QByteArray>

class QSocketNotifier;

class CServerLog
{
public:
    static constexpr qsizetype kDefaultBound = 256 * 1024;

    // Logs to fd (standard error by default), which stays open; -1 logs nowhere.
    explicit CServerLog(int fd = 2, qsizetype nBound = kDefaultBound);
    ~CServerLog();
    CServerLog(const CServerLog&) = delete;
    CServerLog& operator=(const CServerLog&) = delete;

    void Write(const QByteArray& baLine);
    // Writes what the descriptor takes now, waiting at most nTimeoutMs for it
    // to take the rest (used on the way out).
    void Flush(int nTimeoutMs);

    quint64 GetDropped() const { return m_nDropped; }
    qsizetype GetPending() const { return m_baPending.size() - m_nPendingPos; }

private:
    enum Mode
    {
        Nowhere,
        Ready,      // never blocks: non-blocking, or a file
        Socket,     // send with MSG_DONTWAIT
        Polled,     // blocking pipe or terminal: written only when poll allows
    };

    void Pump();
    // One write of at most nMax bytes; the count taken, 0 when it would block,
    // -1 on an error.
    qsizetype WriteSome(const char* pData, qsizetype nSize);
    void Append(const QByteArray& baText);

    int m_fd;
    int m_fdOwned = -1;
    Mode m_nMode = Nowhere;
    qsizetype m_nBound;
    QByteArray m_baPending;
    qsizetype m_nPendingPos = 0;
    quint64 m_nDropped = 0;
    bool m_bBroken = false;
    QSocketNotifier* m_pNotifier = nullptr;
};
