/*
 * Runs the chat room: client lines become requests to the backend, and the events the backend
 * reports become lines for the peers. A peer is joined just as long as its nick is not empty, and
 * that nick is set when the event arrives in ApplyEvent, not when the command is sent. Input is
 * held while a request is open; only SAYs overlap, up to a limit, and any other command waits for
 * them. Callbacks keep the connection's id and look it up again, because the peer may have gone
 * meanwhile.
 */
#include "server/ChatRoom.h"

#include "server/ClientConnection.h"
#include "server/Nick.h"
#include "server/ServerLog.h"
#include "server/SharedLine.h"

#include <algorithm>
#include <cstring>

namespace
{
// Past this many, a peer's errors are no longer logged one by one.
constexpr int kMaxLoggedErrors = 10;

// Compares without regard to ASCII case, but folds only word: pszKeyword has to be in capitals.
// "say" matches "SAY"; "SAYS" fails on its length.
bool IsKeyword(std::string_view word, const char* pszKeyword)
{
    const size_t nLen = std::strlen(pszKeyword);
    if (word.size() != nLen)
        return false;
    for (size_t i = 0; i < nLen; ++i)
    {
        char c = word[i];
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != pszKeyword[i])
            return false;
    }
    return true;
}

// Splits at the first blank: the word before it, and the rest after it.
void SplitFirst(std::string_view text, std::string_view& first, std::string_view& rest)
{
    // Only the first blank is taken out: "a  b" gives "a" and " b". Without a blank, rest is
    // empty.
    const size_t nBlank = text.find(' ');
    first = nBlank == std::string_view::npos ? text : text.substr(0, nBlank);
    rest = nBlank == std::string_view::npos ? std::string_view() : text.substr(nBlank + 1);
}

// Adds up the lengths first, so the string is allocated at most once. Each part has to convert to
// a string_view, so numbers go through std::to_string, and there must be at least one part.
template <typename... Parts>
std::string Concat(const Parts&... parts)
{
    std::string str;
    str.reserve((std::string_view(parts).size() + ...));
    (str.append(std::string_view(parts)), ...);
    return str;
}

// Lets NickOf return a reference even for a connection it does not know.
const std::string kNoNick;

// Does nothing when pConn is absent, as with a peer that leaves without having joined.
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

// Holds the peer's input and wraps fn into the callback that lets it go again, so the next command
// is not run before this one is answered. If the peer has gone by then, fn is not called.
template <typename Fn>
auto CChatRoom::Answer(CClientConnection* pConn, Fn fn)
{
    pConn->HoldInput();
    return [this, nConn = pConn->GetId(), fn = std::move(fn)](auto&&... args) {
        if (!Find(nConn))
            return;
        fn(Find(nConn)->pConn, args...);
        // Looked up a second time because fn may have caused the peer to be removed.
        if (SPeer* pPeer = Find(nConn))
            pPeer->pConn->ReleaseInput();
    };
}

// A new peer is not in m_vJoined yet: it already sees JOIN, NICK and BYE lines, but no SAY.
void CChatRoom::AddConnection(CClientConnection* pConn)
{
    m_mapPeers.emplace(pConn->GetId(), SPeer{pConn, {}, 0, false, std::nullopt});
    m_vPeers.push_back(pConn);
    Send(pConn, "WELCOME\r\n");
}

void CChatRoom::RemoveConnection(CClientConnection* pConn)
{
    const auto it = m_mapPeers.find(pConn->GetId());
    if (it == m_mapPeers.end())
        return;
    // The nick is moved out first, because erasing the entry destroys it and Leave still needs it.
    // With the peer already out of the lists, nothing sent as a result can reach it.
    const std::string strNick = std::move(it->second.strNick);
    m_mapPeers.erase(it);
    Erase(m_vPeers, pConn);
    Erase(m_vJoined, pConn);
    if (!strNick.empty())
        m_pBackend->Leave(pConn->GetId(), strNick, true, [] {});
}

void CChatRoom::HandleLine(CClientConnection* pConn, std::string_view line)
{
    if (line.empty())
        return;
    std::string_view keyword;
    std::string_view rest;
    SplitFirst(line, keyword, rest);

    const bool bSay = IsKeyword(keyword, "SAY");
    // A joined peer's SAY may follow its earlier ones at once; anything else waits until they are
    // done. After "SAY a", "SAY b" and "BYE", the BYE is put aside until both have gone out, so it
    // cannot overtake them.
    if (!(bSay && IsJoined(pConn)) && WaitForSays(pConn, line))
        return;
    if (bSay)
        DoSay(pConn, rest);
    else if (IsKeyword(keyword, "WHISPER"))
        DoWhisper(pConn, rest);
    else if (IsKeyword(keyword, "LIST"))
        DoList(pConn);
    else if (IsKeyword(keyword, "JOIN"))
        DoJoin(pConn, rest);
    else if (IsKeyword(keyword, "NICK"))
        DoNick(pConn, rest);
    else if (IsKeyword(keyword, "BYE"))
        DoBye(pConn);
    else
        SendError(pConn, 0);
}

// Waits its turn like a command, so its ERROR keeps its place among the answers. The empty line
// passed on stands for this case in optWaiting; it cannot be mistaken for a real line, since
// HandleLine drops empty ones.
void CChatRoom::HandleTooLong(CClientConnection* pConn)
{
    if (WaitForSays(pConn, {}))
        return;
    SendError(pConn, 0);
}

// True means the line has been stored and SayDone will run it, so the caller has to stop there.
bool CChatRoom::WaitForSays(CClientConnection* pConn, std::string_view line)
{
    SPeer* pPeer = Find(pConn->GetId());
    if (!pPeer || pPeer->nSaying == 0)
        return false;
    // The hold stops the reader after this line, so at most one waits.
    pPeer->optWaiting = std::string(line);
    pConn->HoldInput();
    return true;
}

void CChatRoom::DoList(CClientConnection* pConn)
{
    m_pBackend->List(Answer(pConn, [this](CClientConnection* pTo, const std::vector<std::string>& vNicks) {
        // With ann and bob in the room the line is "LIST ann bob"; for an empty room it is the
        // keyword alone.
        std::string strLine = "LIST";
        for (const std::string& strNick : vNicks)
        {
            strLine += ' ';
            strLine += strNick;
        }
        strLine += "\r\n";
        Send(pTo, strLine);
    }));
}

void CChatRoom::DoJoin(CClientConnection* pConn, std::string_view nick)
{
    if (!Nick::IsValid(nick))
    {
        SendError(pConn, 0);
        return;
    }
    // Joining again only changes the nick, so a repeated JOIN cannot make a
    // second entry for one connection.
    if (IsJoined(pConn))
    {
        Rename(pConn, nick);
        return;
    }
    const uint64_t nConn = pConn->GetId();
    // Only a refusal is answered here. Success reaches the peer as the JOIN line that ApplyEvent
    // sends to everyone.
    auto answer = Answer(pConn, [this](CClientConnection* pTo, IRoomBackend::ClaimResult nResult) {
        if (nResult == IRoomBackend::Taken)
            SendError(pTo, 1);
    });
    std::string strNick(nick);
    // The check for a vanished peer stands outside answer, which does nothing once the peer is
    // gone; otherwise the nick would stay claimed with nobody using it.
    m_pBackend->Join(nConn, strNick, [this, nConn, strNick, answer](IRoomBackend::ClaimResult nResult) {
        // A peer that went while its claim was on the way gives the nick back.
        if (nResult == IRoomBackend::Claimed && !Find(nConn))
            m_pBackend->Leave(nConn, strNick, true, [] {});
        answer(nResult);
    });
}

void CChatRoom::DoNick(CClientConnection* pConn, std::string_view nick)
{
    // Tested before the nick's form, so a peer that has not joined gets error 2 even for a
    // malformed nick.
    if (!IsJoined(pConn))
    {
        SendError(pConn, 2);
        return;
    }
    if (!Nick::IsValid(nick))
    {
        SendError(pConn, 0);
        return;
    }
    Rename(pConn, nick);
}

// Serves NICK and a repeated JOIN alike. The stored nick stays the old one until the Nick event
// arrives.
void CChatRoom::Rename(CClientConnection* pConn, std::string_view nick)
{
    const uint64_t nConn = pConn->GetId();
    auto answer = Answer(pConn, [this](CClientConnection* pTo, IRoomBackend::ClaimResult nResult) {
        if (nResult == IRoomBackend::Taken)
            SendError(pTo, 1);
    });
    std::string strNick(nick);
    m_pBackend->Rename(nConn, NickOf(pConn), strNick, [this, nConn, strNick, answer](IRoomBackend::ClaimResult nResult) {
        // A peer that went while its rename was on the way left under its old
        // nick, which it no longer held: it gives the new one back.
        if (nResult == IRoomBackend::Claimed && !Find(nConn))
            m_pBackend->Leave(nConn, strNick, true, [] {});
        answer(nResult);
    });
}

void CChatRoom::DoSay(CClientConnection* pConn, std::string_view text)
{
    if (!IsJoined(pConn))
    {
        SendError(pConn, 2);
        return;
    }
    // Consecutive SAYs go out without waiting for each other: the backend
    // keeps one connection's SAYs in order (RoomBackend.h).
    SPeer* pPeer = Find(pConn->GetId());
    const size_t nBytes = text.size();
    // Counted before the backend is called, so the numbers are right even if the callback runs
    // inside Say.
    ++pPeer->nSaying;
    m_nSayBytes += nBytes;
    // The count is the peer's own, while the bytes are summed over all peers, so one peer can be
    // held because of what others have sent. bSayHold keeps it to one hold, however many SAYs are
    // over the limit.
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
    // Comes before the lookup because the sum covers the whole room: the bytes of a peer that has
    // gone must be taken off too.
    m_nSayBytes -= nBytes;
    SPeer* pPeer = Find(nConn);
    if (!pPeer)
        return;
    CClientConnection* pConn = pPeer->pConn;
    --pPeer->nSaying;
    // The first finished SAY lifts the hold, even if the room is still over its byte limit; the
    // peer's next SAY tests the limits again.
    if (pPeer->bSayHold)
    {
        pPeer->bSayHold = false;
        pConn->ReleaseInput();
    }
    if (pPeer->nSaying > 0 || !pPeer->optWaiting)
        return;
    // The slot is emptied before the line runs, so a later SayDone cannot run it a second time.
    const std::string strLine = *std::move(pPeer->optWaiting);
    pPeer->optWaiting.reset();
    pConn->ReleaseInput();
    // The line runs now, ahead of any later one (those are read in a later
    // turn), unless the server has stopped running this peer's lines.
    if (m_bDown || pConn->IsEnding() || pConn->IsInputHeld())
        return;
    if (strLine.empty())
        HandleTooLong(pConn);
    else
        HandleLine(pConn, strLine);
}

void CChatRoom::DoWhisper(CClientConnection* pConn, std::string_view rest)
{
    if (!IsJoined(pConn))
    {
        SendError(pConn, 2);
        return;
    }
    std::string_view target;
    std::string_view text;
    SplitFirst(rest, target, text);
    // The target is copied into the callback, since the view may not last until the answer. An
    // unknown bob gives "ERROR 3 bob".
    m_pBackend->Whisper(NickOf(pConn), target, text,
                        Answer(pConn, [this, strTarget = std::string(target)](CClientConnection* pTo, bool bFound) {
                            if (!bFound)
                                SendError(pTo, 3, strTarget);
                        }));
}

void CChatRoom::DoBye(CClientConnection* pConn)
{
    if (!IsJoined(pConn))
    {
        SendError(pConn, 2);
        return;
    }
    // The nick is not cleared here but on the Bye event; the empty answer is there to hold the
    // input until the backend has replied.
    m_pBackend->Leave(pConn->GetId(), NickOf(pConn), false, Answer(pConn, [](CClientConnection*) {}));
}

void CChatRoom::AnnounceDown()
{
    // The order matters: once m_bDown is set, the send functions drop every line, this one
    // included.
    SendToAll("DOWN\r\n");
    m_bDown = true;
}

void CChatRoom::ApplyEvent(const SRoomEvent& event)
{
    // Set only when the event concerns a connection of this server that is still here. Otherwise
    // there is no state to change, and the event is only passed on to the peers.
    SPeer* pPeer = event.nLocalConn ? Find(*event.nLocalConn) : nullptr;
    switch (event.nKind)
    {
    case SRoomEvent::Join:
        if (pPeer)
        {
            // Stored before logging, because Who reads it: the log then says "#7 (bob) joined".
            pPeer->strNick = event.strNick;
            m_vJoined.push_back(pPeer->pConn);
            Log(Who(pPeer->pConn) + " joined");
        }
        SendToAll(Concat("JOIN ", event.strNick, " has joined\r\n"));
        break;
    case SRoomEvent::Nick:
        if (pPeer)
        {
            pPeer->strNick = event.strNewNick;
            Log(Concat(Who(pPeer->pConn), " renamed from ", event.strNick));
        }
        SendToAll(Concat("NICK ", event.strNick, " ", event.strNewNick, "\r\n"));
        break;
    case SRoomEvent::Say:
        SendToJoined(Concat("SAY ", event.strNick, " ", event.strText, "\r\n"), true);
        break;
    case SRoomEvent::Bye:
        if (pPeer)
        {
            // Logged while the nick is still there; after the clear, Who would give only the
            // number.
            Log(Who(pPeer->pConn) + " left");
            pPeer->strNick.clear();
            Erase(m_vJoined, pPeer->pConn);
        }
        SendToAll(Concat("BYE ", event.strNick, "\r\n"));
        break;
    case SRoomEvent::Disconnect:
        SendToAll(Concat("DISCONNECT ", event.strNick, "\r\n"));
        break;
    }
}

void CChatRoom::DeliverWhisper(uint64_t nConn, std::string_view from, std::string_view text)
{
    // A peer that has gone in the meantime simply misses the whisper.
    if (SPeer* pPeer = Find(nConn))
        Send(pPeer->pConn, Concat("WHISPER ", from, " ", text, "\r\n"));
}

std::string CChatRoom::Who(const CClientConnection* pConn) const
{
    std::string strWho = '#' + std::to_string(pConn->GetId());
    if (IsJoined(pConn))
        strWho += Concat(" (", NickOf(pConn), ")");
    return strWho;
}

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

bool CChatRoom::IsJoined(const CClientConnection* pConn) const
{
    return !NickOf(pConn).empty();
}

// The reference points into the peer's entry, so it must not be kept beyond a rename or the peer's
// removal. A connection that is not known gives an empty nick and so counts as not joined.
const std::string& CChatRoom::NickOf(const CClientConnection* pConn) const
{
    const SPeer* pPeer = Find(pConn->GetId());
    return pPeer ? pPeer->strNick : kNoNick;
}

void CChatRoom::SendError(CClientConnection* pConn, int nCode, std::string_view text)
{
    // A count of 10 writes both its error and the closing notice, and higher ones write nothing.
    // The peer gets its ERROR line either way.
    const int nLogged = pConn->CountLoggedError();
    if (nLogged <= kMaxLoggedErrors)
        Log(Who(pConn) + " error " + std::to_string(nCode));
    if (nLogged == kMaxLoggedErrors)
        Log(Who(pConn) + " further errors not logged");
    std::string strLine = "ERROR " + std::to_string(nCode);
    // text goes out with code 3 only; for other codes it is ignored.
    if (nCode == 3)
        strLine += Concat(" ", text);
    strLine += "\r\n";
    Send(pConn, strLine);
}

void CChatRoom::Send(CClientConnection* pConn, std::string_view line)
{
    if (!m_bDown)
        pConn->Send(line);
}

void CChatRoom::SendToAll(std::string_view line)
{
    // Send only flags a connection that must end, so the list holds still.
    if (m_bDown)
        return;
    // One copy of the line, shared by every queue it goes to.
    const CSharedLine shared(line);
    for (CClientConnection* pConn : m_vPeers)
        pConn->Send(shared);
}

void CChatRoom::SendToJoined(std::string_view line, bool bTimed)
{
    // With nobody joined, the shared line need not be built at all.
    if (m_bDown || m_vJoined.empty())
        return;
    const CSharedLine shared = bTimed ? CSharedLine::Timed(line) : CSharedLine(line);
    for (CClientConnection* pConn : m_vJoined)
        pConn->Send(shared);
}

void CChatRoom::Log(std::string_view line)
{
    m_pLog->Write(line);
}
