// The chat server: accepts connections, feeds their lines to the room, writes
// what the room sends, keeps memory within its bounds and shuts down cleanly.
// Single-threaded; all work happens in the event loop's callbacks.
//
// Reading follows writing: a connection whose unsent output is above
// kReadPauseAt is not read until it has drained (its input waits in the
// kernel, and TCP slows its sender), and when the unsent output of all
// connections passes the output budget nobody is read until it is back under.
// Only a peer that takes nothing for kStallMs loses its connection: when its
// own output is past kMaxOutput, or, largest first, while the budget is passed.
#pragma once

#include "server/ClientConnection.h"
#include "server/RoomBackend.h"
#include "server/ServerLog.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>

#include <memory>
#include <vector>

class CChatRoom;

class QTcpServer;
class QTimer;

class CChatServer : public QObject, public IConnectionOwner
{
    Q_OBJECT
public:
    static constexpr qsizetype kMaxLine = 4096;
    static constexpr int kDefaultMaxConnections = 1000;
    static constexpr int kShutdownFlushMs = 1000;
    static constexpr qint64 kMaxOutput = 1024 * 1024;
    static constexpr qint64 kReadPauseAt = 256 * 1024;
    static constexpr qint64 kDefaultOutputBudget = 64 * 1024 * 1024;
    static constexpr qint64 kStallMs = 5000;
    // Lines run for one connection before the others get their turn.
    static constexpr int kLinesPerTurn = 64;
    static constexpr int kReceivesPerTurn = 4;
    static constexpr qsizetype kReadChunk = 16 * 1024;

    // Runs the room on pBackend, or alone in this process when it is null;
    // logs to pLog, or to standard error when it is null.
    explicit CChatServer(std::unique_ptr<IRoomBackend> pBackend = nullptr,
                         std::unique_ptr<CServerLog> pLog = nullptr, QObject* pParent = nullptr);
    ~CChatServer() override;

    void SetMaxConnections(int nMax) { m_nMaxConnections = nMax; }
    void SetOutputBudget(qint64 nBytes) { m_nBudget = nBytes; }

    bool Listen(const QHostAddress& address, quint16 nPort);
    QString GetErrorString() const;
    QHostAddress GetAddress() const;
    quint16 GetPort() const;

    // Serves a connected stream socket, which the server now owns.
    void AddConnection(int fd, const QByteArray& baPeer);
    int GetConnectionCount() const { return int(m_vConnections.size()); }
    // The unsent output of all connections, as the budget counts it.
    qint64 GetOutputCost() const { return m_nTotalCost; }

    CServerLog& GetLog() { return *m_pLog; }

    // Tells every peer DOWN, stops accepting and flushes for at most a second;
    // Finished follows once every connection is gone and the backend has
    // given up what this server held.
    void Shutdown();

    // A cluster node serves only while its backend can keep the room's
    // promises. Becoming unavailable tells every peer DOWN and closes it;
    // while unavailable, each new peer gets DOWN and is closed at once.
    void SetAvailable(bool bAvailable);
    bool IsAvailable() const { return m_bAvailable; }

    void EndConnection(CClientConnection* pConn, const char* pszWhy) override;
    void ResumeInput(CClientConnection* pConn) override;
    void OutputQueued(CClientConnection* pConn, qint64 nCost, bool bStarted) override;
    void Readable(CClientConnection* pConn) override;
    void Writable(CClientConnection* pConn) override;

signals:
    void Finished();

private:
    void OnIncoming(qintptr fd);
    void OnAcceptError();
    void OnFlushTimeout();
    void OnWatch();

    // Runs up to a turn's worth of the connection's lines.
    void Serve(CClientConnection* pConn);
    bool MayRead(const CClientConnection* pConn) const;
    void AddToBacklog(CClientConnection* pConn);
    void FlushOne(CClientConnection* pConn);
    void ArmTurn();
    // Ends a turn of the event loop: the backlog gets its turn, queued output
    // is written, the bounds are kept and ended connections are removed.
    void FinishTurn();
    void ResumeAll();
    // Input paused for the budget resumes below this, a little under it, so
    // that it does not flap around the budget line after line.
    qint64 ResumeMark() const { return m_nBudget - m_nBudget / 8; }
    void EnforceBudget();
    // Sends DOWN, runs none of the peer's lines any more and closes the
    // connection once that is written (or after at most a second).
    void CloseWithDown(CClientConnection* pConn);
    void Finish();

    // Ending is two-step: EndConnection only flags the connection, so that
    // lists being walked never change under the walker; ReapEnded, called
    // when a turn finishes, removes it and tells the room.
    void ReapEnded();

    void Log(const QByteArray& baLine);

    std::unique_ptr<CServerLog> m_pLog;
    std::unique_ptr<IRoomBackend> m_pBackend;
    std::unique_ptr<CChatRoom> m_pRoom;
    QTcpServer* m_pListener;
    QTimer* m_pFlushTimer;
    QTimer* m_pTurnTimer;
    QTimer* m_pWatchTimer;
    QElapsedTimer m_clock;
    int m_nMaxConnections = kDefaultMaxConnections;
    qint64 m_nBudget = kDefaultOutputBudget;
    qint64 m_nTotalCost = 0;
    quint64 m_nNextId = 1;
    bool m_bPausedAll = false;
    bool m_bTurnArmed = false;
    bool m_bShuttingDown = false;
    bool m_bFinished = false;
    bool m_bReaping = false;
    bool m_bAvailable = true;

    std::vector<std::unique_ptr<CClientConnection>> m_vConnections;
    std::vector<CClientConnection*> m_vEnded;
    std::vector<CClientConnection*> m_vDirty;
    std::vector<CClientConnection*> m_vBacklog;
};
