// Two connections to one Redis server on the event loop, through hiredis's
// asynchronous API: one for commands, one for blocking reads of the room's
// log. Both are up (and logged in, when Redis wants a password), or the
// client counts as lost: then every pending reply is dropped, the loss is
// told once, and the client connects again after a back-off that doubles up
// to a few seconds. Nothing here ever blocks: the host name is looked up by
// the loop's own resolver, connecting and replies have deadlines.
#pragma once

#include "server/ops/EventTimer.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct event_base;
struct evdns_base;
struct evdns_getaddrinfo_request;
struct addrinfo;
struct redisAsyncContext;
struct redisReply;

class CRedisClient
{
public:
    // Called once per command: with the reply (valid for the call only), or
    // with null when the link went before the reply came.
    using ReplyFn = std::function<void(const redisReply* pReply)>;

    static constexpr int kConnectTimeoutMs = 3000;
    static constexpr int kReplyTimeoutMs = 3000;
    static constexpr int kFirstBackoffMs = 100;
    static constexpr int kMaxBackoffMs = 5000;

    // How much longer than the others a blocking read may take to answer.
    static constexpr int kMaxBlockMs = 2000;

    CRedisClient(event_base* pBase, const std::string& strHost, uint16_t nPort);
    ~CRedisClient();
    CRedisClient(const CRedisClient&) = delete;
    CRedisClient& operator=(const CRedisClient&) = delete;

    // What the client tells its owner: both connections are up; that ended,
    // and why.
    std::function<void()> m_fnReady;
    std::function<void(const std::string& strWhy)> m_fnLost;
    // Told how long each command took from being queued to its reply.
    std::function<void(double dSeconds)> m_fnRoundtrip;

    // Logs in with AUTH on every connection (strUser empty: the default
    // user, as requirepass has it). Set before Start.
    void SetPassword(const std::string& strUser, const std::string& strPassword);
    // Where the next attempt connects (after a failover).
    void SetAddress(const std::string& strHost, uint16_t nPort);
    // Asked for the address before each attempt (the master, from the
    // sentinels); its answer comes once, later or at once. The client then
    // serves only a master: a Redis that says it is a replica is left.
    using LocateAnswer =
        std::function<void(bool bFound, const std::string& strHost, uint16_t nPort, const std::string& strWhy)>;
    std::function<void(LocateAnswer answer)> m_fnLocate;

    // Starts connecting; Ready follows once both connections are up, Lost
    // whenever that ends.
    void Start();
    bool IsReady() const { return m_state == State::Ready; }

    // Queues a command on the command connection. False when the link is not
    // ready; fn is then never called.
    bool Command(const std::vector<std::string>& vArgs, ReplyFn fn = {});
    // The same on the read connection, for a blocking read (at most
    // kMaxBlockMs); one at a time.
    bool Read(const std::vector<std::string>& vArgs, ReplyFn fn);

    // Lua scripts (their text, which must outlive the client) loaded on each
    // new link before Ready is told, so that RunScript sends only their
    // digest. Set before Start.
    void SetScripts(std::vector<const char*> vScripts) { m_vScripts = std::move(vScripts); }
    // Runs a script with no keys and these arguments: by its digest when
    // Redis has it, else (or when Redis has lost it since, SCRIPT FLUSH or
    // another server after a failover) by its whole text, which loads it
    // again. False when the link is not ready; fn is then never called.
    bool RunScript(const char* pszScript, const std::vector<std::string>& vArgs, ReplyFn fn);

    // The owner found the link usable: the next loss retries quickly again.
    // Until then each retry waits twice as long as the one before, so that a
    // Redis that accepts and then fails every time is not hammered.
    void ResetBackoff();

    // Waiting for the next attempt: makes it now (the sentinels named a new
    // master).
    void RetryNow();

    // Gives the link up now, as if Redis had gone (used when Redis answers
    // something that cannot be trusted).
    void Drop(const std::string& strWhy);

    std::string Describe() const;

private:
    enum class State
    {
        Idle,
        Locating,
        Resolving,
        Connecting,
        Ready,
        Waiting
    };

    struct Link
    {
        CRedisClient* pOwner = nullptr;
        redisAsyncContext* pContext = nullptr;
        bool bConnected = false;
        bool bLoggedIn = false;
        struct Pending
        {
            ReplyFn fn;
            int64_t nSentMs;
            std::chrono::steady_clock::time_point sent;
        };
        std::deque<Pending> pending;
    };

    static void OnConnectCb(const redisAsyncContext* pContext, int nStatus);
    static void OnDisconnectCb(const redisAsyncContext* pContext, int nStatus);
    static void OnReplyCb(redisAsyncContext* pContext, void* pReply, void* pPrivate);
    static void OnAuthCb(redisAsyncContext* pContext, void* pReply, void* pPrivate);
    static void OnRoleCb(redisAsyncContext* pContext, void* pReply, void* pPrivate);
    static void OnResolvedCb(int nResult, addrinfo* pFound, void* pArg);

    int64_t NowMs() const;
    void Attempt();
    void Connect();
    void OnRole(const redisReply* pReply);
    void BecomeReady();
    void OnResolved(int nResult, addrinfo* pFound);
    void Open(const std::string& strAddress);
    bool OpenLink(Link& link, const std::string& strAddress);
    void OnLinkConnected(Link& link);
    void OnAuthReply(Link& link, const redisReply* pReply);
    bool Send(Link& link, const std::vector<std::string>& vArgs, ReplyFn fn);
    void Detach(Link& link);
    void CloseLink(Link& link);
    void FlushPending(Link& link);
    void CancelLookup();
    void Fail(const std::string& strWhy);
    void OnWatchdog();

    void LoadScripts();

    event_base* m_pBase;
    std::string m_strHost;
    uint16_t m_nPort;
    std::string m_strUser;
    std::string m_strPassword;
    bool m_bPassword = false;
    bool m_bRoleAsked = false;
    uint64_t m_nAttempt = 0;
    State m_state = State::Idle;
    int m_nBackoffMs = kFirstBackoffMs;
    bool m_bDestroying = false;
    std::vector<const char*> m_vScripts;
    // The scripts' digests, as this link's Redis named them when it loaded them.
    std::unordered_map<const char*, std::string> m_mapScriptSha;
    Link m_cmd;
    Link m_sub;
    evdns_base* m_pDns = nullptr;
    evdns_getaddrinfo_request* m_pLookup = nullptr;
    CEventTimer m_retryTimer;
    CEventTimer m_watchdog;
    std::chrono::steady_clock::time_point m_start;
    int64_t m_nAttemptStartMs = 0;
};
