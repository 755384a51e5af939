// The room's shared state in Redis, so that several servers ("nodes") serve one
// room. Nick claims, the join order and the node each member lives on are kept
// in Redis and changed by short Lua scripts (RedisScripts.h), each of which
// publishes its event on one channel: every node applies the same events in
// the same order, and applies its own only when they come back. Whispers go to
// the target's node alone.
//
// Each node also keeps a copy of the member list, built from a snapshot taken
// when it (re)joins and from the events after it; LIST and whisper routing
// read that copy, so they agree with the events this node's clients have seen.
//
// A node renews a heartbeat key every second; one whose key has expired is
// given up by the first node that notices, which announces each of its
// members as DISCONNECT and frees their nicks, in one script, so exactly once.
// A node that loses Redis, or finds itself given up, is unavailable: the
// server sends DOWN and serves nobody until the link is back and the node has
// joined again under a new session.
#pragma once

#include "server/EventTimer.h"
#include "server/Metrics.h"
#include "server/MemberList.h"
#include "server/RoomBackend.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CRedisClient;
struct event_base;
struct redisReply;

class CRedisBackend : public IRoomBackend
{
public:
    static constexpr int kHeartbeatMs = 1000;
    static constexpr int kHeartbeatTtlMs = 5000;
    // Bounds the events held while a snapshot is on its way.
    static constexpr size_t kMaxEarlyEvents = 100000;
    // Bounds the member list copied from Redis.
    static constexpr size_t kMaxMembers = 1000000;
    static constexpr int kMaxLoggedMalformed = 10;

    CRedisBackend(event_base* pBase, const std::string& strHost, uint16_t nPort);
    ~CRedisBackend() override;

    // Told when this node starts or stops serving, and the lines it logs.
    std::function<void(bool bAvailable)> m_fnAvailabilityChanged;
    std::function<void(const std::string& strLine)> m_fnLogLine;

    // Connects; availability follows once this node has joined.
    void Start();
    bool IsAvailable() const { return m_state == State::Serving; }
    // What the metrics read: the link, its round trips, the events applied.
    SClusterCounters GetCounters() const;
    // Gives this node's members up at once (they are announced as DISCONNECT
    // to the rest of the room) and stops; done runs once that is done, or
    // once Redis cannot be reached.
    void Release(Done done) override;

    void SetListener(IRoomListener* pListener) override { m_pListener = pListener; }
    void Join(uint64_t nConn, const std::string& strNick, ClaimAnswer answer) override;
    void Rename(uint64_t nConn, const std::string& strOld, const std::string& strNew,
                ClaimAnswer answer) override;
    void Say(uint64_t nConn, const std::string& strNick, std::string_view text, Done done) override;
    void Leave(uint64_t nConn, const std::string& strNick, bool bDisconnected, Done done) override;
    void Whisper(const std::string& strFrom, std::string_view target, std::string_view text,
                 FoundAnswer answer) override;
    void List(ListAnswer answer) override;

private:
    enum class State
    {
        Connecting,   // no link to Redis
        Joining,      // linked, the snapshot is on its way
        Serving,
        Released,     // given up for good before exit
    };

    using SMember = CMemberList::SMember;

    void OnReady();
    void OnLost(const std::string& strWhy);
    void OnMessage(std::string_view channel, std::string_view payload);
    void OnRegistered(const redisReply* pReply);
    void OnHeartbeat();

    // Runs a script; fn gets its integer result, or nothing when the link
    // went. A script that fails or answers something else gives the link up.
    void RunScript(const char* pszScript, std::vector<std::string> vArgs,
                   std::function<void(std::optional<long long>)> fn);
    // Runs fn once the state event numbered nSeq has been applied here.
    void AfterEvent(long long nSeq, std::function<void()> fn);

    bool HandleRoomEvent(std::string_view payload);
    bool ApplyStateEvent(long long nSeq, char cKind, const std::vector<std::string_view>& vFields);
    void HandleWhisper(std::string_view payload);
    void Fault(const std::string& strWhy);
    void DropMalformed(const char* pszWhat);
    void BecomeUnavailable();
    void FlushWaiting();
    void LogLine(const std::string& strLine);

    std::optional<uint64_t> LocalConn(const SMember& member) const;

    std::unique_ptr<CRedisClient> m_pClient;
    CEventTimer m_heartbeat;
    IRoomListener* m_pListener = nullptr;
    State m_state = State::Connecting;

    // This process, and its current session in the cluster.
    std::string m_strProcess;
    std::string m_strSession;
    uint64_t m_nSessionCount = 0;
    // A session given up by losing Redis that may still hold members there.
    std::string m_strStaleSession;

    long long m_nLastSeq = 0;
    CMemberList m_members;   // nodes are sessions
    std::vector<std::string> m_vEarlyEvents;     // arrived before the snapshot
    int m_nMalformed = 0;
    SClusterCounters m_counters;

    std::multimap<long long, std::function<void()>> m_mapAfterEvent;
    std::unordered_map<uint64_t, std::deque<Done>> m_mapSayDone;   // by connection, in order
};
