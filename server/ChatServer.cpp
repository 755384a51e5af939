#include "server/ChatServer.h"

#include "server/ChatRoom.h"
#include "server/LocalBackend.h"
#include "server/ServerLog.h"

#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <functional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr int kAcceptRetryMs = 100;
constexpr int kWatchMs = 1000;

// Hands each accepted descriptor over as it is, without a QTcpSocket.
class CAcceptor : public QTcpServer
{
public:
    CAcceptor(std::function<void(qintptr)> fnIncoming, QObject* pParent)
        : QTcpServer(pParent)
        , m_fnIncoming(std::move(fnIncoming))
    {
    }

protected:
    void incomingConnection(qintptr fd) override { m_fnIncoming(fd); }

private:
    std::function<void(qintptr)> m_fnIncoming;
};

QByteArray PeerOf(int fd)
{
    sockaddr_storage addr = {};
    socklen_t nLen = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
        return QByteArrayLiteral("?");
    QHostAddress address(reinterpret_cast<const sockaddr*>(&addr));
    quint16 nPort = 0;
    if (addr.ss_family == AF_INET)
        nPort = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    else if (addr.ss_family == AF_INET6)
        nPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    else
        return QByteArrayLiteral("local");
    return address.toString().toUtf8() + ':' + QByteArray::number(nPort);
}
}

CChatServer::CChatServer(std::unique_ptr<IRoomBackend> pBackend, std::unique_ptr<CServerLog> pLog,
                         QObject* pParent)
    : QObject(pParent)
    , m_pLog(pLog ? std::move(pLog) : std::make_unique<CServerLog>())
    , m_pBackend(pBackend ? std::move(pBackend) : std::make_unique<CLocalBackend>())
    , m_pRoom(std::make_unique<CChatRoom>(m_pBackend.get(), m_pLog.get()))
    , m_pListener(new CAcceptor([this](qintptr fd) { OnIncoming(fd); }, this))
    , m_pFlushTimer(new QTimer(this))
    , m_pTurnTimer(new QTimer(this))
    , m_pWatchTimer(new QTimer(this))
{
    m_clock.start();
    m_pFlushTimer->setSingleShot(true);
    connect(m_pFlushTimer, &QTimer::timeout, this, &CChatServer::OnFlushTimeout);
    m_pTurnTimer->setSingleShot(true);
    m_pTurnTimer->setInterval(0);
    connect(m_pTurnTimer, &QTimer::timeout, this, &CChatServer::FinishTurn);
    m_pWatchTimer->setInterval(kWatchMs);
    connect(m_pWatchTimer, &QTimer::timeout, this, &CChatServer::OnWatch);
    m_pWatchTimer->start();
    connect(m_pListener, &QTcpServer::acceptError, this, &CChatServer::OnAcceptError);
}

CChatServer::~CChatServer()
{
    // A backend may still run answers as it goes: the room and the
    // connections they reach must outlive it.
    m_pBackend.reset();
    m_vConnections.clear();
}

bool CChatServer::Listen(const QHostAddress& address, quint16 nPort)
{
    // Many clients may arrive at once, faster than one turn accepts them.
    m_pListener->setListenBacklogSize(1024);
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

void CChatServer::OnIncoming(qintptr fd)
{
    AddConnection(int(fd), PeerOf(int(fd)));
}

void CChatServer::AddConnection(int fd, const QByteArray& baPeer)
{
    if (m_bShuttingDown || qsizetype(m_vConnections.size()) >= m_nMaxConnections)
    {
        Log("refused " + baPeer + ": at the limit of " + QByteArray::number(m_nMaxConnections)
            + " connections");
        ::close(fd);
        return;
    }
    const int nOn = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
    auto pOwned = std::make_unique<CClientConnection>(this, m_nNextId++, fd, kMaxLine);
    CClientConnection* pConn = pOwned.get();
    m_vConnections.push_back(std::move(pOwned));
    if (!m_bAvailable)
    {
        // Never part of the room: it only learns that nobody is served now.
        Log(m_pRoom->Who(pConn) + " refused " + baPeer + ": not serving until the cluster is back");
        CloseWithDown(pConn);
        return;
    }
    Log(m_pRoom->Who(pConn) + " connected from " + baPeer);
    m_pRoom->AddConnection(pConn);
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
    for (const auto& pConn : m_vConnections)
    {
        if (!pConn->IsEnding() && !pConn->m_bCloseWhenFlushed)
            CloseWithDown(pConn.get());
    }
}

void CChatServer::CloseWithDown(CClientConnection* pConn)
{
    pConn->Send(QByteArrayLiteral("DOWN\r\n"));
    // A hold that is never released: none of its lines run any more. Nothing
    // is queued after DOWN once the connection closes when flushed.
    pConn->HoldInput();
    pConn->m_bCloseWhenFlushed = true;
    QTimer::singleShot(kShutdownFlushMs, this, [this, nId = pConn->GetId()] {
        for (const auto& pOpen : m_vConnections)
        {
            if (pOpen->GetId() == nId && !pOpen->IsEnding())
                EndConnection(pOpen.get(), "dropped: output not flushed in time");
        }
    });
    ArmTurn();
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

void CChatServer::Readable(CClientConnection* pConn)
{
    if (pConn->IsEnding())
        return;
    if (m_bShuttingDown)
    {
        // Nothing more is run; the input is only drained so it cannot pile up.
        char aBuffer[4096];
        const ssize_t nGot = ::recv(pConn->GetFd(), aBuffer, sizeof aBuffer, MSG_DONTWAIT);
        if (nGot == 0 || (nGot < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            EndConnection(pConn, "closed");
        ArmTurn();
        return;
    }
    Serve(pConn);
    ArmTurn();
}

void CChatServer::Writable(CClientConnection* pConn)
{
    FlushOne(pConn);
    ArmTurn();
}

bool CChatServer::MayRead(const CClientConnection* pConn) const
{
    return !m_bShuttingDown && !m_bPausedAll && !pConn->IsInputHeld()
           && pConn->GetQueued() <= kReadPauseAt;
}

void CChatServer::Serve(CClientConnection* pConn)
{
    CLineReader& reader = pConn->GetReader();
    QByteArray baLine;
    int nLines = 0;
    int nReceives = 0;
    while (!pConn->IsEnding())
    {
        if (!MayRead(pConn))
        {
            pConn->SetReadEnabled(false);
            if (pConn->IsInputHeld())
                pConn->SetStoppedAtHold();
            return;
        }
        if (nLines >= kLinesPerTurn || nReceives > kReceivesPerTurn)
        {
            AddToBacklog(pConn);
            return;
        }
        if (!reader.HasUnconsumed())
        {
            const qsizetype nGot = pConn->Receive(kReadChunk);
            if (nGot == -1)
            {
                pConn->SetReadEnabled(true);
                return;
            }
            if (nGot <= 0)
            {
                EndConnection(pConn, "closed");
                return;
            }
            ++nReceives;
        }
        switch (reader.Next(baLine))
        {
        case CLineReader::NeedMore:
            break;
        case CLineReader::TooLong:
            ++nLines;
            m_pRoom->HandleTooLong(pConn);
            break;
        case CLineReader::Line:
            ++nLines;
            m_pRoom->HandleLine(pConn, baLine);
            break;
        }
    }
}

void CChatServer::AddToBacklog(CClientConnection* pConn)
{
    if (pConn->m_bInBacklog || pConn->IsEnding())
        return;
    pConn->m_bInBacklog = true;
    m_vBacklog.push_back(pConn);
    ArmTurn();
}

void CChatServer::ResumeInput(CClientConnection* pConn)
{
    AddToBacklog(pConn);
}

void CChatServer::OutputQueued(CClientConnection* pConn, qint64 nCost, bool bStarted)
{
    m_nTotalCost += nCost;
    if (bStarted)
        pConn->SetLastTakenMs(m_clock.elapsed());
    if (m_nTotalCost > m_nBudget)
        m_bPausedAll = true;
    if (!pConn->m_bDirty)
    {
        pConn->m_bDirty = true;
        m_vDirty.push_back(pConn);
        ArmTurn();
    }
}

void CChatServer::FlushOne(CClientConnection* pConn)
{
    if (pConn->IsEnding())
        return;
    const qint64 nBefore = pConn->GetQueuedCost();
    const bool bOk = pConn->Flush(m_clock.elapsed());
    m_nTotalCost -= nBefore - pConn->GetQueuedCost();
    if (!bOk)
    {
        EndConnection(pConn, "closed");
        return;
    }
    const bool bEmpty = pConn->GetQueued() == 0;
    pConn->SetWriteEnabled(!bEmpty);
    if (bEmpty && pConn->m_bCloseWhenFlushed)
    {
        pConn->DiscardInput();
        EndConnection(pConn, "closed");
        return;
    }
    if (!pConn->IsReadEnabled() && MayRead(pConn))
        AddToBacklog(pConn);
    if (m_bPausedAll && m_nTotalCost <= ResumeMark())
        ResumeAll();
}

void CChatServer::ResumeAll()
{
    m_bPausedAll = false;
    for (const auto& pConn : m_vConnections)
    {
        if (!pConn->IsEnding() && !pConn->IsReadEnabled() && MayRead(pConn.get()))
            AddToBacklog(pConn.get());
    }
}

void CChatServer::ArmTurn()
{
    if (m_bTurnArmed)
        return;
    m_bTurnArmed = true;
    m_pTurnTimer->start();
}

void CChatServer::FinishTurn()
{
    m_bTurnArmed = false;
    std::vector<CClientConnection*> vBacklog;
    vBacklog.swap(m_vBacklog);
    for (CClientConnection* pConn : vBacklog)
    {
        pConn->m_bInBacklog = false;
        if (!pConn->IsEnding())
            Serve(pConn);
    }
    std::vector<CClientConnection*> vDirty;
    vDirty.swap(m_vDirty);
    for (CClientConnection* pConn : vDirty)
    {
        pConn->m_bDirty = false;
        FlushOne(pConn);
    }
    EnforceBudget();
    ReapEnded();
    if (m_bPausedAll && m_nTotalCost <= ResumeMark())
        ResumeAll();
    if (!m_vBacklog.empty() || !m_vDirty.empty())
        ArmTurn();
}

void CChatServer::OnWatch()
{
    const qint64 nNow = m_clock.elapsed();
    for (const auto& pConn : m_vConnections)
    {
        if (!pConn->IsEnding() && pConn->GetQueued() > kMaxOutput
            && nNow - pConn->GetLastTakenMs() >= kStallMs)
            EndConnection(pConn.get(), "not reading: output passed 1 MiB");
    }
    EnforceBudget();
    ArmTurn();
}

void CChatServer::EnforceBudget()
{
    // While input waits for the total to fall, the non-readers make room down
    // to the mark where it resumes; otherwise it could wait for ever.
    const qint64 nTarget = m_bPausedAll ? ResumeMark() : m_nBudget;
    if (m_nTotalCost <= nTarget)
        return;
    const qint64 nNow = m_clock.elapsed();
    std::vector<CClientConnection*> vStalled;
    for (const auto& pConn : m_vConnections)
    {
        if (!pConn->IsEnding() && pConn->GetQueued() > 0 && nNow - pConn->GetLastTakenMs() >= kStallMs)
            vStalled.push_back(pConn.get());
    }
    std::sort(vStalled.begin(), vStalled.end(), [](const CClientConnection* pA, const CClientConnection* pB) {
        return pA->GetQueuedCost() > pB->GetQueuedCost();
    });
    for (CClientConnection* pConn : vStalled)
    {
        if (m_nTotalCost <= nTarget)
            break;
        EndConnection(pConn, "not reading: over the output budget");
    }
}

void CChatServer::EndConnection(CClientConnection* pConn, const char* pszWhy)
{
    if (pConn->IsEnding())
        return;
    pConn->SetEnding();
    m_nTotalCost -= pConn->GetQueuedCost();
    pConn->DiscardOutput();
    m_vEnded.push_back(pConn);
    Log(m_pRoom->Who(pConn) + ' ' + pszWhy);
    ArmTurn();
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
        m_pRoom->RemoveConnection(pConn);
        if (pConn->m_bDirty)
            std::erase(m_vDirty, pConn);
        if (pConn->m_bInBacklog)
            std::erase(m_vBacklog, pConn);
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
    // emitted from the event loop either way.
    QTimer::singleShot(0, this, [this] { emit Finished(); });
}

void CChatServer::Shutdown()
{
    if (m_bShuttingDown)
        return;
    m_bShuttingDown = true;
    m_pListener->close();
    Log("shutting down: " + QByteArray::number(m_vConnections.size()) + " connections");
    m_pRoom->AnnounceDown();
    // Each connection closes once its output is written.
    for (const auto& pConn : m_vConnections)
    {
        pConn->m_bCloseWhenFlushed = true;
        if (!pConn->m_bDirty)
        {
            pConn->m_bDirty = true;
            m_vDirty.push_back(pConn.get());
        }
    }
    m_pFlushTimer->start(kShutdownFlushMs);
    ArmTurn();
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
