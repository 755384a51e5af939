#include "server/ops/ConnectionLimits.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

void CLineRate::Configure(int64_t nRate, int64_t nBurst, int64_t nNowMs)
{
    m_nRate = std::max<int64_t>(nRate, 0);
    m_nMaxMilliTokens = std::max<int64_t>(nBurst, 1) * 1000;
    m_nMilliTokens = m_nMaxMilliTokens;
    m_nLastMs = nNowMs;
}

bool CLineRate::MayTake(int64_t nNowMs)
{
    if (m_nRate == 0)
        return true;
    if (nNowMs > m_nLastMs)
    {
        // A rate is a number of lines a second, so a millisecond brings
        // nRate thousandths of a line; a full bucket fills no further.
        const int64_t nElapsed = nNowMs - m_nLastMs;
        const int64_t nRoom = m_nMaxMilliTokens - m_nMilliTokens;
        m_nMilliTokens += nElapsed > nRoom / m_nRate ? nRoom : nElapsed * m_nRate;
        m_nLastMs = nNowMs;
    }
    return m_nMilliTokens >= 1000;
}

void CLineRate::Take()
{
    if (m_nRate > 0)
        m_nMilliTokens -= 1000;
}

int64_t CLineRate::WaitMs() const
{
    if (m_nRate == 0 || m_nMilliTokens >= 1000)
        return 1;
    const int64_t nMissing = 1000 - m_nMilliTokens;
    return std::max<int64_t>(1, (nMissing + m_nRate - 1) / m_nRate);
}

bool CLineRate::IsFull(int64_t nNowMs)
{
    MayTake(nNowMs);
    return m_nRate == 0 || m_nMilliTokens >= m_nMaxMilliTokens;
}

bool CAddressRate::Take(const std::string& strKey, int64_t nNowMs)
{
    if (m_nRate == 0 || strKey.empty())
        return true;
    auto it = m_mapRate.find(strKey);
    if (it == m_mapRate.end())
    {
        it = m_mapRate.emplace(strKey, CLineRate()).first;
        it->second.Configure(m_nRate, m_nBurst, nNowMs);
    }
    if (!it->second.MayTake(nNowMs))
        return false;
    it->second.Take();
    return true;
}

void CAddressRate::Prune(int64_t nNowMs)
{
    for (auto it = m_mapRate.begin(); it != m_mapRate.end();)
        it = it->second.IsFull(nNowMs) ? m_mapRate.erase(it) : std::next(it);
}

std::string CAddressCount::KeyOf(const sockaddr* pAddr)
{
    char szText[INET6_ADDRSTRLEN + 8] = {};
    if (pAddr->sa_family == AF_INET)
    {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(pAddr)->sin_addr, szText, sizeof szText);
        return szText;
    }
    if (pAddr->sa_family != AF_INET6)
        return {};
    const in6_addr& addr = reinterpret_cast<const sockaddr_in6*>(pAddr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&addr))
    {
        in_addr v4 = {};
        std::memcpy(&v4, addr.s6_addr + 12, sizeof v4);
        ::inet_ntop(AF_INET, &v4, szText, sizeof szText);
        return szText;
    }
    in6_addr prefix = {};
    std::memcpy(prefix.s6_addr, addr.s6_addr, 8);
    ::inet_ntop(AF_INET6, &prefix, szText, sizeof szText);
    return std::string(szText) + "/64";
}

std::string CAddressCount::KeyOfPeer(int fd)
{
    sockaddr_storage addr = {};
    socklen_t nLen = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
        return {};
    return KeyOf(reinterpret_cast<const sockaddr*>(&addr));
}

bool CAddressCount::Add(const std::string& strKey)
{
    if (strKey.empty())
        return true;
    int& nCount = m_mapCount[strKey];
    if (m_nMax > 0 && nCount >= m_nMax)
    {
        if (nCount == 0)
            m_mapCount.erase(strKey);
        return false;
    }
    ++nCount;
    return true;
}

void CAddressCount::Remove(const std::string& strKey)
{
    const auto it = m_mapCount.find(strKey);
    if (it == m_mapCount.end())
        return;
    if (--it->second <= 0)
        m_mapCount.erase(it);
}

int CAddressCount::CountOf(const std::string& strKey) const
{
    const auto it = m_mapCount.find(strKey);
    return it == m_mapCount.end() ? 0 : it->second;
}
