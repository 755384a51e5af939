/*
 * Runs the chat server's sockets on one event loop: accepted descriptors, plain or after a TLS
 * handshake, become connections, their lines go to the room, and output waits in a queue per
 * connection. Handlers put connections on the backlog, dirty and ended lists and call ArmTurn;
 * FinishTurn then serves the backlog, writes, enforces the output budget and reaps, in that order.
 * EndConnection only marks a connection and ReapEnded destroys it, so raw pointers stay valid
 * while a turn works. Unsent output over the budget pauses reading for all peers until it falls.
 * Shutdown closes the listeners, lets output drain and finishes after the last connection is
 * reaped.
 */
#include "server/ChatServer.h"

#include "protocol/LineProtocol.h"
#include "server/ChatRoom.h"
#include "server/LocalBackend.h"
#include "server/ServerLog.h"
#include "server/SharedLine.h"
#include "server/SocketAddress.h"
#include "server/TlsContext.h"
#include "server/TlsHandshake.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr int kWatchMs = 1000;
// How the metrics count a line that named nCommand (none: an empty line).
ELineCommand LineCommandOf(std::optional<Protocol::ECommand> nCommand)
{
    if (!nCommand)
        return ELineCommand::Empty;
    switch (*nCommand)
    {
    case Protocol::ECommand::List: return ELineCommand::List;
    case Protocol::ECommand::Join: return ELineCommand::Join;
    case Protocol::ECommand::Nick: return ELineCommand::Nick;
    case Protocol::ECommand::Say: return ELineCommand::Say;
    case Protocol::ECommand::Whisper: return ELineCommand::Whisper;
    case Protocol::ECommand::Bye: return ELineCommand::Bye;
    case Protocol::ECommand::Unknown: break;
    }
    return ELineCommand::Unknown;
}


// What every connection's socket needs, plain or TLS.
void PrepareSocket(int fd)
{
    // Nagle's algorithm would hold a short line back while earlier output is still unacknowledged.
    const int nOn = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
    const int nFlags = ::fcntl(fd, F_GETFL);
    if (nFlags >= 0 && !(nFlags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, nFlags | O_NONBLOCK);
}
}

// The room is given raw pointers to the backend and the log, so both members have to be declared
// ahead of m_pRoom in the class: members are initialised in declaration order. A null backend or
// log is replaced by a local backend or a default log.
CChatServer::CChatServer(event_base* pBase, std::unique_ptr<IRoomBackend> pBackend,
                         std::unique_ptr<CServerLog> pLog)
    : m_pBase(pBase)
    , m_pLog(pLog ? std::move(pLog) : std::make_unique<CServerLog>())
    , m_pBackend(pBackend ? std::move(pBackend) : std::make_unique<CLocalBackend>())
    , m_pRoom(std::make_unique<CChatRoom>(m_pBackend.get(), m_pLog.get()))
    , m_listener(pBase, [this](int fd, const std::string& strPeer) { AddConnection(fd, strPeer); },
                 [this](const std::string& strLine) { Log(strLine); })
    , m_tlsListener(pBase, [this](int fd, const std::string& strPeer) { AddTlsConnection(fd, strPeer); },
                    [this](const std::string& strLine) { Log(strLine); })
    , m_flushTimer(pBase, [this] { OnFlushTimeout(); })
    , m_turnTimer(pBase, [this] { FinishTurn(); })
    , m_watchTimer(pBase, [this] { OnWatch(); })
    , m_finishTimer(pBase, [this] {
        if (m_fnFinished)
            m_fnFinished();
    })
    , m_start(std::chrono::steady_clock::now())
{
    m_pLog->Watch(pBase);
    m_watchTimer.StartRepeating(kWatchMs);
    CSharedLine::SetReleaseHook(&CChatServer::OnTimedLineReleased, this);
}

void CChatServer::OnTimedLineReleased(void* pContext, double dSeconds)
{
    static_cast<CChatServer*>(pContext)->m_counters.sayFanout.Observe(dSeconds);
}

int CChatServer::GetUsersJoined() const
{
    return int(m_pRoom->GetJoinedCount());
}

int CChatServer::GetTlsConnectionCount() const
{
    return int(std::count_if(m_vConnections.begin(), m_vConnections.end(),
                             [](const auto& pConn) { return pConn->IsTls(); }));
}

int CChatServer::GetThrottledCount() const
{
    return int(std::count_if(m_vConnections.begin(), m_vConnections.end(),
                             [](const auto& pConn) { return !pConn->IsEnding() && pConn->IsThrottled(); }));
}

CChatServer::~CChatServer()
{
    // A backend may still run answers as it goes: the room and the
    // connections they reach must outlive it.
    m_pBackend.reset();
    m_vConnections.clear();
    // The hook goes last, because freeing the connections can release timed lines, whose times
    // still go into m_counters.
    CSharedLine::SetReleaseHook(nullptr, nullptr);
}

int64_t CChatServer::NowMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
        .count();
}

bool CChatServer::IsNumericAddress(const std::string& strAddress)
{
    return SocketAddress::IsNumeric(strAddress);
}

bool CChatServer::Listen(const std::string& strAddress, uint16_t nPort)
{
    return m_listener.Listen(strAddress, nPort);
}

bool CChatServer::ListenTls(const std::string& strAddress, uint16_t nPort)
{
    return m_tlsListener.Listen(strAddress, nPort);
}

int64_t CChatServer::GetOutputCost() const
{
    // A line sent to 50 peers counts its text once, through LiveBytes, plus the cost of 50 queue
    // entries. Dropping one peer's queue therefore frees the text only when no other queue holds
    // it.
    return m_nRefCost + CSharedLine::LiveBytes();
}

// True means the descriptor has been closed here and the caller must not touch it. With a limit of
// 100, 98 connections and 2 handshakes are enough to refuse the next; ended ones count until they
// are removed. During shutdown every newcomer is refused.
bool CChatServer::RefuseAtLimit(int fd, const std::string& strPeer)
{
    // A handshake under way holds a socket like a connection does.
    if (!m_bShuttingDown && m_vConnections.size() + m_vHandshakes.size() < size_t(m_nMaxConnections))
        return false;
    // Counted as a connection accepted and closed at once.
    ++m_counters.nAccepted;
    ++m_counters.aClosed[size_t(m_bShuttingDown ? ECloseReason::ServerDown : ECloseReason::ConnectionLimit)];
    Log("refused " + strPeer + ": at the limit of " + std::to_string(m_nMaxConnections) + " connections");
    ::close(fd);
    return true;
}

void CChatServer::AddConnection(int fd, const std::string& strPeer)
{
    if (RefuseAtLimit(fd, strPeer))
        return;
    PrepareSocket(fd);
    Serve(fd, strPeer, nullptr);
}

bool CChatServer::LoadTls(const std::string& strCertFile, const std::string& strKeyFile,
                          std::string& strError)
{
    // Loaded into a new object, so that a failure leaves the context in use, if any, untouched.
    auto pTls = std::make_unique<CTlsContext>();
    if (!pTls->Load(strCertFile, strKeyFile))
    {
        strError = pTls->GetErrorString();
        return false;
    }
    m_pTls = std::move(pTls);
    Log("TLS certificate: " + m_pTls->Describe());
    return true;
}

void CChatServer::ReloadTls()
{
    if (!m_pTls)
    {
        Log("nothing to reload: no TLS certificate is in use");
        return;
    }
    if (m_pTls->Reload())
        Log("TLS certificate reloaded: " + m_pTls->Describe());
    else
        Log("TLS certificate not reloaded, the one in use stays: " + m_pTls->GetErrorString());
}

void CChatServer::AddTlsConnection(int fd, const std::string& strPeer)
{
    if (RefuseAtLimit(fd, strPeer))
        return;
    // The per-address limit counts handshakes under way too: otherwise one
    // address could hold every slot with handshakes it never finishes.
    const std::string strAddressKey = CAddressCount::KeyOfPeer(fd);
    if (!strAddressKey.empty() && m_addresses.GetMax() > 0)
    {
        int nCount = m_addresses.CountOf(strAddressKey);
        for (const auto& pHandshake : m_vHandshakes)
        {
            // Finished handshakes are skipped: a successful one is already in m_addresses through
            // Serve and would count twice until FinishTurn removes it. With a limit of 3, two
            // connections and one open handshake give 3, so the next is refused.
            if (!pHandshake->IsFinished() && pHandshake->GetAddressKey() == strAddressKey)
                ++nCount;
        }
        if (nCount >= m_addresses.GetMax())
        {
            ++m_counters.nAccepted;
            ++m_counters.aClosed[size_t(ECloseReason::PerAddressLimit)];
            if (m_addresses.ShouldLogRefusal(strAddressKey, NowMs()))
                Log("refused " + strPeer + ": " + strAddressKey + " is at the limit of "
                    + std::to_string(m_addresses.GetMax()) + " connections (logged once a minute)");
            ::close(fd);
            return;
        }
    }
    PrepareSocket(fd);
    SSL* pSsl = m_pTls ? m_pTls->NewSession(fd) : nullptr;
    if (!pSsl)
    {
        ++m_counters.nTlsHandshakesFailed;
        Log("refused " + strPeer + ": cannot start TLS");
        ::close(fd);
        return;
    }
    m_vHandshakes.push_back(std::make_unique<CTlsHandshake>(
        m_pBase, fd, pSsl, strPeer,
        [this](CTlsHandshake* pHandshake, bool bOk, const std::string& strWhy) {
            HandshakeFinished(pHandshake, bOk, strWhy);
        }));
    m_vHandshakes.back()->SetAddressKey(strAddressKey);
    m_vHandshakes.back()->Start(CTlsContext::kHandshakeTimeoutMs);
}

void CChatServer::HandshakeFinished(CTlsHandshake* pHandshake, bool bOk, const std::string& strWhy)
{
    // The handshake is removed when the turn ends, not inside its own call.
    m_bHandshakesFinished = true;
    ArmTurn();
    if (!bOk)
    {
        // The reason is OpenSSL's or ours, never text the peer chose.
        ++m_counters.nTlsHandshakesFailed;
        Log("TLS handshake with " + pHandshake->GetPeer() + " failed: " + strWhy);
        return;
    }
    int fd = -1;
    SSL* pSsl = nullptr;
    // Release hands over the socket and the session, so the finished handshake can be destroyed at
    // the end of the turn while the connection goes on using them.
    pHandshake->Release(fd, pSsl);
    Serve(fd, pHandshake->GetPeer(), pSsl);
}

void CChatServer::Serve(int fd, const std::string& strPeer, SSL* pSsl)
{
    // The connection is built before the address check because a refusal is sent through it as a
    // DOWN line, over TLS where there is a session. Ids go up by one for each connection, which
    // lets a late backend callback tell a gone peer from a newer one.
    auto pOwned = std::make_unique<CClientConnection>(this, m_pBase, m_nNextId++, fd, kMaxLine, pSsl);
    CClientConnection* pConn = pOwned.get();
    m_vConnections.push_back(std::move(pOwned));
    ++m_counters.nAccepted;
    pConn->GetRate().Configure(m_nLineRate, m_nLineBurst, NowMs());
    const std::string strAddressKey = CAddressCount::KeyOfPeer(fd);
    if (!m_addresses.Add(strAddressKey))
    {
        // Told why in the words the client shows (DOWN), and closed; never
        // counted, never part of the room.
        if (m_addresses.ShouldLogRefusal(strAddressKey, NowMs()))
            Log(m_pRoom->Who(pConn) + " refused " + strPeer + ": " + strAddressKey + " is at the limit of "
                + std::to_string(m_addresses.GetMax()) + " connections (logged once a minute)");
        // Set first, as CloseWithDown fills in ServerDown only when no reason is there yet. The
        // address key is not set on this path, so that ReapEnded does not take back a count this
        // connection never had.
        pConn->m_nCloseReason = int(ECloseReason::PerAddressLimit);
        CloseWithDown(pConn);
        return;
    }
    pConn->SetAddressKey(strAddressKey);
    if (!m_bAvailable)
    {
        // Never part of the room: it only learns that nobody is served now.
        Log(m_pRoom->Who(pConn) + " refused " + strPeer + ": not serving until the cluster is back");
        CloseWithDown(pConn);
        return;
    }
    Log(m_pRoom->Who(pConn) + " connected from " + strPeer
        + (pConn->IsTls() ? " over " + pConn->DescribeTls() : std::string()));
    if (m_bHeld)
    {
        // Kept out of the room until SetHeld(false) adds it: no welcome, no news, and MayRead
        // keeps its lines unread.
        m_vUnwelcomed.push_back(pConn);
        return;
    }
    m_pRoom->AddConnection(pConn);
    // Lines that came with the end of the handshake wait inside the TLS
    // layer, where the socket does not report them.
    if (pConn->HasBufferedInput())
        AddToBacklog(pConn);
}

void CChatServer::SetHeld(bool bHeld)
{
    if (bHeld == m_bHeld)
        return;
    m_bHeld = bHeld;
    if (m_bShuttingDown)
        return;
    if (bHeld)
    {
        Log("holding input: the cluster is away");
        return;
    }
    std::vector<CClientConnection*> vWaiting;
    vWaiting.swap(m_vUnwelcomed);
    Log("input resumed; " + std::to_string(vWaiting.size()) + " waiting connections welcomed");
    if (m_bAvailable)
    {
        for (CClientConnection* pConn : vWaiting)
        {
            if (!pConn->IsEnding() && !pConn->m_bCloseWhenFlushed)
            {
                m_pRoom->AddConnection(pConn);
                AddToBacklog(pConn);
            }
        }
    }
    if (!m_bPausedAll)
        ResumeAll();
    ArmTurn();
}

void CChatServer::CloseWithDown(uint64_t nConn)
{
    for (const auto& pConn : m_vConnections)
    {
        if (pConn->GetId() == nConn && !pConn->IsEnding() && !pConn->m_bCloseWhenFlushed)
            CloseWithDown(pConn.get());
    }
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
    Log("not serving until the cluster is back: " + std::to_string(m_vConnections.size())
        + " connections closed with DOWN");
    for (const auto& pConn : m_vConnections)
    {
        if (!pConn->IsEnding() && !pConn->m_bCloseWhenFlushed)
            CloseWithDown(pConn.get());
    }
}

void CChatServer::CloseWithDown(CClientConnection* pConn)
{
    if (pConn->m_nCloseReason < 0)
        pConn->m_nCloseReason = int(ECloseReason::ServerDown);
    pConn->Send(Protocol::DownLine());
    // A hold that is never released: none of its lines run any more. Nothing
    // is queued after DOWN once the connection closes when flushed.
    pConn->HoldInput();
    pConn->m_bCloseWhenFlushed = true;
    pConn->EndAfter(kShutdownFlushMs, "dropped: output not flushed in time");
    ArmTurn();
}

void CChatServer::Readable(CClientConnection* pConn)
{
    if (pConn->IsEnding())
        return;
    if (m_bShuttingDown)
    {
        // Nothing more is run; the input is only drained so it cannot pile up.
        char aBuffer[4096];
        // Raw bytes are enough, TLS or not, since they are thrown away. Zero means the peer
        // closed; EAGAIN and EINTR mean it is still there.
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

// Reading stops while one of these conditions fails, so whatever clears it must put the connection
// back in the backlog: ResumeAll does so for the paused and held flags, FlushOne when the queue is
// back at kReadPauseAt or below.
bool CChatServer::MayRead(const CClientConnection* pConn) const
{
    return !m_bShuttingDown && !m_bPausedAll && !m_bHeld && !pConn->IsInputHeld() && !pConn->IsThrottled()
           && pConn->GetQueued() <= kReadPauseAt;
}

void CChatServer::Serve(CClientConnection* pConn)
{
    ServeLines(pConn);
    // The receive buffer is every connection's: what this one has not run
    // yet becomes its own.
    pConn->GetReader().KeepRest();
}

// Runs lines until something stops it. Each way out leaves the connection with a means to go on:
// reading enabled, a place in the backlog, a throttle, a pause that is lifted elsewhere, or its
// end. A new exit has to do the same, or the peer falls silent.
void CChatServer::ServeLines(CClientConnection* pConn)
{
    CLineReader& reader = pConn->GetReader();
    std::string_view line;
    int nLines = 0;
    int nReceives = 0;
    // A read that got less than it asked for emptied the socket: the next one
    // would only say so. Epoll reports the socket again once more arrives.
    bool bDrained = false;
    CLineRate& rate = pConn->GetRate();
    const int64_t nNow = rate.IsLimited() ? NowMs() : 0;
    while (!pConn->IsEnding())
    {
        if (!MayRead(pConn))
        {
            pConn->SetReadEnabled(false);
            if (pConn->IsInputHeld())
                pConn->SetStoppedAtHold();
            return;
        }
        if (!rate.MayTake(nNow))
        {
            // Only a line that waits is held back: a peer with nothing more
            // to say is not counted as slowed, and its next line is looked
            // at when it comes.
            const CClientConnection::EInput nInput =
                reader.HasUnconsumed() ? CClientConnection::Waiting : pConn->PeekInput();
            if (nInput == CClientConnection::Waiting)
            {
                Throttle(pConn);
                return;
            }
            if (nInput == CClientConnection::Nothing)
            {
                pConn->SetReadEnabled(true);
                return;
            }
            // Ended: the read below tells how.
        }
        // Limits one peer's share of a turn so that a burst cannot starve the rest; its remaining
        // lines are served next turn from the backlog, without a new socket event.
        if (nLines >= kLinesPerTurn || nReceives > kReceivesPerTurn)
        {
            AddToBacklog(pConn);
            return;
        }
        if (!reader.HasUnconsumed())
        {
            if (bDrained)
            {
                pConn->SetReadEnabled(true);
                return;
            }
            const int64_t nGot = pConn->Receive(kReadChunk);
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
            m_counters.nReceivedBytes += uint64_t(nGot);
            // Bytes held in the TLS layer do not show on the socket, so a short read counts as
            // drained only when none are there.
            bDrained = nGot < int64_t(kReadChunk) && !pConn->HasBufferedInput();
        }
        switch (reader.Next(line))
        {
        case CLineReader::NeedMore:
            break;
        case CLineReader::TooLong:
            ++nLines;
            rate.Take();
            ++m_counters.aLines[size_t(ELineCommand::TooLong)];
            m_pRoom->HandleTooLong(pConn);
            break;
        case CLineReader::Line:
            ++nLines;
            rate.Take();
            // A line the room keeps is counted now and not again when SayDone runs it, as that
            // does not pass through this loop.
            ++m_counters.aLines[size_t(LineCommandOf(m_pRoom->HandleLine(pConn, line)))];
            break;
        }
    }
}

void CChatServer::Throttle(CClientConnection* pConn)
{
    if (!pConn->m_bThrottleLogged)
    {
        // Once per connection: a flooder must not flood the log as well.
        pConn->m_bThrottleLogged = true;
        ++m_counters.nSlowed;
        Log(m_pRoom->Who(pConn) + " slowed to " + std::to_string(m_nLineRate) + " lines a second");
    }
    pConn->Throttle(pConn->GetRate().WaitMs());
}

void CChatServer::AddToBacklog(CClientConnection* pConn)
{
    // The flag keeps a connection from being listed twice; FinishTurn clears it before serving, so
    // the connection can be listed again for the next turn.
    if (pConn->m_bInBacklog || pConn->IsEnding())
        return;
    pConn->m_bInBacklog = true;
    m_vBacklog.push_back(pConn);
    ArmTurn();
}

void CChatServer::ResumeInput(CClientConnection* pConn)
{
    // Queued and not served on the spot: a release can come from inside the room's own code, and
    // SayDone relies on its kept line running ahead of anything read later.
    AddToBacklog(pConn);
}

void CChatServer::OutputQueued(CClientConnection* pConn, int64_t nCost, bool bStarted)
{
    m_nRefCost += nCost;
    ++m_counters.nDeliveries;
    // The stall clock starts with the first waiting line, so a peer that had nothing to take for
    // an hour is not seen as stalled at once.
    if (bStarted)
        pConn->SetLastTakenMs(NowMs());
    // Raising the flag is enough: ServeLines asks MayRead before each line, so the pause takes
    // hold even in the middle of a peer's burst.
    if (GetOutputCost() > m_nBudget)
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
    if (pConn->IsEnding() || pConn->m_bWriteFailed)
        return;
    const int64_t nBefore = pConn->GetRefCost();
    const int64_t nQueuedBefore = pConn->GetQueued();
    const bool bOk = pConn->Flush(NowMs());
    // Measured around the flush: a queue cost of 500 before and 200 after takes 300 off the total,
    // and 1000 queued bytes falling to 400 count as 600 sent.
    m_nRefCost -= nBefore - pConn->GetRefCost();
    m_counters.nSentBytes += uint64_t(nQueuedBefore - pConn->GetQueued());
    if (!bOk)
    {
        if (!pConn->GetReader().HasUnconsumed() || pConn->m_bCloseWhenFlushed)
        {
            EndConnection(pConn, "closed");
            return;
        }
        // A peer that sent a burst and closed: what it sent before still
        // runs, then reading finds the end.
        m_nRefCost -= pConn->GetRefCost();
        // The cost is taken off the total before the queue that it is read from is emptied.
        // m_bWriteFailed then makes FlushOne skip the connection while its remaining lines run.
        pConn->DiscardOutput();
        pConn->m_bWriteFailed = true;
        pConn->SetWriteEnabled(false);
        AddToBacklog(pConn);
        return;
    }
    const bool bEmpty = pConn->GetQueued() == 0;
    pConn->SetWriteEnabled(!bEmpty);
    if (bEmpty && pConn->m_bCloseWhenFlushed)
    {
        // Closing a TCP socket with unread bytes can make the kernel send a reset, which may
        // destroy output the peer has not read yet, such as the DOWN line.
        pConn->DiscardInput();
        EndConnection(pConn, "closed");
        return;
    }
    if (!pConn->IsReadEnabled() && MayRead(pConn))
        AddToBacklog(pConn);
    // Reading stops above m_nBudget and resumes only at ResumeMark, so it does not flip with every
    // line near the bound.
    if (m_bPausedAll && GetOutputCost() <= ResumeMark())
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
    // However many handlers ask, one zero-delay timer is started, and the work runs from the event
    // loop after the handler has returned.
    if (m_bTurnArmed)
        return;
    m_bTurnArmed = true;
    m_turnTimer.Start(0);
}

void CChatServer::FinishTurn()
{
    m_bTurnArmed = false;
    if (m_bHandshakesFinished)
    {
        m_bHandshakesFinished = false;
        std::erase_if(m_vHandshakes, [](const auto& p) { return p->IsFinished(); });
    }
    std::vector<CClientConnection*> vBacklog;
    // Swapped out, so a peer that uses up its share goes onto the new list and waits for the next
    // turn; adding to the list being walked could invalidate its iterators. The pointers stay good
    // because ended connections are destroyed in ReapEnded, further down.
    vBacklog.swap(m_vBacklog);
    for (CClientConnection* pConn : vBacklog)
    {
        pConn->m_bInBacklog = false;
        if (!pConn->IsEnding())
            Serve(pConn);
    }
    if (ShouldWriteNow())
    {
        std::vector<CClientConnection*> vDirty;
        vDirty.swap(m_vDirty);
        for (CClientConnection* pConn : vDirty)
        {
            pConn->m_bDirty = false;
            FlushOne(pConn);
        }
    }
    EnforceBudget();
    ReapEnded();
    if (m_bPausedAll && GetOutputCost() <= ResumeMark())
        ResumeAll();
    if (!m_vBacklog.empty() || !m_vDirty.empty())
        ArmTurn();
}

// Holds output back while input keeps arriving, so that more lines share one write, but only until
// kGatherInputUs has passed since the first turn that found output waiting. If that was at 5000
// µs, a turn at 5200 µs compares 200 with the bound. While the answer is no, the dirty list is not
// empty and FinishTurn arms itself again, so the deadline is noticed.
bool CChatServer::ShouldWriteNow()
{
    const bool bMoreInput = m_counters.nReceivedBytes != m_nReceivedAtTurnEnd;
    m_nReceivedAtTurnEnd = m_counters.nReceivedBytes;
    if (m_vDirty.empty())
    {
        m_nOutputWaitsSinceUs = -1;
        return true;
    }
    const int64_t nNowUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_start).count();
    if (m_nOutputWaitsSinceUs < 0)
        m_nOutputWaitsSinceUs = nNowUs;
    if (bMoreInput && !m_bShuttingDown && nNowUs - m_nOutputWaitsSinceUs < kGatherInputUs)
        return false;
    m_nOutputWaitsSinceUs = -1;
    return true;
}

void CChatServer::OnWatch()
{
    const int64_t nNow = NowMs();
    for (const auto& pConn : m_vConnections)
    {
        // Both conditions are needed: a long queue alone may belong to a slow peer that still
        // takes output, and a stall alone to one with little waiting.
        if (!pConn->IsEnding() && pConn->GetQueued() > kMaxOutput
            && nNow - pConn->GetLastTakenMs() >= kStallMs)
        {
            pConn->m_nCloseReason = int(ECloseReason::NotReading);
            EndConnection(pConn.get(), "not reading: output passed 1 MiB");
        }
    }
    EnforceBudget();
    m_addresses.Prune(nNow);
    ArmTurn();
}

void CChatServer::EnforceBudget()
{
    // While input waits for the total to fall, the non-readers make room down
    // to the mark where it resumes; otherwise it could wait for ever.
    const int64_t nTarget = m_bPausedAll ? ResumeMark() : m_nBudget;
    if (GetOutputCost() <= nTarget)
        return;
    const int64_t nNow = NowMs();
    std::vector<CClientConnection*> vStalled;
    for (const auto& pConn : m_vConnections)
    {
        if (!pConn->IsEnding() && pConn->GetQueued() > 0 && nNow - pConn->GetLastTakenMs() >= kStallMs)
            vStalled.push_back(pConn.get());
    }
    // Largest queues first, so that few peers are dropped to reach the target. Peers that took
    // output lately are not in the list, even if the total stays too high.
    std::sort(vStalled.begin(), vStalled.end(), [](const CClientConnection* pA, const CClientConnection* pB) {
        return pA->GetQueuedCost() > pB->GetQueuedCost();
    });
    for (CClientConnection* pConn : vStalled)
    {
        if (GetOutputCost() <= nTarget)
            break;
        pConn->m_nCloseReason = int(ECloseReason::OutputBudget);
        EndConnection(pConn, "not reading: over the output budget");
    }
}

void CChatServer::EndConnection(CClientConnection* pConn, const char* pszWhy)
{
    if (pConn->IsEnding())
        return;
    // Marks the connection and leaves the object alive, since callers up the stack still use it.
    // Further calls return at the check above, so an end is counted and logged once.
    pConn->SetEnding();
    ++m_counters.aClosed[pConn->m_nCloseReason >= 0 ? size_t(pConn->m_nCloseReason)
                                                     : size_t(ECloseReason::ClientLeft)];
    m_nRefCost -= pConn->GetRefCost();
    // Lines nobody else holds are freed here, and leave the total with it.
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
        // RemoveConnection can add to m_vEnded, which may move its storage; hence the index and
        // the copied pointer.
        CClientConnection* pConn = m_vEnded[i];
        m_pRoom->RemoveConnection(pConn);
        m_addresses.Remove(pConn->GetAddressKey());
        if (pConn->m_bDirty)
            std::erase(m_vDirty, pConn);
        if (pConn->m_bInBacklog)
            std::erase(m_vBacklog, pConn);
        std::erase(m_vUnwelcomed, pConn);
        auto it = std::find_if(m_vConnections.begin(), m_vConnections.end(),
                               [pConn](const auto& p) { return p.get() == pConn; });
        // Destroys the connection, so the lists holding its raw pointer have to be cleaned first.
        m_vConnections.erase(it);
    }
    m_vEnded.clear();
    m_bReaping = false;

    if (m_bShuttingDown && m_vConnections.empty() && !m_bFinished)
    {
        m_bFinished = true;
        m_flushTimer.Stop();
        // The backend may answer from inside the call or later: the finish
        // call comes from the event loop either way.
        m_pBackend->Release([this] { m_finishTimer.Start(0); });
    }
}

void CChatServer::Shutdown()
{
    if (m_bShuttingDown)
        return;
    m_bShuttingDown = true;
    m_listener.Close();
    m_tlsListener.Close();
    // Peers still in their handshake were never part of the room.
    m_vHandshakes.clear();
    Log("shutting down: " + std::to_string(m_vConnections.size()) + " connections");
    // Announced before the connections are marked, so DOWN is already queued for the room's peers
    // when an empty queue starts to mean the end.
    m_pRoom->AnnounceDown();
    // Each connection closes once its output is written.
    for (const auto& pConn : m_vConnections)
    {
        if (pConn->m_nCloseReason < 0)
            pConn->m_nCloseReason = int(ECloseReason::ServerDown);
        pConn->m_bCloseWhenFlushed = true;
        // Even a connection with nothing queued is listed: FlushOne is what sees the empty queue
        // and ends it.
        if (!pConn->m_bDirty)
        {
            pConn->m_bDirty = true;
            m_vDirty.push_back(pConn.get());
        }
    }
    m_flushTimer.Start(kShutdownFlushMs);
    // Needed with no connections too, as ReapEnded at the end of the turn is where the finish
    // starts.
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

void CChatServer::Log(const std::string& strLine)
{
    m_pLog->Write(strLine);
}
