/*
 * Checks the Redis options once, then builds clients from what it kept. Parse has to succeed
 * before MakeBackend or MakeClient, which read the address, login and sentinel list it stored.
 * With --redis the client gets a fixed address; with sentinels that address stays empty, and
 * callbacks tie the client to a CRedisSentinel owned by the setup: one asks where the master is,
 * the other reacts when it moves.
 */
#include "server/cluster/ClusterSetup.h"

#include "server/cluster/RedisBackend.h"
#include "server/cluster/RedisClient.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

bool SplitHostPort(const std::string& strValue, std::string& strHost, std::string& strPort)
{
    // The last colon is the one before the port, since an IPv6 host has colons itself:
    // "[::1]:7000" gives "::1" and "7000". A value ending in its colon still succeeds, with an
    // empty port.
    const size_t nColon = strValue.rfind(':');
    if (nColon == std::string::npos || nColon == 0)
        return false;
    strHost = strValue.substr(0, nColon);
    if (strHost.size() >= 2 && strHost.front() == '[' && strHost.back() == ']')
        strHost = strHost.substr(1, strHost.size() - 2);
    strPort = strValue.substr(nColon + 1);
    return true;
}

namespace {
// HOST:PORT, HOST a name or an address ([...] around an IPv6 one).
bool ParseHostPort(const std::string& strValue, std::string& strHost, uint16_t& nPort)
{
    std::string strPort;
    if (!SplitHostPort(strValue, strHost, strPort))
        return false;
    // Wider than the port, so that 65536 is still seen as too large below instead of wrapping to 0
    // in a uint16_t.
    unsigned nValue = 0;
    const auto result = std::from_chars(strPort.data(), strPort.data() + strPort.size(), nValue);
    // from_chars stops at the first character that is no digit, so "7000x" parses as 7000 and only
    // the end pointer shows the rest. The host can be empty here when the value was "[]:7000".
    if (strHost.empty() || strPort.empty() || result.ec != std::errc() ||
        result.ptr != strPort.data() + strPort.size() || nValue == 0 || nValue > 65535)
        return false;
    nPort = uint16_t(nValue);
    return true;
}

// The numeric address of a host, looked up once at start (before the loop runs).
bool NumericHost(const std::string& strHost, std::string& strAddress)
{
    addrinfo hints = {};
    // Either address family will do; the first result is the one taken.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pFound = nullptr;
    if (::getaddrinfo(strHost.c_str(), nullptr, &hints, &pFound) != 0 || !pFound)
        return false;
    char szHost[INET6_ADDRSTRLEN] = {};
    const void* pAddr =
        pFound->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(pFound->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(pFound->ai_addr)->sin6_addr);
    // pAddr points into the list from getaddrinfo, so the text has to be made before the list is
    // freed.
    const bool bOk = ::inet_ntop(pFound->ai_family, pAddr, szHost, sizeof szHost) != nullptr;
    ::freeaddrinfo(pFound);
    strAddress = szHost;
    return bOk;
}
}  // namespace

CClusterSetup::CClusterSetup() = default;
CClusterSetup::~CClusterSetup() = default;

// With neither --redis nor --redis-sentinel this succeeds and IsCluster stays false. After a
// failure the members may be partly filled.
bool CClusterSetup::Parse(const SOptions& options, std::string& strError)
{
    m_nGraceSeconds = options.nGraceSeconds;
    if (options.redis && options.sentinels)
    {
        strError = "--redis and --redis-sentinel exclude each other";
        return false;
    }
    if (options.master && !options.sentinels)
    {
        strError = "--redis-master needs --redis-sentinel";
        return false;
    }
    if (options.redis)
    {
        if (!ParseHostPort(*options.redis, m_strHost, m_nPort))
        {
            strError = "--redis wants HOST:PORT, not: " + *options.redis;
            return false;
        }
        m_bCluster = true;
    }
    if (options.sentinels)
    {
        if (!options.master || options.master->empty())
        {
            strError = "--redis-sentinel needs --redis-master NAME";
            return false;
        }
        m_strMaster = *options.master;
        std::string_view rest = *options.sentinels;
        while (!rest.empty())
        {
            const size_t nComma = rest.find(',');
            const std::string strOne(rest.substr(0, nComma));
            // Moves past the comma, or empties rest after the last item. A trailing comma is thus
            // accepted, while an empty item between two commas fails in ParseHostPort.
            rest = nComma == std::string_view::npos ? std::string_view() : rest.substr(nComma + 1);
            CRedisSentinel::SAddress address;
            std::string strHost;
            if (!ParseHostPort(strOne, strHost, address.nPort))
            {
                strError = "--redis-sentinel wants HOST:PORT[,HOST:PORT...], not: " + *options.sentinels;
                return false;
            }
            if (!NumericHost(strHost, address.strHost))
            {
                strError = "--redis-sentinel: cannot find " + strHost;
                return false;
            }
            m_vSentinels.push_back(address);
        }
        // Reached with no sentinel only when the option's value was empty, as the loop then never
        // ran.
        if (m_vSentinels.empty())
        {
            strError = "--redis-sentinel wants HOST:PORT[,HOST:PORT...]";
            return false;
        }
        m_bCluster = true;
    }
    if (options.passwordFile)
    {
        std::ifstream file(*options.passwordFile);
        if (!file)
        {
            strError = "--redis-password-file: cannot read " + *options.passwordFile;
            return false;
        }
        // Only the first line counts. getline removes the newline but leaves the carriage return
        // of a CRLF file, which would otherwise become part of the password.
        std::getline(file, m_strPassword);
        if (!m_strPassword.empty() && m_strPassword.back() == '\r')
            m_strPassword.pop_back();
        if (m_strPassword.empty())
        {
            strError = "--redis-password-file: " + *options.passwordFile + " holds no password on its first line";
            return false;
        }
        m_bPassword = true;
    }
    else if (const char* pszPassword = std::getenv("DROVIK_REDIS_PASSWORD"); pszPassword && *pszPassword)
    {
        m_strPassword = pszPassword;
        m_bPassword = true;
    }
    // Applies to a password from the file as well. Without any password the user goes unused,
    // since SetPassword is called only when m_bPassword is set.
    if (const char* pszUser = std::getenv("DROVIK_REDIS_USER"); pszUser && *pszUser)
        m_strUser = pszUser;
    // Nothing started later needs it.
    ::unsetenv("DROVIK_REDIS_PASSWORD");
    return true;
}

std::unique_ptr<CRedisBackend> CClusterSetup::MakeBackend(event_base* pBase)
{
    auto pBackend = std::make_unique<CRedisBackend>(pBase, m_strHost, m_nPort);
    // Replaces the backend's own default of 30000 ms even when the option was left at 0, which
    // means giving up at once.
    pBackend->SetGraceMs(m_nGraceSeconds * 1000);
    CRedisClient& client = pBackend->GetClient();
    if (m_bPassword)
        client.SetPassword(m_strUser, m_strPassword);
    if (!m_vSentinels.empty())
    {
        // The callback below keeps a raw pointer to this sentinel, and another MakeBackend call
        // would replace it. Make one backend per setup.
        m_pSentinel = std::make_unique<CRedisSentinel>(pBase, m_vSentinels, m_strMaster);
        CRedisSentinel* pSentinel = m_pSentinel.get();
        // Turns the sentinel's answer into the client's form, host and port apart; a failure
        // passes through with its reason.
        client.m_fnLocate = [pSentinel](CRedisClient::LocateAnswer answer) {
            pSentinel->Ask([answer](bool bFound, const CRedisSentinel::SAddress& master, const std::string& strWhy) {
                answer(bFound, master.strHost, master.nPort, strWhy);
            });
        };
        CRedisBackend* pRaw = pBackend.get();
        // A client that is not ready tries again at once, one linked elsewhere is dropped, and one
        // already on the new master is left alone. The comparison relies on Describe giving
        // HOST:PORT just as strNew is built.
        pSentinel->m_fnSwitched = [pRaw](const CRedisSentinel::SAddress& master) {
            CRedisClient& redis = pRaw->GetClient();
            const std::string strNew = master.strHost + ':' + std::to_string(master.nPort);
            if (!redis.IsReady())
                redis.RetryNow();
            else if (redis.Describe() != strNew)
                redis.Drop("the sentinels moved the master to " + strNew);
        };
        // Comes last, so that a switch it reports finds m_fnSwitched already set.
        pSentinel->Watch();
    }
    return pBackend;
}

std::unique_ptr<CRedisClient> CClusterSetup::MakeClient(event_base* pBase)
{
    auto pClient = std::make_unique<CRedisClient>(pBase, m_strHost, m_nPort);
    if (m_bPassword)
        pClient->SetPassword(m_strUser, m_strPassword);
    if (!m_vSentinels.empty())
    {
        // Sentinels of its own: one asks one question at a time.
        m_vMoreSentinels.push_back(std::make_unique<CRedisSentinel>(pBase, m_vSentinels, m_strMaster));
        // Stays valid when later calls grow the vector: that moves the unique_ptrs, not the
        // sentinels they own. Each sentinel lives until the setup goes, even if its client is gone
        // earlier.
        CRedisSentinel* pSentinel = m_vMoreSentinels.back().get();
        pClient->m_fnLocate = [pSentinel](CRedisClient::LocateAnswer answer) {
            pSentinel->Ask([answer](bool bFound, const CRedisSentinel::SAddress& master, const std::string& strWhy) {
                answer(bFound, master.strHost, master.nPort, strWhy);
            });
        };
        CRedisClient* pRaw = pClient.get();
        // Same three cases as in MakeBackend, but on the client directly, as no backend stands
        // between.
        pSentinel->m_fnSwitched = [pRaw](const CRedisSentinel::SAddress& master) {
            const std::string strNew = master.strHost + ':' + std::to_string(master.nPort);
            if (!pRaw->IsReady())
                pRaw->RetryNow();
            else if (pRaw->Describe() != strNew)
                pRaw->Drop("the sentinels moved the master to " + strNew);
        };
        pSentinel->Watch();
    }
    return pClient;
}
