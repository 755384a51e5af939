/*
 * Keeps two hiredis connections to one Redis server on Qt's event loop, one for commands and one
 * for a subscription, and treats them as a unit. An attempt resolves the host, opens both and
 * subscribes; once both are up and the channels confirmed, the state becomes Ready and commands
 * are taken. Failures end in Fail, which closes both connections, starts the retry timer and
 * reports the loss. Replies are matched to their functions by order alone, through a queue kept
 * beside hiredis's own.
 */
#include "server/RedisClient.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QTimer>

#include <hiredis/adapters/qt.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <vector>

namespace
{
constexpr int kWatchdogMs = 500;

CRedisClient* OwnerOf(const redisAsyncContext* pContext)
{
    return static_cast<CRedisClient*>(pContext->data);
}

bool IsString(const redisReply* pReply)
{
    return pReply && (pReply->type == REDIS_REPLY_STRING || pReply->type == REDIS_REPLY_STATUS);
}

// Copies by length, since a payload may contain zero bytes, and because hiredis frees the reply
// after the callback. pReply must have passed IsString.
QByteArray StringOf(const redisReply* pReply)
{
    return QByteArray(pReply->str, qsizetype(pReply->len));
}
}

CRedisClient::CRedisClient(const QString& strHost, quint16 nPort,
                           const QList<QByteArray>& listChannels, QObject* pParent)
    : QObject(pParent)
    , m_strHost(strHost)
    , m_nPort(nPort)
    , m_listChannels(listChannels)
    , m_pRetryTimer(new QTimer(this))
    , m_pWatchdog(new QTimer(this))
{
    m_cmd.pOwner = this;
    m_sub.pOwner = this;
    m_clock.start();
    m_pRetryTimer->setSingleShot(true);
    connect(m_pRetryTimer, &QTimer::timeout, this, &CRedisClient::Attempt);
    connect(m_pWatchdog, &QTimer::timeout, this, &CRedisClient::OnWatchdog);
}

CRedisClient::~CRedisClient()
{
    // Set before the links close, so that callbacks run by the closing return early and waiting
    // reply functions are dropped uncalled.
    m_bDestroying = true;
    CloseLink(m_cmd);
    CloseLink(m_sub);
}

QString CRedisClient::Describe() const
{
    return m_strHost + ':' + QString::number(m_nPort);
}

void CRedisClient::Start()
{
    if (m_state == State::Idle)
        Attempt();
}

void CRedisClient::Attempt()
{
    // Numbers the attempt so that a late lookup can be told from the current one: if attempt 1
    // times out while resolving and the retry becomes attempt 2, the answer to 1 finds 1 != 2 and
    // is ignored.
    const quint64 nAttempt = ++m_nAttempt;
    m_nAttemptStartMs = m_clock.elapsed();
    m_pWatchdog->start(kWatchdogMs);
    QHostAddress address;
    if (address.setAddress(m_strHost))
    {
        m_state = State::Connecting;
        Open(address.toString());
        return;
    }
    // hiredis would resolve the name itself, blocking the loop.
    m_state = State::Resolving;
    QHostInfo::lookupHost(m_strHost, this, [this, nAttempt](const QHostInfo& info) {
        if (nAttempt != m_nAttempt || m_state != State::Resolving)
            return;
        for (const QHostAddress& found : info.addresses())
        {
            if (found.protocol() == QAbstractSocket::IPv4Protocol
                || found.protocol() == QAbstractSocket::IPv6Protocol)
            {
                m_state = State::Connecting;
                Open(found.toString());
                return;
            }
        }
        Fail(QStringLiteral("cannot resolve %1: %2").arg(m_strHost, info.errorString()));
    });
}

void CRedisClient::Open(const QString& strAddress)
{
    m_nSubscribed = 0;
    if (!OpenLink(m_cmd, strAddress) || !OpenLink(m_sub, strAddress))
        return;
    std::vector<const char*> vArgv;
    std::vector<size_t> vLen;
    vArgv.push_back("SUBSCRIBE");
    vLen.push_back(9);
    for (const QByteArray& baChannel : m_listChannels)
    {
        vArgv.push_back(baChannel.constData());
        vLen.push_back(size_t(baChannel.size()));
    }
    // hiredis holds the command until the connection is up. Redis confirms each channel
    // separately, so the callback runs once per channel and then once per message.
    if (redisAsyncCommandArgv(m_sub.pContext, &CRedisClient::OnSubscribedCb, this,
                              int(vArgv.size()), vArgv.data(), vLen.data())
        != REDIS_OK)
        Fail(QStringLiteral("cannot subscribe"));
}

bool CRedisClient::OpenLink(Link& link, const QString& strAddress)
{
    link.bConnected = false;
    link.pContext = redisAsyncConnect(strAddress.toLatin1().constData(), m_nPort);
    if (!link.pContext)
    {
        Fail(QStringLiteral("out of memory"));
        return false;
    }
    if (link.pContext->err)
    {
        const QString strWhy = QString::fromLocal8Bit(link.pContext->errstr);
        // The reason is copied first because it lives in the context; the pointer is then cleared
        // so that CloseLink, called from Fail, does not free it again.
        redisAsyncFree(link.pContext);
        link.pContext = nullptr;
        Fail(strWhy);
        return false;
    }
    link.pContext->data = this;
    link.pAdapter = new RedisQtAdapter(this);
    link.pAdapter->setContext(link.pContext);
    // Must follow setContext: setting this callback asks the adapter's hooks to watch for
    // writability, which is how hiredis learns that the connection is up.
    redisAsyncSetConnectCallback(link.pContext, &CRedisClient::OnConnectCb);
    redisAsyncSetDisconnectCallback(link.pContext, &CRedisClient::OnDisconnectCb);
    return true;
}

void CRedisClient::OnConnectCb(const redisAsyncContext* pContext, int nStatus)
{
    CRedisClient* pSelf = OwnerOf(pContext);
    if (!pSelf || pSelf->m_bDestroying)
        return;
    Link& link = pContext == pSelf->m_cmd.pContext ? pSelf->m_cmd : pSelf->m_sub;
    if (nStatus != REDIS_OK)
    {
        // hiredis frees the context after this call.
        const QString strWhy = QString::fromLocal8Bit(pContext->errstr);
        // Leaves this link without a context, so that Fail closes the other one but does not free
        // what hiredis is about to free.
        pSelf->Detach(link);
        pSelf->Fail(strWhy);
        return;
    }
    pSelf->OnLinkConnected(link);
}

// Called when a link connects and again for each confirmed channel, so whichever comes last makes
// the client ready. With two channels and both links up, the first confirmation leaves the count
// at 1 and the second, at 2, emits Ready; the state check keeps that to once per attempt.
void CRedisClient::OnLinkConnected(Link& link)
{
    link.bConnected = true;
    // Both up and every channel confirmed: ready.
    if (m_cmd.bConnected && m_sub.bConnected && m_nSubscribed == m_listChannels.size()
        && m_state == State::Connecting)
    {
        m_state = State::Ready;
        emit Ready();
    }
}

void CRedisClient::OnDisconnectCb(const redisAsyncContext* pContext, int nStatus)
{
    CRedisClient* pSelf = OwnerOf(pContext);
    if (!pSelf || pSelf->m_bDestroying)
        return;
    Link& link = pContext == pSelf->m_cmd.pContext ? pSelf->m_cmd : pSelf->m_sub;
    const QString strWhy = nStatus == REDIS_OK ? QStringLiteral("connection closed")
                                                : QString::fromLocal8Bit(pContext->errstr);
    // hiredis frees the context after this call; its pending replies have
    // already been run, empty, and found nothing.
    pSelf->Detach(link);
    pSelf->Fail(strWhy);
}

void CRedisClient::OnReplyCb(redisAsyncContext* pContext, void* pReply, void* pPrivate)
{
    auto* pLink = static_cast<Link*>(pPrivate);
    Q_UNUSED(pContext);
    if (pLink->pending.empty())
        return;
    // Redis answers a connection's commands in order, so the front entry belongs to this reply. It
    // is taken off before it runs, as the function may queue another command or drop the link.
    ReplyFn fn = std::move(pLink->pending.front().fn);
    pLink->pending.pop_front();
    CRedisClient* pSelf = pLink->pOwner;
    if (pSelf->m_bDestroying || !fn)
        return;
    // A null reply means the link is going: the function learns that no reply comes.
    fn(pReply && pSelf->m_state == State::Ready ? static_cast<const redisReply*>(pReply) : nullptr);
}

void CRedisClient::OnSubscribedCb(redisAsyncContext* pContext, void* pReply, void* pPrivate)
{
    Q_UNUSED(pContext);
    auto* pSelf = static_cast<CRedisClient*>(pPrivate);
    if (!pReply || pSelf->m_bDestroying)
        return;
    pSelf->OnSubscriptionReply(static_cast<const redisReply*>(pReply));
}

void CRedisClient::OnSubscriptionReply(const redisReply* pReply)
{
    if (pReply->type != REDIS_REPLY_ARRAY || pReply->elements < 3 || !IsString(pReply->element[0])
        || !IsString(pReply->element[1]))
    {
        Drop(QStringLiteral("unexpected reply on the subscription"));
        return;
    }
    const QByteArray baKind = StringOf(pReply->element[0]);
    const QByteArray baChannel = StringOf(pReply->element[1]);
    if (baKind == "subscribe")
    {
        if (m_state != State::Connecting)
            return;
        ++m_nSubscribed;
        OnLinkConnected(m_sub);
        return;
    }
    if (baKind == "message" && IsString(pReply->element[2]))
    {
        // A message on a channel confirmed early, while the rest is still coming up, is discarded:
        // the owner gets none before Ready.
        if (m_state == State::Ready)
            emit Message(baChannel, StringOf(pReply->element[2]));
        return;
    }
    // unsubscribe and the like never come, since we never ask for them.
}

// After false, fn is never called. After true it is called once, with the reply or with null,
// unless the client is destroyed first.
bool CRedisClient::Command(const QList<QByteArray>& listArgs, ReplyFn fn)
{
    if (m_state != State::Ready || !m_cmd.pContext)
        return false;
    std::vector<const char*> vArgv;
    std::vector<size_t> vLen;
    vArgv.reserve(size_t(listArgs.size()));
    vLen.reserve(size_t(listArgs.size()));
    for (const QByteArray& baArg : listArgs)
    {
        vArgv.push_back(baArg.constData());
        vLen.push_back(size_t(baArg.size()));
    }
    if (redisAsyncCommandArgv(m_cmd.pContext, &CRedisClient::OnReplyCb, &m_cmd, int(vArgv.size()),
                              vArgv.data(), vLen.data())
        != REDIS_OK)
    {
        Fail(QStringLiteral("cannot queue a command"));
        return false;
    }
    // One entry for each command hiredis accepted, in the same order, or replies would reach the
    // wrong function. Callbacks run from the event loop, so none comes before this push.
    m_cmd.pending.push_back({std::move(fn), m_clock.elapsed()});
    return true;
}

// Becoming Ready does not shorten the retry delay by itself, so a link that comes up and falls
// over again keeps backing off until this is called.
void CRedisClient::ResetBackoff()
{
    m_nBackoffMs = kFirstBackoffMs;
}

void CRedisClient::Drop(const QString& strWhy)
{
    Fail(strWhy);
}

void CRedisClient::Detach(Link& link)
{
    // The adapter's destructor writes into its context, and freeing the
    // context calls into the adapter: whichever goes first would touch the
    // other after it is gone. So the adapter's notifiers are removed and its
    // hooks taken off the context, and only then is it deleted; the context
    // is freed afterwards, without hooks.
    redisAsyncContext* pContext = link.pContext;
    if (pContext && link.pAdapter)
    {
        if (pContext->ev.delRead)
            pContext->ev.delRead(pContext->ev.data);
        if (pContext->ev.delWrite)
            pContext->ev.delWrite(pContext->ev.data);
        pContext->ev.addRead = nullptr;
        pContext->ev.delRead = nullptr;
        pContext->ev.addWrite = nullptr;
        pContext->ev.delWrite = nullptr;
        pContext->ev.cleanup = nullptr;
    }
    delete link.pAdapter;
    link.pAdapter = nullptr;
    // A connect or disconnect callback that hiredis still makes for this context finds no owner
    // and returns, so closing a link on purpose does not lead back into Fail.
    if (pContext)
        pContext->data = nullptr;
    link.pContext = nullptr;
    link.bConnected = false;
}

void CRedisClient::CloseLink(Link& link)
{
    redisAsyncContext* pContext = link.pContext;
    Detach(link);
    // Inside one of this context's callbacks hiredis defers the free until the
    // callback returns; its pending callbacks then run with null replies,
    // which find nothing left to call.
    if (pContext)
        redisAsyncFree(pContext);
    FlushPending(link);
}

void CRedisClient::FlushPending(Link& link)
{
    // Every queued reply function is told, once, that no reply will come.
    std::deque<Link::Pending> pending;
    pending.swap(link.pending);
    if (m_bDestroying)
        return;
    for (Link::Pending& p : pending)
    {
        if (p.fn)
            p.fn(nullptr);
    }
}

// The first cause wins: later failures of the same attempt, such as the second connection closing,
// find the state Waiting and change nothing.
void CRedisClient::Fail(const QString& strWhy)
{
    if (m_state == State::Waiting || m_state == State::Idle || m_bDestroying)
        return;
    const bool bWasReady = m_state == State::Ready;
    m_state = State::Waiting;
    m_pWatchdog->stop();
    // The owner hears of the loss before any pending command learns that its
    // reply will not come.
    std::deque<Link::Pending> pending;
    // Taken out before the links close, because redisAsyncFree runs the remaining callbacks with
    // null replies and OnReplyCb would call these functions ahead of Lost.
    pending.swap(m_cmd.pending);
    CloseLink(m_cmd);
    CloseLink(m_sub);
    m_pRetryTimer->start(m_nBackoffMs);
    // The delay doubles after each use, up to the cap: with, say, a first delay of 100 ms and a
    // cap of 1000, the waits are 100, 200, 400, 800, 1000.
    m_nBackoffMs = qMin(m_nBackoffMs * 2, kMaxBackoffMs);
    emit Lost(bWasReady ? strWhy : QStringLiteral("cannot connect: ") + strWhy);
    for (Link::Pending& p : pending)
    {
        if (p.fn)
            p.fn(nullptr);
    }
}

void CRedisClient::OnWatchdog()
{
    const qint64 nNow = m_clock.elapsed();
    // One limit covers lookup, connection and subscription together, counted from the attempt's
    // start.
    if (m_state == State::Resolving || m_state == State::Connecting)
    {
        if (nNow - m_nAttemptStartMs > kConnectTimeoutMs)
            Fail(QStringLiteral("no connection within %1 ms").arg(kConnectTimeoutMs));
        return;
    }
    // Entries stand in sending order, so the front one has waited longest and is the only one to
    // test.
    if (m_state == State::Ready && !m_cmd.pending.empty()
        && nNow - m_cmd.pending.front().nSentMs > kReplyTimeoutMs)
        Fail(QStringLiteral("no reply within %1 ms").arg(kReplyTimeoutMs));
}
