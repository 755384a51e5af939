#include "server/ChatServer.h"

#include "server/ClientConnection.h"
#include "server/Nick.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{
// Bounds what one readyRead pulls from a socket, and so what Qt buffers for it.
constexpr qint64 kReadChunk = 64 * 1024;
// Past this many, a peer's errors are no longer logged one by one.
constexpr int kMaxLoggedErrors = 10;
constexpr int kAcceptRetryMs = 100;

bool IsKeyword(const QByteArray& baWord, const char* pszKeyword)
{
    const qsizetype nLen = qsizetype(std::strlen(pszKeyword));
    if (baWord.size() != nLen)
        return false;
    for (qsizetype i = 0; i < nLen; ++i)
    {
        char c = baWord[i];
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != pszKeyword[i])
            return false;
    }
    return true;
}

const QByteArray kCrLf = QByteArrayLiteral("\r\n");
}

CChatServer::CChatServer(QObject* pParent)
    : QObject(pParent)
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
        auto pOwned = std::make_unique<CClientConnection>(m_nNextId++, pSocket, kMaxLine);
        CClientConnection* pConn = pOwned.get();
        m_vConnections.push_back(std::move(pOwned));
        connect(pSocket, &QTcpSocket::readyRead, this, [this, pConn] { OnReadyRead(pConn); });
        connect(pSocket, &QTcpSocket::disconnected, this, [this, pConn] { OnClosed(pConn); });
        connect(pSocket, &QTcpSocket::errorOccurred, this, [this, pConn] { OnClosed(pConn); });
        Log(Who(pConn) + " connected from " + baPeer);
        Send(pConn, QByteArrayLiteral("WELCOME\r\n"));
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
    MarkEnded(pConn, "closed");
    ReapEnded();
}

void CChatServer::ReadInput(CClientConnection* pConn)
{
    QTcpSocket* pSocket = pConn->GetSocket();
    CLineReader& reader = pConn->GetReader();
    QByteArray baLine;
    while (!pConn->IsEnding())
    {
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
            SendError(pConn, 0);
            break;
        case CLineReader::Line:
            HandleLine(pConn, baLine);
            break;
        }
    }
}

void CChatServer::HandleLine(CClientConnection* pConn, const QByteArray& baLine)
{
    if (baLine.isEmpty())
        return;
    const qsizetype nBlank = baLine.indexOf(' ');
    const QByteArray baKeyword = nBlank < 0 ? baLine : baLine.left(nBlank);
    const QByteArray baRest = nBlank < 0 ? QByteArray() : baLine.mid(nBlank + 1);

    if (IsKeyword(baKeyword, "SAY"))
        DoSay(pConn, baRest);
    else if (IsKeyword(baKeyword, "WHISPER"))
        DoWhisper(pConn, baRest);
    else if (IsKeyword(baKeyword, "LIST"))
        DoList(pConn);
    else if (IsKeyword(baKeyword, "JOIN"))
        DoJoin(pConn, baRest);
    else if (IsKeyword(baKeyword, "NICK"))
        DoNick(pConn, baRest);
    else if (IsKeyword(baKeyword, "BYE"))
        DoBye(pConn);
    else
        SendError(pConn, 0);
}

void CChatServer::DoList(CClientConnection* pConn)
{
    QByteArray baLine = QByteArrayLiteral("LIST");
    for (CClientConnection* pJoined : m_vJoined)
    {
        if (!pJoined->IsEnding())
            baLine += ' ' + pJoined->GetNick();
    }
    Send(pConn, baLine + kCrLf);
}

int CChatServer::CheckNewNick(CClientConnection* pConn, const QByteArray& baNick) const
{
    if (!Nick::IsValid(baNick))
        return 0;
    CClientConnection* pHolder = FindJoined(baNick);
    if (pHolder && pHolder != pConn)
        return 1;
    return -1;
}

void CChatServer::DoJoin(CClientConnection* pConn, const QByteArray& baNick)
{
    const int nError = CheckNewNick(pConn, baNick);
    if (nError >= 0)
    {
        SendError(pConn, nError);
        return;
    }
    // Joining again only changes the nick, so a repeated JOIN cannot make a
    // second entry for one connection.
    if (pConn->IsJoined())
    {
        Rename(pConn, baNick);
        return;
    }
    pConn->SetNick(baNick);
    m_vJoined.push_back(pConn);
    m_mapNicks.insert(Nick::Key(baNick), pConn);
    Log(Who(pConn) + " joined");
    SendToAll("JOIN " + baNick + " has joined\r\n");
}

void CChatServer::DoNick(CClientConnection* pConn, const QByteArray& baNick)
{
    if (!pConn->IsJoined())
    {
        SendError(pConn, 2);
        return;
    }
    const int nError = CheckNewNick(pConn, baNick);
    if (nError >= 0)
    {
        SendError(pConn, nError);
        return;
    }
    Rename(pConn, baNick);
}

void CChatServer::Rename(CClientConnection* pConn, const QByteArray& baNick)
{
    const QByteArray baOld = pConn->GetNick();
    m_mapNicks.remove(Nick::Key(baOld));
    m_mapNicks.insert(Nick::Key(baNick), pConn);
    pConn->SetNick(baNick);
    Log(Who(pConn) + " renamed from " + baOld);
    SendToAll("NICK " + baOld + ' ' + baNick + kCrLf);
}

void CChatServer::DoSay(CClientConnection* pConn, const QByteArray& baText)
{
    if (!pConn->IsJoined())
    {
        SendError(pConn, 2);
        return;
    }
    SendToJoined("SAY " + pConn->GetNick() + ' ' + baText + kCrLf);
}

void CChatServer::DoWhisper(CClientConnection* pConn, const QByteArray& baRest)
{
    if (!pConn->IsJoined())
    {
        SendError(pConn, 2);
        return;
    }
    const qsizetype nBlank = baRest.indexOf(' ');
    const QByteArray baTarget = nBlank < 0 ? baRest : baRest.left(nBlank);
    const QByteArray baText = nBlank < 0 ? QByteArray() : baRest.mid(nBlank + 1);
    CClientConnection* pTarget = FindJoined(baTarget);
    if (!pTarget)
    {
        SendError(pConn, 3, baTarget);
        return;
    }
    Send(pTarget, "WHISPER " + pConn->GetNick() + ' ' + baText + kCrLf);
}

void CChatServer::DoBye(CClientConnection* pConn)
{
    if (!pConn->IsJoined())
    {
        SendError(pConn, 2);
        return;
    }
    const QByteArray baNick = pConn->GetNick();
    Log(Who(pConn) + " left");
    RemoveJoined(pConn);
    SendToAll("BYE " + baNick + kCrLf);
}

CClientConnection* CChatServer::FindJoined(const QByteArray& baNick) const
{
    CClientConnection* pConn = m_mapNicks.value(Nick::Key(baNick), nullptr);
    return pConn && !pConn->IsEnding() ? pConn : nullptr;
}

void CChatServer::RemoveJoined(CClientConnection* pConn)
{
    m_mapNicks.remove(Nick::Key(pConn->GetNick()));
    m_vJoined.erase(std::find(m_vJoined.begin(), m_vJoined.end(), pConn));
    pConn->SetNick({});
}

void CChatServer::Send(CClientConnection* pConn, const QByteArray& baLine)
{
    if (pConn->IsEnding())
        return;
    QTcpSocket* pSocket = pConn->GetSocket();
    if (pSocket->state() != QAbstractSocket::ConnectedState)
        return;
    pSocket->write(baLine);
    if (pSocket->bytesToWrite() > kMaxOutput)
        MarkEnded(pConn, "not reading: output passed 1 MiB");
}

void CChatServer::SendError(CClientConnection* pConn, int nCode, const QByteArray& baText)
{
    const int nLogged = pConn->CountLoggedError();
    if (nLogged <= kMaxLoggedErrors)
        Log(Who(pConn) + " error " + QByteArray::number(nCode));
    if (nLogged == kMaxLoggedErrors)
        Log(Who(pConn) + " further errors not logged");
    QByteArray baLine = "ERROR " + QByteArray::number(nCode);
    if (nCode == 3)
        baLine += ' ' + baText;
    Send(pConn, baLine + kCrLf);
}

void CChatServer::SendToAll(const QByteArray& baLine)
{
    // Send only flags a connection that must end, so the list holds still.
    for (const auto& pConn : m_vConnections)
        Send(pConn.get(), baLine);
}

void CChatServer::SendToJoined(const QByteArray& baLine)
{
    for (CClientConnection* pConn : m_vJoined)
        Send(pConn, baLine);
}

void CChatServer::MarkEnded(CClientConnection* pConn, const char* pszWhy)
{
    if (pConn->IsEnding())
        return;
    pConn->SetEnding();
    m_vEnded.push_back(pConn);
    Log(Who(pConn) + ' ' + pszWhy);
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
        const QByteArray baNick = pConn->GetNick();
        if (pConn->IsJoined())
            RemoveJoined(pConn);

        QTcpSocket* pSocket = pConn->GetSocket();
        pSocket->disconnect(this);
        pSocket->abort();
        // Possibly inside one of this socket's own signals: not deleted at once.
        pSocket->deleteLater();
        auto it = std::find_if(m_vConnections.begin(), m_vConnections.end(),
                               [pConn](const auto& p) { return p.get() == pConn; });
        m_vConnections.erase(it);

        if (!baNick.isEmpty() && !m_bShuttingDown)
            SendToAll("DISCONNECT " + baNick + kCrLf);
    }
    m_vEnded.clear();
    m_bReaping = false;

    if (m_bShuttingDown && m_vConnections.empty() && !m_bFinished)
    {
        m_bFinished = true;
        m_pFlushTimer->stop();
        emit Finished();
    }
}

void CChatServer::Shutdown()
{
    if (m_bShuttingDown)
        return;
    m_bShuttingDown = true;
    m_pListener->close();
    Log("shutting down: " + QByteArray::number(m_vConnections.size()) + " connections");
    SendToAll(QByteArrayLiteral("DOWN\r\n"));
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
            MarkEnded(pConn.get(), "dropped: output not flushed in time");
    }
    ReapEnded();
}

void CChatServer::Log(const QByteArray& baLine) const
{
    const QByteArray baOut = baLine + '\n';
    std::fwrite(baOut.constData(), 1, size_t(baOut.size()), stderr);
    std::fflush(stderr);
}

QByteArray CChatServer::Who(const CClientConnection* pConn) const
{
    QByteArray baWho = '#' + QByteArray::number(pConn->GetId());
    if (pConn->IsJoined())
        baWho += " (" + pConn->GetNick() + ')';
    return baWho;
}
