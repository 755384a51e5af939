// One peer of the chat server: its socket, its framing state, its queue of
// unsent output and whether its input is held or paused. It knows nothing of
// the room's rules; the server decides when it reads and writes.
#pragma once

#include "server/LineReader.h"

#include <QByteArray>

#include <deque>

class CClientConnection;
class QSocketNotifier;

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
    virtual void OutputQueued(CClientConnection* pConn, qint64 nCost, bool bStarted) = 0;
    virtual void Readable(CClientConnection* pConn) = 0;
    virtual void Writable(CClientConnection* pConn) = 0;
};

class CClientConnection
{
public:
    // Output shorter than this is copied into the queue's own blocks of
    // kBlock bytes; longer lines are queued as they are, shared with every
    // other recipient.
    static constexpr qsizetype kShareFrom = 1024;
    static constexpr qsizetype kBlock = 4096;
    // What one queued piece costs beyond its bytes, counted against the
    // server's output budget.
    static constexpr qint64 kPieceCost = 64;

    // fd is a connected, non-blocking stream socket the connection now owns;
    // -1 makes a connection without one, whose output only queues.
    CClientConnection(IConnectionOwner* pOwner, quint64 nId, int fd, qsizetype nMaxLine);
    ~CClientConnection();
    CClientConnection(const CClientConnection&) = delete;
    CClientConnection& operator=(const CClientConnection&) = delete;

    quint64 GetId() const { return m_nId; }
    int GetFd() const { return m_fd; }
    CLineReader& GetReader() { return m_reader; }

    // Queues one whole line.
    void Send(const QByteArray& baLine);
    // Bytes queued and not yet taken by the kernel.
    qint64 GetQueued() const { return m_nQueued; }
    // What the queue costs in memory, as the server's budget counts it: whole
    // blocks, shared lines as if they were this queue's alone, and the
    // bookkeeping of each piece.
    qint64 GetQueuedCost() const { return m_nCost; }
    // Writes what the kernel takes; false when the peer is gone. nNowMs is
    // recorded when any byte was taken.
    bool Flush(qint64 nNowMs);
    // Takes every queued byte, as if written (for a connection without socket).
    QByteArray TakeOutput();
    // Drops whatever is queued.
    void DiscardOutput();
    // Reads and drops whatever input waits, so that closing sends no reset.
    void DiscardInput();
    // When the peer last took bytes, or when the queue last became non-empty.
    qint64 GetLastTakenMs() const { return m_nLastTakenMs; }
    void SetLastTakenMs(qint64 nMs) { m_nLastTakenMs = nMs; }

    static constexpr qsizetype kMaxReceive = 64 * 1024;
    // Reads up to nMax bytes into the line reader; the count, 0 at the end of
    // the stream, -1 when nothing is waiting, -2 on an error.
    qsizetype Receive(qsizetype nMax);

    void SetReadEnabled(bool bEnabled);
    void SetWriteEnabled(bool bEnabled);
    bool IsReadEnabled() const { return m_bReadEnabled; }

    // While held, no further line of this peer is run: a command waiting for
    // an answer is never overtaken by the ones after it. Holds nest.
    void HoldInput() { ++m_nHolds; }
    void ReleaseInput();
    bool IsInputHeld() const { return m_nHolds > 0; }
    // The reader stopped at a hold and waits for ReleaseInput.
    void SetStoppedAtHold() { m_bStoppedAtHold = true; }

    // An ending connection gets nothing more and is removed at the next
    // opportunity; set once, never cleared.
    bool IsEnding() const { return m_bEnding; }
    void SetEnding();

    // The server's bookkeeping: queued output not yet flushed this turn, and
    // a connection waiting for its next turn.
    bool m_bDirty = false;
    bool m_bInBacklog = false;
    // Ends once its output is written (the server is going down).
    bool m_bCloseWhenFlushed = false;

    // Counts the errors logged for this peer, so that one peer cannot flood the log.
    int CountLoggedError() { return ++m_nLoggedErrors; }

private:
    IConnectionOwner* m_pOwner;
    quint64 m_nId;
    int m_fd;
    CLineReader m_reader;
    QSocketNotifier* m_pReadNotifier = nullptr;
    QSocketNotifier* m_pWriteNotifier = nullptr;
    bool m_bReadEnabled = true;
    bool m_bWriteEnabled = false;

    struct SPiece
    {
        QByteArray ba;
        qint64 nCost;
    };
    std::deque<SPiece> m_dqOut;
    qsizetype m_nHeadOffset = 0;   // bytes of the first piece already written
    bool m_bTailOwned = false;     // the last piece is our own block, open for appending
    qint64 m_nQueued = 0;
    qint64 m_nCost = 0;
    qint64 m_nLastTakenMs = 0;

    int m_nHolds = 0;
    bool m_bStoppedAtHold = false;
    bool m_bEnding = false;
    int m_nLoggedErrors = 0;
};
