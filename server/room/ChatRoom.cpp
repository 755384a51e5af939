/*
 * Turns each peer's command lines into backend calls, and the events that come back into lines for
 * the peers. HandleLine picks the method for a command; nicks and the joined list change only in
 * ApplyEvent and RemoveParticipant, so a command shows its effect once the backend's event is
 * applied. Callbacks find the peer again by id in m_mapPeers, since it may have gone meanwhile.
 * Lines for one peer go through Send, those for many through m_broadcasts, and both stop once
 * m_bDown is set. Holding a peer's input keeps its answers in the order of its commands.
 */
#include "server/room/ChatRoom.h"

#include "protocol/LineProtocol.h"
#include "protocol/Nick.h"
#include "server/ops/ServerLog.h"
#include "server/room/NickGate.h"
#include "server/room/RoomParticipant.h"
#include "server/room/SharedLine.h"

#include <algorithm>
#include <cstring>

namespace {
// Past this many, a peer's errors are no longer logged one by one.
constexpr int kMaxLoggedErrors = 10;

using Protocol::Concat;

// NickOf returns a reference, so the case without a peer needs a string that outlives the call.
const std::string kNoNick;

// A pointer that is not in v changes nothing: RemoveParticipant calls this for peers that never
// joined too. The others keep their order.
void Erase(std::vector<IRoomParticipant*>& v, IRoomParticipant* pConn)
{
    const auto it = std::find(v.begin(), v.end(), pConn);
    if (it != v.end())
        v.erase(it);
}
}  // namespace

CChatRoom::CChatRoom(IRoomBackend* pBackend, CServerLog* pLog)
    : m_pBackend(pBackend)
    , m_pLog(pLog)
{
    m_pBackend->SetListener(this);
}

CChatRoom::~CChatRoom() = default;

// The callback may run long after this returns, or inside the backend call, as with CLocalBackend.
// It keeps the id and not pConn, which may no longer exist by then. The hold is taken as soon as
// the callback is made, so the result must be handed to the backend: the input is released only
// when it is called.
template <typename Fn>
auto CChatRoom::Answer(IRoomParticipant* pConn, Fn fn)
{
    pConn->HoldInput();
    return [this, nConn = pConn->GetId(), fn = std::move(fn)](auto&&... args) {
        if (!Find(nConn))
            return;
        fn(Find(nConn)->pConn, args...);
        // Looked up again, since the peer may have been removed while fn ran.
        if (SPeer* pPeer = Find(nConn))
            pPeer->pConn->ReleaseInput();
    };
}

void CChatRoom::AddParticipant(IRoomParticipant* pConn)
{
    m_mapPeers.emplace(pConn->GetId(), SPeer{pConn, {}, 0, false, std::nullopt});
    pConn->SetAudience(CBroadcastLog::kEveryone);
    Send(pConn, Protocol::WelcomeLine());
}

// A second call for the same peer finds no entry and returns.
void CChatRoom::RemoveParticipant(IRoomParticipant* pConn)
{
    const auto it = m_mapPeers.find(pConn->GetId());
    if (it == m_mapPeers.end())
        return;
    // Moved out before the entry is erased, since the gate and the backend still need it.
    const std::string strNick = std::move(it->second.strNick);
    pConn->SetAudience(0);
    // Erased before the backend is told: CLocalBackend applies the Disconnect event inside Leave,
    // and by then the peer is out of its audiences and out of the map.
    m_mapPeers.erase(it);
    Erase(m_vJoined, pConn);
    if (!strNick.empty())
    {
        if (m_pGate)
            m_pGate->Released(pConn->GetId(), strNick);
        m_pBackend->Leave(pConn->GetId(), strNick, true, [] {});
    }
}

std::optional<Protocol::ECommand> CChatRoom::HandleLine(IRoomParticipant* pConn, std::string_view line)
{
    if (line.empty())
        return std::nullopt;
    // Both are views into the caller's line, so a callback that may outlive this call has to copy
    // what it uses.
    std::string_view keyword;
    std::string_view rest;
    Protocol::SplitFirst(line, keyword, rest);

    const Protocol::ECommand nCommand = Protocol::CommandOf(keyword);
    const bool bSay = nCommand == Protocol::ECommand::Say;
    if (!(bSay && IsJoined(pConn)) && WaitForSays(pConn, line))
        return nCommand;
    switch (nCommand)
    {
    case Protocol::ECommand::Say:
        DoSay(pConn, rest);
        break;
    case Protocol::ECommand::Whisper:
        DoWhisper(pConn, rest);
        break;
    case Protocol::ECommand::List:
        DoList(pConn);
        break;
    case Protocol::ECommand::Join:
        DoJoin(pConn, rest);
        break;
    case Protocol::ECommand::Nick:
        DoNick(pConn, rest);
        break;
    case Protocol::ECommand::Bye:
        DoBye(pConn);
        break;
    case Protocol::ECommand::Unknown:
        SendError(pConn, Protocol::EError::UnknownCommand);
        break;
    }
    return nCommand;
}

void CChatRoom::HandleTooLong(IRoomParticipant* pConn)
{
    if (WaitForSays(pConn, {}))
        return;
    SendError(pConn, Protocol::EError::UnknownCommand);
}

// An empty line can stand for one that was too long, because HandleLine drops empty lines before
// they get here.
bool CChatRoom::WaitForSays(IRoomParticipant* pConn, std::string_view line)
{
    SPeer* pPeer = Find(pConn->GetId());
    if (!pPeer || pPeer->nSaying == 0)
        return false;
    // The hold stops the reader after this line, so at most one waits.
    pPeer->optWaiting = std::string(line);
    pConn->HoldInput();
    return true;
}

void CChatRoom::DoList(IRoomParticipant* pConn)
{
    m_pBackend->List(Answer(pConn, [this](IRoomParticipant* pTo, const std::vector<std::string>& vNicks) {
        Send(pTo, Protocol::ListLine(vNicks));
    }));
}

void CChatRoom::DoJoin(IRoomParticipant* pConn, std::string_view nick)
{
    if (!Nick::IsAllowed(nick))
    {
        SendError(pConn, Protocol::EError::UnknownCommand);
        return;
    }
    // Joining again only changes the nick, so a repeated JOIN cannot make a
    // second entry for one connection.
    if (IsJoined(pConn))
    {
        Rename(pConn, nick);
        return;
    }
    if (!MayHold(pConn, nick))
        return;
    const uint64_t nConn = pConn->GetId();
    // Made before the call to Join, so that the input is already held when the backend answers.
    // Claimed sends nothing from here: the peer learns of it from the JOIN line that ApplyEvent
    // sends.
    auto answer = Answer(pConn, [this](IRoomParticipant* pTo, IRoomBackend::ClaimResult nResult) {
        if (nResult == IRoomBackend::Taken)
            SendError(pTo, Protocol::EError::NickInUse);
    });
    std::string strNick(nick);
    m_pBackend->Join(nConn, strNick, [this, nConn, strNick, answer](IRoomBackend::ClaimResult nResult) {
        // A peer that went while its claim was on the way gives the nick back.
        if (nResult == IRoomBackend::Claimed && !Find(nConn))
            m_pBackend->Leave(nConn, strNick, true, [] {});
        answer(nResult);
    });
}

void CChatRoom::DoNick(IRoomParticipant* pConn, std::string_view nick)
{
    if (!IsJoined(pConn))
    {
        SendError(pConn, Protocol::EError::NotJoined);
        return;
    }
    if (!Nick::IsAllowed(nick))
    {
        SendError(pConn, Protocol::EError::UnknownCommand);
        return;
    }
    Rename(pConn, nick);
}

// Without a gate every nick passes. On a refusal the gate's notice, if it gave one, goes out first
// as a whisper from kServerNick, then NickInUse; the caller has nothing left to answer.
bool CChatRoom::MayHold(IRoomParticipant* pConn, std::string_view nick)
{
    std::string strNotice;
    if (!m_pGate || m_pGate->MayHold(pConn->GetId(), nick, strNotice))
        return true;
    if (!strNotice.empty())
        Send(pConn, Protocol::WhisperLine(kServerNick, strNotice));
    SendError(pConn, Protocol::EError::NickInUse);
    return false;
}

// Both callers have checked that the peer is joined and the nick allowed. The old nick is passed
// as a reference to the peer's own strNick, which changes when the event is applied, so a backend
// must copy it before that.
void CChatRoom::Rename(IRoomParticipant* pConn, std::string_view nick)
{
    // The own nick again in other letters is no claim on another's.
    if (Nick::Key(nick) != Nick::Key(NickOf(pConn)) && !MayHold(pConn, nick))
        return;
    const uint64_t nConn = pConn->GetId();
    auto answer = Answer(pConn, [this](IRoomParticipant* pTo, IRoomBackend::ClaimResult nResult) {
        if (nResult == IRoomBackend::Taken)
            SendError(pTo, Protocol::EError::NickInUse);
    });
    std::string strNick(nick);
    m_pBackend->Rename(nConn, NickOf(pConn), strNick,
                       [this, nConn, strNick, answer](IRoomBackend::ClaimResult nResult) {
        // A peer that went while its rename was on the way left under its old
        // nick, which it no longer held: it gives the new one back.
        if (nResult == IRoomBackend::Claimed && !Find(nConn))
            m_pBackend->Leave(nConn, strNick, true, [] {});
        answer(nResult);
    });
}

void CChatRoom::DoSay(IRoomParticipant* pConn, std::string_view text)
{
    if (!IsJoined(pConn))
    {
        SendError(pConn, Protocol::EError::NotJoined);
        return;
    }
    // Consecutive SAYs go out without waiting for each other: the backend
    // keeps one connection's SAYs in order (RoomBackend.h).
    SPeer* pPeer = Find(pConn->GetId());
    const size_t nBytes = text.size();
    // Counted before the backend call, because CLocalBackend runs SayDone before Say returns.
    ++pPeer->nSaying;
    m_nSayBytes += nBytes;
    // The 64th SAY in flight takes the hold. m_nSayBytes covers all peers, so a single short SAY
    // takes it too when the total passes 1,048,576. The peer has a SAY of its own on the way here,
    // so a SayDone is due to release it; bSayHold keeps it to one hold for that one release.
    if (!pPeer->bSayHold && (pPeer->nSaying >= kMaxSaysInFlight || m_nSayBytes > kMaxSayBytesInFlight))
    {
        pPeer->bSayHold = true;
        pConn->HoldInput();
    }
    m_pBackend->Say(pConn->GetId(), pPeer->strNick, text,
                    [this, nConn = pConn->GetId(), nBytes] { SayDone(nConn, nBytes); });
}

void CChatRoom::SayDone(uint64_t nConn, size_t nBytes)
{
    // Taken off before the lookup: the text of a peer that has gone must leave the shared total
    // too, or the total would stay too high and hold the others' input.
    m_nSayBytes -= nBytes;
    SPeer* pPeer = Find(nConn);
    if (!pPeer)
        return;
    IRoomParticipant* pConn = pPeer->pConn;
    --pPeer->nSaying;
    // One finished SAY lifts the hold, whatever the totals are now: at 64 in flight the count
    // drops to 63, and the next SAY takes the hold again.
    if (pPeer->bSayHold)
    {
        pPeer->bSayHold = false;
        pConn->ReleaseInput();
    }
    if (pPeer->nSaying > 0 || !pPeer->optWaiting)
        return;
    // Moved into a local because the line is passed on as a view, which must stay valid whatever
    // happens to the peer's entry while it runs.
    const std::string strLine = *std::move(pPeer->optWaiting);
    pPeer->optWaiting.reset();
    // Gives back the hold taken in WaitForSays, which is separate from the one bSayHold stands
    // for.
    pConn->ReleaseInput();
    // The line runs now, ahead of any later one (those are read in a later
    // turn), unless the server has stopped running this peer's lines.
    if (m_bDown || pConn->IsEnding() || pConn->IsInputHeld())
        return;
    // nSaying is 0 by now, so WaitForSays does not keep the line a second time.
    if (strLine.empty())
        HandleTooLong(pConn);
    else
        HandleLine(pConn, strLine);
}

void CChatRoom::DoWhisper(IRoomParticipant* pConn, std::string_view rest)
{
    if (!IsJoined(pConn))
    {
        SendError(pConn, Protocol::EError::NotJoined);
        return;
    }
    std::string_view target;
    std::string_view text;
    Protocol::SplitFirst(rest, target, text);
    // The answer carries its own copy of target, which is only a view into the line.
    m_pBackend->Whisper(NickOf(pConn), target, text,
                        Answer(pConn, [this, strTarget = std::string(target)](IRoomParticipant* pTo, bool bFound) {
                            if (!bFound)
                                SendError(pTo, Protocol::EError::NoSuchUser, strTarget);
                        }));
}

void CChatRoom::DoBye(IRoomParticipant* pConn)
{
    if (!IsJoined(pConn))
    {
        SendError(pConn, Protocol::EError::NotJoined);
        return;
    }
    // The callback does nothing itself. It is there for the hold, so that the peer's next line is
    // not run before the backend is done with the BYE.
    m_pBackend->Leave(pConn->GetId(), NickOf(pConn), false, Answer(pConn, [](IRoomParticipant*) {}));
}

void CChatRoom::AnnounceDown()
{
    // Sent before m_bDown is set, since SendToAll drops every line after that.
    SendToAll(Protocol::DownLine());
    m_bDown = true;
}

void CChatRoom::ApplyEvent(const SRoomEvent& event)
{
    // Null when the event names no local connection or the peer has gone; the room still gets the
    // line then.
    SPeer* pPeer = event.nLocalConn ? Find(*event.nLocalConn) : nullptr;
    switch (event.nKind)
    {
    case SRoomEvent::Join:
        if (pPeer)
        {
            // Set before Who is called, which adds the nick only while there is one: peer 7 is
            // logged as "#7 (anna) joined".
            pPeer->strNick = event.strNick;
            m_vJoined.push_back(pPeer->pConn);
            pPeer->pConn->SetAudience(CBroadcastLog::kEveryone | CBroadcastLog::kJoined);
            Log(Who(pPeer->pConn) + " joined");
            if (m_pGate)
                m_pGate->Held(pPeer->pConn->GetId(), event.strNick);
        }
        SendToAll(Protocol::JoinLine(event.strNick));
        break;
    case SRoomEvent::Nick:
        if (pPeer)
        {
            pPeer->strNick = event.strNewNick;
            Log(Concat(Who(pPeer->pConn), " renamed from ", event.strNick));
            if (m_pGate)
            {
                m_pGate->Released(pPeer->pConn->GetId(), event.strNick);
                m_pGate->Held(pPeer->pConn->GetId(), event.strNewNick);
            }
        }
        SendToAll(Protocol::NickLine(event.strNick, event.strNewNick));
        break;
    case SRoomEvent::Say:
        // Goes to the speaker as well, as the echo of its SAY.
        SendToJoined(Protocol::SayLine(event.strNick, event.strText), true);
        break;
    case SRoomEvent::Bye:
        if (pPeer)
        {
            // Logged while strNick is still set, so that Who can name the nick.
            Log(Who(pPeer->pConn) + " left");
            if (m_pGate)
                m_pGate->Released(pPeer->pConn->GetId(), event.strNick);
            pPeer->strNick.clear();
            Erase(m_vJoined, pPeer->pConn);
            // Still in the room, so the peer hears its own BYE line.
            pPeer->pConn->SetAudience(CBroadcastLog::kEveryone);
        }
        SendToAll(Protocol::ByeLine(event.strNick));
        break;
    case SRoomEvent::Disconnect:
        // No peer to update: RemoveParticipant did that before it called Leave.
        SendToAll(Protocol::DisconnectLine(event.strNick));
        break;
    }
}

void CChatRoom::DeliverWhisper(uint64_t nConn, std::string_view from, std::string_view text)
{
    if (SPeer* pPeer = Find(nConn))
        Send(pPeer->pConn, Protocol::WhisperLine(from, text));
}

// The empty callback keeps this SAY out of nSaying and m_nSayBytes.
void CChatRoom::Announce(std::string_view text)
{
    // Through the backend like any SAY, so that every node gets it in the
    // room's one order; no connection is 0.
    m_pBackend->Say(0, kServerNick, text, [] {});
}

// Compares keys, as the backend's member list does, and makes each member's key anew, so a call
// costs a pass over m_vJoined.
uint64_t CChatRoom::FindByNick(std::string_view nick) const
{
    const std::string strKey = Nick::Key(nick);
    for (const IRoomParticipant* pConn : m_vJoined)
    {
        if (Nick::Key(NickOf(pConn)) == strKey)
            return pConn->GetId();
    }
    return 0;
}

std::string CChatRoom::NickOf(uint64_t nConn) const
{
    const SPeer* pPeer = Find(nConn);
    return pPeer ? pPeer->strNick : std::string();
}

std::string CChatRoom::Who(const IRoomParticipant* pConn) const
{
    std::string strWho = '#' + std::to_string(pConn->GetId());
    if (IsJoined(pConn))
        strWho += Concat(" (", NickOf(pConn), ")");
    return strWho;
}

// The pointer stays valid while other peers come and go, as unordered_map does not move its
// elements, but not past the erasure of this peer.
CChatRoom::SPeer* CChatRoom::Find(uint64_t nConn)
{
    const auto it = m_mapPeers.find(nConn);
    return it == m_mapPeers.end() ? nullptr : &it->second;
}

const CChatRoom::SPeer* CChatRoom::Find(uint64_t nConn) const
{
    const auto it = m_mapPeers.find(nConn);
    return it == m_mapPeers.end() ? nullptr : &it->second;
}

bool CChatRoom::IsJoined(const IRoomParticipant* pConn) const
{
    return !NickOf(pConn).empty();
}

const std::string& CChatRoom::NickOf(const IRoomParticipant* pConn) const
{
    const SPeer* pPeer = Find(pConn->GetId());
    return pPeer ? pPeer->strNick : kNoNick;
}

void CChatRoom::SendError(IRoomParticipant* pConn, Protocol::EError nError, std::string_view text)
{
    const int nLogged = pConn->CountLoggedError();
    // A count of 10 writes both the error and the closing notice, a count of 11 neither. The peer
    // is sent its error either way.
    if (nLogged <= kMaxLoggedErrors)
        Log(Who(pConn) + " error " + Protocol::ErrorCode(nError) + ": " + Protocol::ErrorName(nError));
    if (nLogged == kMaxLoggedErrors)
        Log(Who(pConn) + " further errors not logged");
    Send(pConn, Protocol::ErrorLine(nError, text));
}

void CChatRoom::Send(IRoomParticipant* pConn, std::string_view line)
{
    if (!m_bDown)
        pConn->Deliver(CSharedLine(line));
}

void CChatRoom::SendToAll(std::string_view line)
{
    if (m_bDown)
        return;
    // One copy of the line, shared by every queue it goes to; each peer
    // takes it from the log.
    m_broadcasts.Add(CSharedLine(line), CBroadcastLog::kEveryone);
}

void CChatRoom::SendToJoined(std::string_view line, bool bTimed)
{
    // Add records nothing for an empty audience; checking first saves building the line.
    if (m_bDown || m_vJoined.empty())
        return;
    m_broadcasts.Add(bTimed ? CSharedLine::Timed(line) : CSharedLine(line), CBroadcastLog::kJoined);
}

void CChatRoom::Log(std::string_view line)
{
    m_pLog->Write(line);
}
