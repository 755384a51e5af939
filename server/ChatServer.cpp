#include "server/ChatServer.h"

#include "server/ChatRoom.h"
#include "server/LocalBackend.h"
#include "server/ServerLog.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace
{
// Bounds what one readyRead pulls from a socket, and so what Qt buffers for it.
constexpr qint64 kReadChunk = 64 * 1024;
constexpr int kAcceptRetryMs = 100;
}

CChatServer::CChatServer(std::unique_ptr<IRoomBackend> pBackend, QObject* pParent)
    : QObject(pParent)
    , m_pLog(std::make_unique<CServerLog>())
    , m_pBackend(pBackend ? std::move(pBackend) : std::make_unique<CLocalBackend>())
    , m_pRoom(std::make_unique<CChatRoom>(m_pBackend.get(), m_pLog.get()))
    , m_pListener(new QTcpServer(this))
    , m_pFlushTimer(new QTimer(this))
{
    m_pFlushTimer->setSingleShot(true);
    connect(m_pFlushTimer, &QTimer::timeout, this, &CChatServer::OnFlushTimeout);
    connect(m_pListener, &QTcpServer::newConnection, this, &CChatServer::OnNewConnections);
    connect(m_pListener, &QTcpServer::acceptError, this, &CChatServer::OnAcceptError);
}

CChatServer::~CChatServer()
{
    // A backend may still run answers as it goes: the room and the
    // connections they reach must outlive it.
    m_pBackend.reset();
    for (auto& pConn : m_vConnections)
    {
        QTcpSocket* pSocket = pConn->GetSocket();
        pSocket->disconnect(this);
        pSocket->abort();
        delete pSocket;
    }
}

bool CChatServer::Listen(const QHostAddress& address, quint16 nPort)
{
    return m_pListener->listen(address, nPort);
}

QString CChatServer::GetErrorString() const
{
    return m_pListener->errorString();
}

QHostAddress CChatServer::GetAddress() const
{
    return m_pListener->serverAddress();
}

quint16 CChatServer::GetPort() const
{
    return m_pListener->serverPort();
}

void CChatServer::OnNewConnections()
{
    while (m_pListener->hasPendingConnections())
    {
        QTcpSocket* pSocket = m_pListener->nextPendingConnection();
        const QByteArray baPeer =
            pSocket->peerAddress().toString().toUtf8() + ':' + QByteArray::number(pSocket->peerPort());
        if (!m_bAvailable && !m_bShuttingDown)
        {
            RefuseWithDown(pSocket, baPeer);
            continue;
        }
        if (m_bShuttingDown || qsizetype(m_vConnections.size()) >= m_nMaxConnections)
        {
            Log("refused " + baPeer + ": at the limit of " + QByteArray::number(m_nMaxConnections)
                + " connections");
            pSocket->abort();
            pSocket->deleteLater();
            continue;
        }
        pSocket->setReadBufferSize(kReadChunk);
        pSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto pOwned = std::make_unique<CClientConnection>(this, m_nNextId++, pSocket, kMaxLine);
        CClientConnection* pConn = pOwned.get();
        m_vConnections.push_back(std::move(pOwned));
        connect(pSocket, &QTcpSocket::readyRead, this, [this, pConn] { OnReadyRead(pConn); });
        connect(pSocket, &QTcpSocket::disconnected, this, [this, pConn] { OnClosed(pConn); });
        connect(pSocket, &QTcpSocket::errorOccurred, this, [this, pConn] { OnClosed(pConn); });
        Log(m_pRoom->Who(pConn) + " connected from " + baPeer);
        m_pRoom->AddConnection(pConn);
        // A peer may have written before we got here; its readyRead is still to come.
    }
    ReapEnded();
}

void CChatServer::OnAcceptError()
{
    // Qt pauses accepting on errors such as running out of descriptors; the
    // listener must come back once some have been freed.
    Log("accept failed: " + m_pListener->errorString().toUtf8());
    QTimer::singleShot(kAcceptRetryMs, this, [this] {
        if (!m_bShuttingDown)
            m_pListener->resumeAccepting();
    });
}

void CChatServer::OnReadyRead(CClientConnection* pConn)
{
    if (pConn->IsEnding())
        return;
    if (m_bShuttingDown)
    {
        // Nothing more is run; the input is only drained so it cannot pile up.
        pConn->GetSocket()->readAll();
        return;
    }
    ReadInput(pConn);
    ReapEnded();
}

void CChatServer::OnClosed(CClientConnection* pConn)
{
    if (pConn->IsEnding())
        return;
    // Lines that arrived just before the close still count.
    if (!m_bShuttingDown)
        ReadInput(pConn);
    EndConnection(pConn, "closed");
    ReapEnded();
}

void CChatServer::ReadInput(CClientConnection* pConn)
{
    QTcpSocket* pSocket = pConn->GetSocket();
    CLineReader& reader = pConn->GetReader();
    QByteArray baLine;
    while (!pConn->IsEnding())
    {
        if (pConn->IsInputHeld())
        {
            pConn->SetStoppedAtHold();
            break;
        }
        if (!reader.HasUnconsumed())
        {
            if (pSocket->bytesAvailable() <= 0)
                break;
            reader.Append(pSocket->read(kReadChunk));
        }
        switch (reader.Next(baLine))
        {
        case CLineReader::NeedMore:
            break;
        case CLineReader::TooLong:
            m_pRoom->HandleTooLong(pConn);
            break;
        case CLineReader::Line:
            m_pRoom->HandleLine(pConn, baLine);
            break;
        }
    }
}

CClientConnection* CChatServer::FindConnection(quint64 nId) const
{
    for (const auto& pConn : m_vConnections)
    {
        if (pConn->GetId() == nId)
            return pConn.get();
    }
    return nullptr;
}

void CChatServer::ResumeInput(CClientConnection* pConn)
{
    // Called from inside an answer: the lines that waited run in a callback of their own.
    QTimer::singleShot(0, this, [this, nId = pConn->GetId()] {
        CClientConnection* pWaiting = FindConnection(nId);
        if (!pWaiting || pWaiting->IsEnding() || m_bShuttingDown)
            return;
        ReadInput(pWaiting);
        ReapEnded();
    });
}

void CChatServer::EndConnection(CClientConnection* pConn, const char* pszWhy)
{
    if (pConn->IsEnding())
        return;
    pConn->SetEnding();
    m_vEnded.push_back(pConn);
    Log(m_pRoom->Who(pConn) + ' ' + pszWhy);
}

void CChatServer::ReapEnded()
{
    if (m_bReaping)
        return;
    m_bReaping = true;
    // Telling the others may push one more over its output bound: loop until
    // nothing is left to reap.
    for (size_t i = 0; i < m_vEnded.size(); ++i)
    {
        CClientConnection* pConn = m_vEnded[i];
        QTcpSocket* pSocket = pConn->GetSocket();
        pSocket->disconnect(this);
        pSocket->abort();
        // Possibly inside one of this socket's own signals: not deleted at once.
        pSocket->deleteLater();
        m_pRoom->RemoveConnection(pConn);
        auto it = std::find_if(m_vConnections.begin(), m_vConnections.end(),
                               [pConn](const auto& p) { return p.get() == pConn; });
        m_vConnections.erase(it);
    }
    m_vEnded.clear();
    m_bReaping = false;

    if (m_bShuttingDown && m_vConnections.empty() && !m_bFinished)
    {
        m_bFinished = true;
        m_pFlushTimer->stop();
        m_pBackend->Release([this] { Finish(); });
    }
}

void CChatServer::Finish()
{
    // The backend may answer from inside the call or later: Finished is
    // emitted from the event loop either way, once.
    QTimer::singleShot(0, this, [this] { emit Finished(); });
}

void CChatServer::SetAvailable(bool bAvailable)
{
    if (bAvailable == m_bAvailable)
        return;
    m_bAvailable = bAvailable;
    if (m_bShuttingDown)
        return;
    if (bAvailable)
    {
        Log("serving");
        return;
    }
    Log("not serving until the cluster is back: " + QByteArray::number(m_vConnections.size())
        + " connections closed with DOWN");
    CloseAllWithDown();
}

void CChatServer::CloseAllWithDown()
{
    std::vector<quint64> vClosing;
    // As in Shutdown: a socket may report itself closed inside the walk.
    m_bReaping = true;
    for (auto& pConn : m_vConnections)
    {
        if (pConn->IsEnding())
            continue;
        pConn->Send(QByteArrayLiteral("DOWN\r\n"));
        // A hold that is never released: none of its lines run any more, and
        // nothing is sent after DOWN once the socket is closing.
        pConn->HoldInput();
        pConn->GetSocket()->disconnectFromHost();
        vClosing.push_back(pConn->GetId());
    }
    m_bReaping = false;
    QTimer::singleShot(kShutdownFlushMs, this, [this, vClosing] {
        for (quint64 nId : vClosing)
        {
            CClientConnection* pConn = FindConnection(nId);
            if (pConn && !pConn->IsEnding())
                EndConnection(pConn, "dropped: output not flushed in time");
        }
        ReapEnded();
    });
    ReapEnded();
}

void CChatServer::RefuseWithDown(QTcpSocket* pSocket, const QByteArray& baPeer)
{
    Log("refused " + baPeer + ": not serving until the cluster is back");
    connect(pSocket, &QTcpSocket::disconnected, pSocket, &QObject::deleteLater);
    pSocket->write(QByteArrayLiteral("DOWN\r\n"));
    pSocket->disconnectFromHost();
    // A peer that does not take even that much is not waited for.
    QTimer::singleShot(kShutdownFlushMs, pSocket, [pSocket] {
        pSocket->abort();
        pSocket->deleteLater();
    });
}

void CChatServer::Shutdown()
{
    if (m_bShuttingDown)
        return;
    m_bShuttingDown = true;
    m_pListener->close();
    Log("shutting down: " + QByteArray::number(m_vConnections.size()) + " connections");
    m_pRoom->AnnounceDown();
    // Closing waits for each socket's output to drain; a socket with nothing
    // pending may report itself closed right here, so reaping is held until
    // the walk is over.
    m_bReaping = true;
    for (auto& pConn : m_vConnections)
    {
        if (!pConn->IsEnding())
            pConn->GetSocket()->disconnectFromHost();
    }
    m_bReaping = false;
    m_pFlushTimer->start(kShutdownFlushMs);
    ReapEnded();
}

void CChatServer::OnFlushTimeout()
{
    for (auto& pConn : m_vConnections)
    {
        if (!pConn->IsEnding())
            EndConnection(pConn.get(), "dropped: output not flushed in time");
    }
    ReapEnded();
}

void CChatServer::Log(const QByteArray& baLine)
{
    m_pLog->Write(baLine);
}
