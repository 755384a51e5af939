#include "framework/socket/CSocket.h"

#include "framework/core/TextCodec.h"
#include "framework/socket/CTlsIdentity.h"
#include "framework/socket/CTlsSession.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostInfo>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {
// How long one wait on the socket lasts before pending paint and timer events run.
constexpr int kPollSliceMs = 10;

// User input is left out so that a click cannot start another command in the middle of a blocking
// call.
constexpr QEventLoop::ProcessEventsFlags kWaitFlags =
    QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers;

// An empty function means no hook is set, and LookUp goes to QHostInfo.
HostLookupFn& LookupHook()
{
    static HostLookupFn fn;
    return fn;
}

void LookUp(const QString& strName, QObject* pContext, std::function<void(const QHostInfo&)> done)
{
    if (LookupHook())
        LookupHook()(strName, pContext, std::move(done));
    else
        QHostInfo::lookupHost(strName, pContext, std::move(done));
}

// The socket address of one looked-up address with the port; false for an
// address of neither family.
bool ToSockAddr(const QHostAddress& address, UINT nPort, sockaddr_storage& addr, socklen_t& nLength)
{
    std::memset(&addr, 0, sizeof addr);
    const uint16_t nNetPort = htons(static_cast<uint16_t>(nPort));
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
    {
        auto* pIn = reinterpret_cast<sockaddr_in*>(&addr);
        pIn->sin_family = AF_INET;
        pIn->sin_port = nNetPort;
        pIn->sin_addr.s_addr = htonl(address.toIPv4Address());
        nLength = sizeof(sockaddr_in);
        return true;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
    {
        auto* pIn6 = reinterpret_cast<sockaddr_in6*>(&addr);
        pIn6->sin6_family = AF_INET6;
        pIn6->sin6_port = nNetPort;
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&pIn6->sin6_addr, bytes.c, sizeof bytes.c);
        // A link-local address names its interface.
        if (const QString strScope = address.scopeId(); !strScope.isEmpty())
        {
            // A scope of "2" is used as index 2, while "eth0" is looked up by name; an unknown
            // name gives 0, which means no interface.
            bool bNumeric = false;
            const uint nIndex = strScope.toUInt(&bNumeric);
            pIn6->sin6_scope_id = bNumeric ? nIndex : ::if_nametoindex(strScope.toLocal8Bit().constData());
        }
        nLength = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}
}  // namespace

void AfxSetHostLookupHook(HostLookupFn fnLookup)
{
    LookupHook() = std::move(fnLookup);
}

// Waits until the handle is ready for nEvents, with no time limit of its own. False means that
// poll failed or that the socket was closed or deleted meanwhile; after a deletion the caller must
// not touch any member.
bool CSocket::WaitFor(short nEvents)
{
    const std::weak_ptr<const int> lifetime = GetLifetime();
    // The hold refers to no particular socket, so it can end properly even after this one was
    // deleted.
    const CNotificationHold hold;
    for (;;)
    {
        // The handle is read anew on each turn, because events run in between may have changed it.
        pollfd pfd{GetSocketHandle(), nEvents, 0};
        const int r = ::poll(&pfd, 1, kPollSliceMs);
        if (r > 0)
            return true;  // ready, or failed: the caller's next call tells
        // An interrupted wait counts as a slice in which nothing happened.
        if (r < 0 && errno != EINTR)
        {
            SetLastError(errno);
            return false;
        }
        if (!RunWaitingEvents(lifetime))
            return false;
    }
}

bool CSocket::RunWaitingEvents(const std::weak_ptr<const int>& lifetime)
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(kWaitFlags);
    // Comes before any use of a member, as the events may have deleted this object. In that case
    // no error can be stored.
    if (lifetime.expired())
        return false;
    if (GetSocketHandle() == INVALID_SOCKET)
    {
        SetLastError(ENOTCONN);
        return false;
    }
    return true;
}

// True means that the lookup ended, not that it found something: an unknown name gives an empty
// list, which Connect reports. False means that this socket is gone or closed.
bool CSocket::LookUpHost(const CString& strHost, QList<QHostAddress>& rAddresses)
{
    if (!QCoreApplication::instance())
    {
        // No event loop to wait in: the lookup blocks.
        rAddresses = QHostInfo::fromName(ToQString(strHost)).addresses();
        return true;
    }
    const std::weak_ptr<const int> lifetime = GetLifetime();
    const CNotificationHold hold;
    bool bAnswered = false;
    QList<QHostAddress> found;
    // An answer that comes after this call has returned goes nowhere.
    QObject context;
    // The answer is written into locals of this call by reference. The context is declared after
    // them, so it is destroyed first and cuts the connection while they still exist.
    LookUp(ToQString(strHost), &context, [&bAnswered, &found](const QHostInfo& info) {
        found = info.addresses();
        bAnswered = true;
    });
    for (;;)
    {
        // The answer is delivered through the event loop, so events have to run before bAnswered
        // can change.
        if (!RunWaitingEvents(lifetime))
            return false;
        if (bAnswered)
            break;
        ::poll(nullptr, 0, kPollSliceMs);
    }
    rAddresses = found;
    return true;
}

bool CSocket::SplitTlsAddress(const CString& strAddress, CString& rHost)
{
    static constexpr char kScheme[] = "tls://";
    const std::string& text = strAddress.str();
    if (text.size() < sizeof kScheme - 1)
        return false;
    // The cast is needed because tolower is undefined for negative char values.
    for (size_t i = 0; i < sizeof kScheme - 1; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i])
            return false;
    rHost = CString(text.substr(sizeof kScheme - 1));
    return true;
}

BOOL CSocket::Connect(const CString& strAddress, UINT nHostPort)
{
    m_strTlsFailure.Empty();
    CString strHost = strAddress;
    const bool bTls = SplitTlsAddress(strAddress, strHost);
    if (GetSocketHandle() == INVALID_SOCKET || nHostPort > 65535)
    {
        SetLastError(GetSocketHandle() == INVALID_SOCKET ? EBADF : EINVAL);
        if (bTls)
            m_strTlsFailure = "The connection could not be set up.";
        return FALSE;
    }
    std::vector<std::pair<sockaddr_storage, socklen_t>> targets;
    sockaddr_storage addr;
    socklen_t nLength = 0;
    if (AfxParseAddressLiteral(strHost, nHostPort, addr, nLength))
    {
        targets.emplace_back(addr, nLength);
    }
    else if (!strHost.IsEmpty())
    {
        QList<QHostAddress> addresses;
        // The socket may be deleted by now, so not even the failure text is set.
        if (!LookUpHost(strHost, addresses))
            return FALSE;
        for (const QHostAddress& address : addresses)
            if (ToSockAddr(address, nHostPort, addr, nLength))
                targets.emplace_back(addr, nLength);
    }
    if (targets.empty())
    {
        // A name that does not resolve is no address at all: nothing is attempted.
        SetLastError(EHOSTUNREACH);
        if (bTls)
            m_strTlsFailure = strHost.IsEmpty() ? CString("No server address was given after tls://.")
                                                : CString("No server is known by the name ") + strHost + ".";
        return FALSE;
    }
    // From the second target on, ConnectAddress opens a fresh handle. A bound socket cannot do
    // that, so there the first attempt is the only real one.
    for (const auto& [target, nTargetLength] : targets)
    {
        bool bGone = false;
        if (ConnectAndWait(reinterpret_cast<const sockaddr*>(&target), nTargetLength, bGone))
        {
            if (bTls && !HandshakeAndWait(strHost, nHostPort, bGone))
                return FALSE;  // this server was reached: no other address is tried
            // Comes last, so that no handler runs before the connection, TLS included, is
            // complete.
            StartNotifications();
            return TRUE;
        }
        if (bGone)
            return FALSE;
    }
    if (bTls)
    {
        // This is the error of the last target: if the first of two was unreachable and the second
        // refused, the text speaks of the refusal.
        const int nError = GetLastError();
        if (nError == ECONNREFUSED)
            m_strTlsFailure =
                CString("Nothing is listening at ") + strHost + " port " + std::to_string(nHostPort).c_str() + ".";
        else
            m_strTlsFailure =
                CString("The server at ") + strHost + " cannot be reached (" + std::strerror(nError) + ").";
    }
    return FALSE;
}

void CSocket::FailTls(const CString& strWhy, int nError)
{
    // Copied before Close, which ends the TLS session the text may come from. The error number is
    // set after Close so that it is the one the caller finds.
    m_strTlsFailure = strWhy;
    // Nothing more goes over this handle; the next attempt needs a new one.
    Close();
    SetLastError(nError);
}

// Needs a connected handle. FALSE with rbGone set means that the socket was closed or deleted
// during the wait; otherwise FailTls has closed it and stored the reason.
BOOL CSocket::HandshakeAndWait(const CString& strHost, UINT nPort, bool& rbGone)
{
    std::unique_ptr<CTlsSession> pTls = CTlsSession::Make(GetSocketHandle(), strHost, nPort);
    if (!pTls)
    {
        FailTls("The secure connection could not be set up.", ENOMEM);
        return FALSE;
    }
    // Host and port are captured by copy, because the session keeps this function after the call
    // has returned.
    pTls->SetIdentitySource([this, strHost, nPort](std::unique_ptr<CTlsIdentity>& rpIdentity, CString& rstrWhy) {
        return OnIdentityRequested(strHost, nPort, rpIdentity, rstrWhy) != FALSE;
    });
    // Attached before the first step, so that closing the socket during the handshake also ends
    // the session.
    AttachTls(std::move(pTls));
    const std::weak_ptr<const int> lifetime = GetLifetime();
    const CNotificationHold hold;
    const QDeadlineTimer deadline(m_nHandshakeTimeoutMs);
    for (;;)
    {
        const CTlsSession::Step step = GetTls()->Handshake();
        if (step == CTlsSession::STEP_DONE)
            break;
        if (step == CTlsSession::STEP_FAILED)
        {
            FailTls(GetTls()->FailureText(), ECONNABORTED);
            return FALSE;
        }
        // The session says whether it waits to read or to write, and this can change from step to
        // step.
        pollfd pfd{GetSocketHandle(), GetTls()->WantedEvents(), 0};
        const int r = ::poll(&pfd, 1, kPollSliceMs);
        if (r > 0)
            continue;
        if (r < 0 && errno != EINTR)
        {
            FailTls("The secure handshake could not wait for the server.", errno);
            return FALSE;
        }
        if (deadline.hasExpired())
        {
            // Whole seconds: a limit of 1500 ms is given as 1.
            FailTls(CString("The server did not finish the secure handshake within ") +
                        std::to_string(m_nHandshakeTimeoutMs / 1000).c_str() +
                        " seconds; it may not speak TLS on this port.",
                    ETIMEDOUT);
            return FALSE;
        }
        if (!RunWaitingEvents(lifetime))
        {
            rbGone = true;
            return FALSE;
        }
    }
    // The loop and its deadline are over, so a user may take any time to answer, but the hold
    // lasts until this method returns.
    const CCertificateInfo& info = GetTls()->Certificate();
    if (info.m_nProblems == TLS_PROBLEM_NONE)
        return TRUE;
    // The question may run a dialog, and with it an event loop.
    const BOOL bTrusted = OnUntrustedCertificate(info);
    if (lifetime.expired())
    {
        rbGone = true;
        return FALSE;
    }
    // Looked at before the answer, since a yes is worth nothing once the connection has been
    // closed.
    if (GetSocketHandle() == INVALID_SOCKET || !GetTls())
    {
        SetLastError(ENOTCONN);
        rbGone = true;
        return FALSE;
    }
    if (!bTrusted)
    {
        FailTls("The server's certificate was not trusted, so the connection was closed.", ECONNABORTED);
        return FALSE;
    }
    return TRUE;
}

BOOL CSocket::OnUntrustedCertificate(const CCertificateInfo& rInfo)
{
    (void)rInfo;
    // Refuses by default: unless a derived class overrides this, a certificate with a problem ends
    // the connection.
    return FALSE;
}

BOOL CSocket::OnIdentityRequested(const CString& strHost, UINT nPort, std::unique_ptr<CTlsIdentity>& rpIdentity,
                                  CString& rstrWhy)
{
    (void)strHost;
    (void)nPort;
    (void)rpIdentity;
    (void)rstrWhy;
    // By default no identity is supplied, yet the request counts as answered.
    return TRUE;
}

CString CSocket::GetTlsVersion() const
{
    return GetTls() ? GetTls()->Version() : CString();
}

const CCertificateInfo* CSocket::GetPeerCertificate() const
{
    // The pointer leads into the TLS session and is valid until the socket is closed or its handle
    // replaced. Null on a plain connection.
    return GetTls() ? &GetTls()->Certificate() : nullptr;
}

BOOL CSocket::ConnectAndWait(const sockaddr* pAddress, socklen_t nLength, bool& rbGone)
{
    if (ConnectAddress(pAddress, nLength))
        return TRUE;  // (loopback) connected at once
    // A real failure leaves rbGone as it is, so Connect moves on to the next address.
    if (GetLastError() != EINPROGRESS)
        return FALSE;
    if (!WaitFor(POLLOUT))
    {
        // Deleted or closed meanwhile: no further address is tried.
        rbGone = true;
        return FALSE;
    }
    // Writability says only that the attempt has ended; SO_ERROR tells how, with 0 for success.
    int nError = 0;
    socklen_t nErrorLength = sizeof nError;
    if (::getsockopt(GetSocketHandle(), SOL_SOCKET, SO_ERROR, &nError, &nErrorLength) != 0)
        nError = errno;
    if (nError != 0)
    {
        SetLastError(nError);
        return FALSE;
    }
    return TRUE;
}

// Sends everything or returns SOCKET_ERROR, in which case part of the data may already have gone
// out. With no bytes to send it returns 0 without touching the socket.
int CSocket::Send(const void* lpBuf, int nBufLen, int nFlags)
{
    if (nBufLen < 0 || (!lpBuf && nBufLen > 0))
    {
        SetLastError(EINVAL);
        return SOCKET_ERROR;
    }
    const char* p = static_cast<const char*>(lpBuf);
    int nSent = 0;
    while (nSent < nBufLen)
    {
        // Of 10000 bytes the socket may take 4096; the next turn then offers the remaining 5904.
        // The class name is needed, as a plain Send would call this method again.
        const int n = CAsyncSocket::Send(p + nSent, nBufLen - nSent, nFlags);
        if (n > 0)
        {
            nSent += n;
            continue;
        }
        if (n == SOCKET_ERROR && GetLastError() == EWOULDBLOCK)
        {
            // TLS may need to read before it can write on.
            if (!WaitFor(GetTls() ? GetTls()->WantedEvents() : POLLOUT))
                return SOCKET_ERROR;
            continue;
        }
        // A count of 0 also ends here instead of repeating the call without progress.
        return SOCKET_ERROR;
    }
    return nSent;
}
