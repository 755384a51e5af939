#include "server/connection/Listener.h"

#include "server/connection/SocketAddress.h"

#include <event2/listener.h>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <unistd.h>

CListener::CListener(event_base* pBase, std::function<void(int, const std::string&)> fnAccept,
                     std::function<void(const std::string&)> fnLog)
    : m_pBase(pBase)
    , m_fnAccept(std::move(fnAccept))
    , m_fnLog(std::move(fnLog))
    , m_retryTimer(pBase, [this] {
        if (m_pListener)
            evconnlistener_enable(m_pListener);
    })
{
}

CListener::~CListener()
{
    Close();
}

bool CListener::Listen(const std::string& strAddress, uint16_t nPort)
{
    sockaddr_storage addr = {};
    socklen_t nLen = 0;
    if (!SocketAddress::Parse(strAddress, nPort, addr, nLen))
    {
        m_strError = "not an IP address";
        return false;
    }
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        m_strError = std::strerror(errno);
        return false;
    }
    const int nOn = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    // An IPv6 address means IPv6 alone, :: included.
    if (addr.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &nOn, sizeof nOn);
    socklen_t nBoundLen = sizeof m_bound;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), nLen) != 0 || ::listen(fd, kBacklog) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&m_bound), &nBoundLen) != 0)
    {
        m_strError = std::strerror(errno);
        ::close(fd);
        return false;
    }
    m_pListener = evconnlistener_new(m_pBase, &CListener::OnAccept, this,
                                     LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC, 0, fd);
    if (!m_pListener)
    {
        m_strError = "cannot watch the socket";
        ::close(fd);
        return false;
    }
    evconnlistener_set_error_cb(m_pListener, &CListener::OnAcceptError);
    return true;
}

void CListener::Close()
{
    m_retryTimer.Stop();
    if (m_pListener)
    {
        evconnlistener_free(m_pListener);
        m_pListener = nullptr;
    }
}

std::string CListener::GetAddress() const
{
    const auto* pAddr = reinterpret_cast<const sockaddr*>(&m_bound);
    const std::string strText = SocketAddress::Text(pAddr);
    return pAddr->sa_family == AF_INET6 ? '[' + strText + ']' : strText;
}

uint16_t CListener::GetPort() const
{
    return SocketAddress::Port(reinterpret_cast<const sockaddr*>(&m_bound));
}

void CListener::OnAccept(evconnlistener*, int fd, sockaddr* pAddr, int, void* pArg)
{
    auto* pSelf = static_cast<CListener*>(pArg);
    pSelf->m_fnAccept(fd, SocketAddress::Peer(pAddr));
}

void CListener::OnAcceptError(evconnlistener* pListener, void* pArg)
{
    auto* pSelf = static_cast<CListener*>(pArg);
    // Accepting fails on errors such as running out of descriptors; the
    // listener rests and comes back once some may have been freed.
    pSelf->m_fnLog(std::string("accept failed: ") + std::strerror(errno));
    evconnlistener_disable(pListener);
    pSelf->m_retryTimer.Start(kAcceptRetryMs);
}
