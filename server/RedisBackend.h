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

#include "server/RoomBackend.h"

#include <QByteArray>
#include <QHash>
#include <QObject>

#include <deque>
#include <map>
#include <optional>
#include <vector>

class CRedisClient;
class QTimer;
struct redisReply;

class CRedisBackend : public QObject, public IRoomBackend
{
    Q_OBJECT
public:
    static constexpr int kHeartbeatMs = 1000;
    static constexpr int kHeartbeatTtlMs = 5000;
    // Bounds the events held while a snapshot is on its way.
    static constexpr int kMaxEarlyEvents = 100000;
    // Bounds the member list copied from Redis.
    static constexpr int kMaxMembers = 1000000;
    static constexpr int kMaxLoggedMalformed = 10;

    CRedisBackend(const QString& strHost, quint16 nPort, QObject* pParent = nullptr);
    ~CRedisBackend() override;

    // Connects; AvailabilityChanged(true) follows once this node has joined.
    void Start();
    bool IsAvailable() const { return m_state == State::Serving; }
    // Gives this node's members up at once (they are announced as DISCONNECT
    // to the rest of the room) and stops; done runs once that is done, or
    // once Redis cannot be reached.
    void Release(Done done) override;

    void SetListener(IRoomListener* pListener) override { m_pListener = pListener; }
    void Join(quint64 nConn, const QByteArray& baNick, ClaimAnswer answer) override;
    void Rename(quint64 nConn, const QByteArray& baOld, const QByteArray& baNew,
                ClaimAnswer answer) override;
    void Say(quint64 nConn, const QByteArray& baNick, const QByteArray& baText, Done done) override;
    void Leave(quint64 nConn, const QByteArray& baNick, bool bDisconnected, Done done) override;
    void Whisper(const QByteArray& baFrom, const QByteArray& baTarget, const QByteArray& baText,
                 FoundAnswer answer) override;
    void List(ListAnswer answer) override;

signals:
    void AvailabilityChanged(bool bAvailable);
    void LogLine(const QByteArray& baLine);

private:
    enum class State
    {
        Connecting,   // no link to Redis
        Joining,      // linked, the snapshot is on its way
        Serving,
        Released,     // given up for good before exit
    };

    struct SMember
    {
        QByteArray baSession;
        quint64 nConn = 0;
        QByteArray baNick;
    };

    void OnReady();
    void OnLost(const QString& strWhy);
    void OnMessage(const QByteArray& baChannel, const QByteArray& baPayload);
    void OnRegistered(const redisReply* pReply);
    void OnHeartbeat();

    // Runs a script; fn gets its integer result, or nothing when the link went.
    void RunScript(const char* pszScript, const QList<QByteArray>& listArgs,
                   std::function<void(std::optional<long long>)> fn);
    // Runs fn once the state event numbered nSeq has been applied here.
    void AfterEvent(long long nSeq, std::function<void()> fn);

    bool HandleRoomEvent(const QByteArray& baPayload);
    bool ApplyStateEvent(long long nSeq, char cKind, const QList<QByteArray>& listFields);
    void HandleWhisper(const QByteArray& baPayload);
    void Fault(const QString& strWhy);
    void DropMalformed(const char* pszWhat);
    void BecomeUnavailable();
    void FlushWaiting();

    std::optional<quint64> LocalConn(const SMember& member) const;
    const SMember* FindByKey(const QByteArray& baKey) const;

    CRedisClient* m_pClient;
    QTimer* m_pHeartbeat;
    IRoomListener* m_pListener = nullptr;
    State m_state = State::Connecting;

    // This process, and its current session in the cluster.
    QByteArray m_baProcess;
    QByteArray m_baSession;
    quint64 m_nSessionCount = 0;
    // A session given up by losing Redis that may still hold members there.
    QByteArray m_baStaleSession;

    long long m_nLastSeq = 0;
    std::map<long long, SMember> m_mapMembers;   // by join number: the join order
    QHash<QByteArray, long long> m_mapByKey;     // Nick::Key -> join number
    std::vector<QByteArray> m_vEarlyEvents;      // arrived before the snapshot
    int m_nMalformed = 0;

    std::multimap<long long, std::function<void()>> m_mapAfterEvent;
    QHash<quint64, std::deque<Done>> m_mapSayDone;   // by connection, in order
};
