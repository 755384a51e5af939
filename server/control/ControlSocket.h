// The operators' way in: a Unix domain socket, never a network port. Each
// connection carries one command and gets one answer, then is closed.
//
// Only root and the members of one group may use it: the socket file is
// 0660 and that group's (0600 without one; 0666 when the server may not
// give it to the group), and every peer is checked by its credentials
// (SO_PEERCRED, and SO_PEERGROUPS for its groups) whatever the file's mode. A peer that is refused is told so and
// closed.
//
// A command is one line: its words separated by US (0x1f), the first word
// "text" or "json" for the answer's form, ended by LF. Words hold no
// control characters. The answer is "ok" or "refused" on a line of its
// own, then the answer's text, then the end of the stream.
//
// Bounds: a line of at most kMaxRequest bytes and kMaxWords words, sent
// within kTimeoutMs; at most kMaxPeers connections at once (one more is
// closed at once). A peer past a bound is closed.
#pragma once

#include "server/ops/EventTimer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

struct event;
struct event_base;

class CControlSocket
{
public:
    static constexpr size_t kMaxRequest = 8192;
    static constexpr size_t kMaxWords = 64;
    static constexpr size_t kMaxPeers = 16;
    static constexpr int kTimeoutMs = 5000;

    struct SRequest
    {
        std::vector<std::string> vWords;  // the command's, the form left out
        bool bJson = false;
        uint32_t nUid = 0;
    };
    struct SReply
    {
        bool bOk = false;
        std::string strBody;
    };
    // The handler answers through reply, later or at once; an answer for a
    // peer that has gone meanwhile is dropped.
    using Reply = std::function<void(const SReply& reply)>;
    using Handler = std::function<void(const SRequest& request, Reply reply)>;
    using LogLine = std::function<void(const std::string& strLine)>;

    CControlSocket(event_base* pBase, Handler handler, LogLine log);
    ~CControlSocket();
    CControlSocket(const CControlSocket&) = delete;
    CControlSocket& operator=(const CControlSocket&) = delete;

    // Listens at strPath, for root and members of nGroup (-1 for root
    // alone). A socket left at strPath by an earlier run is replaced; any
    // other file there is not. False with GetErrorString() set.
    bool Listen(const std::string& strPath, gid_t nGroup);
    std::string GetErrorString() const { return m_strError; }
    // Something the log should say about how it listens, or empty.
    std::string GetNote() const { return m_strNote; }
    // Looks a group up by name or number; false when there is none.
    static bool FindGroup(const std::string& strName, gid_t& nGroup);

private:
    struct SPeer;
    static void OnAccept(int fd, short nWhat, void* pArg);
    static void OnPeer(int fd, short nWhat, void* pArg);
    void Accept();
    void Read(SPeer* pPeer);
    void Write(SPeer* pPeer);
    void Answer(SPeer* pPeer, bool bOk, const std::string& strBody);
    void Drop(SPeer* pPeer);
    bool MayUse(int fd, uid_t& nUid) const;

    event_base* m_pBase;
    Handler m_handler;
    LogLine m_log;
    std::string m_strPath;
    std::string m_strError;
    std::string m_strNote;
    gid_t m_nGroup = gid_t(-1);
    bool m_bHasGroup = false;
    int m_fd = -1;
    event* m_pAccept = nullptr;
    std::vector<std::unique_ptr<SPeer>> m_vPeers;
    std::vector<std::unique_ptr<SPeer>> m_vDropped;
    CEventTimer m_reaper;
    uint64_t m_nRefused = 0;
    uint64_t m_nNextPeer = 1;
};
