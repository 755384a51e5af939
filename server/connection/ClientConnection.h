// One peer of the chat server: its socket, its framing state, its queue of
// unsent output and whether its input is held or paused. It knows nothing of
// the room's rules: to the room it is a participant (IRoomParticipant), and
// the server decides when it reads and writes.
//
// The output queue (CLineQueue) holds references to shared lines
// (CSharedLine): a line said to the whole room is stored once, and each
// queue pays only for its reference.
//
// A connection is plain or TLS, and nothing above it knows which. Over TLS
// the queue is gathered into one record's worth of bytes (16 KiB) and
// written with one SSL_write: encryption copies every byte once anyway, and
// a record per line would cost a system call and a record header per line.
// A write the kernel did not take is offered again from the queue, which
// has not moved on meanwhile (OpenSSL accepts the moved buffer).
//
// Threads: everything runs on the server's main thread except reading
// (ReadAhead) and writing (Flush), which the server's I/O threads do in
// phases while the main thread waits. Those two touch only the
// connection's own socket, TLS session, reader and queue, never the event
// loop: the socket's events are brought in line by the main thread after.
#pragma once

#include "server/connection/LineQueue.h"
#include "server/connection/LineReader.h"
#include "server/ops/ConnectionLimits.h"
#include "server/ops/EventTimer.h"
#include "server/room/BroadcastLog.h"
#include "server/room/RoomParticipant.h"
#include "server/room/SharedLine.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CClientConnection;
struct event;
struct event_base;
typedef struct ssl_st SSL;

// What a connection tells the server that owns it.
class IConnectionOwner
{
public:
    virtual ~IConnectionOwner() = default;
    // The connection must end; the owner removes it once the current callback is over.
    virtual void EndConnection(CClientConnection* pConn, const char* pszWhy) = 0;
    // Input that was held while a command waited may be read again.
    virtual void ResumeInput(CClientConnection* pConn) = 0;
    // Output was queued, costing nCost more; bStarted when the queue was empty.
    virtual void OutputQueued(CClientConnection* pConn, int64_t nCost, bool bStarted) = 0;
    // nLines broadcasts were taken from the room's log into the queue (on
    // the main thread), costing nCost more; bStarted when it was empty.
    virtual void BroadcastsTaken(CClientConnection* pConn, int64_t nCost, uint32_t nLines, bool bStarted) = 0;
    // The room's log of broadcasts, which outlives the owner's connections.
    virtual CBroadcastLog& GetBroadcasts() = 0;
    virtual void Readable(CClientConnection* pConn) = 0;
    virtual void Writable(CClientConnection* pConn) = 0;
};

class CClientConnection : public IRoomParticipant
{
public:
    // Bytes read from the socket at once, into a buffer the reading thread
    // lends for the turn. What a connection has to leave of it unread (its
    // turn is over, or its input is held) is all it keeps of its own, with a
    // partial line.
    static constexpr size_t kMaxReceive = 16 * 1024;

    // What one plain write is given at most, gathered from the queued lines.
    static constexpr size_t kPlainGather = 64 * 1024;

    // One TLS record's worth of plain text: what one SSL_write is given.
    static constexpr size_t kTlsRecord = 16 * 1024;

    // fd is a connected, non-blocking stream socket the connection now owns,
    // watched on pBase. pSsl, when given, is a TLS session on fd whose
    // handshake is done; the connection owns it too.
    CClientConnection(IConnectionOwner* pOwner, event_base* pBase, uint64_t nId, int fd, size_t nMaxLine,
                      SSL* pSsl = nullptr);
    ~CClientConnection() override;
    CClientConnection(const CClientConnection&) = delete;
    CClientConnection& operator=(const CClientConnection&) = delete;

    uint64_t GetId() const override { return m_nId; }
    int GetFd() const { return m_fd; }
    bool IsTls() const { return m_pSsl != nullptr; }
    SSL* GetSsl() const { return m_pSsl; }
    // "plain" or "tls".
    const char* GetTransport() const { return m_pSsl ? "tls" : "plain"; }
    // The TLS version and suite ("TLS 1.3, TLS_AES_128_GCM_SHA256"); empty when plain.
    std::string DescribeTls() const;
    CLineReader& GetReader() { return m_reader; }

    // Queues one whole line.
    void Deliver(const CSharedLine& line) override;
    void Send(std::string_view line) { Deliver(CSharedLine(line)); }
    void SetAudience(uint8_t nAudience) override;
    // Bytes queued and not yet taken by the kernel: in the queue, and the
    // broadcasts for it still in the room's log.
    int64_t GetQueued() const { return m_queue.GetBytes() + m_broadcasts.GetPendingBytes(m_pOwner->GetBroadcasts()); }
    // Broadcasts for it that it has not taken into its queue yet.
    uint32_t GetBroadcastsPending() const { return m_broadcasts.GetPending(m_pOwner->GetBroadcasts()); }
    // What this queue's references cost, as the server's budget counts them
    // (the lines they point to are counted once, by CSharedLine); those
    // still to take from the log at a reference's share of a block.
    int64_t GetRefCost() const { return m_queue.GetCost(); }
    int64_t GetQueuedCost() const
    {
        return GetRefCost() + GetQueued() +
               int64_t(GetBroadcastsPending()) * CLineQueue::kBlockCost / int64_t(CLineQueue::kBlockRefs);
    }
    // Takes the broadcasts for it from the room's log into its queue, on
    // whichever thread writes it; the number taken, which the caller
    // accounts for. nNowMs is when its output started, if it had none.
    uint32_t TakeBroadcasts(int64_t nNowMs);
    // Writes what the kernel takes; false when the peer is gone. nNowMs is
    // recorded when any byte was taken. Touches no event: the caller sets
    // the write interest after.
    bool Flush(int64_t nNowMs);
    // Drops whatever is queued.
    void DiscardOutput();
    // Reads and drops whatever input waits, so that closing sends no reset.
    void DiscardInput();
    // When the peer last took bytes, or when its output last became
    // non-empty (for output still in the room's log: nNowMs, it just came).
    int64_t GetLastTakenMs(int64_t nNowMs) const
    {
        return m_queue.IsEmpty() && GetBroadcastsPending() > 0 ? nNowMs : m_nLastTakenMs;
    }
    void SetLastTakenMs(int64_t nMs) { m_nLastTakenMs = nMs; }

    // Reads up to nMax bytes (at most kMaxReceive) into pBuffer and hands
    // them to the line reader; the count, 0 at the end of the stream, -1 when
    // nothing is waiting, -2 on an error. Before pBuffer is used again, the
    // reader must keep its rest (CLineReader::KeepRest). Touches no event.
    int64_t Receive(char* pBuffer, size_t nMax);
    // The same, with the result kept for the main thread to take (an I/O
    // thread's work in the read phase).
    void ReadAhead(char* pBuffer, size_t nMax) { m_nReadAhead = Receive(pBuffer, nMax); }
    bool HasReadAhead() const { return m_nReadAhead != kNotRead; }
    int64_t PeekReadAhead() const { return m_nReadAhead; }
    int64_t TakeReadAhead()
    {
        const int64_t nGot = m_nReadAhead;
        m_nReadAhead = kNotRead;
        return nGot;
    }
    // Input already read from the socket but not yet received (inside the TLS
    // layer): the socket will not report it again.
    bool HasBufferedInput() const;

    // Whether input waits in the socket, without taking it: Waiting, Nothing,
    // or Ended (the end of the stream, or an error, which a read will tell).
    enum EInput
    {
        Waiting,
        Nothing,
        Ended
    };
    EInput PeekInput() const;

    void SetReadEnabled(bool bEnabled);
    void SetWriteEnabled(bool bEnabled);
    bool IsReadEnabled() const { return m_bReadEnabled; }

    // Holds nest (IRoomParticipant); the owner is told to resume the input
    // once the last is released, if the reader stopped at a hold.
    void HoldInput() override { ++m_nHolds; }
    void ReleaseInput() override;
    bool IsInputHeld() const override { return m_nHolds > 0; }
    // The reader stopped at a hold and waits for ReleaseInput.
    void SetStoppedAtHold() { m_bStoppedAtHold = true; }

    // An ending connection gets nothing more and is removed at the next
    // opportunity; set once, never cleared.
    bool IsEnding() const override { return m_bEnding; }
    void SetEnding();
    // Ends once its output is written (the server is going down): nothing
    // more is queued.
    bool IsClosingWhenFlushed() const { return m_bCloseWhenFlushed; }
    void SetCloseWhenFlushed();
    // The peer took no more output (it has closed), but lines it sent
    // before are still to run; nothing is sent to it any more.
    bool HasWriteFailed() const { return m_bWriteFailed; }
    void SetWriteFailed();
    // Ends the connection for pszWhy after nMs unless it has ended by then.
    void EndAfter(int nMs, const char* pszWhy);

    // The peer's line rate. While throttled its input is not read; after nMs
    // the owner is told to resume it (ResumeInput).
    CLineRate& GetRate() { return m_rate; }
    void Throttle(int64_t nMs);
    bool IsThrottled() const { return m_bThrottled; }

    // The key its address is counted under (CAddressCount), empty if none.
    const std::string& GetAddressKey() const { return m_strAddressKey; }
    void SetAddressKey(std::string strKey) { m_strAddressKey = std::move(strKey); }

    // The server's bookkeeping: queued output not yet flushed this turn, and
    // a connection waiting for its next turn.
    bool m_bDirty = false;
    bool m_bInBacklog = false;
    // Its slowing by the line rate has been logged.
    bool m_bThrottleLogged = false;

    int CountLoggedError() override { return ++m_nLoggedErrors; }

    // Why it is closing, once the server knows before it ends (an index the
    // server's metrics use); -1 while not known.
    int m_nCloseReason = -1;
    // Since when (the server's milliseconds) it has held a line it has not
    // finished, or -1.
    int64_t m_nPartialSinceMs = -1;
    // "connected from ..." waits to be logged with its first line: a peer
    // that closes without one (a balancer's health check) is only counted.
    std::string m_strConnectedLog;
    // Its end is logged (not for peers refused at once, which are logged
    // by the refusal log).
    bool m_bLogEnd = true;
    // Removed from the server's lists (ReapEnded).
    bool m_bReaped = false;

    // What an operator sees of it: the peer's numeric address (no port),
    // its TLS key fingerprint (empty when plain or without a certificate),
    // when it came (seconds since the epoch) and the lines it has sent.
    std::string m_strAddress;
    std::string m_strKey;
    int64_t m_nSince = 0;
    uint64_t m_nLines = 0;

private:
    static void OnReadable(int fd, short nWhat, void* pArg);
    static void OnWritable(int fd, short nWhat, void* pArg);
    bool FlushPlain(int64_t nNowMs);
    bool FlushTls(int64_t nNowMs);
    int64_t ReceiveTls(char* pBuffer, size_t nMax);
    // Brings the socket's events in line with what is wanted.
    void ApplyInterest();

    IConnectionOwner* m_pOwner;
    event_base* m_pBase;
    uint64_t m_nId;
    int m_fd;
    CLineReader m_reader;
    event* m_pReadEvent = nullptr;
    event* m_pWriteEvent = nullptr;
    std::unique_ptr<CEventTimer> m_pEndTimer;
    std::unique_ptr<CEventTimer> m_pRateTimer;
    CLineRate m_rate;
    bool m_bThrottled = false;
    std::string m_strAddressKey;
    bool m_bReadEnabled = true;
    bool m_bWriteEnabled = false;
    bool m_bReadWatched = false;
    bool m_bWriteWatched = false;
    SSL* m_pSsl = nullptr;
    // The TLS layer failed: no close_notify is sent on it.
    bool m_bTlsBroken = false;
    // A TLS read must send first (a key update) and waits for the socket to
    // take bytes; the write event then reads too.
    bool m_bReadWantsWrite = false;

    // Takes what the log holds for it now, on the main thread.
    void TakeBroadcastsNow();
    // The audiences it takes broadcasts for: the room's, while it takes
    // any output at all.
    void ApplyAudience();

    CLineQueue m_queue;
    CBroadcastCursor m_broadcasts;
    int64_t m_nLastTakenMs = 0;
    static constexpr int64_t kNotRead = INT64_MIN;
    int64_t m_nReadAhead = kNotRead;

    int m_nHolds = 0;
    bool m_bStoppedAtHold = false;
    bool m_bEnding = false;
    bool m_bCloseWhenFlushed = false;
    bool m_bWriteFailed = false;
    uint8_t m_nRoomAudience = 0;
    int m_nLoggedErrors = 0;
};
