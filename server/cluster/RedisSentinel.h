// Finds the Redis master through Redis Sentinel and tells when it moves.
// Ask() asks the sentinels in turn, each with a deadline, for the master's
// address; Watch() keeps a subscription to the sentinels' "+switch-master"
// notices (on one sentinel at a time, the next one when it goes) and tells
// each move of our master. Nothing blocks the loop: sentinels are given as
// numeric addresses.
#pragma once

#include "server/ops/EventTimer.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct event_base;
struct redisAsyncContext;

class CRedisSentinel
{
public:
    struct SAddress
    {
        std::string strHost;
        uint16_t nPort = 0;
    };
    using AskAnswer = std::function<void(bool bFound, const SAddress& master, const std::string& strWhy)>;

    static constexpr int kTimeoutMs = 2000;
    static constexpr int kRewatchMs = 1000;

    CRedisSentinel(event_base* pBase, std::vector<SAddress> vSentinels, std::string strMaster);
    ~CRedisSentinel();
    CRedisSentinel(const CRedisSentinel&) = delete;
    CRedisSentinel& operator=(const CRedisSentinel&) = delete;

    // Told the master's new address after a failover.
    std::function<void(const SAddress& master)> m_fnSwitched;

    // Answers once: the first sentinel that knows the master gives its address.
    void Ask(AskAnswer answer);
    // Starts following the switch-master notices.
    void Watch();
    std::string Describe() const;

private:
    static void OnConnectCb(const redisAsyncContext* pContext, int nStatus);
    static void OnDisconnectCb(const redisAsyncContext* pContext, int nStatus);
    static void OnAskReplyCb(redisAsyncContext* pContext, void* pReply, void* pPrivate);
    static void OnNoticeCb(redisAsyncContext* pContext, void* pReply, void* pPrivate);

    struct SLink
    {
        CRedisSentinel* pOwner = nullptr;
        bool bWatch = false;
    };

    redisAsyncContext* Open(const SAddress& address, bool bWatch);
    void OnLinkGone(bool bWatch, const std::string& strWhy);
    void AskNext(const std::string& strWhy);
    void EndAsk();
    void OnAskReply(const void* pReply);
    void OnNotice(const void* pReply);

    event_base* m_pBase;
    std::vector<SAddress> m_vSentinels;
    std::string m_strMaster;
    bool m_bDestroying = false;
    SLink m_askLink;
    SLink m_watchLink;

    // The question going round.
    AskAnswer m_ask;
    size_t m_nAskIndex = 0;
    std::string m_strAskWhy;
    redisAsyncContext* m_pAskContext = nullptr;
    CEventTimer m_askTimer;

    // The watch.
    bool m_bWatching = false;
    size_t m_nWatchIndex = 0;
    redisAsyncContext* m_pWatchContext = nullptr;
    CEventTimer m_rewatchTimer;
};
