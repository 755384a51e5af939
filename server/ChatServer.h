// The chat server: accepts connections, feeds their lines to the room and
// shuts down cleanly. Single-threaded; all work happens in the event loop's
// callbacks.
#pragma once

#include "server/ClientConnection.h"
#include "server/RoomBackend.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <memory>
#include <vector>

class CChatRoom;
class CServerLog;
class QTcpServer;
class QTcpSocket;
class QTimer;

class CChatServer : public QObject, public IConnectionOwner
{
    Q_OBJECT
public:
    static constexpr qsizetype kMaxLine = 4096;
    static constexpr int kDefaultMaxConnections = 1000;
    static constexpr int kShutdownFlushMs = 1000;

    // Runs the room on pBackend, or alone in this process when it is null.
    explicit CChatServer(std::unique_ptr<IRoomBackend> pBackend = nullptr, QObject* pParent = nullptr);
    ~CChatServer() override;

    void SetMaxConnections(int nMax) { m_nMaxConnections = nMax; }

    bool Listen(const QHostAddress& address, quint16 nPort);
    QString GetErrorString() const;
    QHostAddress GetAddress() const;
    quint16 GetPort() const;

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

signals:
    void Finished();

private:
    void OnNewConnections();
    void OnAcceptError();
    void OnReadyRead(CClientConnection* pConn);
    void OnClosed(CClientConnection* pConn);
    void OnFlushTimeout();

    void ReadInput(CClientConnection* pConn);
    // Sends DOWN to every peer and closes it, flushing for at most a second.
    void CloseAllWithDown();
    void RefuseWithDown(QTcpSocket* pSocket, const QByteArray& baPeer);
    void Finish();
    CClientConnection* FindConnection(quint64 nId) const;


    // Ending is two-step: EndConnection only flags the connection, so that
    // lists being walked never change under the walker; ReapEnded, called
    // when a callback finishes, removes it and tells the room.
    void ReapEnded();

    void Log(const QByteArray& baLine);

    std::unique_ptr<CServerLog> m_pLog;
    std::unique_ptr<IRoomBackend> m_pBackend;
    std::unique_ptr<CChatRoom> m_pRoom;
    QTcpServer* m_pListener;
    QTimer* m_pFlushTimer;
    int m_nMaxConnections = kDefaultMaxConnections;
    quint64 m_nNextId = 1;
    bool m_bShuttingDown = false;
    bool m_bFinished = false;
    bool m_bReaping = false;
    bool m_bAvailable = true;

    std::vector<std::unique_ptr<CClientConnection>> m_vConnections;
    std::vector<CClientConnection*> m_vEnded;
};
