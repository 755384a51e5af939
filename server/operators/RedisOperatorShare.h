// Operators' rules shared by the nodes of a cluster, in the cluster's Redis:
//   drovik:owners   hash, Nick::Key -> "h|l TIME KEY NICK" (h: held, TIME the
//                   holder's last word; l: let go at TIME)
//   drovik:bans     hash, id -> "ID SINCE END TARGET REASON"
//   drovik:ban-id   the last ban id given
//   drovik:ops      stream of changes: "o NICKKEY", "b", "k NODE NICK REASON"
//   drovik:who:NODE each node's connections, kept for a few seconds
// Each node reads the stream every kPollMs and brings its copy up to date;
// whenever its link comes (back) it reads everything again. Changes are
// made by scripts, so that two nodes never both take one nick or one id.
// Owners and bans live as long as Redis keeps its data: a Redis that is to
// keep them through its own restart needs persistence (appendonly).
#pragma once

#include "server/operators/OperatorShare.h"
#include "server/ops/EventTimer.h"

#include <functional>
#include <memory>
#include <string>

class COperators;
class CRedisClient;
class CServerLog;
struct event_base;
struct redisReply;

class CRedisOperatorShare : public IOperatorShare
{
public:
    static constexpr int kPollMs = 250;
    static constexpr int kWhoMs = 1000;
    static constexpr int kWhoTtlMs = 5000;
    static constexpr int kRefreshMs = 20000;
    static constexpr int kSweepMs = 10000;

    // pClient: a client of the cluster's Redis of its own (not yet started).
    CRedisOperatorShare(event_base* pBase, std::unique_ptr<CRedisClient> pClient, COperators& operators,
                        CServerLog& log, int64_t nOwnershipSeconds);
    ~CRedisOperatorShare() override;

    void Start();
    // Told once, when owners and bans were first read: a node serves only
    // after, so that it never lets a nick go that someone owns.
    std::function<void()> m_fnLoaded;
    bool HasLoaded() const { return m_bEverLoaded; }

    std::string GetNodeName() const override { return m_strNode; }
    bool IsUp() const override;
    void Held(const std::string& strNickKey, const SOwner& owner, int64_t nLength) override;
    void Let(const std::string& strNickKey, const SOwner& owner) override;
    void Release(const std::string& strNickKey, Done done) override;
    void AddBan(const SBan& ban, BanDone done) override;
    void RemoveBan(uint64_t nId, Done done) override;
    void Kick(const std::string& strNick, const std::string& strReason, Done done) override;
    void Who(WhoDone done) override;

private:
    void OnReady();
    void LoadAll();
    void LoadBans();
    void LoadOwner(const std::string& strNickKey);
    void Poll();
    void Apply(std::string_view entry);
    void PublishWho();
    void Refresh();
    void Sweep();
    static bool ParseOwner(std::string_view text, SOwner& owner);

    std::unique_ptr<CRedisClient> m_pClient;
    COperators& m_operators;
    CServerLog& m_log;
    int64_t m_nLength;
    std::string m_strNode;
    std::string m_strLastId;  // of the stream, once read; empty before
    bool m_bLoaded = false;
    bool m_bEverLoaded = false;
    bool m_bPolling = false;
    bool m_bClosing = false;
    CEventTimer m_pollTimer;
    CEventTimer m_whoTimer;
    CEventTimer m_refreshTimer;
    CEventTimer m_sweepTimer;
};
