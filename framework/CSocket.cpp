/*
 * Turns the non-blocking calls of CAsyncSocket into ones that finish before returning. Connect and
 * Send try the base call first and go to WaitFor only when it reports that it would have to wait;
 * WaitFor alternates short polls with turns of the event loop.
 */
#include "framework/CSocket.h"

#include <QCoreApplication>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace {
// How long one wait on the socket lasts before pending paint and timer events run.
constexpr int kPollSliceMs = 10;
}

bool CSocket::WaitFor(short nEvents)
{
    // Taken before any event runs, because a handler may delete this socket; the local copy can
    // still be asked afterwards.
    const std::weak_ptr<const int> lifetime = GetLifetime();
    const CNotificationHold hold;
    for (;;) {
        pollfd pfd{GetSocketHandle(), nEvents, 0};
        const int r = ::poll(&pfd, 1, kPollSliceMs);
        if (r > 0)
            return true;  // ready, or failed: the caller's next call tells
        if (r < 0 && errno != EINTR) {
            SetLastError(errno);
            return false;
        }
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                            QEventLoop::ExcludeSocketNotifiers);
        // Must come before the handle check, which reads a member of an object that may be gone.
        if (lifetime.expired())
            return false;
        if (GetSocketHandle() == INVALID_SOCKET) {
            SetLastError(ENOTCONN);
            return false;
        }
    }
}

BOOL CSocket::Connect(const CString& strHost, UINT nHostPort)
{
    if (CAsyncSocket::Connect(strHost, nHostPort))
        return TRUE;
    if (GetLastError() != EINPROGRESS)
        return FALSE;
    if (!WaitFor(POLLOUT))
        return FALSE;
    // Writability only means the attempt has ended; SO_ERROR tells whether it succeeded.
    int nError = 0;
    socklen_t nLen = sizeof nError;
    if (::getsockopt(GetSocketHandle(), SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0)
        nError = errno;
    if (nError != 0) {
        SetLastError(nError);
        return FALSE;
    }
    StartNotifications();
    return TRUE;
}

int CSocket::Send(const void* lpBuf, int nBufLen, int nFlags)
{
    if (nBufLen < 0 || (!lpBuf && nBufLen > 0)) {
        SetLastError(EINVAL);
        return SOCKET_ERROR;
    }
    const char* p = static_cast<const char*>(lpBuf);
    int nSent = 0;
    // If 600 of 1000 bytes are taken, the next call offers the remaining 400 from offset 600. A
    // length of 0 skips the loop and returns 0.
    while (nSent < nBufLen) {
        const int n = CAsyncSocket::Send(p + nSent, nBufLen - nSent, nFlags);
        if (n > 0) {
            nSent += n;
            continue;
        }
        if (n == SOCKET_ERROR && GetLastError() == EWOULDBLOCK) {
            if (!WaitFor(POLLOUT))
                return SOCKET_ERROR;
            continue;
        }
        return SOCKET_ERROR;
    }
    return nSent;
}
