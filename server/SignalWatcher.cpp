/*
 * Relays SIGINT and SIGTERM through a non-blocking pipe whose descriptors are file-wide, since a
 * signal handler is passed no object. Install opens the pipe, then the notifier, then the
 * handlers; the destructor undoes this in reverse, and in between OnReadable drains the pipe.
 */
#include "server/SignalWatcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
int s_fdRead = -1;
int s_fdWrite = -1;
const int s_aSignals[] = {SIGINT, SIGTERM};

extern "C" void OnSignal(int nSignal)
{
    // A failing write changes errno, which the interrupted code may be about to test.
    const int nSavedErrno = errno;
    const unsigned char c = static_cast<unsigned char>(nSignal);
    // The pipe is non-blocking: when it is full a wake-up is already pending.
    [[maybe_unused]] const ssize_t n = ::write(s_fdWrite, &c, 1);
    errno = nSavedErrno;
}
}

CSignalWatcher::CSignalWatcher(QObject* pParent)
    : QObject(pParent)
{
}

CSignalWatcher::~CSignalWatcher()
{
    if (!m_bInstalled)
        return;
    // Default actions come back before the pipe closes, so that a later signal does not reach
    // OnSignal without a pipe.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int nSignal : s_aSignals)
        ::sigaction(nSignal, &sa, nullptr);
    delete m_pNotifier;
    ::close(s_fdRead);
    ::close(s_fdWrite);
    s_fdRead = s_fdWrite = -1;
}

bool CSignalWatcher::Install()
{
    if (m_bInstalled || s_fdRead >= 0)
    {
        errno = EBUSY;
        return false;
    }
    int aFds[2];
    if (::pipe2(aFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    s_fdRead = aFds[0];
    s_fdWrite = aFds[1];
    // Set before the handlers go in, so that the destructor also cleans up after a failed
    // sigaction.
    m_bInstalled = true;

    m_pNotifier = new QSocketNotifier(s_fdRead, QSocketNotifier::Read);
    connect(m_pNotifier, &QSocketNotifier::activated, this, &CSignalWatcher::OnReadable);

    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int nSignal : s_aSignals)
    {
        if (::sigaction(nSignal, &sa, nullptr) != 0)
            return false;
    }
    return true;
}

void CSignalWatcher::OnReadable()
{
    unsigned char aBuf[64];
    ssize_t n;
    // Ends when the drained pipe makes read return -1; one wake-up may bring several signals.
    while ((n = ::read(s_fdRead, aBuf, sizeof aBuf)) > 0)
    {
        for (ssize_t i = 0; i < n; ++i)
            emit Received(aBuf[i]);
    }
}
