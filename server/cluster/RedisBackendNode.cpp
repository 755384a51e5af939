// The node's life in the cluster: joining under a session, the heartbeat,
// losing Redis and holding input through the grace, and rebuilding the room
// after an outage (the snapshot, the replay of the lines Redis lost), until
// the node is released.
#include "server/cluster/RedisBackend.h"

#include "protocol/Nick.h"
#include "server/cluster/RedisClient.h"
#include "server/cluster/RedisFields.h"
#include "server/cluster/RedisScripts.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include <sys/random.h>

using namespace RedisFields;

namespace {
// Keeps one node's place in a Redis-backed chat room as a state machine driven by client callbacks
// and timers. A new link goes from OnReady through OnLinked to either Register, for a fresh
// session, or Restore, when a hold is in progress. Both install a member snapshot and start
// reading the log from the id that goes with it. Losing the link while serving starts a hold: the
// session, members, tail and pending operations stay until FinishRestore resends what is unsent or
// the grace timer gives the session up. Replies arrive later than the calls that asked for them,
// so handlers check m_state before acting on one.
const char* const kScripts[] = {RedisScripts::kHeartbeat, RedisScripts::kRelease, RedisScripts::kJoin,
                                RedisScripts::kRename,    RedisScripts::kLeave,   RedisScripts::kRestore,
                                RedisScripts::kReplay,    RedisScripts::kOpen};

// Sixteen hex digits from 64 random bits, padded with zeros so the length never varies: 255 gives
// "00000000000000ff". Besides naming the process, Register and Restore use it to make a fresh
// random id for their scripts.
std::string NewProcessId()
{
    uint64_t nRandom = 0;
    // A failed or short read falls back to two 32-bit draws, one for each half of the number.
    if (::getrandom(&nRandom, sizeof nRandom, 0) != ssize_t(sizeof nRandom))
        nRandom = (uint64_t(std::random_device()()) << 32) ^ std::random_device()();
    char szId[kProcessIdLength + 1];
    std::snprintf(szId, sizeof szId, "%016llx", static_cast<unsigned long long>(nRandom));
    return szId;
}

// This clock has no fixed origin and does not follow the wall clock, so only differences between
// two readings taken in this process mean anything.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// The timers and client callbacks capture this, so the object must stay where it was built.
// Nothing connects until Start, which leaves the owner time to set its own callbacks.
CRedisBackend::CRedisBackend(event_base* pBase, const std::string& strHost, uint16_t nPort)
    : m_heartbeat(pBase, [this] { OnHeartbeat(); })
    , m_graceTimer(pBase, [this] { OnGraceOver(); })
    , m_batchTimer(pBase, [this] { FlushBatch(); })
    , m_tailWaitTimer(pBase, [this] { OnTailWaitOver(); })
    , m_strProcess(NewProcessId())
{
    m_pClient = std::make_unique<CRedisClient>(pBase, strHost, nPort);
    m_pClient->SetScripts({std::begin(kScripts), std::end(kScripts)});
    m_pClient->m_fnReady = [this] { OnReady(); };
    m_pClient->m_fnLost = [this](const std::string& strWhy) { OnLost(strWhy); };
    // Besides feeding the counters, each roundtrip stamps the time of the last answer, from which
    // BeginHold works out how much grace is already used up.
    m_pClient->m_fnRoundtrip = [this](double dSeconds) {
        m_counters.redisRoundtrip.Observe(dSeconds);
        m_nLastAnswerMs = NowMs();
    };
}

// Works on a copy: the link state and the member count are filled in at the time of the call, not
// kept up to date in m_counters.
SClusterCounters CRedisBackend::GetCounters() const
{
    SClusterCounters counters = m_counters;
    counters.bRedisUp = m_pClient->IsReady();
    counters.nMembers = int64_t(m_members.Size());
    return counters;
}

CRedisBackend::~CRedisBackend()
{
    // Nobody is left to answer.
    m_mapOps.clear();
    // Reset here, in the body, so the client goes while the members its callbacks use still exist.
    m_pClient.reset();
}

void CRedisBackend::LogLine(const std::string& strLine)
{
    if (m_fnLogLine)
        m_fnLogLine(strLine);
}

void CRedisBackend::Start()
{
    LogLine(m_pClient->m_fnLocate ? std::string("cluster: asking the sentinels for the Redis master")
                                  : "cluster: connecting to Redis at " + m_pClient->Describe());
    m_pClient->Start();
}

void CRedisBackend::OnReady()
{
    // Released is final: a link that comes up afterwards must not join the room again.
    if (m_state == State::Released)
        return;
    LogLine("cluster: connected to Redis at " + m_pClient->Describe());
    // Whether this master wants replicas to have each write: then the log is
    // applied only once they have it too. A Redis that does not say (CONFIG
    // not allowed) is read as one that does not want any.
    m_pClient->Command({"CONFIG", "GET", "min-replicas-to-write"}, [this](const redisReply* pReply) {
        if (!pReply || m_state == State::Released)
            return;
        int nReplicas = 0;
        if (pReply->type == REDIS_REPLY_ARRAY && pReply->elements == 2 && IsStringReply(pReply->element[1]))
        {
            long long nValue = 0;
            // Only 1 to 999 counts as a replica requirement. "2" gives 2, while "0", a negative
            // number, "5000" or text that does not parse leaves 0.
            if (ParseSeq(StringOf(pReply->element[1]), nValue) && nValue > 0 && nValue < 1000)
                nReplicas = int(nValue);
        }
        if (nReplicas != m_nFenceReplicas)
            LogLine(nReplicas ? "cluster: the master writes only with at least " + std::to_string(nReplicas) +
                                    " replicas in reach; the log is applied once they have it"
                              : std::string("cluster: the master writes without waiting for replicas"));
        m_nFenceReplicas = nReplicas;
        // Linking waits for this answer so that m_nFenceReplicas is set for the current master
        // before any log entry is read from it.
        OnLinked();
    });
}

// A hold means the old session may still be alive in Redis, so it is taken up again. Otherwise the
// node starts over, and the stale session's release is sent ahead of the new registration.
void CRedisBackend::OnLinked()
{
    if (m_bHolding)
    {
        Restore();
        return;
    }
    if (!m_strStaleSession.empty())
    {
        // The members of the session Redis was lost under are gone: the rest
        // of the room hears it now rather than when the heartbeat runs out.
        RunScript(RedisScripts::kRelease, {m_strStaleSession}, [](std::optional<long long>) {});
        m_strStaleSession.clear();
    }
    Register();
}

void CRedisBackend::Register()
{
    // The counter makes each registration a different node to the cluster: the third one of
    // process "00000000000000ff" is "00000000000000ff.3". Entries left from an earlier session
    // therefore never count as local in LocalConn.
    m_strSession = m_strProcess + '.' + std::to_string(++m_nSessionCount);
    m_state = State::Joining;
    m_members.Clear();
    m_tail.clear();
    m_nTailBytes = 0;
    // The script is handed a fresh random id, but the epoch this node goes by is the one in the
    // reply, which OnRegistered stores.
    m_pClient->RunScript(RedisScripts::kRegister,
                         {m_strSession, std::to_string(HeartbeatTtlMs()), NewProcessId(), Nick::RuleName()},
                         [this](const redisReply* pReply) {
        if (IsWriteRefused(pReply))
            WriteRefused(pReply);
        else if (pReply)
            OnRegistered(pReply);
    });
}

// Parses everything into a local list first, so a malformed entry, too many entries or one the
// list refuses returns false with m_members untouched and nobody told. With bTell the listener
// hears the changes against the old list; a first join passes false because there is no old list
// to compare.
bool CRedisBackend::InstallSnapshot(const redisReply* pEntries, bool bTell)
{
    if (pEntries->type != REDIS_REPLY_ARRAY || pEntries->elements > kMaxMembers)
        return false;
    CMemberList members;
    std::vector<std::string_view> vFields;
    for (size_t i = 0; i < pEntries->elements; ++i)
    {
        const redisReply* pEntry = pEntries->element[i];
        long long nJoinSeq = 0;
        SMember member;
        // An entry is join number, session, connection and nick: "12 00000000000000ff.3 7 Ann"
        // becomes connection 7 of that session, called Ann, at join position 12.
        if (pEntry->type != REDIS_REPLY_STRING || !SplitWords(StringOf(pEntry), 3, vFields) ||
            !ParseSeq(vFields[0], nJoinSeq) || !IsSession(vFields[1]) || !ParseConn(vFields[2], member.nConn) ||
            !Nick::IsValid(vFields[3]))
            return false;
        member.strNode = Str(vFields[1]);
        member.strNick = Str(vFields[3]);
        if (!members.Add(nJoinSeq, std::move(member)))
            return false;
    }
    if (bTell && m_pListener)
    {
        // The room hears the difference, in join order: who is gone, who
        // came, who is called otherwise now.
        auto same = [](const SMember& a, const SMember& b) { return a.strNode == b.strNode && a.nConn == b.nConn; };
        // Members are matched by session and connection, not by nick, so a changed nick is told as
        // a rename instead of a departure and an arrival.
        auto findIn = [&](const CMemberList& list, const SMember& m) -> const SMember* {
            for (const auto& [nJoin, other] : list.Members())
            {
                if (same(other, m))
                    return &other;
            }
            return nullptr;
        };
        std::vector<uint64_t> vLost;
        // Departures come before arrivals, so a nick that passed to another member is given up
        // before it appears again: the room hears Ann disconnect, then the other Ann join.
        for (const auto& [nJoin, member] : m_members.Members())
        {
            if (findIn(members, member))
                continue;
            SRoomEvent event;
            event.nKind = SRoomEvent::Disconnect;
            event.nLocalConn = LocalConn(member);
            event.strNick = member.strNick;
            m_pListener->ApplyEvent(event);
            // Only this session's own connections are collected, since m_fnMemberLost concerns
            // clients connected here.
            if (event.nLocalConn)
                vLost.push_back(*event.nLocalConn);
        }
        for (const auto& [nJoin, member] : members.Members())
        {
            const SMember* pOld = findIn(m_members, member);
            if (pOld && pOld->strNick == member.strNick)
                continue;
            SRoomEvent event;
            // A member known as Ann and now Bob gives Nick with strNick Ann and strNewNick Bob.
            // One not known before gives Join with its present nick and an empty strNewNick.
            event.nKind = pOld ? SRoomEvent::Nick : SRoomEvent::Join;
            event.nLocalConn = LocalConn(member);
            event.strNick = pOld ? pOld->strNick : member.strNick;
            event.strNewNick = pOld ? member.strNick : std::string();
            m_pListener->ApplyEvent(event);
        }
        // The listener was called with the old list still in place; the lost connections are
        // reported only after the swap, so m_fnMemberLost already finds the new list.
        m_members = std::move(members);
        for (uint64_t nConn : vLost)
        {
            LogLine("cluster: #" + std::to_string(nConn) + " lost its nick after Redis lost data");
            if (m_fnMemberLost)
                m_fnMemberLost(nConn);
        }
        return true;
    }
    m_members = std::move(members);
    return true;
}

void CRedisBackend::OnRegistered(const redisReply* pReply)
{
    // The node may have moved on while the script ran, for instance by being released.
    if (m_state != State::Joining)
        return;
    if (pReply->type == REDIS_REPLY_ARRAY && pReply->elements == 2 && pReply->element[0]->type == REDIS_REPLY_INTEGER &&
        pReply->element[0]->integer == -1 && IsStringReply(pReply->element[1]))
    {
        RefuseNickRule(StringOf(pReply->element[1]));
        return;
    }
    // InstallSnapshot comes last in this condition because it has an effect: once the check
    // passes, the members are already in place.
    if (pReply->type != REDIS_REPLY_ARRAY || pReply->elements != 3 || !IsStringReply(pReply->element[0]) ||
        !IsStringReply(pReply->element[1]) || !InstallSnapshot(pReply->element[2], false))
    {
        Fault("unexpected answer to joining the cluster");
        return;
    }
    m_strEpoch = Str(StringOf(pReply->element[0]));
    // The snapshot stands for the log up to this id, so it must be set before ReadNext continues
    // from there.
    m_strLastId = Str(StringOf(pReply->element[1]));
    m_state = State::Serving;
    m_pClient->ResetBackoff();
    m_heartbeat.StartRepeating(kHeartbeatMs);
    ++m_nReadGen;
    m_bReading = false;
    ReadNext();
    LogLine("cluster: serving as node " + m_strSession + " with " + std::to_string(m_members.Size()) +
            " members in the room");
    // Called last, because Submit takes operations only while serving or holding, and the owner
    // may start sending some from this callback.
    if (m_fnAvailabilityChanged)
        m_fnAvailabilityChanged(true);
}

// The owner's callback decides what stopping means. Without one the link is dropped through Fault,
// so the node does not go on to serve under a different rule.
void CRedisBackend::RefuseNickRule(std::string_view roomRule)
{
    LogLine("cluster: the room compares nicks by rule " +
            (roomRule.empty() ? std::string("(none stored: an older server)") : Str(roomRule)) +
            ", this node by rule " + Nick::RuleName() + "; a node of the room's rule is alive, so this node stops");
    if (m_fnOtherNickRule)
        m_fnOtherNickRule();
    else
        Fault("the room compares nicks by another rule");
}

// A result of 0 says the session no longer exists in Redis. No result at all is ignored here,
// since a lost link has its own path in OnLost.
void CRedisBackend::OnHeartbeat()
{
    if (m_state != State::Serving)
        return;
    RunScript(RedisScripts::kHeartbeat, {m_strSession, std::to_string(HeartbeatTtlMs())},
              [this](std::optional<long long> nResult) {
        if (nResult && *nResult == 0 && m_state == State::Serving)
            Fault("this node's heartbeat ran out and the cluster gave it up");
    });
}

void CRedisBackend::BeginHold()
{
    if (m_bHolding)
        return;
    m_bHolding = true;
    m_nHoldStartMs = NowMs();
    // The grace counts from the last answer: a link cut off without a word
    // is found only once a reply is overdue, and the rest of the cluster
    // counts from the last heartbeat.
    const int64_t nSince = m_nLastAnswerMs > 0 ? m_nHoldStartMs - m_nLastAnswerMs : 0;
    // With a grace of 10000 ms and the last answer 3000 ms ago, 7000 ms are left. After 12000 ms
    // of silence the result is 0, not negative, and the grace ends on the timer's first run.
    const int nLeftMs = int(std::max<int64_t>(0, m_nGraceMs - nSince));
    m_graceTimer.Start(nLeftMs);
    LogLine("cluster: holding input for up to " + std::to_string(nLeftMs) + " ms until Redis is back");
    if (m_fnHoldChanged)
        m_fnHoldChanged(true);
}

void CRedisBackend::OnLost(const std::string& strWhy)
{
    LogLine("cluster: Redis unavailable: " + strWhy);
    // Lines not yet sent go again, with the rest, once the link is back.
    m_vBatch.clear();
    m_vBatchOps.clear();
    m_batchTimer.Stop();
    m_tailWaitTimer.Stop();
    ++m_nReadGen;
    m_bReading = false;
    // Operations already sent are marked too: without an answer or an event, nobody here knows
    // whether Redis ran them. FinishRestore goes by this flag when it sends again.
    for (auto& [nOp, op] : m_mapOps)
        op.bSent = false;
    // The grace timer keeps running from the first loss. Restarting it at each failed attempt
    // would let a flapping link hold input without end.
    if (m_bHolding)
    {
        // Still within the grace: the next attempt may bring it back.
        m_state = State::Connecting;
        return;
    }
    // Only a node that was in the room has something worth holding; one still joining, or one with
    // no grace set, goes straight to unavailable.
    if ((m_state == State::Serving || m_state == State::Restoring) && m_nGraceMs > 0)
    {
        m_state = State::Connecting;
        m_heartbeat.Stop();
        BeginHold();
        return;
    }
    // Joining counts as well, because the registration may have run in Redis even though its
    // answer was lost. OnLinked releases the session on the next link.
    if (m_state == State::Joining || m_state == State::Serving || m_state == State::Restoring)
        m_strStaleSession = m_strSession;
    BecomeUnavailable();
}

void CRedisBackend::OnGraceOver()
{
    if (!m_bHolding)
        return;
    LogLine("cluster: Redis not back within " + std::to_string(m_nGraceMs / 1000) + " s");
    // Recorded here because BecomeUnavailable sets Connecting, a state for which OnLost notes no
    // stale session.
    m_strStaleSession = m_strSession;
    BecomeUnavailable();
    // A link that is up (a restore still going) starts over as a new session.
    if (m_pClient->IsReady())
        m_pClient->Drop("the grace ran out");
}

// The flag makes the next Restore send "-" in place of its epoch. If the node becomes unavailable
// first the flag is cleared, as Register takes a full snapshot anyway.
void CRedisBackend::Fault(const std::string& strWhy)
{
    // Coming back from a fresh snapshot is the one way back to a state all
    // nodes agree on.
    m_bForceResync = true;
    m_pClient->Drop(strWhy);
}

void CRedisBackend::BecomeUnavailable()
{
    // Read before anything changes. During a hold the state is Connecting, so m_bHolding is what
    // tells that clients were still being served.
    const bool bWasServing = m_state == State::Serving || m_state == State::Restoring || m_bHolding;
    if (m_state != State::Released)
        m_state = State::Connecting;
    m_graceTimer.Stop();
    m_heartbeat.Stop();
    m_tailWaitTimer.Stop();
    m_bAwaitingOpen = false;
    ++m_nReadGen;
    m_bReading = false;
    m_bForceResync = false;
    m_members.Clear();
    const bool bWasHolding = m_bHolding;
    // Cleared before the callbacks run, so an operation submitted from one of them is answered at
    // once by Submit and not queued for a session that has ended.
    m_bHolding = false;
    if (bWasServing && m_fnAvailabilityChanged)
        m_fnAvailabilityChanged(false);
    if (bWasHolding && m_fnHoldChanged)
        m_fnHoldChanged(false);
    FlushWaiting();
}

// Ends an operation without a real result. Each kind sets just one of the three: claim for Join
// and Rename, done for Say and Leave, found for Whisper.
void CRedisBackend::SOp::AnswerNobody()
{
    if (claim)
        claim(Taken);
    if (done)
        done();
    if (found)
        found(true);
}

void CRedisBackend::FlushWaiting()
{
    // What waited for an event that will not come now ends; the server has
    // already turned the peers away, so the answers reach nobody.
    std::map<long long, SOp> mapOps;
    // The answers run over a local map, so one that submits or completes another operation cannot
    // disturb the loop.
    mapOps.swap(m_mapOps);
    for (auto& [nOp, op] : mapOps)
        op.AnswerNobody();
}

void CRedisBackend::Restore()
{
    m_state = State::Restoring;
    // Seven fixed arguments come first, then five for each member: join number, session,
    // connection, key and nick. Three members make 22 in all. The script relies on this order, so
    // a new fixed argument also moves the index used for strNewEpoch.
    std::vector<std::string> vArgs{m_strSession,
                                   std::to_string(HeartbeatTtlMs()),
                                   std::to_string(HeartbeatTtlMs()),
                                   m_bForceResync ? std::string("-") : m_strEpoch,
                                   m_strLastId,
                                   NewProcessId(),
                                   Nick::RuleName()};
    // Kept for the callback: if the script rebuilds the room, this id becomes its epoch.
    const std::string strNewEpoch = vArgs[5];
    m_bForceResync = false;
    vArgs.reserve(vArgs.size() + 5 * m_members.Size());
    for (const auto& [nJoin, member] : m_members.Members())
    {
        vArgs.push_back(std::to_string(nJoin));
        vArgs.push_back(member.strNode);
        vArgs.push_back(std::to_string(member.nConn));
        vArgs.push_back(Nick::Key(member.strNick));
        vArgs.push_back(member.strNick);
    }
    m_pClient->RunScript(RedisScripts::kRestore, vArgs, [this, strNewEpoch](const redisReply* pReply) {
        // No reply means the link went, which OnLost deals with. A reply that finds another state
        // belongs to a restore already abandoned, for example because the grace ran out.
        if (!pReply || m_state != State::Restoring)
            return;
        if (IsWriteRefused(pReply))
        {
            WriteRefused(pReply);
            return;
        }
        // Code 2 says this node's own rebuild took effect, so its epoch is adopted even if
        // OnRestored then rejects the rest of the reply.
        if (pReply->type == REDIS_REPLY_ARRAY && pReply->elements >= 1 &&
            pReply->element[0]->type == REDIS_REPLY_INTEGER && pReply->element[0]->integer == 2)
            m_strEpoch = strNewEpoch;
        OnRestored(pReply);
    });
}

// The first element picks the path: -3 is another nick rule, -1 a session given up, 1 a room that
// Redis kept, 2 a room rebuilt by this call and 3 one rebuilt earlier by another node. Any other
// code, or a reply of the wrong shape, is a fault.
void CRedisBackend::OnRestored(const redisReply* pReply)
{
    if (pReply->type != REDIS_REPLY_ARRAY || pReply->elements < 1 || pReply->element[0]->type != REDIS_REPLY_INTEGER)
    {
        Fault("unexpected answer to coming back");
        return;
    }
    const long long nCode = pReply->element[0]->integer;
    if (nCode == -3 && pReply->elements == 2 && IsStringReply(pReply->element[1]))
    {
        RefuseNickRule(StringOf(pReply->element[1]));
        return;
    }
    if (nCode == -1)
    {
        LogLine("cluster: the cluster gave this node up while Redis was away");
        // The old session is closed completely, with waiting operations ended and the owner told,
        // before Register starts a new one on the same link. The other way round, this would wipe
        // the new Joining state.
        BecomeUnavailable();
        Register();
        return;
    }
    auto isFlag = [](const redisReply* pFlag) { return pFlag->type == REDIS_REPLY_INTEGER; };
    // The member list is still right as of m_strLastId, so no snapshot comes with this reply; the
    // log entries up to m_strCatchUpTo bring it up to date.
    if (nCode == 1 && pReply->elements == 3 && IsStringReply(pReply->element[1]) && isFlag(pReply->element[2]))
    {
        m_strReplayUntil.clear();
        m_strCatchUpTo = Str(StringOf(pReply->element[1]));
        LogLine("cluster: Redis kept the room; reading on from " + m_strLastId);
        AwaitOpen(pReply->element[2]->integer != 0);
    }
    else if ((nCode == 2 || nCode == 3) && pReply->elements == 7 && IsStringReply(pReply->element[1]) &&
             IsStringReply(pReply->element[2]) && pReply->element[4]->type == REDIS_REPLY_ARRAY &&
             IsStringReply(pReply->element[5]) && isFlag(pReply->element[6]))
    {
        m_strEpoch = Str(StringOf(pReply->element[5]));
        // The session name has not changed, so LocalConn still recognises this node's clients
        // while the differences are told.
        if (!InstallSnapshot(pReply->element[3], true))
        {
            Fault("a member entry in Redis is malformed");
            return;
        }
        // Members of this node that lost their nick to another (the rule
        // is in the script) were told as ended by the snapshot's difference.
        m_strLastId = Str(StringOf(pReply->element[1]));
        m_strReplayUntil = Str(StringOf(pReply->element[2]));
        m_strCatchUpTo = m_strReplayUntil;
        if (nCode == 2)
            LogLine("cluster: Redis had lost the room; rebuilt it with " + std::to_string(m_members.Size()) +
                    " members");
        else
            LogLine("cluster: the room was rebuilt meanwhile; " + std::to_string(m_members.Size()) + " members now");
        // Set before the check at the end of this method, so the restore cannot finish while the
        // room is still waiting for other nodes.
        AwaitOpen(pReply->element[6]->integer != 0);
        SendReplay();
    }
    else
    {
        Fault("unexpected answer to coming back");
        return;
    }
    ++m_nReadGen;
    m_bReading = false;
    ReadNext();
    // With nothing left to catch up on and nobody to wait for, the restore ends here. If
    // m_strLastId equals m_strCatchUpTo, it is not before it, so that counts as caught up.
    if (!IdBefore(m_strLastId, m_strCatchUpTo) && !m_bAwaitingOpen)
        FinishRestore();
}

// Also called with false, to stop a wait timer left from an earlier attempt.
void CRedisBackend::AwaitOpen(bool bWaiting)
{
    m_bAwaitingOpen = bWaiting;
    m_tailWaitTimer.Stop();
    if (!bWaiting)
        return;
    m_nAwaitingSinceMs = NowMs();
    // The grace counts on meanwhile: waiting must leave room for serving.
    const int64_t nGraceLeft = m_nGraceMs - (NowMs() - m_nHoldStartMs);
    // Half of the remaining grace, at most kTailWaitMs: with 10000 ms of grace and 4000 used, 6000
    // are left and the wait is 3000 or the cap, whichever is less. A grace already used up gives
    // 0.
    m_tailWaitTimer.Start(int(std::clamp<int64_t>(nGraceLeft / 2, 0, kTailWaitMs)));
}

void CRedisBackend::OnTailWaitOver()
{
    if (m_state != State::Restoring || !m_bAwaitingOpen)
        return;
    // The answer is only logged. m_bAwaitingOpen stays set, so this call does not by itself finish
    // the restore.
    RunScript(RedisScripts::kOpen, {m_strSession, m_strEpoch}, [this](std::optional<long long> nResult) {
        if (nResult && *nResult == 1)
            LogLine("cluster: some nodes did not come back within " + std::to_string(NowMs() - m_nAwaitingSinceMs) +
                    " ms to put back their lines; the room opens without them");
    });
}

// Each tail entry adds three arguments after the session and epoch, so four entries make 14. The
// tail is not emptied here, so the lines are still at hand if the link goes again.
void CRedisBackend::SendReplay()
{
    // Even with nothing to put back: the room hears that this node is back.
    std::vector<std::string> vArgs{m_strSession, m_strEpoch};
    vArgs.reserve(2 + 3 * m_tail.size());
    for (const auto& entry : m_tail)
        vArgs.insert(vArgs.end(), entry.begin(), entry.end());
    RunScript(RedisScripts::kReplay, std::move(vArgs), [this](std::optional<long long> nResult) {
        if (nResult && *nResult > 0)
            LogLine("cluster: put back " + std::to_string(*nResult) + " lines Redis had lost");
    });
}

void CRedisBackend::FinishRestore()
{
    // Makes a second call do nothing, so operations are not resent and the owner is not told
    // twice.
    if (m_state != State::Restoring)
        return;
    m_state = State::Serving;
    m_strReplayUntil.clear();
    m_strCatchUpTo.clear();
    m_bAwaitingOpen = false;
    m_tailWaitTimer.Stop();
    m_graceTimer.Stop();
    m_pClient->ResetBackoff();
    m_heartbeat.StartRepeating(kHeartbeatMs);
    // What the lost link swallowed without a trace goes again, in order.
    size_t nResent = 0;
    // The map is ordered by operation number, which Submit hands out in rising order, so this is
    // the order of submission. It covers both what OnLost marked unsent and what Submit kept back
    // during the hold.
    for (auto& [nOp, op] : m_mapOps)
    {
        if (!op.bSent)
        {
            SendOp(nOp);
            ++nResent;
        }
    }
    const bool bWasHolding = m_bHolding;
    // The hold ends only after the resending, so input let in by m_fnHoldChanged(false) queues
    // behind the older operations.
    m_bHolding = false;
    LogLine("cluster: serving again after " + std::to_string(NowMs() - m_nHoldStartMs) + " ms; " +
            std::to_string(nResent) + " operations sent again");
    if (bWasHolding && m_fnHoldChanged)
        m_fnHoldChanged(false);
}

// Without a link in use, done runs before this method returns, so the caller must be ready for
// that. Otherwise it runs when the script answers or fails, as the result is ignored.
void CRedisBackend::Release(Done done)
{
    // Must be read before the state is overwritten, since Released no longer tells whether there
    // was a session to give up.
    const bool bLinked = m_state == State::Serving || m_state == State::Joining || m_state == State::Restoring;
    m_state = State::Released;
    m_heartbeat.Stop();
    m_graceTimer.Stop();
    if (!bLinked)
    {
        done();
        return;
    }
    LogLine("cluster: giving up node " + m_strSession);
    // RunScript flushes the batch first, so lines already queued reach the log before the session
    // is released.
    RunScript(RedisScripts::kRelease, {m_strSession}, [done](std::optional<long long>) { done(); });
}
