// Two connections to one Redis server on the Qt event loop, through hiredis's
// asynchronous API: one for commands, one subscribed to a fixed set of
// channels. Both are up, or the client counts as lost: then every pending
// reply is dropped, Lost is emitted once, and the client connects again after
// a back-off that doubles up to a few seconds. Nothing here ever blocks: the
// host name is looked up off the loop, connecting and replies have deadlines.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>

struct redisAsyncContext;
struct redisReply;
class RedisQtAdapter;
class QTimer;

class CRedisClient : public QObject
{
    Q_OBJECT
public:
    // Called once per command: with the reply (valid for the call only), or
    // with null when the link went before the reply came.
    using ReplyFn = std::function<void(const redisReply* pReply)>;

    static constexpr int kConnectTimeoutMs = 3000;
    static constexpr int kReplyTimeoutMs = 3000;
    static constexpr int kFirstBackoffMs = 100;
    static constexpr int kMaxBackoffMs = 5000;

    CRedisClient(const QString& strHost, quint16 nPort, const QList<QByteArray>& listChannels,
                 QObject* pParent = nullptr);
    ~CRedisClient() override;

    // Starts connecting; Ready follows once both connections are up and
    // subscribed, Lost whenever that ends.
    void Start();
    bool IsReady() const { return m_state == State::Ready; }

    // Queues a command on the command connection. False when the link is not
    // ready; fn is then never called.
    bool Command(const QList<QByteArray>& listArgs, ReplyFn fn = {});

    // The owner found the link usable: the next loss retries quickly again.
    // Until then each retry waits twice as long as the one before, so that a
    // Redis that accepts and then fails every time is not hammered.
    void ResetBackoff();

    // Gives the link up now, as if Redis had gone (used when Redis answers
    // something that cannot be trusted).
    void Drop(const QString& strWhy);

    QString Describe() const;

signals:
    void Ready();
    void Lost(const QString& strWhy);
    void Message(const QByteArray& baChannel, const QByteArray& baPayload);

private:
    enum class State { Idle, Resolving, Connecting, Ready, Waiting };

    struct Link
    {
        CRedisClient* pOwner = nullptr;
        redisAsyncContext* pContext = nullptr;
        RedisQtAdapter* pAdapter = nullptr;
        bool bConnected = false;
        struct Pending
        {
            ReplyFn fn;
            qint64 nSentMs;
        };
        std::deque<Pending> pending;
    };

    static void OnConnectCb(const redisAsyncContext* pContext, int nStatus);
    static void OnDisconnectCb(const redisAsyncContext* pContext, int nStatus);
    static void OnReplyCb(redisAsyncContext* pContext, void* pReply, void* pPrivate);
    static void OnSubscribedCb(redisAsyncContext* pContext, void* pReply, void* pPrivate);

    void Attempt();
    void Open(const QString& strAddress);
    bool OpenLink(Link& link, const QString& strAddress);
    void OnLinkConnected(Link& link);
    void OnSubscriptionReply(const redisReply* pReply);
    void Detach(Link& link);
    void CloseLink(Link& link);
    void FlushPending(Link& link);
    void Fail(const QString& strWhy);
    void OnWatchdog();

    QString m_strHost;
    quint16 m_nPort;
    QList<QByteArray> m_listChannels;
    State m_state = State::Idle;
    int m_nBackoffMs = kFirstBackoffMs;
    int m_nSubscribed = 0;
    quint64 m_nAttempt = 0;
    bool m_bDestroying = false;
    Link m_cmd;
    Link m_sub;
    QTimer* m_pRetryTimer;
    QTimer* m_pWatchdog;
    QElapsedTimer m_clock;
    qint64 m_nAttemptStartMs = 0;
};
