/*
 * Finds the current Redis master by asking sentinels in turn, and listens to one of them for word
 * that the master has moved. The two jobs use separate connections: a question's link lives until
 * an answer, a failure or a timeout, while the subscription is reopened on another sentinel after
 * it drops. Each hiredis context carries in its data which job it serves; clearing that pointer is
 * how a context is let go, since the callbacks hiredis still makes for it are then ignored.
 * Everything runs from libevent callbacks and timers.
 */
#include "server/cluster/RedisSentinel.h"

#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <charconv>
#include <string_view>

namespace {
std::string_view StringOf(const redisReply* pReply)
{
    return std::string_view(pReply->str, pReply->len);
}

bool IsString(const redisReply* pReply)
{
    return pReply && (pReply->type == REDIS_REPLY_STRING || pReply->type == REDIS_REPLY_STATUS);
}

// Accepts a whole decimal number from 1 to 65535 and leaves nPort untouched otherwise: "6380"
// passes, while "6380x", "0", "65536" and an empty text fail.
bool ParsePort(std::string_view sv, uint16_t& nPort)
{
    unsigned nValue = 0;
    const auto result = std::from_chars(sv.data(), sv.data() + sv.size(), nValue);
    if (sv.empty() || result.ec != std::errc() || result.ptr != sv.data() + sv.size() || nValue == 0 || nValue > 65535)
        return false;
    nPort = uint16_t(nValue);
    return true;
}
}  // namespace

CRedisSentinel::CRedisSentinel(event_base* pBase, std::vector<SAddress> vSentinels, std::string strMaster)
    : m_pBase(pBase)
    , m_vSentinels(std::move(vSentinels))
    , m_strMaster(std::move(strMaster))
    , m_askTimer(pBase, [this] { AskNext("no answer within " + std::to_string(kTimeoutMs) + " ms"); })
    , m_rewatchTimer(pBase, [this] { Watch(); })
{
    // Contexts keep pointers to these two members, so the object must stay at one address while a
    // link is open.
    m_askLink = {this, false};
    m_watchLink = {this, true};
}

CRedisSentinel::~CRedisSentinel()
{
    // Freeing a context runs its pending callbacks at once with a null reply; the flag and the
    // cleared data keep them from starting new work here. A question still open is dropped without
    // an answer.
    m_bDestroying = true;
    if (m_pAskContext)
    {
        m_pAskContext->data = nullptr;
        redisAsyncFree(m_pAskContext);
    }
    if (m_pWatchContext)
    {
        m_pWatchContext->data = nullptr;
        redisAsyncFree(m_pWatchContext);
    }
}

std::string CRedisSentinel::Describe() const
{
    std::string str = "master \"" + m_strMaster + "\" through the sentinels at";
    for (const SAddress& address : m_vSentinels)
        str += ' ' + address.strHost + ':' + std::to_string(address.nPort);
    return str;
}

redisAsyncContext* CRedisSentinel::Open(const SAddress& address, bool bWatch)
{
    redisAsyncContext* pContext = redisAsyncConnect(address.strHost.c_str(), address.nPort);
    if (!pContext)
        return nullptr;
    // hiredis can return a context that already holds an error, which must still be freed. A
    // connection refused later arrives through OnConnectCb instead.
    if (pContext->err || redisLibeventAttach(pContext, m_pBase) != REDIS_OK)
    {
        redisAsyncFree(pContext);
        return nullptr;
    }
    // data tells the callbacks which use the context has.
    pContext->data = bWatch ? &m_watchLink : &m_askLink;
    redisAsyncSetConnectCallback(pContext, &CRedisSentinel::OnConnectCb);
    redisAsyncSetDisconnectCallback(pContext, &CRedisSentinel::OnDisconnectCb);
    return pContext;
}

// Starts again from the first sentinel. A question still open is replaced and its answer is never
// called. When no sentinel can be opened, the answer is called before Ask returns.
void CRedisSentinel::Ask(AskAnswer answer)
{
    EndAsk();
    m_ask = std::move(answer);
    m_nAskIndex = 0;
    m_strAskWhy.clear();
    AskNext({});
}

void CRedisSentinel::EndAsk()
{
    m_askTimer.Stop();
    if (m_pAskContext)
    {
        redisAsyncContext* pContext = m_pAskContext;
        // The member is cleared before the free, so callbacks run by it no longer find this
        // context as the current one.
        m_pAskContext = nullptr;
        pContext->data = nullptr;
        redisAsyncFree(pContext);
    }
}

// Moves the open question to the next sentinel, after a timeout, a useless reply or a lost link.
// An empty reason keeps the last one for the final message.
void CRedisSentinel::AskNext(const std::string& strWhy)
{
    if (!strWhy.empty())
        m_strAskWhy = strWhy;
    EndAsk();
    if (!m_ask)
        return;
    while (m_nAskIndex < m_vSentinels.size())
    {
        // The index advances before the attempt, so one question tries each list entry at most
        // once.
        const SAddress& sentinel = m_vSentinels[m_nAskIndex++];
        m_pAskContext = Open(sentinel, false);
        if (!m_pAskContext)
            continue;
        const char* apArgv[] = {"SENTINEL", "get-master-addr-by-name", m_strMaster.c_str()};
        const size_t anLen[] = {8, 23, m_strMaster.size()};
        if (redisAsyncCommandArgv(m_pAskContext, &CRedisSentinel::OnAskReplyCb, this, 3, apArgv, anLen) != REDIS_OK)
        {
            EndAsk();
            continue;
        }
        m_askTimer.Start(kTimeoutMs);
        return;
    }
    // Emptied before the call, so that the answer may itself start a new Ask without having it
    // wiped afterwards.
    AskAnswer answer = std::move(m_ask);
    m_ask = nullptr;
    answer(false, {},
           "no sentinel knows master \"" + m_strMaster + "\"" +
               (m_strAskWhy.empty() ? std::string() : " (last: " + m_strAskWhy + ")"));
}

void CRedisSentinel::OnAskReplyCb(redisAsyncContext* pContext, void* pReply, void* pPrivate)
{
    auto* pSelf = static_cast<CRedisSentinel*>(pPrivate);
    // A null reply means the link is going down; OnDisconnectCb then moves the question on, and
    // doing it here too would skip a sentinel.
    if (!pReply || !pContext->data || pSelf->m_bDestroying || pContext != pSelf->m_pAskContext)
        return;
    pSelf->OnAskReply(pReply);
}

void CRedisSentinel::OnAskReply(const void* pVoidReply)
{
    const auto* pReply = static_cast<const redisReply*>(pVoidReply);
    SAddress master;
    if (pReply->type != REDIS_REPLY_ARRAY || pReply->elements != 2 || !IsString(pReply->element[0]) ||
        !IsString(pReply->element[1]) || !ParsePort(StringOf(pReply->element[1]), master.nPort))
    {
        // Nil when this sentinel does not know the name; the next may.
        AskNext(pReply->type == REDIS_REPLY_ERROR ? std::string(StringOf(pReply)) : "master unknown");
        return;
    }
    master.strHost = StringOf(pReply->element[0]);
    // The context is freed once this callback has returned.
    m_askTimer.Stop();
    m_pAskContext->data = nullptr;
    redisAsyncDisconnect(m_pAskContext);
    m_pAskContext = nullptr;
    AskAnswer answer = std::move(m_ask);
    m_ask = nullptr;
    answer(true, master, {});
}

void CRedisSentinel::Watch()
{
    m_bWatching = true;
    if (m_pWatchContext || m_vSentinels.empty())
        return;
    // Goes round the list: with three sentinels the attempts use entries 0, 1, 2, 0, so a dead one
    // does not hold up the watch for good.
    const SAddress& sentinel = m_vSentinels[m_nWatchIndex++ % m_vSentinels.size()];
    m_pWatchContext = Open(sentinel, true);
    const char* apArgv[] = {"SUBSCRIBE", "+switch-master"};
    const size_t anLen[] = {9, 14};
    if (!m_pWatchContext ||
        redisAsyncCommandArgv(m_pWatchContext, &CRedisSentinel::OnNoticeCb, this, 2, apArgv, anLen) != REDIS_OK)
    {
        if (m_pWatchContext)
        {
            m_pWatchContext->data = nullptr;
            redisAsyncFree(m_pWatchContext);
            m_pWatchContext = nullptr;
        }
        m_rewatchTimer.Start(kRewatchMs);
    }
}

void CRedisSentinel::OnNoticeCb(redisAsyncContext* pContext, void* pReply, void* pPrivate)
{
    auto* pSelf = static_cast<CRedisSentinel*>(pPrivate);
    if (!pReply || !pContext->data || pSelf->m_bDestroying)
        return;
    pSelf->OnNotice(pReply);
}

void CRedisSentinel::OnNotice(const void* pVoidReply)
{
    // {"message", "+switch-master", "NAME OLDIP OLDPORT NEWIP NEWPORT"}
    const auto* pReply = static_cast<const redisReply*>(pVoidReply);
    // The confirmation of SUBSCRIBE comes through here as well and is dropped, as its first
    // element is "subscribe".
    if (pReply->type != REDIS_REPLY_ARRAY || pReply->elements != 3 || !IsString(pReply->element[0]) ||
        StringOf(pReply->element[0]) != "message" || !IsString(pReply->element[2]))
        return;
    std::string_view text = StringOf(pReply->element[2]);
    std::vector<std::string_view> vWords;
    while (!text.empty())
    {
        const size_t nBlank = text.find(' ');
        vWords.push_back(text.substr(0, nBlank));
        text = nBlank == std::string_view::npos ? std::string_view() : text.substr(nBlank + 1);
    }
    SAddress master;
    if (vWords.size() != 5 || vWords[0] != m_strMaster || !ParsePort(vWords[4], master.nPort))
        return;
    master.strHost = vWords[3];
    if (m_fnSwitched)
        m_fnSwitched(master);
}

void CRedisSentinel::OnConnectCb(const redisAsyncContext* pContext, int nStatus)
{
    if (nStatus != REDIS_OK)
        OnDisconnectCb(pContext, nStatus);
}

void CRedisSentinel::OnDisconnectCb(const redisAsyncContext* pContext, int)
{
    // hiredis frees the context after this call; one we let go of has no data.
    const auto* pLink = static_cast<const SLink*>(pContext->data);
    if (!pLink || pLink->pOwner->m_bDestroying)
        return;
    // Read pLink first, then clear: any further callback for this context finds no data and does
    // nothing.
    const_cast<redisAsyncContext*>(pContext)->data = nullptr;
    pLink->pOwner->OnLinkGone(pLink->bWatch, pContext->errstr[0] ? pContext->errstr : "connection closed");
}

void CRedisSentinel::OnLinkGone(bool bWatch, const std::string& strWhy)
{
    if (bWatch)
    {
        m_pWatchContext = nullptr;
        if (m_bWatching)
            m_rewatchTimer.Start(kRewatchMs);
        return;
    }
    // Only forgotten, not freed, because hiredis frees it itself; left set, EndAsk inside AskNext
    // would free it a second time.
    m_pAskContext = nullptr;
    AskNext(strWhy);
}
