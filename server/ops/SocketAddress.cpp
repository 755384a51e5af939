/*
 * Converts between address text and sockaddr structures and opens listening sockets. Parse fills
 * the address and length that Listen takes; Text, Port and Peer turn a sockaddr back into
 * something to show. Only IPv4 and IPv6 are converted; for other families the result is false, an
 * empty string, 0 or "local".
 */
#include "server/ops/SocketAddress.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace SocketAddress {
bool Parse(const std::string& strAddress, uint16_t nPort, sockaddr_storage& addr, socklen_t& nLen)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes getaddrinfo fail on a name instead of asking the resolver, which could
    // block.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* pFound = nullptr;
    const std::string strPort = std::to_string(nPort);
    if (strAddress.empty() || ::getaddrinfo(strAddress.c_str(), strPort.c_str(), &hints, &pFound) != 0)
        return false;
    bool bOk = false;
    if (pFound && pFound->ai_addrlen <= sizeof addr && (pFound->ai_family == AF_INET || pFound->ai_family == AF_INET6))
    {
        std::memcpy(&addr, pFound->ai_addr, pFound->ai_addrlen);
        nLen = pFound->ai_addrlen;
        bOk = true;
    }
    ::freeaddrinfo(pFound);
    return bOk;
}

bool IsNumeric(const std::string& strAddress)
{
    sockaddr_storage addr = {};
    socklen_t nLen = 0;
    return Parse(strAddress, 0, addr, nLen);
}

std::string Text(const sockaddr* pAddr)
{
    char szHost[INET6_ADDRSTRLEN] = {};
    if (pAddr->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(pAddr)->sin_addr, szHost, sizeof szHost);
    else if (pAddr->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(pAddr)->sin6_addr, szHost, sizeof szHost);
    return szHost;
}

uint16_t Port(const sockaddr* pAddr)
{
    if (pAddr->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(pAddr)->sin_port);
    if (pAddr->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(pAddr)->sin6_port);
    return 0;
}

std::string Peer(const sockaddr* pAddr)
{
    // For other families Text gives an empty string and Port gives 0, which would join to ":0".
    if (pAddr->sa_family != AF_INET && pAddr->sa_family != AF_INET6)
        return "local";
    return Text(pAddr) + ':' + std::to_string(Port(pAddr));
}
int Listen(const sockaddr_storage& addr, socklen_t nLen, int nBacklog, sockaddr_storage& bound, std::string& strError)
{
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        strError = std::strerror(errno);
        return -1;
    }
    const int nOn = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    // Without this an IPv6 wildcard socket could also claim the IPv4 port, and a separate IPv4
    // listener on that port could fail to bind.
    if (addr.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &nOn, sizeof nOn);
    socklen_t nBound = sizeof bound;
    // getsockname reports the port the system picked when addr asks for port 0.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), nLen) != 0 || ::listen(fd, nBacklog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &nBound) != 0)
    {
        // Read before close, which may change errno.
        strError = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace SocketAddress
