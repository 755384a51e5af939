// The turn: reading each connection's lines in fair shares, running them
// in the room, writing what they made, and keeping output within its
// bounds (pausing readers, ending peers that take nothing).
//
// A turn has three steps, after the steps of TLS handshakes that can take
// one (spread over the I/O threads too). The read phase: every connection that is due and
// may read gets one read, spread over the I/O threads. The run: on this
// thread, each due connection's lines go through the room in the order the
// connections became due, at most kLinesPerTurn each (the rest waits for the
// next turn); what the room says is queued as shared lines. The write phase:
// every connection with queued output writes what its socket takes, spread
// over the threads. Whatever a phase finds (an end of stream, a peer gone, a
// socket full) is acted on here after it, in the list's order.
#include "server/ChatServer.h"

#include "server/connection/TlsHandshake.h"
#include "server/ops/ServerLog.h"
#include "server/room/ChatRoom.h"
#include "server/room/SharedLine.h"

#include <algorithm>
#include <cassert>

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
    // Read in the turn's read phase, in the order the connections came.
    AddToBacklog(pConn);
}

void CChatServer::Writable(CClientConnection* pConn)
{
    AddToDirty(pConn);
}

bool CChatServer::MayRun(const CClientConnection* pConn) const
{
    return !m_bShuttingDown && !m_bPausedAll && !m_bHeld && !pConn->IsInputHeld() && !pConn->IsThrottled();
}

bool CChatServer::MayRead(const CClientConnection* pConn) const
{
    return MayRun(pConn) && pConn->GetQueued() <= kReadPauseAt;
}

void CChatServer::SetThreads(int nThreads)
{
    m_pIo = std::make_unique<CIoThreads>(std::max(1, nThreads));
    m_vWorkers.clear();
    m_vWorkers.resize(size_t(m_pIo->GetCount()));
}

char* CChatServer::SWorker::Reserve(size_t nMax)
{
    if (nSlab < vSlabs.size() && kSlab - nUsed < nMax)
    {
        ++nSlab;
        nUsed = 0;
    }
    if (nSlab == vSlabs.size())
        vSlabs.push_back(std::make_unique_for_overwrite<char[]>(kSlab));
    return vSlabs[nSlab].get() + nUsed;
}

void CChatServer::SWorker::Reset()
{
    const size_t nInUse = nSlab + (nUsed > 0 ? 1 : 0);
    if (vSlabs.size() > std::max<size_t>(nInUse, 1))
        vSlabs.resize(std::max<size_t>(nInUse, 1));
    nSlab = 0;
    nUsed = 0;
}

void CChatServer::ReadPhase(const std::vector<CClientConnection*>& vDue)
{
    // Every reader has kept its rest since the last read phase: the slabs
    // are free again.
    for (SWorker& worker : m_vWorkers)
        worker.Reset();
    m_vReadNow.clear();
    const int64_t nNow = NowMs();
    for (CClientConnection* pConn : vDue)
    {
        // Only what the run could take: a connection that may not read, or
        // must first run what it kept, or whose rate holds its next line,
        // is left to the run, which decides as with one thread.
        CLineRate& rate = pConn->GetRate();
        if (!pConn->IsEnding() && MayRead(pConn) && !pConn->GetReader().HasUnconsumed() && !pConn->HasReadAhead() &&
            (!rate.IsLimited() || rate.MayTake(nNow)))
            m_vReadNow.push_back(pConn);
    }
    m_pIo->ForEach(m_vReadNow.size(), [this](size_t i, int nWorker) {
        SWorker& worker = m_vWorkers[size_t(nWorker)];
        char* pBuffer = worker.Reserve(kReadChunk);
        CClientConnection* pConn = m_vReadNow[i];
        pConn->ReadAhead(pBuffer, kReadChunk);
        if (pConn->PeekReadAhead() > 0)
            worker.Commit(size_t(pConn->PeekReadAhead()));
    });
}

void CChatServer::Serve(CClientConnection* pConn)
{
    ServeLines(pConn);
    // Bytes read ahead that the run did not come to (it stopped first) are
    // in the reader: they count as received, and what is left is kept.
    if (pConn->PeekReadAhead() > 0)
        m_counters.nReceivedBytes += uint64_t(pConn->TakeReadAhead());
    // The buffer the read used is lent for this turn only: what this
    // connection has not run yet becomes its own.
    CLineReader& reader = pConn->GetReader();
    reader.KeepRest();
    if (!reader.HasPartialLine())
        pConn->m_nPartialSinceMs = -1;
    else if (pConn->m_nPartialSinceMs < 0)
        pConn->m_nPartialSinceMs = NowMs();
}

void CChatServer::ServeLines(CClientConnection* pConn)
{
    CLineReader& reader = pConn->GetReader();
    std::string_view line;
    int nLines = 0;
    // A read that got less than it asked for emptied the socket: the next one
    // would only say so. Epoll reports the socket again once more arrives.
    bool bDrained = false;
    CLineRate& rate = pConn->GetRate();
    const int64_t nNow = rate.IsLimited() ? NowMs() : 0;
    // Read in this turn's read phase, when its output was under the mark:
    // its first line runs now, even if the lines of the connections run
    // before it took its output past the mark meanwhile. Judged only here, a
    // connection that many others talk to would find itself over the mark
    // turn after turn, and its own lines would wait for as long as the talk
    // goes on. One line only, so that a flood's turn adds at most a line per
    // connection past the mark.
    const bool bAdmitted = pConn->HasReadAhead();
    while (!pConn->IsEnding())
    {
        if (bAdmitted && nLines == 0 ? !MayRun(pConn) : !MayRead(pConn))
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
                reader.HasUnconsumed() || pConn->PeekReadAhead() > 0 ? CClientConnection::Waiting : pConn->PeekInput();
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
        if (nLines >= kLinesPerTurn)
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
            // One read a turn, made in the read phase; without one (the
            // connection had kept lines to run first) the next turn reads.
            if (!pConn->HasReadAhead())
            {
                AddToBacklog(pConn);
                return;
            }
            const int64_t nGot = pConn->TakeReadAhead();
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
            m_counters.nReceivedBytes += uint64_t(nGot);
            bDrained = nGot < int64_t(kReadChunk) && !pConn->HasBufferedInput();
        }
        const CLineReader::Result nResult = reader.Next(line);
        if (nResult != CLineReader::NeedMore && !pConn->m_strConnectedLog.empty())
        {
            Log(pConn->m_strConnectedLog);
            pConn->m_strConnectedLog.clear();
        }
        switch (nResult)
        {
        case CLineReader::NeedMore:
            break;
        case CLineReader::TooLong:
            ++nLines;
            ++pConn->m_nLines;
            rate.Take();
            ++m_counters.aLines[LineLabel::kTooLong];
            m_pRoom->HandleTooLong(pConn);
            break;
        case CLineReader::Line:
            ++nLines;
            ++pConn->m_nLines;
            rate.Take();
            ++m_counters.aLines[LineLabel::Of(m_pRoom->HandleLine(pConn, line))];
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

void CChatServer::OutputQueued(CClientConnection* pConn, int64_t nCost, bool bStarted)
{
    m_nRefCost += nCost;
    ++m_counters.nDeliveries;
    if (bStarted)
        pConn->SetLastTakenMs(NowMs());
    if (GetOutputCost() > m_nBudget)
        m_bPausedAll = true;
    AddToDirty(pConn);
}

void CChatServer::BroadcastsTaken(CClientConnection* pConn, int64_t nCost, uint32_t nLines, bool bStarted)
{
    // Counted as deliveries, and in the budget, when they were said.
    m_nRefCost += nCost;
    m_nBroadcastRefs -= nLines;
    if (bStarted)
        pConn->SetLastTakenMs(NowMs());
    AddToDirty(pConn);
}

void CChatServer::BroadcastAdded(uint32_t nRefs)
{
    // As if handed to each member at once: every one a delivery, and the
    // budget passed as soon as the line passes it.
    m_counters.nDeliveries += nRefs;
    m_nBroadcastRefs += nRefs;
    if (GetOutputCost() > m_nBudget)
        m_bPausedAll = true;
    ArmTurn();
}

void CChatServer::AddToDirty(CClientConnection* pConn)
{
    if (pConn->m_bDirty)
        return;
    pConn->m_bDirty = true;
    m_vDirty.push_back(pConn);
    ArmTurn();
}

void CChatServer::WritePhase()
{
    // Every member with broadcasts still to take writes too: it takes them
    // first, on the thread that writes it.
    CBroadcastLog& broadcasts = m_pRoom->GetBroadcasts();
    if (!broadcasts.IsEmpty())
    {
        for (const auto& pConn : m_vConnections)
        {
            // Written now: no other turn is called for.
            if (!pConn->m_bDirty && pConn->GetBroadcastsPending() > 0)
            {
                pConn->m_bDirty = true;
                m_vDirty.push_back(pConn.get());
            }
        }
    }
    std::vector<CClientConnection*> vDirty;
    vDirty.swap(m_vDirty);
    m_vFlushes.clear();
    for (CClientConnection* pConn : vDirty)
    {
        pConn->m_bDirty = false;
        if (!pConn->IsEnding() && !pConn->HasWriteFailed())
            m_vFlushes.push_back({pConn, 0, 0, 0, true});
    }
    // The queue blocks the takers need, from this thread's spares: a writer
    // takes the blocks its own writes empty first, then these.
    const size_t nBlocks = size_t(m_nBroadcastRefs) / CLineQueue::kBlockRefs + m_vFlushes.size();
    if (m_vFlushes.size() >= CIoThreads::kMinShared)
    {
        for (SWorker& worker : m_vWorkers)
            CLineQueue::LendBlocks(worker.vBlocks, nBlocks / m_vWorkers.size() + 1);
    }
    const int64_t nNow = NowMs();
    m_pIo->ForEach(m_vFlushes.size(), [this, nNow](size_t i, int nWorker) {
        // The references this write drops, and the blocks it empties, are
        // given back by the main thread after the phase.
        SWorker& worker = m_vWorkers[size_t(nWorker)];
        CSharedLine::DeferDrops(worker.pDrops.get());
        CLineQueue::DeferFrees(&worker.vBlocks);
        SFlush& flush = m_vFlushes[i];
        CClientConnection* pConn = flush.pConn;
        flush.nRefBefore = pConn->GetRefCost();
        flush.nTaken = pConn->TakeBroadcasts(nNow);
        flush.nQueuedBefore = pConn->GetQueued();
        flush.bOk = pConn->Flush(nNow);
        CSharedLine::DeferDrops(nullptr);
        CLineQueue::DeferFrees(nullptr);
    });
    for (SWorker& worker : m_vWorkers)
    {
        worker.pDrops->Apply();
        CLineQueue::FreeDeferred(worker.vBlocks);
    }
    // What the writes took is counted before anything acts on it (ending a
    // connection drops what it still holds).
    for (const SFlush& flush : m_vFlushes)
    {
        m_nRefCost += flush.pConn->GetRefCost() - flush.nRefBefore;
        m_nBroadcastRefs -= flush.nTaken;
        m_counters.nSentBytes += uint64_t(flush.nQueuedBefore - flush.pConn->GetQueued());
    }
    // Every member has taken its own: the log lets go of the lines, and
    // those written to everybody are freed.
    assert(m_nBroadcastRefs == 0);
    broadcasts.Clear();
    for (const SFlush& flush : m_vFlushes)
        Flushed(flush.pConn, flush.bOk);
}

void CChatServer::Flushed(CClientConnection* pConn, bool bOk)
{
    if (pConn->IsEnding())
        return;
    if (!bOk)
    {
        if (!pConn->GetReader().HasUnconsumed() || pConn->IsClosingWhenFlushed())
        {
            EndConnection(pConn, "closed");
            return;
        }
        // A peer that sent a burst and closed: what it sent before still
        // runs, then reading finds the end.
        pConn->SetWriteFailed();
        m_nRefCost -= pConn->GetRefCost();
        pConn->DiscardOutput();
        pConn->SetWriteEnabled(false);
        AddToBacklog(pConn);
        return;
    }
    const bool bEmpty = pConn->GetQueued() == 0;
    pConn->SetWriteEnabled(!bEmpty);
    if (bEmpty && pConn->IsClosingWhenFlushed())
    {
        pConn->DiscardInput();
        EndConnection(pConn, "closed");
        return;
    }
    if (!pConn->IsReadEnabled() && MayRead(pConn))
        AddToBacklog(pConn);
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
    if (m_bTurnArmed)
        return;
    m_bTurnArmed = true;
    m_turnTimer.Start(0);
}

void CChatServer::HandshakePhase()
{
    if (m_vHandshakesDue.empty())
        return;
    std::vector<CTlsHandshake*> vDue;
    vDue.swap(m_vHandshakesDue);
    // A step costs a signature or more: worth another thread from two on.
    m_pIo->ForEach(
        vDue.size(), [&vDue](size_t i, int) { vDue[i]->Advance(); }, 2);
    for (CTlsHandshake* pHandshake : vDue)
        pHandshake->Apply();
}

void CChatServer::FinishTurn()
{
    m_bTurnArmed = false;
    // First, so that what finishes joins this turn; a handshake finished
    // meanwhile (its time ran out) is still held here and does nothing.
    HandshakePhase();
    if (m_bHandshakesFinished)
    {
        m_bHandshakesFinished = false;
        std::erase_if(m_vHandshakes, [](const auto& p) { return p->IsFinished(); });
    }
    std::vector<CClientConnection*> vBacklog;
    vBacklog.swap(m_vBacklog);
    for (CClientConnection* pConn : vBacklog)
        pConn->m_bInBacklog = false;
    ReadPhase(vBacklog);
    for (CClientConnection* pConn : vBacklog)
    {
        if (!pConn->IsEnding())
            Serve(pConn);
        else
            pConn->GetReader().KeepRest();
    }
    if (ShouldWriteNow())
        WritePhase();
    EnforceBudget();
    ReapEnded();
    if (m_bPausedAll && GetOutputCost() <= ResumeMark())
        ResumeAll();
    if (!m_vBacklog.empty() || !m_vDirty.empty() || !m_pRoom->GetBroadcasts().IsEmpty())
        ArmTurn();
}

bool CChatServer::ShouldWriteNow()
{
    const bool bMoreInput = m_counters.nReceivedBytes != m_nReceivedAtTurnEnd;
    m_nReceivedAtTurnEnd = m_counters.nReceivedBytes;
    if (m_vDirty.empty() && m_pRoom->GetBroadcasts().IsEmpty())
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
        if (!pConn->IsEnding() && pConn->GetQueued() > kMaxOutput && nNow - pConn->GetLastTakenMs(nNow) >= kStallMs)
        {
            pConn->m_nCloseReason = int(ECloseReason::NotReading);
            EndConnection(pConn.get(), "not reading: output passed 1 MiB");
        }
    }
    CloseIncompleteLines(nNow);
    EnforceBudget();
    m_handshakeRate.Prune(nNow);
    m_refusals.Tick(nNow);
    CLineQueue::TrimPool();
    ArmTurn();
}

void CChatServer::CloseIncompleteLines(int64_t nNowMs)
{
    if (m_nLineTimeoutMs <= 0)
        return;
    for (const auto& pConn : m_vConnections)
    {
        if (pConn->m_nPartialSinceMs < 0 || pConn->IsEnding() || pConn->IsClosingWhenFlushed())
            continue;
        // While the server itself does not read the peer (its output, the
        // budget, a hold), the rest of the line may be waiting in the socket:
        // the time starts again.
        if (!MayRead(pConn.get()))
        {
            pConn->m_nPartialSinceMs = nNowMs;
            continue;
        }
        if (nNowMs - pConn->m_nPartialSinceMs < m_nLineTimeoutMs)
            continue;
        const std::string strCause =
            "closed: a line left unfinished for " + std::to_string(m_nLineTimeoutMs / 1000) + " s";
        m_refusals.Note(pConn->GetAddressKey(), strCause, m_pRoom->Who(pConn.get()) + ' ' + strCause, nNowMs);
        pConn->m_nCloseReason = int(ECloseReason::IncompleteLine);
        EndConnection(pConn.get(), nullptr);
    }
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
        if (!pConn->IsEnding() && pConn->GetQueued() > 0 && nNow - pConn->GetLastTakenMs(nNow) >= kStallMs)
            vStalled.push_back(pConn.get());
    }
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
