// The room's shared state in Redis, so that several servers ("nodes") serve one
// room. Nick claims, the join order and the node each member lives on are kept
// in Redis and changed by short Lua scripts (RedisScripts.h), each of which
// appends its event to the room's log, a capped stream: every node reads the
// log from the last entry it applied, so all apply the same events in the
// same order, and each applies its own only when they come back. A whisper
// is in the log too; only the target's node delivers it.
//
// Each node also keeps a copy of the member list, built from a snapshot taken
// when it joins and from the events after it; LIST and whisper routing read
// that copy, so they agree with the events this node's clients have seen.
//
// Every operation of a node has a number; its event carries it. An operation
// is done when its event comes back (or Redis answers that it changed
// nothing), so an operation whose answer a lost link swallowed is known by
// its event, and one whose event never came is sent again.
//
// A node renews a heartbeat key every second, with a time to live of its own
// grace plus a few seconds (it writes that time into Redis too); one whose key
// has expired is given up by the first node that notices, which announces
// each of its members as DISCONNECT and frees their nicks, in one script, so
// exactly once. A node the others cannot hear (dead, or cut off from Redis)
// is thus given up only once it would itself have given up holding: its
// grace counts from the last answer it had from Redis, and it comes back
// within it to a room that still holds its members.
//
// A master that takes writes only while replicas have them
// (min-replicas-to-write) is also read that way: a node applies what it read
// from the log only once that many replicas have it (a write of its own after
// the read, then WAIT), so that nobody sees a line that a master about to be
// replaced took alone.
//
// Losing Redis: for the grace period the node holds its clients' input and
// keeps everything else (the server keeps its connections). When Redis is
// back in time, the node reads on from where it was; when Redis has lost what
// the node had seen (restarted empty, or a promoted replica that missed the
// last writes), the first node back founds a new epoch from its copy of the
// member list, puts back the lines it had seen, and every node gets its own
// members back (RedisScripts.h has the rule for a nick two members hold).
// Each node then puts back the lines it had seen, and holds its input until
// every node that had members has (the room's "O" event), so that lines put
// back late cannot come before new ones for some clients and after them for
// others. Past the grace, or given up by the others meanwhile, the node is
// unavailable: the server sends DOWN and serves nobody until the link is back
// and the node has joined again under a new session.
#pragma once

#include "server/ops/EventTimer.h"
#include "server/ops/Metrics.h"
#include "server/room/MemberList.h"
#include "server/room/RoomBackend.h"

#include <array>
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
    // How much longer than its grace a silent node keeps its members: the
    // node's own grace ends first (it counts from its last answer, which
    // comes at most a heartbeat and a reply's deadline after its last
    // heartbeat), so it never comes back within its grace to find itself
    // given up.
    static constexpr int kHeartbeatTtlMs = 5000;
    static constexpr int kDefaultGraceMs = 30000;
    // Bounds the member list copied from Redis.
    static constexpr size_t kMaxMembers = 1000000;
    static constexpr int kMaxLoggedMalformed = 10;
    // Entries asked for per read of the log, and how long a read waits.
    static constexpr int kReadCount = 1000;
    static constexpr int kReadBlockMs = 1000;
    // The lines kept to put back into a Redis that lost them.
    static constexpr size_t kMaxTail = 10000;
    static constexpr size_t kMaxTailBytes = 8 * 1024 * 1024;
    // Lines sent to Redis in one log entry at most.
    static constexpr size_t kMaxBatch = 256;
    // Bounds the nodes whose last operation is remembered.
    static constexpr size_t kMaxSeenNodes = 100000;
    // How long replicas may take to confirm what was read before the link
    // counts as lost.
    static constexpr int kFenceWaitMs = 1000;
    // How long a room founded again waits for the lines of nodes that have
    // not come back yet (past the longest pause between attempts to reach
    // Redis), at most half the grace that is left.
    static constexpr int kTailWaitMs = 6000;

    CRedisBackend(event_base* pBase, const std::string& strHost, uint16_t nPort);
    ~CRedisBackend() override;

    // Told when this node starts or stops serving; when it starts or stops
    // holding its clients' input for a lost link; when a member of this node
    // lost its nick to another member after Redis lost data (the server
    // closes it with DOWN: the room has announced it as ended); when the room
    // compares nicks by another rule than this node (Nick::RuleName) while a
    // node of that rule is alive, so that this node cannot join (the server
    // stops; the reason is logged); the lines it logs.
    std::function<void(bool bAvailable)> m_fnAvailabilityChanged;
    std::function<void(bool bHeld)> m_fnHoldChanged;
    std::function<void(uint64_t nConn)> m_fnMemberLost;
    std::function<void()> m_fnOtherNickRule;
    std::function<void(const std::string& strLine)> m_fnLogLine;

    // How long a lost link may last before this node gives up (0: at once).
    void SetGraceMs(int nMs) { m_nGraceMs = nMs; }
    // How long this node's heartbeat outlives its last renewal.
    int HeartbeatTtlMs() const { return m_nGraceMs + kHeartbeatTtlMs; }
    CRedisClient& GetClient() { return *m_pClient; }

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
    void Rename(uint64_t nConn, const std::string& strOld, const std::string& strNew, ClaimAnswer answer) override;
    void Say(uint64_t nConn, const std::string& strNick, std::string_view text, Done done) override;
    void Leave(uint64_t nConn, const std::string& strNick, bool bDisconnected, Done done) override;
    void Whisper(const std::string& strFrom, std::string_view target, std::string_view text,
                 FoundAnswer answer) override;
    void List(ListAnswer answer) override;

private:
    enum class State
    {
        Connecting,  // no link to Redis
        Joining,     // linked, the snapshot is on its way
        Restoring,   // linked again within the grace, catching up
        Serving,
        Released,  // given up for good before exit
    };

    using SMember = CMemberList::SMember;

    // An operation of this node, kept until it is done.
    struct SOp
    {
        enum Kind
        {
            Join,
            Rename,
            Leave,
            Say,
            Whisper
        };
        Kind nKind = Say;
        uint64_t nConn = 0;
        std::vector<std::string> vArgs;  // the kind's own
        ClaimAnswer claim;
        Done done;
        FoundAnswer found;
        bool bSent = false;  // on the current link

        // Ends the operation when its answer can reach nobody: a claim is
        // taken, a lookup found, a plain operation done.
        void AnswerNobody();
    };

    void OnReady();
    void OnLinked();
    void OnLost(const std::string& strWhy);
    void Register();
    void OnRegistered(const redisReply* pReply);
    void OnHeartbeat();
    void OnGraceOver();
    void RefuseNickRule(std::string_view roomRule);

    void Restore();
    void OnRestored(const redisReply* pReply);
    void FinishRestore();
    void SendReplay();
    // Waits for the room to open (its "O" event), and opens it when the
    // nodes it waits for do not come in time.
    void AwaitOpen(bool bWaiting);
    void OnTailWaitOver();
    void BeginHold();

    // Runs a script; fn gets its integer result, or nothing when the link
    // went. A script that fails or answers something else gives the link up.
    void RunScript(const char* pszScript, std::vector<std::string> vArgs,
                   std::function<void(std::optional<long long>)> fn);

    // Redis refused a write for now (no replicas in reach, or not the
    // master any more): the link is given up, as if lost.
    void WriteRefused(const redisReply* pReply);
    void Submit(SOp op);
    void SendOp(long long nOp);
    void Complete(long long nOp, bool bClaimed);
    void FlushBatch();
    bool CanSend() const { return m_state == State::Serving; }

    // One entry of the log, as read.
    struct SLogEntry
    {
        std::string strId;
        std::vector<std::string> vEvents;
    };
    // False when reading must stop here.
    bool ApplyEntries(const std::vector<SLogEntry>& vEntries);
    void AfterApplied();
    void StartFence();
    void SyncFenced();

    void ReadNext();
    void ReadFrom(const std::string& strFrom);
    void OnRead(const redisReply* pReply);
    // False when reading this batch must stop here.
    bool HandleEntry(std::string_view id, std::string_view payload);
    bool ApplyStateEvent(char cKind, const std::string& strNode, uint64_t nConn, std::string_view rest);
    void ApplySay(const std::string& strNode, uint64_t nConn, std::string_view rest);
    void ApplyWhisper(uint64_t nConn, std::string_view rest);
    void Remember(const std::string& strNode, long long nOp, std::string_view payload);

    // Takes the members of a snapshot; with bTell, the room hears how they
    // differ from the ones it knew. False when the snapshot is malformed.
    bool InstallSnapshot(const redisReply* pEntries, bool bTell);
    void Fault(const std::string& strWhy);
    void DropMalformed(const char* pszWhat);
    void BecomeUnavailable();
    void FlushWaiting();
    void LogLine(const std::string& strLine);

    std::optional<uint64_t> LocalConn(const SMember& member) const;

    std::unique_ptr<CRedisClient> m_pClient;
    CEventTimer m_heartbeat;
    CEventTimer m_graceTimer;
    CEventTimer m_batchTimer;
    CEventTimer m_tailWaitTimer;
    IRoomListener* m_pListener = nullptr;
    State m_state = State::Connecting;
    int m_nGraceMs = kDefaultGraceMs;
    bool m_bHolding = false;
    bool m_bForceResync = false;
    int64_t m_nHoldStartMs = 0;
    // When Redis last answered anything; the grace counts from there.
    int64_t m_nLastAnswerMs = 0;

    // This process, and its current session in the cluster.
    std::string m_strProcess;
    std::string m_strSession;
    uint64_t m_nSessionCount = 0;
    // A session given up by losing Redis that may still hold members there.
    std::string m_strStaleSession;

    std::string m_strEpoch;
    std::string m_strLastId = "0-0";  // the last log entry applied
    // While restoring: entries up to here only bring lines (the snapshot has
    // their changes), and the hold ends once reading has come this far.
    std::string m_strReplayUntil;
    std::string m_strCatchUpTo;
    // The room was founded again and waits for every node's lines: nobody
    // says anything new before its "O" event.
    bool m_bAwaitingOpen = false;
    int64_t m_nAwaitingSinceMs = 0;
    uint64_t m_nReadGen = 0;
    bool m_bReading = false;
    // Replicas that must have an entry before it is applied (the master's
    // min-replicas-to-write; 0: applied as read); the entries read and
    // waiting for them, of read generation m_nFencedGen.
    int m_nFenceReplicas = 0;
    std::vector<SLogEntry> m_vFenced;
    uint64_t m_nFencedGen = 0;
    bool m_bFencing = false;

    CMemberList m_members;  // nodes are sessions
    int m_nMalformed = 0;
    SClusterCounters m_counters;

    long long m_nNextOp = 0;
    std::map<long long, SOp> m_mapOps;
    // Lines waiting to go to Redis together, and their operations (whispers
    // marked).
    std::vector<std::string> m_vBatch;
    std::vector<std::pair<long long, bool>> m_vBatchOps;
    // The last operation of each node applied here.
    std::unordered_map<std::string, long long> m_mapSeenOp;
    // The last lines applied, NODE OP EVENT, to put back after a loss.
    std::deque<std::array<std::string, 3>> m_tail;
    size_t m_nTailBytes = 0;
};
