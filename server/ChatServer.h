// The chat server: accepts connections, runs every command line and shuts down
// cleanly. Single-threaded; all work happens in the event loop's callbacks.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>

#include <memory>
#include <vector>

class CClientConnection;
class QTcpServer;
class QTimer;

class CChatServer : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype kMaxLine = 4096;
    static constexpr qint64 kMaxOutput = 1024 * 1024;
    static constexpr int kDefaultMaxConnections = 1000;
    static constexpr int kShutdownFlushMs = 1000;

    explicit CChatServer(QObject* pParent = nullptr);
    ~CChatServer() override;

    void SetMaxConnections(int nMax) { m_nMaxConnections = nMax; }

    bool Listen(const QHostAddress& address, quint16 nPort);
    QString GetErrorString() const;
    QHostAddress GetAddress() const;
    quint16 GetPort() const;

    // Tells every peer DOWN, stops accepting and flushes for at most a second;
    // Finished follows once every connection is gone.
    void Shutdown();

signals:
    void Finished();

private:
    void OnNewConnections();
    void OnAcceptError();
    void OnReadyRead(CClientConnection* pConn);
    void OnClosed(CClientConnection* pConn);
    void OnFlushTimeout();

    void ReadInput(CClientConnection* pConn);
    void HandleLine(CClientConnection* pConn, const QByteArray& baLine);
    void DoList(CClientConnection* pConn);
    void DoJoin(CClientConnection* pConn, const QByteArray& baNick);
    void DoNick(CClientConnection* pConn, const QByteArray& baNick);
    void DoSay(CClientConnection* pConn, const QByteArray& baText);
    void DoWhisper(CClientConnection* pConn, const QByteArray& baRest);
    void DoBye(CClientConnection* pConn);
    void Rename(CClientConnection* pConn, const QByteArray& baNick);
    // 0 when the nick may be taken by pConn, else the error code to answer.
    int CheckNewNick(CClientConnection* pConn, const QByteArray& baNick) const;
    CClientConnection* FindJoined(const QByteArray& baNick) const;

    void Send(CClientConnection* pConn, const QByteArray& baLine);
    void SendError(CClientConnection* pConn, int nCode, const QByteArray& baText = {});
    void SendToAll(const QByteArray& baLine);
    void SendToJoined(const QByteArray& baLine);

    // Ending is two-step: MarkEnded only flags the connection, so that lists
    // being walked never change under the walker; ReapEnded, called when a
    // callback finishes, removes it and tells the others.
    void MarkEnded(CClientConnection* pConn, const char* pszWhy);
    void ReapEnded();
    void RemoveJoined(CClientConnection* pConn);

    void Log(const QByteArray& baLine) const;
    QByteArray Who(const CClientConnection* pConn) const;

    QTcpServer* m_pListener;
    QTimer* m_pFlushTimer;
    int m_nMaxConnections = kDefaultMaxConnections;
    quint64 m_nNextId = 1;
    bool m_bShuttingDown = false;
    bool m_bFinished = false;
    bool m_bReaping = false;

    std::vector<std::unique_ptr<CClientConnection>> m_vConnections;
    std::vector<CClientConnection*> m_vJoined;   // in the order they joined
    QHash<QByteArray, CClientConnection*> m_mapNicks;   // by Nick::Key
    std::vector<CClientConnection*> m_vEnded;
};
