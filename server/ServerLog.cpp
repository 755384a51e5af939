/*
 * Chooses a way of writing that suits the kind of descriptor, then moves lines through one buffer
 * to it. Write appends and pumps at once; what the descriptor does not take waits in the buffer
 * from m_nPendingPos on, and the write notifier pumps again from the event loop. A write error is
 * final: the buffer is emptied and later lines are ignored.
 */
#include "server/ServerLog.h"

#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

CServerLog::CServerLog(int fd, qsizetype nBound)
    : m_fd(fd)
    , m_nBound(nBound)
{
    if (m_fd < 0)
        return;
    struct stat st = {};
    if (::fstat(m_fd, &st) != 0)
    {
        m_fd = -1;
        return;
    }
    // A failed fcntl gives -1, which has every bit set, O_NONBLOCK too, hence the sign check
    // below.
    const int nFlags = ::fcntl(m_fd, F_GETFL);
    if (S_ISSOCK(st.st_mode))
    {
        m_nMode = Socket;
    }
    else if (S_ISREG(st.st_mode) || (nFlags >= 0 && (nFlags & O_NONBLOCK)))
    {
        m_nMode = Ready;
    }
    else if (S_ISFIFO(st.st_mode))
    {
        // A descriptor of our own on the same pipe can be non-blocking without
        // changing the one we share with whoever started us.
        const QByteArray baPath = "/proc/self/fd/" + QByteArray::number(m_fd);
        m_fdOwned = ::open(baPath.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_fdOwned >= 0)
        {
            m_fd = m_fdOwned;
            m_nMode = Ready;
        }
        else
        {
            m_nMode = Polled;
        }
    }
    else
    {
        m_nMode = Polled;
    }
    // Made only now because m_fd may just have become the reopened pipe. It stays off while
    // nothing waits, since a writable descriptor would fire it without end.
    m_pNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write);
    m_pNotifier->setEnabled(false);
    QObject::connect(m_pNotifier, &QSocketNotifier::activated, m_pNotifier, [this] { Pump(); });
}

CServerLog::~CServerLog()
{
    // Goes before the close, so that it never watches a closed descriptor. Bytes still waiting are
    // not written here; Flush has to run before.
    delete m_pNotifier;
    if (m_fdOwned >= 0)
        ::close(m_fdOwned);
}

void CServerLog::Write(const QByteArray& baLine)
{
    if (m_fd < 0 || m_bBroken)
        return;
    const QByteArray baDropped =
        m_nDropped > 0 ? QByteArray::number(m_nDropped) + " log lines dropped\n" : QByteArray();
    // The 1 is the newline. With a bound of 100 and 80 bytes waiting, a line of 19 just fits and
    // one of 20 is dropped.
    if (GetPending() + baDropped.size() + baLine.size() + 1 > m_nBound)
    {
        ++m_nDropped;
        Pump();
        return;
    }
    if (!baDropped.isEmpty())
    {
        Append(baDropped);
        m_nDropped = 0;
    }
    Append(baLine + '\n');
    Pump();
}

void CServerLog::Append(const QByteArray& baText)
{
    // Written bytes are cut off the front only now and then, not per write.
    if (m_nPendingPos > 0 && m_nPendingPos >= m_baPending.size() / 2)
    {
        // Waiting for half the buffer keeps the bytes moved in step with those written: at 600
        // written of 1000, 400 move.
        m_baPending.remove(0, m_nPendingPos);
        m_nPendingPos = 0;
    }
    m_baPending.append(baText);
}

qsizetype CServerLog::WriteSome(const char* pData, qsizetype nSize)
{
    ssize_t nDone = -1;
    switch (m_nMode)
    {
    case Nowhere:
        return -1;
    case Ready:
        nDone = ::write(m_fd, pData, size_t(nSize));
        break;
    case Socket:
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by
        // default ends the process.
        nDone = ::send(m_fd, pData, size_t(nSize), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    case Polled:
    {
        // A pipe that polls writable takes PIPE_BUF bytes without blocking; a
        // terminal takes at least that much of its own buffer.
        pollfd pfd = {m_fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLOUT))
            return 0;
        nDone = ::write(m_fd, pData, size_t(qMin<qsizetype>(nSize, PIPE_BUF)));
        break;
    }
    }
    if (nDone >= 0)
        return qsizetype(nDone);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

void CServerLog::Pump()
{
    while (GetPending() > 0)
    {
        const qsizetype nDone = WriteSome(m_baPending.constData() + m_nPendingPos, GetPending());
        if (nDone < 0)
        {
            // Nobody can read the log any more: stop trying.
            m_bBroken = true;
            m_baPending.clear();
            m_nPendingPos = 0;
            break;
        }
        if (nDone == 0)
            break;
        m_nPendingPos += nDone;
    }
    if (GetPending() == 0)
    {
        m_baPending.clear();
        m_nPendingPos = 0;
        if (m_nDropped > 0 && !m_bBroken)
        {
            Append(QByteArray::number(m_nDropped) + " log lines dropped\n");
            // Cleared before the nested call, which therefore does not come back to this branch.
            m_nDropped = 0;
            Pump();
            return;
        }
    }
    if (m_pNotifier)
        m_pNotifier->setEnabled(GetPending() > 0);
}

void CServerLog::Flush(int nTimeoutMs)
{
    Pump();
    if (GetPending() == 0 || m_fd < 0)
        return;
    pollfd pfd = {m_fd, POLLOUT, 0};
    while (GetPending() > 0 && ::poll(&pfd, 1, nTimeoutMs) == 1)
    {
        const qsizetype nBefore = GetPending();
        Pump();
        // poll also returns 1 for an error or hang-up; without this check a descriptor that takes
        // nothing could keep the loop spinning.
        if (GetPending() == nBefore)
            break;
    }
}
