// The reader of the cluster's event stream: it reads the shared log in
// order, checks every entry and applies it to the room, whispers included.
#include "server/cluster/RedisBackend.h"

#include "protocol/Nick.h"
#include "server/cluster/RedisClient.h"
#include "server/cluster/RedisFields.h"

#include <hiredis/hiredis.h>

#include <memory>

using namespace RedisFields;

void CRedisBackend::ReadNext()
{
    // Entries waiting for replicas have been read already.
    SyncFenced();
    ReadFrom(m_vFenced.empty() ? m_strLastId : m_vFenced.back().strId);
}

void CRedisBackend::SyncFenced()
{
    // What waited for replicas on an older link is read again from the last
    // entry applied.
    if (m_nFencedGen != m_nReadGen)
    {
        m_vFenced.clear();
        m_bFencing = false;
        m_nFencedGen = m_nReadGen;
    }
}

void CRedisBackend::ReadFrom(const std::string& strFrom)
{
    if (m_bReading || !(m_state == State::Serving || m_state == State::Restoring))
        return;
    const uint64_t nGen = m_nReadGen;
    m_bReading = m_pClient->Read(
        {"XREAD", "COUNT", std::to_string(kReadCount), "BLOCK", std::to_string(kReadBlockMs), "STREAMS", kLog, strFrom},
        [this, nGen](const redisReply* pReply) {
        if (nGen != m_nReadGen)
            return;
        m_bReading = false;
        if (pReply)
            OnRead(pReply);
        });
}

void CRedisBackend::OnRead(const redisReply* pReply)
{
    // Nil when nothing came within the wait; else {{log, {{id, {field,
    // value...}}...}}}.
    std::vector<SLogEntry> vEntries;
    if (pReply->type == REDIS_REPLY_ARRAY && pReply->elements == 1 && pReply->element[0]->type == REDIS_REPLY_ARRAY &&
        pReply->element[0]->elements == 2 && pReply->element[0]->element[1]->type == REDIS_REPLY_ARRAY)
    {
        const redisReply* pEntries = pReply->element[0]->element[1];
        vEntries.reserve(pEntries->elements);
        for (size_t i = 0; i < pEntries->elements; ++i)
        {
            const redisReply* pEntry = pEntries->element[i];
            if (pEntry->type != REDIS_REPLY_ARRAY || pEntry->elements != 2 || !IsStringReply(pEntry->element[0]) ||
                pEntry->element[1]->type != REDIS_REPLY_ARRAY)
            {
                Fault("a malformed answer reading the room's log");
                return;
            }
            const std::string_view id = StringOf(pEntry->element[0]);
            uint64_t nMs = 0, nSub = 0;
            if (!ParseId(id, nMs, nSub))
            {
                Fault("a malformed entry id in the room's log");
                return;
            }
            SLogEntry entry;
            entry.strId = Str(id);
            // An entry holds one event, or several lines sent together, in order.
            const redisReply* pFields = pEntry->element[1];
            for (size_t f = 0; f + 1 < pFields->elements; f += 2)
            {
                if (IsStringReply(pFields->element[f]) && StringOf(pFields->element[f]) == "e" &&
                    IsStringReply(pFields->element[f + 1]))
                    entry.vEvents.push_back(Str(StringOf(pFields->element[f + 1])));
            }
            vEntries.push_back(std::move(entry));
        }
    }
    else if (pReply->type != REDIS_REPLY_NIL)
    {
        Fault(pReply->type == REDIS_REPLY_ERROR ? "reading the room's log failed: " + Str(StringOf(pReply))
                                                : std::string("a malformed answer reading the room's log"));
        return;
    }
    if (m_nFenceReplicas > 0)
    {
        // The next read waits in Redis while this batch waits for replicas.
        SyncFenced();
        m_vFenced.insert(m_vFenced.end(), std::make_move_iterator(vEntries.begin()),
                         std::make_move_iterator(vEntries.end()));
        StartFence();
        ReadNext();
        return;
    }
    // The next read waits in Redis while this batch is applied, so that new
    // entries go out at once, as they would to a subscriber.
    if (!vEntries.empty())
        ReadFrom(vEntries.back().strId);
    if (!ApplyEntries(vEntries))
        return;
    AfterApplied();
}

bool CRedisBackend::ApplyEntries(const std::vector<SLogEntry>& vEntries)
{
    const uint64_t nGen = m_nReadGen;
    for (const SLogEntry& entry : vEntries)
    {
        m_strLastId = entry.strId;
        for (const std::string& strEvent : entry.vEvents)
        {
            if (!HandleEntry(entry.strId, strEvent) || nGen != m_nReadGen || m_state == State::Connecting)
                return false;
        }
        if (entry.vEvents.empty())
            DropMalformed("log entry");
    }
    return true;
}

void CRedisBackend::AfterApplied()
{
    if (m_state == State::Restoring && !m_strCatchUpTo.empty() && !IdBefore(m_strLastId, m_strCatchUpTo) &&
        !m_bAwaitingOpen)
        FinishRestore();
    ReadNext();
}

void CRedisBackend::StartFence()
{
    if (m_bFencing || m_vFenced.empty())
        return;
    // A write of this node after the read, then WAIT: replication keeps the
    // master's order, so replicas that have this write have every entry read
    // before it.
    // A write refused (too few replicas) leaves WAIT counting an older one:
    // only a write done counts.
    const uint64_t nGen = m_nReadGen;
    const size_t nCovered = m_vFenced.size();
    auto pWritten = std::make_shared<bool>(false);
    m_bFencing =
        m_pClient->Command(
            {"SET", "drovik:fence:" + m_strSession, "1", "PX", "60000"},
            [pWritten](const redisReply* pReply) { *pWritten = pReply && pReply->type == REDIS_REPLY_STATUS; }) &&
        m_pClient->Command({"WAIT", std::to_string(m_nFenceReplicas), std::to_string(kFenceWaitMs)},
                           [this, nGen, nCovered, pWritten](const redisReply* pReply) {
        if (nGen != m_nReadGen || !pReply)
            return;
        m_bFencing = false;
        if (!*pWritten || pReply->type != REDIS_REPLY_INTEGER || pReply->integer < m_nFenceReplicas)
        {
            LogLine("cluster: the replicas did not confirm the room's log within " + std::to_string(kFenceWaitMs) +
                    " ms");
            m_pClient->Drop("the replicas did not confirm the room's log");
            return;
        }
        std::vector<SLogEntry> vEntries(std::make_move_iterator(m_vFenced.begin()),
                                        std::make_move_iterator(m_vFenced.begin() + nCovered));
        m_vFenced.erase(m_vFenced.begin(), m_vFenced.begin() + nCovered);
        if (!ApplyEntries(vEntries))
            return;
        StartFence();
        AfterApplied();
        });
}

void CRedisBackend::Remember(const std::string& strNode, long long nOp, std::string_view payload)
{
    m_tail.push_back({strNode, std::to_string(nOp), Str(payload)});
    m_nTailBytes += payload.size();
    while (m_tail.size() > kMaxTail || m_nTailBytes > kMaxTailBytes)
    {
        m_nTailBytes -= m_tail.front()[2].size();
        m_tail.pop_front();
    }
}

bool CRedisBackend::HandleEntry(std::string_view id, std::string_view payload)
{
    std::vector<std::string_view> vWords;
    long long nOp = 0;
    uint64_t nConn = 0;
    if (!SplitWords(payload, 4, vWords) || vWords[0].size() != 1 || !IsSession(vWords[1]) ||
        !ParseSeq(vWords[2], nOp) || !ParseConn(vWords[3], nConn))
    {
        DropMalformed("room event");
        return true;
    }
    const char cKind = vWords[0][0];
    const std::string strNode = Str(vWords[1]);
    const std::string_view rest = vWords[4];
    if (cKind == 'R')
    {
        // A node found Redis had lost the room and founded it again: unless
        // this node did, it comes back to the new epoch as after a loss.
        if (rest != m_strEpoch && (m_state == State::Serving || m_state == State::Restoring))
        {
            LogLine("cluster: the room was founded again by node " + strNode);
            m_heartbeat.Stop();
            BeginHold();
            ++m_nReadGen;
            m_bReading = false;
            Restore();
            return false;
        }
        return true;
    }
    if (cKind == 'O')
    {
        // Every node's lines are back in the room founded again (or some
        // gave up waiting for the rest): from here on, new lines.
        if (rest == m_strEpoch && m_bAwaitingOpen)
        {
            m_bAwaitingOpen = false;
            m_tailWaitTimer.Stop();
        }
        return true;
    }
    if (nOp > 0)
    {
        // An operation put back after a loss is applied once.
        auto it = m_mapSeenOp.find(strNode);
        if (it != m_mapSeenOp.end() && nOp <= it->second)
            return true;
        if (it == m_mapSeenOp.end())
        {
            if (m_mapSeenOp.size() >= kMaxSeenNodes)
                m_mapSeenOp.clear();
            it = m_mapSeenOp.emplace(strNode, 0).first;
        }
        it->second = nOp;
    }
    const bool bReplay = !m_strReplayUntil.empty() && !IdBefore(m_strReplayUntil, id);
    const bool bOwn = strNode == m_strSession && nOp > 0;
    switch (cKind)
    {
    case 'S':
        ApplySay(strNode, nConn, rest);
        Remember(strNode, nOp, payload);
        break;
    case 'W':
        ApplyWhisper(nConn, rest);
        Remember(strNode, nOp, payload);
        break;
    case 'J':
    case 'N':
    case 'B':
    case 'D':
        // While replaying, the snapshot already holds the change.
        if (!bReplay && !ApplyStateEvent(cKind, strNode, nConn, rest))
        {
            Fault("a room event does not fit the member list");
            return false;
        }
        break;
    default:
        DropMalformed("room event");
        return true;
    }
    // A change the snapshot already held was not applied again.
    if (!bReplay || cKind == 'S' || cKind == 'W')
        ++m_counters.nEventsApplied;
    if (bOwn)
        Complete(nOp, true);
    return true;
}

void CRedisBackend::ApplySay(const std::string& strNode, uint64_t nConn, std::string_view rest)
{
    // "NICK TEXT"
    const size_t nBlank = rest.find(' ');
    const std::string_view nick = nBlank == std::string_view::npos ? std::string_view() : rest.substr(0, nBlank);
    const std::string_view text = nBlank == std::string_view::npos ? std::string_view() : rest.substr(nBlank + 1);
    if (!Nick::IsValid(nick) || !IsRelayableText(text))
    {
        DropMalformed("say event");
        return;
    }
    SRoomEvent event;
    event.nKind = SRoomEvent::Say;
    if (strNode == m_strSession)
        event.nLocalConn = nConn;
    event.strNick = nick;
    event.strText = text;
    if (m_pListener)
        m_pListener->ApplyEvent(event);
}

bool CRedisBackend::ApplyStateEvent(char cKind, const std::string& strNode, uint64_t nConn, std::string_view rest)
{
    std::vector<std::string_view> vFields;
    SplitAll(rest, vFields);
    SRoomEvent event;
    auto isHolder = [&](const SMember* pMember) {
        return pMember && pMember->strNode == strNode && pMember->nConn == nConn;
    };
    switch (cKind)
    {
    case 'J':
    {
        // JOINSEQ NICK
        long long nJoin = 0;
        if (vFields.size() != 2 || !ParseSeq(vFields[0], nJoin) || !Nick::IsValid(vFields[1]) ||
            m_members.Size() >= kMaxMembers)
            return false;
        // Getting a member back after a loss, where it is already known.
        if (isHolder(m_members.Find(vFields[1])))
            return true;
        if (!m_members.Add(nJoin, SMember{strNode, nConn, Str(vFields[1])}))
            return false;
        event.nKind = SRoomEvent::Join;
        event.strNick = vFields[1];
        break;
    }
    case 'N':
    {
        // OLD NEW
        if (vFields.size() != 2 || !Nick::IsValid(vFields[0]) || !Nick::IsValid(vFields[1]))
            return false;
        const std::string strKey = Nick::Key(vFields[0]);
        if (!isHolder(m_members.FindByKey(strKey)) || !m_members.Rename(strKey, vFields[1]))
            return false;
        event.nKind = SRoomEvent::Nick;
        event.strNick = vFields[0];
        event.strNewNick = vFields[1];
        break;
    }
    case 'B':
    case 'D':
    {
        // NICK
        if (vFields.size() != 1 || !Nick::IsValid(vFields[0]))
            return false;
        const std::string strKey = Nick::Key(vFields[0]);
        if (!isHolder(m_members.FindByKey(strKey)))
        {
            // Already gone here: the room heard it when the copy was rebuilt.
            return cKind == 'D';
        }
        m_members.Remove(strKey);
        event.nKind = cKind == 'B' ? SRoomEvent::Bye : SRoomEvent::Disconnect;
        event.strNick = vFields[0];
        break;
    }
    default:
        return false;
    }
    if (strNode == m_strSession)
        event.nLocalConn = nConn;
    if (m_pListener)
        m_pListener->ApplyEvent(event);
    return true;
}

void CRedisBackend::DropMalformed(const char* pszWhat)
{
    // None of our nodes writes these: somebody else writes to our log.
    // Ignoring them keeps the room going.
    ++m_nMalformed;
    if (m_nMalformed <= kMaxLoggedMalformed)
        LogLine(std::string("cluster: a malformed ") + pszWhat + " from Redis was dropped");
    if (m_nMalformed == kMaxLoggedMalformed)
        LogLine("cluster: further malformed messages not logged");
}

void CRedisBackend::ApplyWhisper(uint64_t nConn, std::string_view rest)
{
    // For nConn: "TONODE KEY FROM TEXT"
    std::vector<std::string_view> vWords;
    if (!SplitWords(rest, 3, vWords) || !IsSession(vWords[0]) || !Nick::IsValid(vWords[2]) ||
        !IsRelayableText(vWords[3]))
    {
        DropMalformed("whisper");
        return;
    }
    if (vWords[0] != m_strSession)
        return;
    // Delivered only if that connection still holds the nick it was sent to.
    const SMember* pMember = m_members.FindByKey(Str(vWords[1]));
    if (!pMember || pMember->strNode != m_strSession || pMember->nConn != nConn)
        return;
    if (m_pListener)
        m_pListener->DeliverWhisper(nConn, vWords[2], vWords[3]);
}
