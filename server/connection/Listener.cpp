/*
 * Turns a libevent listener into calls to an owner: Listen opens the socket and registers OnAccept
 * and OnAcceptError, which get this object as a raw pointer, so it must stay in place until Close
 * frees the listener. Out of descriptors, AcceptOnReserve trades the reserve for the waiting peer;
 * if that fails, or the error is another, the listener is disabled until m_retryTimer enables it
 * again.
 */
#include "server/connection/Listener.h"

#include "server/ops/ConnectionLimits.h"
#include "server/ops/SocketAddress.h"

#include <event2/listener.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>

#include <netinet/in.h>
#include <unistd.h>

CListener::CListener(event_base* pBase, Accepted fnAccept, std::function<void(const std::string&)> fnLog)
    : m_pBase(pBase)
    , m_fnAccept(std::move(fnAccept))
    , m_fnLog(std::move(fnLog))
    , m_retryTimer(pBase, [this] {
        if (m_pListener)
            evconnlistener_enable(m_pListener);
    })
{}

namespace {
int OpenReserve()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int64_t MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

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
    const int fd = SocketAddress::Listen(addr, nLen, kBacklog, m_bound, m_strError);
    if (fd < 0)
        return false;
    // Backlog 0 tells libevent that the socket is already listening. Once this succeeds,
    // evconnlistener_free closes fd; when it fails, fd is still ours to close.
    m_pListener =
        evconnlistener_new(m_pBase, &CListener::OnAccept, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC, 0, fd);
    if (!m_pListener)
    {
        m_strError = "cannot watch the socket";
        ::close(fd);
        return false;
    }
    evconnlistener_set_error_cb(m_pListener, &CListener::OnAcceptError);
    m_fdReserve = OpenReserve();
    return true;
}

void CListener::Close()
{
    // The destructor calls Close again, so whatever is freed here is also reset to null or -1.
    m_retryTimer.Stop();
    if (m_pListener)
    {
        evconnlistener_free(m_pListener);
        m_pListener = nullptr;
    }
    if (m_fdReserve >= 0)
    {
        ::close(m_fdReserve);
        m_fdReserve = -1;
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
    pSelf->m_fnAccept(fd, SocketAddress::Peer(pAddr), CAddressCount::KeyOf(pAddr));
}

bool CListener::AcceptOnReserve()
{
    if (m_fdReserve < 0 || !m_fnRefuse || !m_pListener)
        return false;
    ::close(m_fdReserve);
    sockaddr_storage addr = {};
    socklen_t nLen = sizeof addr;
    // This accept goes round libevent, so it must ask for the non-blocking and close-on-exec flags
    // itself.
    const int fd = ::accept4(evconnlistener_get_fd(m_pListener), reinterpret_cast<sockaddr*>(&addr), &nLen,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
        m_fnRefuse(fd, SocketAddress::Peer(reinterpret_cast<sockaddr*>(&addr)),
                   CAddressCount::KeyOf(reinterpret_cast<sockaddr*>(&addr)));
    // Comes after m_fnRefuse, because the owner's close of fd is what frees a descriptor to take
    // back.
    m_fdReserve = OpenReserve();
    return fd >= 0;
}

void CListener::OnAcceptError(evconnlistener* pListener, void* pArg)
{
    auto* pSelf = static_cast<CListener*>(pArg);
    // Saved at once, since the calls below may overwrite errno before it is logged.
    const int nErrno = errno;
    if ((nErrno == EMFILE || nErrno == ENFILE) && pSelf->AcceptOnReserve())
        return;
    // Accepting fails on errors such as running out of descriptors; the
    // listener rests and comes back once some may have been freed.
    ++pSelf->m_nErrorsUnlogged;
    const int64_t nNow = MonotonicMs();
    // -1 means nothing was logged yet, so the first error is logged at once. If every retry, 100
    // ms apart, keeps failing, the next line comes a minute later and counts about 600.
    if (pSelf->m_nErrorLoggedMs < 0 || nNow - pSelf->m_nErrorLoggedMs >= 60 * 1000)
    {
        pSelf->m_fnLog(std::string("accept failed: ") + std::strerror(nErrno) + " (" +
                       std::to_string(pSelf->m_nErrorsUnlogged) + " since last logged; logged once a minute)");
        pSelf->m_nErrorsUnlogged = 0;
        pSelf->m_nErrorLoggedMs = nNow;
    }
    // A waiting peer keeps the socket readable, so a listener left enabled would fail again at
    // once.
    evconnlistener_disable(pListener);
    pSelf->m_retryTimer.Start(kAcceptRetryMs);
}
