/*
 * Keeps one chat room in step across server nodes through a Redis stream. Requests become numbered
 * operations in m_mapOps and go out as scripts or batched lines; a successful join, rename or say
 * ends when its own event comes back through the log, which this node also applies to its copy of
 * the member list. When the link is lost, operations are held, and Restore, catching up on the log
 * and FinishRestore bring the same session back; if the grace runs out, a new session registers
 * instead. Raising m_nReadGen makes answers to older reads void.
 */
#include "server/RedisBackend.h"

#include "protocol/Nick.h"
#include "server/RedisClient.h"
#include "server/RedisScripts.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>

#include <sys/random.h>

namespace
{
const std::string kLog = "drovik:log";
constexpr size_t kProcessIdLength = 16;
// The longest text relayed; lines are bounded at 4096 bytes before this.
constexpr size_t kMaxText = 4096;

// Takes plain digits only: a sign, a blank or an empty text fails. The length limit is what lets
// callers bound a number before it is converted.
bool IsDigits(std::string_view sv, size_t nMaxLen)
{
    if (sv.empty() || sv.size() > nMaxLen)
        return false;
    for (char c : sv)
    {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// "PROCESS.COUNT": 16 hex digits, a dot, a decimal count.
bool IsSession(std::string_view sv)
{
    // The 2 stands for the dot and at least one digit, so the shortest session has 18 characters,
    // such as "0123456789abcdef.1". The size is tested first, which keeps the index of the dot
    // within the text.
    if (sv.size() < kProcessIdLength + 2 || sv[kProcessIdLength] != '.')
        return false;
    for (size_t i = 0; i < kProcessIdLength; ++i)
    {
        const char c = sv[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return IsDigits(sv.substr(kProcessIdLength + 1), 10);
}

// Sets nValue to 0 on every failure, so a caller never sees half a number. The overflow test
// matters for 20 digits: 18446744073709551615 still fits a uint64_t, while 99999999999999999999
// has the right length but is refused by from_chars.
template <typename T>
bool ParseNumber(std::string_view sv, size_t nMaxLen, T& nValue)
{
    nValue = 0;
    if (!IsDigits(sv, nMaxLen))
        return false;
    const auto result = std::from_chars(sv.data(), sv.data() + sv.size(), nValue);
    if (result.ec != std::errc() || result.ptr != sv.data() + sv.size())
    {
        nValue = 0;
        return false;
    }
    return true;
}

bool ParseConn(std::string_view sv, uint64_t& nConn)
{
    return ParseNumber(sv, 20, nConn);
}

// 18 digits always fit a long long, whose largest value, 9223372036854775807, has 19.
bool ParseSeq(std::string_view sv, long long& nSeq)
{
    return ParseNumber(sv, 18, nSeq);
}

// A log entry's id, "MS-N"; false for anything else.
bool ParseId(std::string_view sv, uint64_t& nMs, uint64_t& nSub)
{
    // "1700-3" gives 1700 and 3. In "1700-3-1" the second part is "3-1", which is not all digits,
    // so the id is refused.
    const size_t nDash = sv.find('-');
    return nDash != std::string_view::npos && ParseNumber(sv.substr(0, nDash), 20, nMs)
           && ParseNumber(sv.substr(nDash + 1), 20, nSub);
}

// Whether entry a comes before entry b in the log.
bool IdBefore(std::string_view a, std::string_view b)
{
    // Compared as numbers because text order would be wrong: "9-0" comes before "10-0" here but
    // sorts after it as text. A part that does not parse counts as 0, so ids are checked with
    // ParseId before they are stored from the log.
    uint64_t nMsA = 0, nSubA = 0, nMsB = 0, nSubB = 0;
    ParseId(a, nMsA, nSubA);
    ParseId(b, nMsB, nSubB);
    return nMsA < nMsB || (nMsA == nMsB && nSubA < nSubB);
}

// A line break would split the text into two lines at the receiving end. Blanks are fine, since
// the text is the last part of an event and is not split further.
bool IsRelayableText(std::string_view sv)
{
    return sv.size() <= kMaxText && sv.find('\r') == std::string_view::npos
           && sv.find('\n') == std::string_view::npos;
}

// Splits off the first nWords blank-separated words; the rest, blanks and
// all, is the last element. False when there are fewer words.
bool SplitWords(std::string_view sv, int nWords, std::vector<std::string_view>& vOut)
{
    // On success vOut holds nWords + 1 views into sv: "S a 7 5 fox hi all" with nWords 4 gives S,
    // a, 7, 5 and "fox hi all". Each word needs a blank after it, so "S a 7 5" alone fails. The
    // views are good only as long as the text behind sv.
    vOut.clear();
    size_t nStart = 0;
    for (int i = 0; i < nWords; ++i)
    {
        const size_t nBlank = sv.find(' ', nStart);
        if (nBlank == std::string_view::npos)
            return false;
        vOut.push_back(sv.substr(nStart, nBlank - nStart));
        nStart = nBlank + 1;
    }
    vOut.push_back(sv.substr(nStart));
    return true;
}

// Every blank-separated part, empty ones included.
void SplitAll(std::string_view sv, std::vector<std::string_view>& vOut)
{
    // Appends to vOut without clearing it. Two blanks in a row give an empty part, "a  b" being
    // three parts, so a caller that checks the number of parts also catches stray blanks.
    size_t nStart = 0;
    for (;;)
    {
        const size_t nBlank = sv.find(' ', nStart);
        if (nBlank == std::string_view::npos)
        {
            vOut.push_back(sv.substr(nStart));
            return;
        }
        vOut.push_back(sv.substr(nStart, nBlank - nStart));
        nStart = nBlank + 1;
    }
}

const char* const kScripts[] = {RedisScripts::kHeartbeat, RedisScripts::kRelease, RedisScripts::kJoin,
                                RedisScripts::kRename,    RedisScripts::kLeave,   RedisScripts::kRestore,
                                RedisScripts::kReplay};

std::string NewProcessId()
{
    uint64_t nRandom = 0;
    // A short or failed read falls back to two 32-bit draws, the first moved into the upper half.
    if (::getrandom(&nRandom, sizeof nRandom, 0) != ssize_t(sizeof nRandom))
        nRandom = (uint64_t(std::random_device()()) << 32) ^ std::random_device()();
    char szId[kProcessIdLength + 1];
    // The zero padding is needed: IsSession wants exactly 16 lower-case hex digits, so the number
    // 0xab must become "00000000000000ab".
    std::snprintf(szId, sizeof szId, "%016llx", static_cast<unsigned long long>(nRandom));
    return szId;
}

std::string Str(std::string_view sv)
{
    return std::string(sv);
}

// A view into the reply, valid no longer than the reply itself; whatever is kept beyond the
// callback is copied with Str.
std::string_view StringOf(const redisReply* pReply)
{
    return std::string_view(pReply->str, pReply->len);
}

bool IsStringReply(const redisReply* pReply)
{
    return pReply->type == REDIS_REPLY_STRING || pReply->type == REDIS_REPLY_STATUS;
}

// From the steady clock, so a change of the system time does not distort a measured duration. The
// value has no meaning as a date.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}

CRedisBackend::CRedisBackend(event_base* pBase, const std::string& strHost, uint16_t nPort)
    : m_heartbeat(pBase, [this] { OnHeartbeat(); })
    , m_graceTimer(pBase, [this] { OnGraceOver(); })
    , m_batchTimer(pBase, [this] { FlushBatch(); })
    , m_strProcess(NewProcessId())
{
    m_pClient = std::make_unique<CRedisClient>(pBase, strHost, nPort);
    m_pClient->SetScripts({std::begin(kScripts), std::end(kScripts)});
    m_pClient->m_fnReady = [this] { OnReady(); };
    m_pClient->m_fnLost = [this](const std::string& strWhy) { OnLost(strWhy); };
    m_pClient->m_fnRoundtrip = [this](double dSeconds) { m_counters.redisRoundtrip.Observe(dSeconds); };
}

// The running counters are copied, and the two values that describe the present moment are filled
// in on the copy.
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

// A new link leads one of three ways. After Release nothing is started any more; during a hold the
// same session is restored, keeping its waiting operations; otherwise a new session registers,
// after the one left behind is given up.
void CRedisBackend::OnReady()
{
    if (m_state == State::Released)
        return;
    LogLine("cluster: connected to Redis at " + m_pClient->Describe());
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
    // Each registration gets a fresh count, "0123456789abcdef.1" and then "0123456789abcdef.2".
    // Events and members of an earlier session of this process thus never pass for those of the
    // current one.
    m_strSession = m_strProcess + '.' + std::to_string(++m_nSessionCount);
    m_state = State::Joining;
    m_members.Clear();
    m_tail.clear();
    m_nTailBytes = 0;
    // Goes to the client directly because the answer is an array, which this class's own RunScript
    // would treat as a failed script. A null answer needs nothing here, as the loss of the link is
    // handled in OnLost.
    m_pClient->RunScript(RedisScripts::kRegister, {m_strSession, std::to_string(kHeartbeatTtlMs), NewProcessId()},
                         [this](const redisReply* pReply) {
                             if (pReply)
                                 OnRegistered(pReply);
                         });
}

// Builds a complete new list first and replaces m_members only when every entry is good, so a
// false return leaves the old copy as it was. With bTell the listener also hears how the two lists
// differ; the first registration passes false, having no earlier copy to compare.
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
        // An entry is "JOINSEQ SESSION CONN NICK": "12 0123456789abcdef.1 5 fox" is the member
        // fox, connection 5 of that session, twelfth in join order. The nick is the unsplit rest,
        // so an extra blank ends up in it and is left to the nick check.
        if (pEntry->type != REDIS_REPLY_STRING || !SplitWords(StringOf(pEntry), 3, vFields)
            || !ParseSeq(vFields[0], nJoinSeq) || !IsSession(vFields[1]) || !ParseConn(vFields[2], member.nConn)
            || !Nick::IsValid(vFields[3]))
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
        // Members are matched by session and connection, not by nick. Connection 5 called fox
        // before and owl now is therefore told as one nick change, not as one member leaving and
        // another coming.
        auto findIn = [&](const CMemberList& list, const SMember& m) -> const SMember* {
            for (const auto& [nJoin, other] : list.Members())
            {
                if (same(other, m))
                    return &other;
            }
            return nullptr;
        };
        std::vector<uint64_t> vLost;
        // Those who left are told before those who came, so a nick that passed from one member to
        // another is given up before it is taken again.
        for (const auto& [nJoin, member] : m_members.Members())
        {
            if (findIn(members, member))
                continue;
            SRoomEvent event;
            event.nKind = SRoomEvent::Disconnect;
            event.nLocalConn = LocalConn(member);
            event.strNick = member.strNick;
            m_pListener->ApplyEvent(event);
            // Only members of this node's session have a local connection; the others were told to
            // the listener and need nothing more.
            if (event.nLocalConn)
                vLost.push_back(*event.nLocalConn);
        }
        for (const auto& [nJoin, member] : members.Members())
        {
            const SMember* pOld = findIn(m_members, member);
            if (pOld && pOld->strNick == member.strNick)
                continue;
            SRoomEvent event;
            event.nKind = pOld ? SRoomEvent::Nick : SRoomEvent::Join;
            event.nLocalConn = LocalConn(member);
            event.strNick = pOld ? pOld->strNick : member.strNick;
            event.strNewNick = pOld ? member.strNick : std::string();
            m_pListener->ApplyEvent(event);
        }
        // The list is replaced before m_fnMemberLost is called, so a callback that asks for
        // members already sees the new room. The lost connections were collected by number because
        // the old entries are gone by then.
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
    // The answer may come after Release or another change of state, and must then not start
    // serving.
    if (m_state != State::Joining)
        return;
    if (pReply->type != REDIS_REPLY_ARRAY || pReply->elements != 3 || !IsStringReply(pReply->element[0])
        || !IsStringReply(pReply->element[1]) || !InstallSnapshot(pReply->element[2], false))
    {
        Fault("unexpected answer to joining the cluster");
        return;
    }
    // The answer is the epoch, the log position and the members. Reading starts after that
    // position, so what happens after the snapshot arrives as events on top of it.
    m_strEpoch = Str(StringOf(pReply->element[0]));
    m_strLastId = Str(StringOf(pReply->element[1]));
    m_state = State::Serving;
    // Only a completed registration resets the backoff. A link that comes up but fails while
    // joining keeps the longer waits.
    m_pClient->ResetBackoff();
    m_heartbeat.StartRepeating(kHeartbeatMs);
    ++m_nReadGen;
    m_bReading = false;
    ReadNext();
    LogLine("cluster: serving as node " + m_strSession + " with " + std::to_string(m_members.Size())
            + " members in the room");
    if (m_fnAvailabilityChanged)
        m_fnAvailabilityChanged(true);
}

void CRedisBackend::OnHeartbeat()
{
    if (m_state != State::Serving)
        return;
    RunScript(RedisScripts::kHeartbeat, {m_strSession, std::to_string(kHeartbeatTtlMs)},
              [this](std::optional<long long> nResult) {
                  // A 0 means Redis no longer knows this session. No value means the command got
                  // no usable answer, and that is dealt with where the link or the script failed.
                  if (nResult && *nResult == 0 && m_state == State::Serving)
                      Fault("this node's heartbeat ran out and the cluster gave it up");
              });
}

void CRedisBackend::BeginHold()
{
    // A second loss during the hold neither restarts the timer nor tells the server again, so all
    // attempts share the one grace period.
    if (m_bHolding)
        return;
    m_bHolding = true;
    m_nHoldStartMs = NowMs();
    m_graceTimer.Start(m_nGraceMs);
    LogLine("cluster: holding input for up to " + std::to_string(m_nGraceMs / 1000) + " s until Redis is back");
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
    ++m_nReadGen;
    m_bReading = false;
    // Whether Redis ran these operations is unknown now. They keep their numbers and stay in the
    // map; FinishRestore sends those whose event did not turn up while catching up.
    for (auto& [nOp, op] : m_mapOps)
        op.bSent = false;
    if (m_bHolding)
    {
        // Still within the grace: the next attempt may bring it back.
        m_state = State::Connecting;
        return;
    }
    // Only a node that was serving, or coming back to it, has members worth holding for. With no
    // grace, or while still joining, the session is noted as stale instead, and OnReady gives it
    // up once there is a link again.
    if ((m_state == State::Serving || m_state == State::Restoring) && m_nGraceMs > 0)
    {
        m_state = State::Connecting;
        m_heartbeat.Stop();
        BeginHold();
        return;
    }
    if (m_state == State::Joining || m_state == State::Serving || m_state == State::Restoring)
        m_strStaleSession = m_strSession;
    BecomeUnavailable();
}

void CRedisBackend::OnGraceOver()
{
    if (!m_bHolding)
        return;
    LogLine("cluster: Redis not back within " + std::to_string(m_nGraceMs / 1000) + " s");
    // Noted before the drop below. BecomeUnavailable has ended the hold by then, so OnLost neither
    // begins another one nor overwrites the stale session, and the next OnReady releases it and
    // registers anew.
    m_strStaleSession = m_strSession;
    BecomeUnavailable();
    // A link that is up (a restore still going) starts over as a new session.
    if (m_pClient->IsReady())
        m_pClient->Drop("the grace ran out");
}

void CRedisBackend::Fault(const std::string& strWhy)
{
    // Coming back from a fresh snapshot is the one way back to a state all
    // nodes agree on.
    m_bForceResync = true;
    m_pClient->Drop(strWhy);
}

void CRedisBackend::BecomeUnavailable()
{
    // Worked out before the state changes. A hold counts as serving, because the state is
    // Connecting during it; a node that was still joining does not, as nobody was told it was
    // available.
    const bool bWasServing = m_state == State::Serving || m_state == State::Restoring || m_bHolding;
    if (m_state != State::Released)
        m_state = State::Connecting;
    m_graceTimer.Stop();
    m_heartbeat.Stop();
    ++m_nReadGen;
    m_bReading = false;
    m_bForceResync = false;
    m_members.Clear();
    const bool bWasHolding = m_bHolding;
    m_bHolding = false;
    // The callbacks run after the state is reset, so an operation submitted from one of them is
    // answered at once by Submit instead of waiting in the map.
    if (bWasServing && m_fnAvailabilityChanged)
        m_fnAvailabilityChanged(false);
    if (bWasHolding && m_fnHoldChanged)
        m_fnHoldChanged(false);
    FlushWaiting();
}

void CRedisBackend::SOp::AnswerNobody()
{
    // Ends whichever wait the operation carries: a claim as Taken, a whisper as found.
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
    // The map is emptied before the answers are given, so an answer that calls back into this
    // class cannot disturb the loop.
    mapOps.swap(m_mapOps);
    for (auto& [nOp, op] : mapOps)
        op.AnswerNobody();
}

void CRedisBackend::Restore()
{
    m_state = State::Restoring;
    // Six fixed arguments come first, then five for each member: join number, session, connection,
    // key and nick. Two members make 16 arguments. The whole copy goes along so that the room can
    // be rebuilt if Redis lost it.
    std::vector<std::string> vArgs{m_strSession,
                                   std::to_string(kHeartbeatTtlMs),
                                   std::to_string(std::max(m_nGraceMs, kHeartbeatTtlMs)),
                                   m_bForceResync ? std::string("-") : m_strEpoch,
                                   m_strLastId,
                                   NewProcessId()};
    // Kept for the answer: code 2 means the room was rebuilt by this call, under this epoch.
    const std::string strNewEpoch = vArgs.back();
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
        if (!pReply || m_state != State::Restoring)
            return;
        // The epoch is taken over before OnRestored starts reading. The log's R event with this
        // epoch is then recognised by HandleEntry as nothing new, where any other epoch would
        // start a further restore.
        if (pReply->type == REDIS_REPLY_ARRAY && pReply->elements >= 1
            && pReply->element[0]->type == REDIS_REPLY_INTEGER && pReply->element[0]->integer == 2)
            m_strEpoch = strNewEpoch;
        OnRestored(pReply);
    });
}

void CRedisBackend::OnRestored(const redisReply* pReply)
{
    if (pReply->type != REDIS_REPLY_ARRAY || pReply->elements < 1 || pReply->element[0]->type != REDIS_REPLY_INTEGER)
    {
        Fault("unexpected answer to coming back");
        return;
    }
    const long long nCode = pReply->element[0]->integer;
    if (nCode == -1)
    {
        LogLine("cluster: the cluster gave this node up while Redis was away");
        // The old session ends completely, with its operations answered and its members cleared,
        // before a new one registers over the same link. There is nothing to release, since the
        // cluster has already given it up.
        BecomeUnavailable();
        Register();
        return;
    }
    if (nCode == 1 && pReply->elements == 2 && IsStringReply(pReply->element[1]))
    {
        // No snapshot was installed, so every state event read from here on must be applied; a
        // position left from an earlier restore would make HandleEntry skip some.
        m_strReplayUntil.clear();
        m_strCatchUpTo = Str(StringOf(pReply->element[1]));
        LogLine("cluster: Redis kept the room; reading on from " + m_strLastId);
    }
    else if ((nCode == 2 || nCode == 3) && pReply->elements == 5 && IsStringReply(pReply->element[1])
             && IsStringReply(pReply->element[2]) && pReply->element[4]->type == REDIS_REPLY_ARRAY)
    {
        if (!InstallSnapshot(pReply->element[3], true))
        {
            Fault("a member entry in Redis is malformed");
            return;
        }
        // Members of this node that lost their nick to another (the rule
        // is in the script) were told as ended by the snapshot's difference.
        m_strLastId = Str(StringOf(pReply->element[1]));
        // The snapshot already holds the state changes up to this position. If reading restarts
        // after 40-0 and this is 50-1, the joins and leaves in between are skipped, while says and
        // whispers are still applied.
        m_strReplayUntil = Str(StringOf(pReply->element[2]));
        m_strCatchUpTo = m_strReplayUntil;
        if (nCode == 2)
            LogLine("cluster: Redis had lost the room; rebuilt it with " + std::to_string(m_members.Size())
                    + " members");
        else
            LogLine("cluster: the room was rebuilt meanwhile; " + std::to_string(m_members.Size())
                    + " members now");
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
    // With nothing to catch up on, as when both ids are 50-1, no entry may come for a while, so
    // the restore ends here. Otherwise OnRead ends it when the position is reached.
    if (!IdBefore(m_strLastId, m_strCatchUpTo))
        FinishRestore();
}

void CRedisBackend::SendReplay()
{
    if (m_tail.empty())
        return;
    // The session comes first, then three arguments for each remembered line, oldest first:
    // session, operation number and payload. Nodes that already saw a line skip it by its
    // operation number.
    std::vector<std::string> vArgs{m_strSession};
    vArgs.reserve(1 + 3 * m_tail.size());
    for (const auto& entry : m_tail)
        vArgs.insert(vArgs.end(), entry.begin(), entry.end());
    RunScript(RedisScripts::kReplay, std::move(vArgs), [this](std::optional<long long> nResult) {
        if (nResult && *nResult > 0)
            LogLine("cluster: put back " + std::to_string(*nResult) + " lines Redis had lost");
    });
}

void CRedisBackend::FinishRestore()
{
    if (m_state != State::Restoring)
        return;
    m_state = State::Serving;
    m_strReplayUntil.clear();
    m_strCatchUpTo.clear();
    m_graceTimer.Stop();
    m_pClient->ResetBackoff();
    m_heartbeat.StartRepeating(kHeartbeatMs);
    // What the lost link swallowed without a trace goes again, in order.
    size_t nResent = 0;
    // Runs only after the log was read up to the catch-up position: an operation that reached the
    // log before the loss has been completed by its event and is no longer in the map. The map is
    // ordered by number, so the rest goes out in the order it was submitted.
    for (auto& [nOp, op] : m_mapOps)
    {
        if (!op.bSent)
        {
            SendOp(nOp);
            ++nResent;
        }
    }
    const bool bWasHolding = m_bHolding;
    m_bHolding = false;
    LogLine("cluster: serving again after " + std::to_string(NowMs() - m_nHoldStartMs) + " ms; "
            + std::to_string(nResent) + " operations sent again");
    // Told last, so the held operations are sent before whatever the server submits once its input
    // flows again.
    if (bWasHolding && m_fnHoldChanged)
        m_fnHoldChanged(false);
}

void CRedisBackend::Release(Done done)
{
    // Read before the state changes. Setting Released first keeps a later OnReady from registering
    // again.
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
    // RunScript also calls back with no value when the link fails, so done runs and a shutdown
    // does not wait for an answer that cannot come.
    RunScript(RedisScripts::kRelease, {m_strSession}, [done](std::optional<long long>) { done(); });
}

void CRedisBackend::RunScript(const char* pszScript, std::vector<std::string> vArgs,
                              std::function<void(std::optional<long long>)> fn)
{
    // After the lines before it.
    FlushBatch();
    // Shared because the function is needed in two places: in the client's callback, and below
    // when the command was not sent. It gets the script's number, or no value when the command was
    // not sent, was lost, or did not answer with a number.
    auto pFn = std::make_shared<std::function<void(std::optional<long long>)>>(std::move(fn));
    const bool bSent = m_pClient->RunScript(pszScript, vArgs, [this, pFn](const redisReply* pReply) {
        if (!pReply)
        {
            (*pFn)(std::nullopt);
            return;
        }
        if (pReply->type != REDIS_REPLY_INTEGER)
        {
            LogLine("cluster: a script failed: "
                    + (pReply->type == REDIS_REPLY_ERROR ? std::string(pReply->str, pReply->len)
                                                         : std::string("not a number")));
            // Redis and this node may no longer agree on what was done, so the link is dropped and
            // the state taken afresh.
            Fault("a script failed");
            (*pFn)(std::nullopt);
            return;
        }
        (*pFn)(pReply->integer);
    });
    if (!bSent)
        (*pFn)(std::nullopt);
}

void CRedisBackend::Submit(SOp op)
{
    if (m_state != State::Serving && !m_bHolding)
    {
        // Nobody is served: the answers reach nobody.
        op.AnswerNobody();
        return;
    }
    // The number goes out with the operation and comes back in its event, which is how Complete
    // finds the waiting answer. During a hold the operation stays in the map until FinishRestore
    // sends it.
    const long long nOp = ++m_nNextOp;
    m_mapOps.emplace(nOp, std::move(op));
    if (CanSend())
        SendOp(nOp);
}

void CRedisBackend::Complete(long long nOp, bool bClaimed)
{
    // An operation can be ended from more than one place, for example by its event and by
    // FlushWaiting; whichever comes second finds nothing here.
    const auto it = m_mapOps.find(nOp);
    if (it == m_mapOps.end())
        return;
    // Taken out of the map before the answer is given, since an answer may submit further
    // operations or lead to a flush.
    SOp op = std::move(it->second);
    m_mapOps.erase(it);
    if (op.claim)
        op.claim(bClaimed ? Claimed : Taken);
    if (op.done)
        op.done();
    if (op.found)
        op.found(true);
}

void CRedisBackend::SendOp(long long nOp)
{
    SOp& op = m_mapOps.at(nOp);
    op.bSent = true;
    const std::string strOp = std::to_string(nOp);
    const std::string strConn = std::to_string(op.nConn);
    switch (op.nKind)
    {
    case SOp::Join:
        // key, nick
        RunScript(RedisScripts::kJoin, {m_strSession, strOp, strConn, op.vArgs[0], op.vArgs[1]},
                  [this, nOp](std::optional<long long> nResult) {
                      // A positive result is not yet the answer: the claim is granted when the
                      // event comes back, so the member is in this node's list by then. A 0 is a
                      // refusal and ends the claim as Taken.
                      if (!nResult || *nResult > 0)
                          return;   // done by its event, or sent again
                      if (*nResult < 0)
                          Fault("the cluster gave this node up");
                      Complete(nOp, false);
                  });
        break;
    case SOp::Rename:
        // old key, new key, new nick
        RunScript(RedisScripts::kRename, {m_strSession, strOp, strConn, op.vArgs[0], op.vArgs[1], op.vArgs[2]},
                  [this, nOp](std::optional<long long> nResult) {
                      if (!nResult || *nResult > 0)
                          return;
                      if (*nResult == -1)
                          Fault("the cluster gave this node up");
                      else if (*nResult == -2)
                          Fault("a member of this node is missing in Redis");
                      Complete(nOp, false);
                  });
        break;
    case SOp::Leave:
        // key, kind
        RunScript(RedisScripts::kLeave, {m_strSession, strOp, strConn, op.vArgs[0], op.vArgs[1]},
                  [this, nOp](std::optional<long long> nResult) {
                      // -2: the member is already gone (its node was given up).
                      if (nResult && *nResult <= 0)
                          Complete(nOp, false);
                  });
        break;
    case SOp::Say:
    case SOp::Whisper:
    {
        // Say: nick, text. Whisper: target conn, target node, key, from, text.
        std::string strEvent = op.nKind == SOp::Say ? "S " : "W ";
        // Both kinds begin with kind, session, operation and connection, as HandleEntry expects,
        // but for a whisper the connection is the target's. Operation 7 of connection 5 saying hi
        // as fox is "S 0123456789abcdef.1 7 5 fox hi".
        strEvent += m_strSession + ' ' + strOp + ' ';
        if (op.nKind == SOp::Say)
            strEvent += strConn + ' ' + op.vArgs[0] + ' ' + op.vArgs[1];
        else
            strEvent += op.vArgs[0] + ' ' + op.vArgs[1] + ' ' + op.vArgs[2] + ' ' + op.vArgs[3] + ' ' + op.vArgs[4];
        // Lines go out together, one log entry per turn of the loop: every
        // command goes on the one command connection, which Redis runs in
        // order, so a connection's SAYs reach the log, and every node, in
        // the order they were said (a script flushes the lines before it).
        m_vBatch.push_back(std::move(strEvent));
        // Kept in step with m_vBatch, so the answer to the batch can be matched to its operations;
        // the flag marks a whisper.
        m_vBatchOps.push_back({nOp, op.nKind == SOp::Whisper});
        // The first line starts a timer of 0 ms, which fires on the next turn of the loop and
        // collects what is said in this one. A full batch goes at once.
        if (m_vBatch.size() >= kMaxBatch)
            FlushBatch();
        else if (m_vBatch.size() == 1)
            m_batchTimer.Start(0);
        break;
    }
    }
}

void CRedisBackend::FlushBatch()
{
    m_batchTimer.Stop();
    if (m_vBatch.empty())
        return;
    // One entry with the field "e" repeated: three lines make six fixed arguments and six more.
    // "*" lets Redis choose the id, and "~" lets it trim the log roughly, so somewhat more than
    // 100000 entries may remain.
    std::vector<std::string> vArgs{"XADD", kLog, "MAXLEN", "~", "100000", "*"};
    vArgs.reserve(vArgs.size() + 2 * m_vBatch.size());
    for (std::string& strEvent : m_vBatch)
    {
        vArgs.emplace_back("e");
        vArgs.push_back(std::move(strEvent));
    }
    m_vBatch.clear();
    std::vector<std::pair<long long, bool>> vOps;
    vOps.swap(m_vBatchOps);
    // A whisper is answered once Redis has it, which keeps it ahead of
    // whatever the sender says next; a SAY once its event is back.
    m_pClient->Command(vArgs, [this, vOps = std::move(vOps)](const redisReply* pReply) {
        if (!pReply)
            return;   // sent again once the link is back
        const bool bRefused = pReply->type == REDIS_REPLY_ERROR;
        if (bRefused)
            LogLine("cluster: Redis refused lines: " + Str(StringOf(pReply)));
        for (const auto& [nOp, bWhisper] : vOps)
        {
            // Says are left waiting for their event unless Redis refused the batch. No event will
            // come after a refusal, so every operation in it has to end here.
            if (bRefused || bWhisper)
                Complete(nOp, !bRefused);
        }
    });
}

void CRedisBackend::Join(uint64_t nConn, const std::string& strNick, ClaimAnswer answer)
{
    SOp op;
    op.nKind = SOp::Join;
    op.nConn = nConn;
    op.vArgs = {Nick::Key(strNick), strNick};
    op.claim = std::move(answer);
    Submit(std::move(op));
}

void CRedisBackend::Rename(uint64_t nConn, const std::string& strOld, const std::string& strNew,
                           ClaimAnswer answer)
{
    SOp op;
    op.nKind = SOp::Rename;
    op.nConn = nConn;
    op.vArgs = {Nick::Key(strOld), Nick::Key(strNew), strNew};
    op.claim = std::move(answer);
    Submit(std::move(op));
}

void CRedisBackend::Say(uint64_t nConn, const std::string& strNick, std::string_view text, Done done)
{
    // Every node drops a say it cannot relay as one line; this node's own
    // would then never come back to end the command.
    if (!IsRelayableText(text))
    {
        done();
        return;
    }
    SOp op;
    op.nKind = SOp::Say;
    op.nConn = nConn;
    op.vArgs = {strNick, Str(text)};
    op.done = std::move(done);
    Submit(std::move(op));
}

void CRedisBackend::Leave(uint64_t nConn, const std::string& strNick, bool bDisconnected, Done done)
{
    SOp op;
    op.nKind = SOp::Leave;
    op.nConn = nConn;
    op.vArgs = {Nick::Key(strNick), bDisconnected ? "D" : "B"};
    op.done = std::move(done);
    Submit(std::move(op));
}

void CRedisBackend::Whisper(const std::string& strFrom, std::string_view target, std::string_view text,
                            FoundAnswer answer)
{
    const std::string strKey = Nick::Key(target);
    // Looked up in this node's own copy, so an unknown nick is answered without asking Redis. A
    // target on this node gets the whisper directly and it never enters the log.
    const SMember* pMember = m_members.FindByKey(strKey);
    if (!pMember)
    {
        answer(false);
        return;
    }
    if (const std::optional<uint64_t> nLocal = LocalConn(*pMember))
    {
        if (m_pListener)
            m_pListener->DeliverWhisper(*nLocal, strFrom, text);
        answer(true);
        return;
    }
    if (!IsRelayableText(text))
    {
        answer(true);
        return;
    }
    SOp op;
    op.nKind = SOp::Whisper;
    op.vArgs = {std::to_string(pMember->nConn), pMember->strNode, strKey, strFrom, Str(text)};
    op.found = std::move(answer);
    Submit(std::move(op));
}

void CRedisBackend::List(ListAnswer answer)
{
    answer(m_members.Nicks());
}

std::optional<uint64_t> CRedisBackend::LocalConn(const SMember& member) const
{
    // Compared with the current session, so a member of an earlier session of this process is not
    // local, even with the same connection number.
    if (member.strNode == m_strSession)
        return member.nConn;
    return std::nullopt;
}

void CRedisBackend::ReadNext()
{
    ReadFrom(m_strLastId);
}

void CRedisBackend::ReadFrom(const std::string& strFrom)
{
    // At most one read waits at a time. That is why OnRead may start the next one early and still
    // end with ReadNext, which then does nothing.
    if (m_bReading || !(m_state == State::Serving || m_state == State::Restoring))
        return;
    // The answer may arrive after the link was lost or a restore began. If the read went out at
    // generation 4 and it is 5 now, the answer is dropped before it can touch m_bReading, which
    // belongs to the newer read.
    const uint64_t nGen = m_nReadGen;
    m_bReading = m_pClient->Read({"XREAD", "COUNT", std::to_string(kReadCount), "BLOCK", std::to_string(kReadBlockMs),
                                  "STREAMS", kLog, strFrom},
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
    if (pReply->type == REDIS_REPLY_ARRAY && pReply->elements == 1 && pReply->element[0]->type == REDIS_REPLY_ARRAY
        && pReply->element[0]->elements == 2 && pReply->element[0]->element[1]->type == REDIS_REPLY_ARRAY)
    {
        const redisReply* pEntries = pReply->element[0]->element[1];
        // The next read waits in Redis while this batch is applied, so that
        // new entries go out at once, as they would to a subscriber.
        const redisReply* pLast = pEntries->elements ? pEntries->element[pEntries->elements - 1] : nullptr;
        // Reads on from the last id of this batch, because m_strLastId has not moved yet and would
        // fetch the same entries again.
        if (pLast && pLast->type == REDIS_REPLY_ARRAY && pLast->elements == 2 && IsStringReply(pLast->element[0]))
            ReadFrom(Str(StringOf(pLast->element[0])));
        const uint64_t nGen = m_nReadGen;
        for (size_t i = 0; i < pEntries->elements; ++i)
        {
            const redisReply* pEntry = pEntries->element[i];
            if (pEntry->type != REDIS_REPLY_ARRAY || pEntry->elements != 2 || !IsStringReply(pEntry->element[0])
                || pEntry->element[1]->type != REDIS_REPLY_ARRAY)
            {
                Fault("a malformed answer reading the room's log");
                return;
            }
            const std::string_view id = StringOf(pEntry->element[0]);
            uint64_t nMs = 0, nSub = 0;
            // Checked before it is stored, since m_strLastId is compared by number and sent back
            // to Redis as the place to read from.
            if (!ParseId(id, nMs, nSub))
            {
                Fault("a malformed entry id in the room's log");
                return;
            }
            m_strLastId = Str(id);
            const redisReply* pFields = pEntry->element[1];
            // An entry holds one event, or several lines sent together, in order.
            bool bAny = false;
            // Fields and values alternate. The bound leaves out a last field without a value: with
            // three elements only the pair at 0 is read.
            for (size_t f = 0; f + 1 < pFields->elements; f += 2)
            {
                if (!IsStringReply(pFields->element[f]) || StringOf(pFields->element[f]) != "e"
                    || !IsStringReply(pFields->element[f + 1]))
                    continue;
                bAny = true;
                // Handling an event can drop the link or begin a restore. The rest of this batch
                // then belongs to a view of the room that no longer holds and must not be applied.
                if (!HandleEntry(id, StringOf(pFields->element[f + 1])) || nGen != m_nReadGen
                    || m_state == State::Connecting)
                    return;
            }
            if (!bAny)
                DropMalformed("log entry");
        }
    }
    else if (pReply->type != REDIS_REPLY_NIL)
    {
        Fault(pReply->type == REDIS_REPLY_ERROR ? "reading the room's log failed: " + Str(StringOf(pReply))
                                                : std::string("a malformed answer reading the room's log"));
        return;
    }
    // Also reached when the wait ended with nothing new. State events before this point brought
    // the list up to the position Redis gave, so serving may resume.
    if (m_state == State::Restoring && !m_strCatchUpTo.empty() && !IdBefore(m_strLastId, m_strCatchUpTo))
        FinishRestore();
    ReadNext();
}

void CRedisBackend::Remember(const std::string& strNode, long long nOp, std::string_view payload)
{
    m_tail.push_back({strNode, std::to_string(nOp), Str(payload)});
    m_nTailBytes += payload.size();
    // Drops the oldest lines until both limits hold. Only payload bytes are counted, and the same
    // size is taken off again, so the sum is 0 when the list is empty and the loop ends there at
    // the latest.
    while (m_tail.size() > kMaxTail || m_nTailBytes > kMaxTailBytes)
    {
        m_nTailBytes -= m_tail.front()[2].size();
        m_tail.pop_front();
    }
}

// Returns false when the batch must stop because the member list is being rebuilt. A malformed or
// repeated event returns true, as the ones after it are still good.
bool CRedisBackend::HandleEntry(std::string_view id, std::string_view payload)
{
    std::vector<std::string_view> vWords;
    long long nOp = 0;
    uint64_t nConn = 0;
    if (!SplitWords(payload, 4, vWords) || vWords[0].size() != 1 || !IsSession(vWords[1])
        || !ParseSeq(vWords[2], nOp) || !ParseConn(vWords[3], nConn))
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
            // The read already waiting in Redis is made void, because Restore decides anew where
            // reading goes on.
            ++m_nReadGen;
            m_bReading = false;
            Restore();
            return false;
        }
        return true;
    }
    if (nOp > 0)
    {
        // An operation put back after a loss is applied once.
        auto it = m_mapSeenOp.find(strNode);
        // After operation 7 of a session, a repeated 5 or 7 is skipped and 8 is applied. This
        // relies on a session's operations reaching the log in rising order. Events with number 0
        // are not checked.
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
    // True up to and including the replay position: with 50-1, the entries 50-0 and 50-1 count as
    // replayed and 50-2 does not.
    const bool bReplay = !m_strReplayUntil.empty() && !IdBefore(m_strReplayUntil, id);
    const bool bOwn = strNode == m_strSession && nOp > 0;
    switch (cKind)
    {
    case 'S':
        // Applied even while replaying, because the snapshot holds members, not lines.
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
    // After the event is applied, so whoever gets the answer finds the member list already
    // changed. This is where a join or rename is answered as Claimed.
    if (bOwn)
        Complete(nOp, true);
    return true;
}

void CRedisBackend::ApplySay(const std::string& strNode, uint64_t nConn, std::string_view rest)
{
    // "NICK TEXT"
    const size_t nBlank = rest.find(' ');
    // Split at the first blank only, so the text keeps its own blanks.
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

// Changes the list first and tells the listener after. False means that the event contradicts the
// list, and the caller then fetches the room afresh.
bool CRedisBackend::ApplyStateEvent(char cKind, const std::string& strNode, uint64_t nConn, std::string_view rest)
{
    std::vector<std::string_view> vFields;
    SplitAll(rest, vFields);
    SRoomEvent event;
    // A matching nick is not enough: the event's session and connection must hold it, or a late
    // event could rename or remove somebody who took the nick since.
    auto isHolder = [&](const SMember* pMember) {
        return pMember && pMember->strNode == strNode && pMember->nConn == nConn;
    };
    switch (cKind)
    {
    case 'J':
    {
        // JOINSEQ NICK
        long long nJoin = 0;
        if (vFields.size() != 2 || !ParseSeq(vFields[0], nJoin) || !Nick::IsValid(vFields[1])
            || m_members.Size() >= kMaxMembers)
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
        // Only a disconnect may find its member gone. A B event without its member is taken as a
        // list that has gone wrong.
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
    // Counting goes on, but the log gets at most kMaxLoggedMalformed such lines and one closing
    // notice, so a flood of bad entries cannot fill it.
    if (m_nMalformed <= kMaxLoggedMalformed)
        LogLine(std::string("cluster: a malformed ") + pszWhat + " from Redis was dropped");
    if (m_nMalformed == kMaxLoggedMalformed)
        LogLine("cluster: further malformed messages not logged");
}

void CRedisBackend::ApplyWhisper(uint64_t nConn, std::string_view rest)
{
    // For nConn: "TONODE KEY FROM TEXT"
    std::vector<std::string_view> vWords;
    if (!SplitWords(rest, 3, vWords) || !IsSession(vWords[0]) || !Nick::IsValid(vWords[2])
        || !IsRelayableText(vWords[3]))
    {
        DropMalformed("whisper");
        return;
    }
    // Whispers travel through the log that all nodes read, so every node but the addressed one
    // stops here. A target session that has since been replaced by a new registration does not
    // match either.
    if (vWords[0] != m_strSession)
        return;
    // Delivered only if that connection still holds the nick it was sent to.
    const SMember* pMember = m_members.FindByKey(Str(vWords[1]));
    if (!pMember || pMember->strNode != m_strSession || pMember->nConn != nConn)
        return;
    if (m_pListener)
        m_pListener->DeliverWhisper(nConn, vWords[2], vWords[3]);
}
