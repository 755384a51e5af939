/*
 * Wraps a non-blocking POSIX stream socket and turns its readiness into virtual calls made from
 * the Qt event loop. Create opens the handle with its notifier off, ConnectAddress starts an
 * attempt, and StartNotifications lets arrivals through; OnActivated then peeks at the handle and
 * picks OnReceive or OnClose. With a TLS session attached, sending, receiving and peeking go
 * through that session, and a timer stands in for readiness the handle cannot show. The list of
 * live sockets and the hold count are shared by all sockets without a lock, so everything here
 * belongs on one thread.
 */
#include "framework/socket/CAsyncSocket.h"

#include "framework/socket/CTlsSession.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

namespace {

BOOL (*g_pfnSocketInitHook)() = nullptr;

// Every live socket, so that a blocking call can hold all of their notifiers: Qt's
// glib event dispatcher does not honour ExcludeSocketNotifiers.
std::vector<CAsyncSocket*>& LiveSockets()
{
    // Built on first use, so a socket constructed during static initialisation elsewhere still
    // finds the list ready.
    static std::vector<CAsyncSocket*> sockets;
    return sockets;
}

// How many CNotificationHold objects exist. Holds may nest, because events run inside one blocking
// call can start another.
int g_nHoldDepth = 0;

// Fills addr from an address written out, else from the first address of a name.
bool ResolveFirst(const CString& strHost, UINT nPort, sockaddr_storage& addr, socklen_t& nLength)
{
    std::memset(&addr, 0, sizeof addr);
    if (strHost.IsEmpty())
        return false;
    if (AfxParseAddressLiteral(strHost, nPort, addr, nLength))
        return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    // Blocks the thread until the resolver answers. No service is passed, so the port is filled in
    // below.
    if (getaddrinfo(strHost.GetString(), nullptr, &hints, &pResult) != 0 || !pResult)
        return false;
    bool bFound = false;
    for (const addrinfo* p = pResult; p && !bFound; p = p->ai_next)
    {
        if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && p->ai_addrlen <= sizeof addr)
        {
            std::memcpy(&addr, p->ai_addr, p->ai_addrlen);
            nLength = p->ai_addrlen;
            const uint16_t nNetPort = htons(static_cast<uint16_t>(nPort));
            if (p->ai_family == AF_INET)
                reinterpret_cast<sockaddr_in*>(&addr)->sin_port = nNetPort;
            else
                reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = nNetPort;
            bFound = true;
        }
    }
    freeaddrinfo(pResult);
    return bFound;
}

}  // namespace

bool AfxParseAddressLiteral(const CString& strHost, UINT nPort, sockaddr_storage& addr, socklen_t& nLength)
{
    std::memset(&addr, 0, sizeof addr);
    // Keeps 16 bits: 65616 would become port 80, which is why both Connect methods refuse ports
    // above 65535 first.
    const uint16_t nNetPort = htons(static_cast<uint16_t>(nPort));
    auto* pIn = reinterpret_cast<sockaddr_in*>(&addr);
    // inet_pton takes only all four dotted numbers, so "10.1" is no literal and is left to be
    // looked up as a name.
    if (inet_pton(AF_INET, strHost.GetString(), &pIn->sin_addr) == 1)
    {
        pIn->sin_family = AF_INET;
        pIn->sin_port = nNetPort;
        nLength = sizeof(sockaddr_in);
        return true;
    }
    auto* pIn6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET6, strHost.GetString(), &pIn6->sin6_addr) == 1)
    {
        pIn6->sin6_family = AF_INET6;
        pIn6->sin6_port = nNetPort;
        nLength = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

BOOL AfxSocketInit()
{
    // POSIX sockets need no start-up; every send passes MSG_NOSIGNAL instead of
    // changing the process's SIGPIPE disposition.
    return g_pfnSocketInitHook ? g_pfnSocketInitHook() : TRUE;
}

void AfxSetSocketInitHook(BOOL (*pfnHook)())
{
    g_pfnSocketInitHook = pfnHook;
}

// ---------------------------------------------------------------- hold

CAsyncSocket::CNotificationHold::CNotificationHold()
{
    // The count is already 1 when the notifiers are updated, so UpdateNotifier sees the hold and
    // turns them off. An inner hold (1 to 2) changes nothing.
    if (g_nHoldDepth++ == 0)
        UpdateAllNotifiers();
}

CAsyncSocket::CNotificationHold::~CNotificationHold()
{
    // Lowered before the update, so that the last hold to end finds 0 and notifiers come back on,
    // though only for sockets whose m_bNotify is set.
    if (--g_nHoldDepth == 0)
        UpdateAllNotifiers();
}

void CAsyncSocket::UpdateAllNotifiers()
{
    for (CAsyncSocket* pSocket : LiveSockets())
        pSocket->UpdateNotifier();
}

// ---------------------------------------------------------------- socket

CAsyncSocket::CAsyncSocket()
    : m_pLifetime(std::make_shared<const int>(0))
{
    LiveSockets().push_back(this);
}

CAsyncSocket::~CAsyncSocket()
{
    // Inside a destructor the call reaches this class's Close, even when a derived class overrides
    // it.
    Close();
    auto& sockets = LiveSockets();
    sockets.erase(std::remove(sockets.begin(), sockets.end(), this), sockets.end());
}

BOOL CAsyncSocket::Create(UINT nSocketPort, int nSocketType, long lEvent, const char* lpszSocketAddress)
{
    if (m_hSocket != INVALID_SOCKET || nSocketType != SOCK_STREAM || nSocketPort > 65535)
    {
        m_nLastError = EINVAL;
        return FALSE;
    }
    // Must be set before OpenHandle, which reads it to decide whether the socket gets a notifier.
    m_lEvent = lEvent;
    // The IPv4 family is provisional: ConnectAddress replaces an unbound handle when the target
    // turns out to be IPv6.
    if (!OpenHandle(AF_INET))
        return FALSE;
    m_bBound = false;
    m_bConnectTried = false;
    if (nSocketPort != 0 || (lpszSocketAddress && *lpszSocketAddress))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(nSocketPort));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        // Kept in a local, because closing the handle may overwrite errno before the error is
        // stored.
        int nError = 0;
        if (lpszSocketAddress && *lpszSocketAddress && inet_pton(AF_INET, lpszSocketAddress, &addr.sin_addr) != 1)
            nError = EINVAL;
        else if (::bind(m_hSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            nError = errno;
        if (nError != 0)
        {
            CAsyncSocket::Close();
            m_nLastError = nError;
            return FALSE;
        }
        m_bBound = true;
    }
    return TRUE;
}

bool CAsyncSocket::OpenHandle(int nFamily)
{
    // The new handle is opened before the old one is closed, so a failure here leaves the socket
    // as it was.
    const int fd = ::socket(nFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        m_nLastError = errno;
        return false;
    }
    // Named with its class so that merely replacing the handle does not run a derived override of
    // Close.
    CAsyncSocket::Close();
    m_hSocket = fd;
    m_nFamily = nFamily;
    m_bNotify = false;
    // Both events are learned from readability, so one read notifier serves them; a socket that
    // asks for neither gets none.
    if (m_lEvent & (FD_READ | FD_CLOSE))
    {
        m_pNotifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        // A QSocketNotifier starts enabled, but nothing may be reported before StartNotifications.
        m_pNotifier->setEnabled(false);
        QObject::connect(m_pNotifier, &QSocketNotifier::activated, m_pNotifier, [this] { OnActivated(); });
    }
    return true;
}

BOOL CAsyncSocket::Connect(const CString& strHost, UINT nHostPort)
{
    if (m_hSocket == INVALID_SOCKET || nHostPort > 65535)
    {
        m_nLastError = m_hSocket == INVALID_SOCKET ? EBADF : EINVAL;
        return FALSE;
    }
    sockaddr_storage addr;
    socklen_t nLength = 0;
    if (!ResolveFirst(strHost, nHostPort, addr, nLength))
    {
        // A name that does not resolve is no address at all: nothing is attempted.
        m_nLastError = EHOSTUNREACH;
        return FALSE;
    }
    return ConnectAddress(reinterpret_cast<const sockaddr*>(&addr), nLength);
}

BOOL CAsyncSocket::ConnectAddress(const sockaddr* pAddress, socklen_t nLength)
{
    if (m_hSocket == INVALID_SOCKET)
    {
        m_nLastError = EBADF;
        return FALSE;
    }
    // For example, Create makes an IPv4 handle and the target is ::1: the handle is swapped for an
    // IPv6 one. A second attempt gets a fresh handle too. A bound socket cannot be swapped, as its
    // binding would be lost, so it fails instead.
    if (pAddress->sa_family != m_nFamily || m_bConnectTried)
    {
        if (m_bBound)
        {
            m_nLastError = pAddress->sa_family != m_nFamily ? EAFNOSUPPORT : EISCONN;
            return FALSE;
        }
        if (!OpenHandle(pAddress->sa_family))
            return FALSE;
    }
    // Set before the call, so that a failed attempt uses up the handle as well.
    m_bConnectTried = true;
    if (::connect(m_hSocket, pAddress, nLength) == 0)
    {
        StartNotifications();
        return TRUE;
    }
    // A connection still under way also ends here, with EINPROGRESS and notifications off; CSocket
    // turns them on once its wait has succeeded.
    m_nLastError = errno;
    return FALSE;
}

int CAsyncSocket::Send(const void* lpBuf, int nBufLen, int nFlags)
{
    if (m_hSocket == INVALID_SOCKET || nBufLen < 0)
    {
        m_nLastError = EBADF;
        return SOCKET_ERROR;
    }
    // The TLS path does not use nFlags.
    if (m_pTls)
    {
        const int n = m_pTls->Write(lpBuf, nBufLen);
        if (n < 0)
            m_nLastError = errno == EAGAIN ? EWOULDBLOCK : errno;
        return n < 0 ? SOCKET_ERROR : n;
    }
    // May take fewer bytes than offered; CSocket::Send loops until the rest has gone.
    const ssize_t n = ::send(m_hSocket, lpBuf, static_cast<size_t>(nBufLen), nFlags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0)
    {
        m_nLastError = errno == EAGAIN ? EWOULDBLOCK : errno;
        return SOCKET_ERROR;
    }
    return static_cast<int>(n);
}

int CAsyncSocket::Receive(void* lpBuf, int nBufLen, int nFlags)
{
    if (m_hSocket == INVALID_SOCKET || nBufLen < 0)
    {
        m_nLastError = EBADF;
        return SOCKET_ERROR;
    }
    if (m_pTls)
    {
        const int n = m_pTls->Read(lpBuf, nBufLen);
        if (n < 0)
            m_nLastError = errno == EAGAIN ? EWOULDBLOCK : errno;
        return n < 0 ? SOCKET_ERROR : n;
    }
    ssize_t n;
    // A signal can interrupt the call before anything is read, so it is simply repeated.
    do
        n = ::recv(m_hSocket, lpBuf, static_cast<size_t>(nBufLen), nFlags | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0)
    {
        m_nLastError = errno == EAGAIN ? EWOULDBLOCK : errno;
        return SOCKET_ERROR;
    }
    return static_cast<int>(n);
}

// May be called repeatedly, since each member is reset as it is released. The order matters: the
// notifier goes before the descriptor it watches, and the TLS session says goodbye while the
// handle is still open.
void CAsyncSocket::Close()
{
    m_bNotify = false;
    // Deleting the notifier drops whatever activation of it is still pending.
    delete m_pNotifier;
    m_pNotifier = nullptr;
    delete m_pBufferedTimer;
    m_pBufferedTimer = nullptr;
    if (m_pTls)
    {
        m_pTls->Shutdown();  // tells the server, if the socket takes it now
        m_pTls.reset();
    }
    if (m_hSocket != INVALID_SOCKET)
    {
        ::close(m_hSocket);
        m_hSocket = INVALID_SOCKET;
    }
}

void CAsyncSocket::StartNotifications()
{
    m_bNotify = true;
    UpdateNotifier();
}

void CAsyncSocket::AttachTls(std::unique_ptr<CTlsSession> pTls)
{
    m_pTls = std::move(pTls);
    // A socket without a notifier reports nothing, so it needs no timer either.
    if (m_pTls && !m_pBufferedTimer && m_pNotifier)
    {
        m_pBufferedTimer = new QTimer;
        // Zero interval: while running, it fires once on each turn of the event loop.
        // UpdateNotifier starts and stops it.
        m_pBufferedTimer->setInterval(0);
        QObject::connect(m_pBufferedTimer, &QTimer::timeout, m_pBufferedTimer, [this] { OnActivated(); });
    }
}

// The one place that switches notifier and timer, from m_bNotify, the hold count and the TLS
// buffer. Call it after changing any of these.
void CAsyncSocket::UpdateNotifier()
{
    if (!m_pNotifier)
        return;
    const bool bEnable = m_bNotify && g_nHoldDepth == 0;
    if (m_pNotifier->isEnabled() != bEnable)
        m_pNotifier->setEnabled(bEnable);
    if (m_pBufferedTimer)
    {
        // If 300 decrypted bytes waited and the handler read 100, the handle may never turn
        // readable for the other 200; the timer brings them back.
        const bool bBuffered = bEnable && m_pTls && m_pTls->HasBuffered();
        if (bBuffered && !m_pBufferedTimer->isActive())
            m_pBufferedTimer->start();
        else if (!bBuffered && m_pBufferedTimer->isActive())
            m_pBufferedTimer->stop();
    }
}

void CAsyncSocket::OnActivated()
{
    // An activation can still arrive after reporting was stopped or a hold began, so the state is
    // checked again.
    if (!m_bNotify || g_nHoldDepth > 0 || m_hSocket == INVALID_SOCKET)
        return;
    if (m_pTls)
    {
        OnTlsActivated();
        return;
    }
    // A readable socket holds bytes, or has reached its end or an error; a one-byte
    // peek tells which without taking anything.
    char c;
    ssize_t n;
    do
        n = ::recv(m_hSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0)
    {
        if (m_lEvent & FD_READ)
        {
            OnReceive(0);
            return;  // the handler may have deleted this socket
        }
        // Nobody reads: stop the level-triggered calls.
        m_bNotify = false;
        UpdateNotifier();
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    const int nError = n == 0 ? 0 : errno;
    // Switched off before the handler runs: an ended stream stays readable and would be reported
    // again on each turn. OnClose comes last because it may delete this socket.
    m_bNotify = false;
    UpdateNotifier();
    if (m_lEvent & FD_CLOSE)
        OnClose(nError);
}

void CAsyncSocket::OnTlsActivated()
{
    // The TLS layer tells whether application bytes wait: readable records may
    // hold none (a session ticket), or the end of the stream.
    const int nPeek = m_pTls->Peek();
    // Saved at once, because later calls may change errno.
    const int nPeekError = errno;
    if (nPeek > 0)
    {
        if (m_lEvent & FD_READ)
        {
            // A local copy that outlives the socket, so the check after the handler reads nothing
            // of a deleted object.
            const std::weak_ptr<const int> lifetime = m_pLifetime;
            OnReceive(0);
            if (!lifetime.expired())
                UpdateNotifier();  // bytes left inside the TLS layer come back next turn
            return;
        }
        m_bNotify = false;
        UpdateNotifier();
        return;
    }
    // No application bytes yet and the stream goes on, so reporting stays on and only the timer is
    // looked at anew. What falls through is 0, the end, or a lower value, an error.
    if (nPeek == -1)
    {
        UpdateNotifier();
        return;
    }
    m_bNotify = false;
    UpdateNotifier();
    if (m_lEvent & FD_CLOSE)
        OnClose(nPeek == 0 ? 0 : nPeekError);
}
