// The server's life: making it, the gauges its metrics read, serving
// or not as the cluster allows, holding input while Redis is away, ending
// connections, and shutting down.
#include "server/ChatServer.h"

#include "protocol/LineProtocol.h"
#include "server/connection/TlsContext.h"
#include "server/connection/TlsHandshake.h"
#include "server/ops/ServerLog.h"
#include "server/room/ChatRoom.h"
#include "server/room/LocalBackend.h"
#include "server/room/SharedLine.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr int kWatchMs = 1000;
}

CChatServer::CChatServer(event_base* pBase, std::unique_ptr<IRoomBackend> pBackend, std::unique_ptr<CServerLog> pLog)
    : m_pBase(pBase)
    , m_pLog(pLog ? std::move(pLog) : std::make_unique<CServerLog>())
    , m_pBackend(pBackend ? std::move(pBackend) : std::make_unique<CLocalBackend>())
    , m_pRoom(std::make_unique<CChatRoom>(m_pBackend.get(), m_pLog.get()))
    , m_listener(
          pBase,
          [this](int fd, const std::string& strPeer, const std::string& strKey) { AddConnection(fd, strPeer, strKey); },
          [this](const std::string& strLine) { Log(strLine); })
    , m_tlsListener(
          pBase,
          [this](int fd, const std::string& strPeer, const std::string& strKey) {
    AddTlsConnection(fd, strPeer, strKey);
          },
          [this](const std::string& strLine) { Log(strLine); })
, m_flushTimer(pBase, [this] { OnFlushTimeout(); })
, m_turnTimer(pBase, [this] { FinishTurn(); })
, m_watchTimer(pBase, [this] { OnWatch(); })
, m_finishTimer(
      pBase,
      [this] {
    if (m_fnFinished)
        m_fnFinished();
      })
, m_start(std::chrono::steady_clock::now())
, m_refusals([this](const std::string& strLine) { Log(strLine); })
, m_nHandshakeTimeoutMs(CTlsContext::kHandshakeTimeoutMs)
{
    SetThreads(1);
    SetHandshakeRate(kDefaultHandshakeRate);
    m_listener.SetOnNoDescriptor([this](int fd, const std::string& strPeer, const std::string& strKey) {
        RefuseForDescriptors(fd, strPeer, strKey, false);
    });
    m_tlsListener.SetOnNoDescriptor([this](int fd, const std::string& strPeer, const std::string& strKey) {
        RefuseForDescriptors(fd, strPeer, strKey, true);
    });
    m_pLog->Watch(pBase);
    m_watchTimer.StartRepeating(kWatchMs);
    CSharedLine::SetReleaseHook(&CChatServer::OnTimedLineReleased, this);
    m_pRoom->GetBroadcasts().SetOnAdd([this](uint32_t nRefs) { BroadcastAdded(nRefs); });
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
    return int(
        std::count_if(m_vConnections.begin(), m_vConnections.end(), [](const auto& pConn) { return pConn->IsTls(); }));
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
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
}

CBroadcastLog& CChatServer::GetBroadcasts()
{
    return m_pRoom->GetBroadcasts();
}

int64_t CChatServer::GetOutputCost() const
{
    return m_nRefCost + CSharedLine::LiveBytes() +
           m_nBroadcastRefs * CLineQueue::kBlockCost / int64_t(CLineQueue::kBlockRefs);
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
            if (!pConn->IsEnding() && !pConn->IsClosingWhenFlushed())
            {
                m_pRoom->AddParticipant(pConn);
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
        if (pConn->GetId() == nConn && !pConn->IsEnding() && !pConn->IsClosingWhenFlushed())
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
    Log("not serving until the cluster is back: " + std::to_string(m_vConnections.size()) +
        " connections closed with DOWN");
    for (const auto& pConn : m_vConnections)
    {
        if (!pConn->IsEnding() && !pConn->IsClosingWhenFlushed())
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
    pConn->SetCloseWhenFlushed();
    pConn->EndAfter(kShutdownFlushMs, "dropped: output not flushed in time");
    ArmTurn();
}

void CChatServer::EndConnection(CClientConnection* pConn, const char* pszWhy)
{
    if (pConn->IsEnding())
        return;
    pConn->SetEnding();
    ++m_counters.aClosed[pConn->m_nCloseReason >= 0 ? size_t(pConn->m_nCloseReason) : size_t(ECloseReason::ClientLeft)];
    m_nRefCost -= pConn->GetRefCost();
    // Lines nobody else holds are freed here, and leave the total with it.
    pConn->DiscardOutput();
    m_vEnded.push_back(pConn);
    const bool bLeftOrDown = pConn->m_nCloseReason < 0 || pConn->m_nCloseReason == int(ECloseReason::ClientLeft) ||
                             pConn->m_nCloseReason == int(ECloseReason::ServerDown);
    if (!pszWhy || !pConn->m_bLogEnd)
    {
        // Logged by whoever ended it, or refused and logged already.
    }
    else if (m_bShuttingDown && bLeftOrDown)
    {
        // Told in one line once all are gone: with thousands of clients, a
        // line each would only fill the log.
        ++(std::strcmp(pszWhy, "closed") == 0 ? m_nClosedInShutdown : m_nDroppedInShutdown);
    }
    else if (!pConn->m_strConnectedLog.empty() && bLeftOrDown)
    {
        // Connected, never sent a line, gone: a balancer's health check,
        // a port scan. Counted per address, not logged one by one.
        m_refusals.Note(pConn->GetAddressKey(), "connections closed without sending a line",
                        pConn->m_strConnectedLog + ", closed without sending a line", NowMs());
    }
    else
    {
        if (!pConn->m_strConnectedLog.empty())
            Log(pConn->m_strConnectedLog);
        Log(m_pRoom->Who(pConn) + ' ' + pszWhy);
    }
    ArmTurn();
}

void CChatServer::ReapEnded()
{
    if (m_bReaping)
        return;
    m_bReaping = true;
    // Telling the others may push one more over its output bound: loop until
    // nothing is left to reap. The lists are swept once at the end, not once
    // a connection: a shutdown ends every connection in the same turn.
    for (size_t i = 0; i < m_vEnded.size(); ++i)
    {
        CClientConnection* pConn = m_vEnded[i];
        m_pRoom->RemoveParticipant(pConn);
        m_addresses.Remove(pConn->GetAddressKey());
        pConn->m_bReaped = true;
    }
    if (!m_vEnded.empty())
    {
        const auto isReaped = [](const CClientConnection* pConn) { return pConn->m_bReaped; };
        std::erase_if(m_vDirty, isReaped);
        std::erase_if(m_vBacklog, isReaped);
        std::erase_if(m_vUnwelcomed, isReaped);
        std::erase_if(m_vConnections, [](const auto& p) { return p->m_bReaped; });
    }
    m_vEnded.clear();
    m_bReaping = false;

    if (m_bShuttingDown && m_vConnections.empty() && !m_bFinished)
    {
        m_bFinished = true;
        m_flushTimer.Stop();
        Log("shut down: " + std::to_string(m_nClosedInShutdown) + " connections told DOWN and closed, " +
            std::to_string(m_nDroppedInShutdown) + " dropped with their output not written in time");
        m_refusals.FlushAll();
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
    m_vHandshakesDue.clear();
    m_vHandshakes.clear();
    Log("shutting down: " + std::to_string(m_vConnections.size()) + " connections");
    m_pRoom->AnnounceDown();
    // Each connection closes once its output is written.
    for (const auto& pConn : m_vConnections)
    {
        if (pConn->m_nCloseReason < 0)
            pConn->m_nCloseReason = int(ECloseReason::ServerDown);
        pConn->SetCloseWhenFlushed();
        if (!pConn->m_bDirty)
        {
            pConn->m_bDirty = true;
            m_vDirty.push_back(pConn.get());
        }
    }
    m_flushTimer.Start(kShutdownFlushMs);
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
