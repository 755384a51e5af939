// How a node finds its Redis, from the command line and the environment:
// one address (--redis), or a master named to Redis Sentinel
// (--redis-sentinel, --redis-master); the password, if Redis wants one, from
// a file (--redis-password-file) or from DROVIK_REDIS_PASSWORD (with
// DROVIK_REDIS_USER for an ACL user), never from the command line, where
// every local user can read it.
#pragma once

#include "server/cluster/RedisSentinel.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class CRedisBackend;
class CRedisClient;
struct event_base;

// HOST:PORT split at its last colon, the [...] of an IPv6 host taken off;
// false with no colon or nothing before it. The parts are not checked.
bool SplitHostPort(const std::string& strValue, std::string& strHost, std::string& strPort);

class CClusterSetup
{
public:
    struct SOptions
    {
        std::optional<std::string> redis;
        std::optional<std::string> sentinels;
        std::optional<std::string> master;
        std::optional<std::string> passwordFile;
        int nGraceSeconds = 0;
    };

    CClusterSetup();
    ~CClusterSetup();

    // False with strError set on a mistake (the message names the option).
    bool Parse(const SOptions& options, std::string& strError);
    bool IsCluster() const { return m_bCluster; }
    // The backend, set up to find Redis; the setup must outlive it.
    std::unique_ptr<CRedisBackend> MakeBackend(event_base* pBase);
    // One more client of the same Redis (found the same way, logged in the
    // same way), for what is shared beside the room. The client must go
    // before the setup does.
    std::unique_ptr<CRedisClient> MakeClient(event_base* pBase);

private:
    bool m_bCluster = false;
    std::string m_strHost;
    uint16_t m_nPort = 0;
    std::vector<CRedisSentinel::SAddress> m_vSentinels;
    std::string m_strMaster;
    bool m_bPassword = false;
    std::string m_strUser;
    std::string m_strPassword;
    int m_nGraceSeconds = 0;
    std::unique_ptr<CRedisSentinel> m_pSentinel;
    std::vector<std::unique_ptr<CRedisSentinel>> m_vMoreSentinels;  // MakeClient's
};
