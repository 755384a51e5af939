#include "server/ChatRoom.h"

#include "server/ClientConnection.h"
#include "server/Nick.h"
#include "server/ServerLog.h"

#include <algorithm>
#include <cstring>

namespace
{
// Past this many, a peer's errors are no longer logged one by one.
constexpr int kMaxLoggedErrors = 10;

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
const QByteArray kNoNick;

void Erase(std::vector<CClientConnection*>& v, CClientConnection* pConn)
{
    const auto it = std::find(v.begin(), v.end(), pConn);
    if (it != v.end())
        v.erase(it);
}
}

CChatRoom::CChatRoom(IRoomBackend* pBackend, CServerLog* pLog)
    : m_pBackend(pBackend)
    , m_pLog(pLog)
{
    m_pBackend->SetListener(this);
}

CChatRoom::~CChatRoom() = default;

template <typename Fn>
auto CChatRoom::Answer(CClientConnection* pConn, Fn fn)
{
    pConn->HoldInput();
    return [this, nConn = pConn->GetId(), fn = std::move(fn)](auto&&... args) {
        if (!Find(nConn))
            return;
        fn(Find(nConn)->pConn, args...);
        if (SPeer* pPeer = Find(nConn))
            pPeer->pConn->ReleaseInput();
    };
}

void CChatRoom::AddConnection(CClientConnection* pConn)
{
    m_mapPeers.insert(pConn->GetId(), SPeer{pConn, {}, 0, false, std::nullopt});
    m_vPeers.push_back(pConn);
    Send(pConn, QByteArrayLiteral("WELCOME\r\n"));
}

void CChatRoom::RemoveConnection(CClientConnection* pConn)
{
    const auto it = m_mapPeers.find(pConn->GetId());
    if (it == m_mapPeers.end())
        return;
    const QByteArray baNick = it->baNick;
    m_mapPeers.erase(it);
    Erase(m_vPeers, pConn);
    Erase(m_vJoined, pConn);
    if (!baNick.isEmpty())
        m_pBackend->Leave(pConn->GetId(), baNick, true, [] {});
}

void CChatRoom::HandleLine(CClientConnection* pConn, const QByteArray& baLine)
{
    if (baLine.isEmpty())
        return;
    const qsizetype nBlank = baLine.indexOf(' ');
    const QByteArray baKeyword = nBlank < 0 ? baLine : baLine.left(nBlank);
    const QByteArray baRest = nBlank < 0 ? QByteArray() : baLine.mid(nBlank + 1);

    const bool bSay = IsKeyword(baKeyword, "SAY");
    if (!(bSay && IsJoined(pConn)) && WaitForSays(pConn, baLine))
        return;
    if (bSay)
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

void CChatRoom::HandleTooLong(CClientConnection* pConn)
{
    if (WaitForSays(pConn, {}))
        return;
    SendError(pConn, 0);
}

bool CChatRoom::WaitForSays(CClientConnection* pConn, const QByteArray& baLine)
{
    SPeer* pPeer = Find(pConn->GetId());
    if (!pPeer || pPeer->nSaying == 0)
        return false;
    // The hold stops the reader after this line, so at most one waits.
    pPeer->optWaiting = baLine;
    pConn->HoldInput();
    return true;
}

void CChatRoom::DoList(CClientConnection* pConn)
{
    m_pBackend->List(Answer(pConn, [this](CClientConnection* pTo, const QList<QByteArray>& listNicks) {
        QByteArray baLine = QByteArrayLiteral("LIST");
        for (const QByteArray& baNick : listNicks)
            baLine += ' ' + baNick;
        Send(pTo, baLine + kCrLf);
    }));
}

void CChatRoom::DoJoin(CClientConnection* pConn, const QByteArray& baNick)
{
    if (!Nick::IsValid(baNick))
    {
        SendError(pConn, 0);
        return;
    }
    // Joining again only changes the nick, so a repeated JOIN cannot make a
    // second entry for one connection.
    if (IsJoined(pConn))
    {
        Rename(pConn, baNick);
        return;
    }
    const quint64 nConn = pConn->GetId();
    auto answer = Answer(pConn, [this](CClientConnection* pTo, IRoomBackend::ClaimResult nResult) {
        if (nResult == IRoomBackend::Taken)
            SendError(pTo, 1);
    });
    m_pBackend->Join(nConn, baNick, [this, nConn, baNick, answer](IRoomBackend::ClaimResult nResult) {
        // A peer that went while its claim was on the way gives the nick back.
        if (nResult == IRoomBackend::Claimed && !Find(nConn))
            m_pBackend->Leave(nConn, baNick, true, [] {});
        answer(nResult);
    });
}

void CChatRoom::DoNick(CClientConnection* pConn, const QByteArray& baNick)
{
    if (!IsJoined(pConn))
    {
        SendError(pConn, 2);
        return;
    }
    if (!Nick::IsValid(baNick))
    {
        SendError(pConn, 0);
        return;
    }
    Rename(pConn, baNick);
}

void CChatRoom::Rename(CClientConnection* pConn, const QByteArray& baNick)
{
    const quint64 nConn = pConn->GetId();
    auto answer = Answer(pConn, [this](CClientConnection* pTo, IRoomBackend::ClaimResult nResult) {
        if (nResult == IRoomBackend::Taken)
            SendError(pTo, 1);
    });
    m_pBackend->Rename(nConn, NickOf(pConn), baNick, [this, nConn, baNick, answer](IRoomBackend::ClaimResult nResult) {
        // A peer that went while its rename was on the way left under its old
        // nick, which it no longer held: it gives the new one back.
        if (nResult == IRoomBackend::Claimed && !Find(nConn))
            m_pBackend->Leave(nConn, baNick, true, [] {});
        answer(nResult);
    });
}

void CChatRoom::DoSay(CClientConnection* pConn, const QByteArray& baText)
{
    if (!IsJoined(pConn))
    {
        SendError(pConn, 2);
        return;
    }
    // Consecutive SAYs go out without waiting for each other: the backend
    // keeps one connection's SAYs in order (RoomBackend.h).
    SPeer* pPeer = Find(pConn->GetId());
    const qsizetype nBytes = baText.size();
    ++pPeer->nSaying;
    m_nSayBytes += nBytes;
    if (!pPeer->bSayHold && (pPeer->nSaying >= kMaxSaysInFlight || m_nSayBytes > kMaxSayBytesInFlight))
    {
        pPeer->bSayHold = true;
        pConn->HoldInput();
    }
    m_pBackend->Say(pConn->GetId(), pPeer->baNick, baText,
                    [this, nConn = pConn->GetId(), nBytes] { SayDone(nConn, nBytes); });
}

void CChatRoom::SayDone(quint64 nConn, qsizetype nBytes)
{
    m_nSayBytes -= nBytes;
    SPeer* pPeer = Find(nConn);
    if (!pPeer)
        return;
    CClientConnection* pConn = pPeer->pConn;
    --pPeer->nSaying;
    if (pPeer->bSayHold)
    {
        pPeer->bSayHold = false;
        pConn->ReleaseInput();
    }
    if (pPeer->nSaying > 0 || !pPeer->optWaiting)
        return;
    const QByteArray baLine = *std::move(pPeer->optWaiting);
    pPeer->optWaiting.reset();
    pConn->ReleaseInput();
    // The line runs now, ahead of any later one (those are read in a later
    // turn), unless the server has stopped running this peer's lines.
    if (m_bDown || pConn->IsEnding() || pConn->IsInputHeld())
        return;
    if (baLine.isEmpty())
        HandleTooLong(pConn);
    else
        HandleLine(pConn, baLine);
}

void CChatRoom::DoWhisper(CClientConnection* pConn, const QByteArray& baRest)
{
    if (!IsJoined(pConn))
    {
        SendError(pConn, 2);
        return;
    }
    const qsizetype nBlank = baRest.indexOf(' ');
    const QByteArray baTarget = nBlank < 0 ? baRest : baRest.left(nBlank);
    const QByteArray baText = nBlank < 0 ? QByteArray() : baRest.mid(nBlank + 1);
    m_pBackend->Whisper(NickOf(pConn), baTarget, baText,
                        Answer(pConn, [this, baTarget](CClientConnection* pTo, bool bFound) {
                            if (!bFound)
                                SendError(pTo, 3, baTarget);
                        }));
}

void CChatRoom::DoBye(CClientConnection* pConn)
{
    if (!IsJoined(pConn))
    {
        SendError(pConn, 2);
        return;
    }
    m_pBackend->Leave(pConn->GetId(), NickOf(pConn), false, Answer(pConn, [](CClientConnection*) {}));
}

void CChatRoom::AnnounceDown()
{
    for (CClientConnection* pConn : m_vPeers)
        Send(pConn, QByteArrayLiteral("DOWN\r\n"));
    m_bDown = true;
}

void CChatRoom::ApplyEvent(const SRoomEvent& event)
{
    SPeer* pPeer = event.nLocalConn ? Find(*event.nLocalConn) : nullptr;
    switch (event.nKind)
    {
    case SRoomEvent::Join:
        if (pPeer)
        {
            pPeer->baNick = event.baNick;
            m_vJoined.push_back(pPeer->pConn);
            Log(Who(pPeer->pConn) + " joined");
        }
        SendToAll("JOIN " + event.baNick + " has joined\r\n");
        break;
    case SRoomEvent::Nick:
        if (pPeer)
        {
            pPeer->baNick = event.baNewNick;
            Log(Who(pPeer->pConn) + " renamed from " + event.baNick);
        }
        SendToAll("NICK " + event.baNick + ' ' + event.baNewNick + kCrLf);
        break;
    case SRoomEvent::Say:
        SendToJoined("SAY " + event.baNick + ' ' + event.baText + kCrLf);
        break;
    case SRoomEvent::Bye:
        if (pPeer)
        {
            Log(Who(pPeer->pConn) + " left");
            pPeer->baNick.clear();
            Erase(m_vJoined, pPeer->pConn);
        }
        SendToAll("BYE " + event.baNick + kCrLf);
        break;
    case SRoomEvent::Disconnect:
        SendToAll("DISCONNECT " + event.baNick + kCrLf);
        break;
    }
}

void CChatRoom::DeliverWhisper(quint64 nConn, const QByteArray& baFrom, const QByteArray& baText)
{
    if (SPeer* pPeer = Find(nConn))
        Send(pPeer->pConn, "WHISPER " + baFrom + ' ' + baText + kCrLf);
}

QByteArray CChatRoom::Who(const CClientConnection* pConn) const
{
    QByteArray baWho = '#' + QByteArray::number(pConn->GetId());
    if (IsJoined(pConn))
        baWho += " (" + NickOf(pConn) + ')';
    return baWho;
}

CChatRoom::SPeer* CChatRoom::Find(quint64 nConn)
{
    const auto it = m_mapPeers.find(nConn);
    return it == m_mapPeers.end() ? nullptr : &it.value();
}

const CChatRoom::SPeer* CChatRoom::Find(quint64 nConn) const
{
    const auto it = m_mapPeers.constFind(nConn);
    return it == m_mapPeers.constEnd() ? nullptr : &it.value();
}

bool CChatRoom::IsJoined(const CClientConnection* pConn) const
{
    return !NickOf(pConn).isEmpty();
}

const QByteArray& CChatRoom::NickOf(const CClientConnection* pConn) const
{
    const SPeer* pPeer = Find(pConn->GetId());
    return pPeer ? pPeer->baNick : kNoNick;
}

void CChatRoom::SendError(CClientConnection* pConn, int nCode, const QByteArray& baText)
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

void CChatRoom::Send(CClientConnection* pConn, const QByteArray& baLine)
{
    if (!m_bDown)
        pConn->Send(baLine);
}

void CChatRoom::SendToAll(const QByteArray& baLine)
{
    // Send only flags a connection that must end, so the list holds still.
    if (m_bDown)
        return;
    for (CClientConnection* pConn : m_vPeers)
        pConn->Send(baLine);
}

void CChatRoom::SendToJoined(const QByteArray& baLine)
{
    if (m_bDown)
        return;
    for (CClientConnection* pConn : m_vJoined)
        pConn->Send(baLine);
}

void CChatRoom::Log(const QByteArray& baLine)
{
    m_pLog->Write(baLine);
}
