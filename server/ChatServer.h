// The chat server: accepts connections, feeds their lines to the room, writes
// what the room sends, keeps memory within its bounds and shuts down cleanly.
//
// One thread owns everything: the event loop, the room, every rule and every
// count; the room's order is made there and nowhere else. What costs most
// (the system calls that read and write the sockets, framing, TLS) it hands
// to its I/O threads (CIoThreads) in the phases of a turn: the threads read
// every connection that is due (read phase); the main thread runs the lines
// that came, in the same fair order as with one thread, queueing shared
// lines; the threads write every connection that has output (write phase).
// Each phase ends at a barrier, so no connection is ever touched by two
// threads at once and nothing needs a lock. With one thread the phases run
// on the main thread, through the same code.
//
// Reading follows writing: a connection whose unsent output is above
// kReadPauseAt is not read until it has drained (its input waits in the
// kernel, and TCP slows its sender), and when the unsent output of all
// connections passes the output budget nobody is read until it is back under.
// Only a peer that takes nothing for kStallMs loses its connection: when its
// own output is past kMaxOutput, or, largest first, while the budget is passed.
#pragma once

#include "server/IoThreads.h"
#include "server/connection/ClientConnection.h"
#include "server/connection/Listener.h"
#include "server/ops/ConnectionLimits.h"
#include "server/ops/EventTimer.h"
#include "server/ops/Metrics.h"
#include "server/ops/RefusalLog.h"
#include "server/ops/ServerLog.h"
#include "server/room/RoomBackend.h"
#include "server/room/SharedLine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CChatRoom;
class IAdmissionGate;
class INickGate;
class CTlsContext;
class CTlsHandshake;
struct event_base;

class CChatServer : public IConnectionOwner
{
public:
    static constexpr size_t kMaxLine = 4096;
    // An idle connection costs the process about 1 KiB (19,000 idle ones:
    // 24 MB resident) and the kernel its socket buffers: ten thousand fit
    // beside the output budget, and it takes over 300 addresses to fill them
    // at kDefaultMaxPerAddress. Lowered at start to what the process's
    // descriptors allow (main.cpp).
    static constexpr int kDefaultMaxConnections = 10000;
    static constexpr int kShutdownFlushMs = 1000;
    static constexpr int64_t kMaxOutput = 1024 * 1024;
    // Low, so that a room of many peers holds little output: toggling a
    // connection's read interest costs one system call. Lower still costs
    // throughput under a flood (more pauses, each a turn of the loop); at
    // 500 clients 16 KiB gave about a fifth fewer lines per second than 32.
    static constexpr int64_t kReadPauseAt = 32 * 1024;
    static constexpr int64_t kDefaultOutputBudget = 64 * 1024 * 1024;
    static constexpr int64_t kStallMs = 5000;
    // Lines run for one connection before the others get their turn.
    static constexpr int kLinesPerTurn = 64;
    // Read at once, one read a connection a turn (about kLinesPerTurn chat
    // lines); what a connection must leave unread of it, it keeps.
    static constexpr size_t kReadChunk = 4096;
    // While input keeps arriving, a turn goes on reading for up to this long
    // before it writes, so that one write carries the lines of many senders
    // (a write costs the same for one line as for fifty). A turn that finds
    // nothing new writes at once: a quiet room waits one look at the sockets.
    static constexpr int64_t kGatherInputUs = 500;
    // Lines a second per connection, and how many may come in a row: a fast
    // typist sends well under one line a second, and the burst takes a paste
    // of 30 lines together with the LIST a client sends after every join,
    // rename or leave it sees. Twenty a second lasting is twenty times any
    // typist and still follows a room where twenty people come or go each
    // second; a client sending at wire speed is read at that pace instead.
    static constexpr int64_t kDefaultLineRate = 20;
    static constexpr int64_t kDefaultLineBurst = 100;
    // Connections from one address (an IPv6 /64): a few dozen, as other
    // chat servers allow; a small office behind one NAT fits, and it takes
    // over 300 addresses to fill the default number of connections.
    static constexpr int kDefaultMaxPerAddress = 32;
    // A client writes each line whole: one that has begun a line and not
    // finished it within this time holds its connection for nothing. Even
    // a 4 KiB line over a link of 2 kB/s takes 2 s.
    static constexpr int kDefaultLineTimeoutMs = 30 * 1000;
    // TLS handshakes a second from one address, and how many in a row: a
    // client makes one a connection, and a whole office reconnecting after
    // a restart fits the burst. A handshake costs the server a signature,
    // far more than it costs the peer.
    static constexpr int64_t kDefaultHandshakeRate = 5;
    static constexpr int64_t kHandshakeBurstSeconds = 8;

    // Runs the room on pBackend, or alone in this process when it is null;
    // logs to pLog, or to standard error when it is null. Everything runs
    // on pBase, which must outlive the server.
    explicit CChatServer(event_base* pBase, std::unique_ptr<IRoomBackend> pBackend = nullptr,
                         std::unique_ptr<CServerLog> pLog = nullptr);
    ~CChatServer() override;
    CChatServer(const CChatServer&) = delete;
    CChatServer& operator=(const CChatServer&) = delete;

    void SetMaxConnections(int nMax) { m_nMaxConnections = nMax; }
    void SetOutputBudget(int64_t nBytes) { m_nBudget = nBytes; }
    // nRate 0 turns the line rate off. Applies to connections made after.
    void SetLineRate(int64_t nRate, int64_t nBurst)
    {
        m_nLineRate = nRate;
        m_nLineBurst = nBurst;
    }
    // 0 turns the limit off.
    void SetMaxPerAddress(int nMax) { m_addresses.SetMax(nMax); }
    // Threads that read and write the connections, this one included (1 by
    // default: everything on this thread). Before the server serves anyone.
    void SetThreads(int nThreads);
    int GetThreads() const { return m_pIo->GetCount(); }
    // A connection that has begun a line and not finished it within nMs is closed.
    void SetLineTimeout(int nMs) { m_nLineTimeoutMs = nMs; }
    void SetHandshakeTimeout(int nMs) { m_nHandshakeTimeoutMs = nMs; }
    // TLS handshakes a second per address (0: no limit), with a burst of
    // kHandshakeBurstSeconds' worth.
    void SetHandshakeRate(int64_t nRate)
    {
        m_handshakeRate.Configure(nRate, std::max<int64_t>(1, nRate * kHandshakeBurstSeconds));
    }

    // Whether strAddress is a numeric IPv4 or IPv6 address.
    static bool IsNumericAddress(const std::string& strAddress);
    // strAddress is a numeric IPv4 or IPv6 address.
    bool Listen(const std::string& strAddress, uint16_t nPort);
    std::string GetErrorString() const { return m_listener.GetErrorString(); }
    // The address listened on, numeric; IPv6 ones in brackets.
    std::string GetAddress() const { return m_listener.GetAddress(); }
    uint16_t GetPort() const { return m_listener.GetPort(); }

    // Serves a connected stream socket, which the server now owns. It counts
    // under its peer's address for the per-address limit (a local socket
    // under none).
    void AddConnection(int fd, const std::string& strPeer);
    // The same, with the key its address is counted under as the accept told it.
    void AddConnection(int fd, const std::string& strPeer, const std::string& strAddressKey);
    int GetConnectionCount() const { return int(m_vConnections.size()); }

    // TLS: the certificate (PEM, with its chain if any) and the private key
    // (PEM) that TLS peers are served with. False with strError set when
    // they cannot be loaded or do not belong together.
    bool LoadTls(const std::string& strCertFile, const std::string& strKeyFile, std::string& strError);
    // Loads the same files again: new peers get the new certificate, those
    // connected keep theirs; files that fail to load leave the old ones in
    // use. Both outcomes are logged.
    void ReloadTls();
    // Serves a connected stream socket over TLS once its handshake is done;
    // until then it is not part of the room. Needs LoadTls.
    void AddTlsConnection(int fd, const std::string& strPeer);
    void AddTlsConnection(int fd, const std::string& strPeer, const std::string& strAddressKey);
    bool ListenTls(const std::string& strAddress, uint16_t nPort);
    std::string GetTlsErrorString() const { return m_tlsListener.GetErrorString(); }
    std::string GetTlsAddress() const { return m_tlsListener.GetAddress(); }
    uint16_t GetTlsPort() const { return m_tlsListener.GetPort(); }
    // Peers whose handshake is under way.
    int GetHandshakeCount() const { return int(m_vHandshakes.size()); }
    // The unsent output of all connections, as the budget counts it: every
    // queued reference, and every line they point to once.
    int64_t GetOutputCost() const;

    CServerLog& GetLog() { return *m_pLog; }

    // What the metrics read.
    const SServerCounters& GetCounters() const { return m_counters; }
    int GetUsersJoined() const;
    int GetThrottledCount() const;
    int GetTlsConnectionCount() const;
    int64_t GetOutputBudget() const { return m_nBudget; }
    uint64_t GetLogDropped() const { return m_pLog->GetDropped(); }

    bool IsShuttingDown() const { return m_bShuttingDown; }

    // Called once the server has shut down.
    void SetOnFinished(std::function<void()> fn) { m_fnFinished = std::move(fn); }

    // Tells every peer DOWN, stops accepting and flushes for at most a second;
    // the finish call follows once every connection is gone and the backend
    // has given up what this server held.
    void Shutdown();

    // A cluster node serves only while its backend can keep the room's
    // promises. Becoming unavailable tells every peer DOWN and closes it;
    // while unavailable, each new peer gets DOWN and is closed at once.
    void SetAvailable(bool bAvailable);
    // A cluster node starts unavailable, before it listens: nobody to tell, nothing to log.
    void StartUnavailable() { m_bAvailable = false; }
    bool IsAvailable() const { return m_bAvailable; }
    // While a cluster node waits for a lost Redis to come back: nobody's
    // input is read (TCP slows the senders; nothing is dropped), output
    // still goes out, and new peers wait unwelcomed until the hold ends (or
    // get DOWN if the node gives up). Welcome, not DOWN, because the wait is
    // usually short and a client turned away has to reconnect by hand; and
    // no greeting, so that a load balancer's check sees a node that cannot
    // serve now.
    void SetHeld(bool bHeld);
    bool IsHeld() const { return m_bHeld; }
    // Ends a connection with DOWN, found by its id (a member the cluster
    // lost for good).
    void CloseWithDown(uint64_t nConn);

    // Operators: who may come in and who may hold which nick (none of either
    // by default; set before the first connection), and what they act on.
    void SetAdmissionGate(IAdmissionGate* pGate) { m_pAdmissionGate = pGate; }
    void SetNickGate(INickGate* pGate);
    CChatRoom& GetRoom() { return *m_pRoom; }
    // Every connection of this server that is not ending, in the order they came.
    std::vector<const CClientConnection*> GetConnections() const;
    const CClientConnection* FindConnection(uint64_t nConn) const;
    // Whispers strNotice to the peer as the server, tells it DOWN and closes
    // it; false when no such connection is open.
    bool CloseByOperator(uint64_t nConn, const std::string& strNotice);

    void EndConnection(CClientConnection* pConn, const char* pszWhy) override;
    void ResumeInput(CClientConnection* pConn) override;
    void OutputQueued(CClientConnection* pConn, int64_t nCost, bool bStarted) override;
    void BroadcastsTaken(CClientConnection* pConn, int64_t nCost, uint32_t nLines, bool bStarted) override;
    CBroadcastLog& GetBroadcasts() override;
    void Readable(CClientConnection* pConn) override;
    void Writable(CClientConnection* pConn) override;

private:
    void OnFlushTimeout();
    void OnWatch();
    // Connections and handshakes together are at the limit: strPeer is
    // refused, with DOWN on the plain port.
    bool RefuseAtLimit(int fd, const std::string& strPeer, const std::string& strAddressKey, bool bTls);
    // The listener had no descriptor to spare: fd, accepted on the spare,
    // is refused.
    void RefuseForDescriptors(int fd, const std::string& strPeer, const std::string& strAddressKey, bool bTls);
    // Counts a connection refused at once for nReason and logs it through
    // the refusal log; closes fd unless it is -1.
    void Refuse(int fd, const std::string& strAddressKey, ECloseReason nReason, const std::string& strCause,
                const std::string& strLine);
    // Closes connections that have held an unfinished line past the line timeout.
    void CloseIncompleteLines(int64_t nNowMs);
    void Serve(int fd, const std::string& strPeer, const std::string& strAddressKey, SSL* pSsl);
    void HandshakeFinished(CTlsHandshake* pHandshake, bool bOk, const std::string& strWhy);
    // Notes what operators see of a new connection and asks the admission
    // gate; false when it was turned away (and is closing).
    bool AdmitByOperators(CClientConnection* pConn);

    int64_t NowMs() const;
    // Runs up to a turn's worth of the connection's lines.
    void Serve(CClientConnection* pConn);
    void ServeLines(CClientConnection* pConn);
    // Whether its lines may run now (nothing holds them), and whether it may
    // also be read (its output is under kReadPauseAt as well).
    bool MayRun(const CClientConnection* pConn) const;
    bool MayRead(const CClientConnection* pConn) const;
    void AddToBacklog(CClientConnection* pConn);
    void AddToDirty(CClientConnection* pConn);
    // The read phase: every connection of vDue that may read now reads one chunk.
    // Every due handshake's step, spread over the I/O threads; what each
    // found is acted on here after.
    void HandshakePhase();
    void ReadPhase(const std::vector<CClientConnection*>& vDue);
    // The write phase: every dirty connection writes what the kernel takes.
    void WritePhase();
    // What follows a connection's write, on the main thread.
    void Flushed(CClientConnection* pConn, bool bOk);
    void ArmTurn();
    // Ends a turn of the event loop: the backlog gets its turn, queued output
    // is written, the bounds are kept and ended connections are removed.
    void FinishTurn();
    // Whether the queued output is written now, or the turn reads on first
    // (kGatherInputUs).
    bool ShouldWriteNow();
    void ResumeAll();
    // Input paused for the budget resumes below this, a little under it, so
    // that it does not flap around the budget line after line.
    int64_t ResumeMark() const { return m_nBudget - m_nBudget / 8; }
    void EnforceBudget();
    // Sends DOWN, runs none of the peer's lines any more and closes the
    // connection once that is written (or after at most a second).
    void CloseWithDown(CClientConnection* pConn);
    // The connection may not run another line now: it rests until a token is back.
    void Throttle(CClientConnection* pConn);

    // Ending is two-step: EndConnection only flags the connection, so that
    // lists being walked never change under the walker; ReapEnded, called
    // when a turn finishes, removes it and tells the room.
    void ReapEnded();

    // The room said a line to nRefs members, who take it from its log later.
    void BroadcastAdded(uint32_t nRefs);

    void Log(const std::string& strLine);
    static void OnTimedLineReleased(void* pContext, double dSeconds);

    event_base* m_pBase;
    SServerCounters m_counters;
    std::unique_ptr<CServerLog> m_pLog;
    std::unique_ptr<IRoomBackend> m_pBackend;
    std::unique_ptr<CChatRoom> m_pRoom;
    CListener m_listener;
    CListener m_tlsListener;
    CEventTimer m_flushTimer;
    CEventTimer m_turnTimer;
    CEventTimer m_watchTimer;
    CEventTimer m_finishTimer;
    std::function<void()> m_fnFinished;
    std::chrono::steady_clock::time_point m_start;
    int m_nMaxConnections = kDefaultMaxConnections;
    int64_t m_nBudget = kDefaultOutputBudget;
    int64_t m_nRefCost = 0;
    // References to broadcasts that members have still to take from the
    // room's log (counted in the budget at their share of a queue block).
    int64_t m_nBroadcastRefs = 0;
    int64_t m_nLineRate = kDefaultLineRate;
    int64_t m_nLineBurst = kDefaultLineBurst;
    CAddressCount m_addresses;
    CAddressRate m_handshakeRate;
    CRefusalLog m_refusals;
    int m_nLineTimeoutMs = kDefaultLineTimeoutMs;
    int m_nHandshakeTimeoutMs;
    uint64_t m_nNextId = 1;
    bool m_bPausedAll = false;
    bool m_bTurnArmed = false;
    // Since when output waits unwritten (microseconds since m_start), or -1;
    // and the bytes received when the last turn ended.
    int64_t m_nOutputWaitsSinceUs = -1;
    uint64_t m_nReceivedAtTurnEnd = 0;
    bool m_bShuttingDown = false;
    uint64_t m_nClosedInShutdown = 0;
    uint64_t m_nDroppedInShutdown = 0;
    bool m_bFinished = false;
    bool m_bReaping = false;
    bool m_bAvailable = true;
    bool m_bHeld = false;

    IAdmissionGate* m_pAdmissionGate = nullptr;
    std::unique_ptr<CTlsContext> m_pTls;
    std::vector<std::unique_ptr<CTlsHandshake>> m_vHandshakes;
    // Handshakes that can take a step, taken at the start of the next turn.
    std::vector<CTlsHandshake*> m_vHandshakesDue;
    // Some handshake finished: it is removed when the turn ends.
    bool m_bHandshakesFinished = false;

    // What each I/O thread keeps between phases: the buffer it reads into
    // (slabs lent to the connections it read until the turn has run their
    // lines), and the lines and queue blocks whose last use was a write of
    // its, which the main thread frees after the phase.
    struct SWorker
    {
        static constexpr size_t kSlab = 64 * 1024;
        std::vector<std::unique_ptr<char[]>> vSlabs;
        size_t nSlab = 0;
        size_t nUsed = 0;
        std::unique_ptr<CSharedLine::CDropList> pDrops = std::make_unique<CSharedLine::CDropList>();
        std::vector<void*> vBlocks;
        // Room for nMax bytes, which Commit then takes (nMax <= kSlab).
        char* Reserve(size_t nMax);
        void Commit(size_t n) { nUsed += n; }
        // Starts the next read phase, keeping as many slabs as the last one used.
        void Reset();
    };
    struct SFlush
    {
        CClientConnection* pConn;
        int64_t nRefBefore;
        int64_t nQueuedBefore;
        uint32_t nTaken;
        bool bOk;
    };
    std::unique_ptr<CIoThreads> m_pIo;
    std::vector<SWorker> m_vWorkers;
    std::vector<CClientConnection*> m_vReadNow;
    std::vector<SFlush> m_vFlushes;

    std::vector<std::unique_ptr<CClientConnection>> m_vConnections;
    std::vector<CClientConnection*> m_vEnded;
    std::vector<CClientConnection*> m_vDirty;
    std::vector<CClientConnection*> m_vBacklog;
    std::vector<CClientConnection*> m_vUnwelcomed;  // came while held
};
