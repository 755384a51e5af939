#include "server/RedisBackend.h"

#include "server/Nick.h"
#include "server/RedisClient.h"
#include "server/RedisScripts.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <cstdio>
#include <random>

#include <sys/random.h>

namespace
{
const std::string kRoomChannel = "drovik:room";
const std::string kWhisperPrefix = "drovik:to:";
constexpr size_t kProcessIdLength = 16;
// The longest text relayed; lines are bounded at 4096 bytes before this.
constexpr size_t kMaxText = 4096;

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

bool ParseSeq(std::string_view sv, long long& nSeq)
{
    return ParseNumber(sv, 18, nSeq);
}

bool IsRelayableText(std::string_view sv)
{
    return sv.size() <= kMaxText && sv.find('\r') == std::string_view::npos
           && sv.find('\n') == std::string_view::npos;
}

// Splits off the first nWords blank-separated words; the rest, blanks and
// all, is the last element. False when there are fewer words.
bool SplitWords(std::string_view sv, int nWords, std::vector<std::string_view>& vOut)
{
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
                                RedisScripts::kRename, RedisScripts::kLeave};

std::string NewProcessId()
{
    uint64_t nRandom = 0;
    if (::getrandom(&nRandom, sizeof nRandom, 0) != ssize_t(sizeof nRandom))
        nRandom = (uint64_t(std::random_device()()) << 32) ^ std::random_device()();
    char szId[kProcessIdLength + 1];
    std::snprintf(szId, sizeof szId, "%016llx", static_cast<unsigned long long>(nRandom));
    return szId;
}

std::string Str(std::string_view sv)
{
    return std::string(sv);
}
}

CRedisBackend::CRedisBackend(event_base* pBase, const std::string& strHost, uint16_t nPort)
    : m_heartbeat(pBase, [this] { OnHeartbeat(); })
    , m_strProcess(NewProcessId())
{
    m_pClient = std::make_unique<CRedisClient>(pBase, strHost, nPort,
                                               std::vector<std::string>{kRoomChannel, kWhisperPrefix + m_strProcess});
    m_pClient->SetScripts({std::begin(kScripts), std::end(kScripts)});
    m_pClient->m_fnReady = [this] { OnReady(); };
    m_pClient->m_fnLost = [this](const std::string& strWhy) { OnLost(strWhy); };
    m_pClient->m_fnMessage = [this](std::string_view channel, std::string_view payload) {
        OnMessage(channel, payload);
    };
    m_pClient->m_fnRoundtrip = [this](double dSeconds) { m_counters.redisRoundtrip.Observe(dSeconds); };
}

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
    m_mapAfterEvent.clear();
    m_mapSayDone.clear();
    m_pClient.reset();
}

void CRedisBackend::LogLine(const std::string& strLine)
{
    if (m_fnLogLine)
        m_fnLogLine(strLine);
}

void CRedisBackend::Start()
{
    LogLine("cluster: connecting to Redis at " + m_pClient->Describe());
    m_pClient->Start();
}

void CRedisBackend::OnReady()
{
    if (m_state == State::Released)
        return;
    LogLine("cluster: connected to Redis at " + m_pClient->Describe());
    if (!m_strStaleSession.empty())
    {
        // The members of the session Redis was lost under are gone: the rest
        // of the room hears it now rather than when the heartbeat runs out.
        RunScript(RedisScripts::kRelease, {m_strStaleSession}, [](std::optional<long long>) {});
        m_strStaleSession.clear();
    }
    m_strSession = m_strProcess + '.' + std::to_string(++m_nSessionCount);
    m_state = State::Joining;
    m_vEarlyEvents.clear();
    m_members.Clear();
    m_pClient->Command({"EVAL", RedisScripts::kRegister, "0", m_strSession, std::to_string(kHeartbeatTtlMs)},
                       [this](const redisReply* pReply) {
                           if (pReply)
                               OnRegistered(pReply);
                       });
}

void CRedisBackend::OnRegistered(const redisReply* pReply)
{
    if (m_state != State::Joining)
        return;
    if (pReply->type != REDIS_REPLY_ARRAY || pReply->elements != 2
        || pReply->element[0]->type != REDIS_REPLY_INTEGER
        || pReply->element[1]->type != REDIS_REPLY_ARRAY || pReply->element[0]->integer < 0
        || pReply->element[1]->elements > kMaxMembers)
    {
        Fault("unexpected answer to joining the cluster");
        return;
    }
    const redisReply* pEntries = pReply->element[1];
    std::vector<std::string_view> vFields;
    for (size_t i = 0; i < pEntries->elements; ++i)
    {
        const redisReply* pEntry = pEntries->element[i];
        long long nJoinSeq = 0;
        SMember member;
        if (pEntry->type != REDIS_REPLY_STRING
            || !SplitWords(std::string_view(pEntry->str, pEntry->len), 3, vFields)
            || !ParseSeq(vFields[0], nJoinSeq) || !IsSession(vFields[1])
            || !ParseConn(vFields[2], member.nConn) || !Nick::IsValid(vFields[3]))
        {
            Fault("a member entry in Redis is malformed");
            return;
        }
        member.strNode = Str(vFields[1]);
        member.strNick = Str(vFields[3]);
        if (!m_members.Add(nJoinSeq, std::move(member)))
        {
            Fault("a nick or join number is held twice in Redis");
            return;
        }
    }
    m_nLastSeq = pReply->element[0]->integer;

    // Events published after the snapshot came in before it; the older ones
    // are already part of it.
    std::vector<std::string> vEarly;
    vEarly.swap(m_vEarlyEvents);
    for (const std::string& strPayload : vEarly)
    {
        if (!HandleRoomEvent(strPayload))
            return;
    }
    m_state = State::Serving;
    m_pClient->ResetBackoff();
    m_heartbeat.StartRepeating(kHeartbeatMs);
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
                  if (nResult && *nResult == 0 && m_state == State::Serving)
                      Fault("this node's heartbeat ran out and the cluster gave it up");
              });
}

void CRedisBackend::OnLost(const std::string& strWhy)
{
    LogLine("cluster: Redis unavailable: " + strWhy);
    if (m_state == State::Joining || m_state == State::Serving)
        m_strStaleSession = m_strSession;
    BecomeUnavailable();
}

void CRedisBackend::Fault(const std::string& strWhy)
{
    // Rejoining from a fresh snapshot is the one way back to a state all
    // nodes agree on.
    m_pClient->Drop(strWhy);
}

void CRedisBackend::BecomeUnavailable()
{
    const bool bWasServing = m_state == State::Serving;
    if (m_state != State::Released)
        m_state = State::Connecting;
    m_heartbeat.Stop();
    m_members.Clear();
    m_vEarlyEvents.clear();
    if (bWasServing && m_fnAvailabilityChanged)
        m_fnAvailabilityChanged(false);
    FlushWaiting();
}

void CRedisBackend::FlushWaiting()
{
    // What waited for an event that will not come now ends; the server has
    // already turned the peers away, so the answers reach nobody.
    std::multimap<long long, std::function<void()>> mapAfter;
    mapAfter.swap(m_mapAfterEvent);
    std::unordered_map<uint64_t, std::deque<Done>> mapSay;
    mapSay.swap(m_mapSayDone);
    for (auto& [nSeq, fn] : mapAfter)
        fn();
    for (auto& [nConn, deq] : mapSay)
    {
        for (Done& done : deq)
            done();
    }
}

void CRedisBackend::Release(Done done)
{
    const bool bLinked = m_state == State::Serving || m_state == State::Joining;
    m_state = State::Released;
    m_heartbeat.Stop();
    if (!bLinked)
    {
        done();
        return;
    }
    LogLine("cluster: giving up node " + m_strSession);
    RunScript(RedisScripts::kRelease, {m_strSession}, [done](std::optional<long long>) { done(); });
}

void CRedisBackend::RunScript(const char* pszScript, std::vector<std::string> vArgs,
                              std::function<void(std::optional<long long>)> fn)
{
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
            Fault("a script failed");
            (*pFn)(std::nullopt);
            return;
        }
        (*pFn)(pReply->integer);
    });
    if (!bSent)
        (*pFn)(std::nullopt);
}

void CRedisBackend::AfterEvent(long long nSeq, std::function<void()> fn)
{
    if (nSeq <= m_nLastSeq)
        fn();
    else
        m_mapAfterEvent.emplace(nSeq, std::move(fn));
}

void CRedisBackend::Join(uint64_t nConn, const std::string& strNick, ClaimAnswer answer)
{
    RunScript(RedisScripts::kJoin, {m_strSession, std::to_string(nConn), Nick::Key(strNick), strNick},
              [this, answer](std::optional<long long> nResult) {
                  if (nResult && *nResult > 0)
                      AfterEvent(*nResult, [answer] { answer(Claimed); });
                  else
                  {
                      if (nResult && *nResult < 0)
                          Fault("the cluster gave this node up");
                      answer(Taken);
                  }
              });
}

void CRedisBackend::Rename(uint64_t nConn, const std::string& strOld, const std::string& strNew,
                           ClaimAnswer answer)
{
    RunScript(RedisScripts::kRename,
              {m_strSession, std::to_string(nConn), Nick::Key(strOld), Nick::Key(strNew), strNew},
              [this, answer](std::optional<long long> nResult) {
                  if (nResult && *nResult > 0)
                      AfterEvent(*nResult, [answer] { answer(Claimed); });
                  else
                  {
                      if (nResult && *nResult == -1)
                          Fault("the cluster gave this node up");
                      else if (nResult && *nResult == -2)
                          Fault("a member of this node is missing in Redis");
                      answer(Taken);
                  }
              });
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
    std::string strEvent = "0 S " + m_strSession + ' ' + std::to_string(nConn) + ' ' + strNick + ' ';
    strEvent += text;
    if (m_state != State::Serving || !m_pClient->Command({"PUBLISH", kRoomChannel, std::move(strEvent)}))
    {
        done();
        return;
    }
    // Several says of one connection may be on their way. Every command goes
    // on the one command connection, which Redis runs in order, and Redis
    // hands a channel's messages to each subscriber in the order it ran the
    // PUBLISHes: they come back here, and reach every node, in the order
    // they were said, which is the order of these Dones.
    m_mapSayDone[nConn].push_back(std::move(done));
}

void CRedisBackend::Leave(uint64_t nConn, const std::string& strNick, bool bDisconnected, Done done)
{
    RunScript(RedisScripts::kLeave,
              {m_strSession, std::to_string(nConn), Nick::Key(strNick), bDisconnected ? "D" : "B"},
              [this, done](std::optional<long long> nResult) {
                  // -2: the member is already gone (its node was given up).
                  if (nResult && *nResult > 0)
                      AfterEvent(*nResult, done);
                  else
                      done();
              });
}

void CRedisBackend::Whisper(const std::string& strFrom, std::string_view target, std::string_view text,
                            FoundAnswer answer)
{
    const std::string strKey = Nick::Key(target);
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
    // Only the target's node hears it. Answering once Redis has taken it keeps
    // it ahead of whatever the sender says next.
    const std::string strChannel = kWhisperPrefix + pMember->strNode.substr(0, kProcessIdLength);
    std::string strMessage = "W " + std::to_string(pMember->nConn) + ' ' + strKey + ' ' + strFrom + ' ';
    strMessage += text;
    if (!m_pClient->Command({"PUBLISH", strChannel, std::move(strMessage)},
                            [answer](const redisReply*) { answer(true); }))
        answer(true);
}

void CRedisBackend::List(ListAnswer answer)
{
    answer(m_members.Nicks());
}

std::optional<uint64_t> CRedisBackend::LocalConn(const SMember& member) const
{
    if (m_state == State::Serving && member.strNode == m_strSession)
        return member.nConn;
    return std::nullopt;
}

void CRedisBackend::OnMessage(std::string_view channel, std::string_view payload)
{
    if (m_state == State::Connecting)
        return;
    if (channel == kRoomChannel)
    {
        if (m_state == State::Joining)
        {
            if (m_vEarlyEvents.size() >= kMaxEarlyEvents)
                Fault("too many events before the snapshot");
            else
                m_vEarlyEvents.emplace_back(payload);
            return;
        }
        HandleRoomEvent(payload);
    }
    else if (m_state == State::Serving)
    {
        HandleWhisper(payload);
    }
}

bool CRedisBackend::HandleRoomEvent(std::string_view payload)
{
    std::vector<std::string_view> vWords;
    if (!SplitWords(payload, 4, vWords) || vWords[1].size() != 1)
    {
        DropMalformed("room event");
        return true;
    }
    long long nSeq = 0;
    uint64_t nConn = 0;
    const char cKind = vWords[1][0];
    if (!ParseSeq(vWords[0], nSeq) || !IsSession(vWords[2]) || !ParseConn(vWords[3], nConn))
    {
        DropMalformed("room event");
        return true;
    }
    if (cKind == 'S')
    {
        // SESSION CONN then "NICK TEXT"; changes nothing, so has no number.
        const std::string_view rest = vWords[4];
        const size_t nBlank = rest.find(' ');
        const std::string_view nick = nBlank == std::string_view::npos ? std::string_view() : rest.substr(0, nBlank);
        const std::string_view text = nBlank == std::string_view::npos ? std::string_view() : rest.substr(nBlank + 1);
        if (nSeq != 0 || !Nick::IsValid(nick) || !IsRelayableText(text))
        {
            DropMalformed("say event");
            return true;
        }
        if (m_state != State::Serving)
            return true;
        const bool bOwn = vWords[2] == m_strSession;
        SRoomEvent event;
        event.nKind = SRoomEvent::Say;
        if (bOwn)
            event.nLocalConn = nConn;
        event.strNick = nick;
        event.strText = text;
        if (m_pListener)
            m_pListener->ApplyEvent(event);
        ++m_counters.nEventsApplied;
        if (bOwn)
        {
            const auto it = m_mapSayDone.find(nConn);
            if (it != m_mapSayDone.end() && !it->second.empty())
            {
                Done done = std::move(it->second.front());
                it->second.pop_front();
                if (it->second.empty())
                    m_mapSayDone.erase(it);
                done();
            }
        }
        return true;
    }
    if (cKind != 'J' && cKind != 'N' && cKind != 'B' && cKind != 'D')
    {
        DropMalformed("room event");
        return true;
    }
    if (nSeq <= m_nLastSeq)
        return true;   // already part of the snapshot
    if (nSeq != m_nLastSeq + 1)
    {
        Fault("room events were lost");
        return false;
    }
    std::vector<std::string_view> vFields{vWords[2], vWords[3]};
    SplitAll(vWords[4], vFields);
    if (!ApplyStateEvent(nSeq, cKind, vFields))
    {
        Fault("a room event does not fit the member list");
        return false;
    }
    ++m_counters.nEventsApplied;
    return true;
}

bool CRedisBackend::ApplyStateEvent(long long nSeq, char cKind, const std::vector<std::string_view>& vFields)
{
    // vFields: SESSION CONN and the kind's own words.
    const std::string_view session = vFields[0];
    uint64_t nConn = 0;
    ParseConn(vFields[1], nConn);
    const std::string_view nick = vFields.size() > 2 ? vFields[2] : std::string_view();
    if (!Nick::IsValid(nick))
        return false;
    const std::string strKey = Nick::Key(nick);
    SRoomEvent event;
    event.strNick = nick;
    auto isHolder = [&](const SMember* pMember) {
        return pMember && pMember->strNode == session && pMember->nConn == nConn;
    };

    switch (cKind)
    {
    case 'J':
    {
        if (vFields.size() != 3 || m_members.Size() >= kMaxMembers
            || !m_members.Add(nSeq, SMember{Str(session), nConn, Str(nick)}))
            return false;
        event.nKind = SRoomEvent::Join;
        break;
    }
    case 'N':
    {
        if (vFields.size() != 4 || !Nick::IsValid(vFields[3]))
            return false;
        const std::string_view newNick = vFields[3];
        if (!isHolder(m_members.FindByKey(strKey)) || !m_members.Rename(strKey, newNick))
            return false;
        event.nKind = SRoomEvent::Nick;
        event.strNewNick = newNick;
        break;
    }
    case 'B':
    case 'D':
    {
        if (vFields.size() != 3 || !isHolder(m_members.FindByKey(strKey)))
            return false;
        m_members.Remove(strKey);
        event.nKind = cKind == 'B' ? SRoomEvent::Bye : SRoomEvent::Disconnect;
        break;
    }
    default:
        return false;
    }
    m_nLastSeq = nSeq;
    if (m_state == State::Serving)
    {
        if (session == m_strSession)
            event.nLocalConn = nConn;
        if (m_pListener)
            m_pListener->ApplyEvent(event);
        // What waited for this event (the answer to its own command) runs now.
        while (!m_mapAfterEvent.empty() && m_mapAfterEvent.begin()->first <= nSeq)
        {
            auto node = m_mapAfterEvent.extract(m_mapAfterEvent.begin());
            node.mapped()();
        }
    }
    return true;
}

void CRedisBackend::DropMalformed(const char* pszWhat)
{
    // None of our nodes sends these: somebody else writes to our channels.
    // Ignoring them keeps the room going; a state event that really was lost
    // shows as a gap in the numbers and makes the node join again.
    ++m_nMalformed;
    if (m_nMalformed <= kMaxLoggedMalformed)
        LogLine(std::string("cluster: a malformed ") + pszWhat + " from Redis was dropped");
    if (m_nMalformed == kMaxLoggedMalformed)
        LogLine("cluster: further malformed messages not logged");
}

void CRedisBackend::HandleWhisper(std::string_view payload)
{
    // "W CONN KEY FROM TEXT"
    std::vector<std::string_view> vWords;
    uint64_t nConn = 0;
    if (!SplitWords(payload, 4, vWords) || vWords[0] != "W" || !ParseConn(vWords[1], nConn)
        || !Nick::IsValid(vWords[3]) || !IsRelayableText(vWords[4]))
    {
        DropMalformed("whisper");
        return;
    }
    // Delivered only if that connection still holds the nick it was sent to.
    const SMember* pMember = m_members.FindByKey(Str(vWords[2]));
    if (!pMember || pMember->strNode != m_strSession || pMember->nConn != nConn)
        return;
    if (m_pListener)
        m_pListener->DeliverWhisper(nConn, vWords[3], vWords[4]);
}
