/*
 * Queues log lines in m_strPending and writes them without blocking the loop. Write appends a
 * line, and Pump hands the buffer to WriteSome until it is empty or the descriptor takes no more;
 * the write event, if Watch has set one up, then calls Pump again. m_nPendingPos marks how much of
 * the buffer is already written. A line that does not fit is counted in m_nDropped, and the count
 * goes out later as a line of its own. After a write error the log stays silent for good.
 */
#include "server/ops/ServerLog.h"

#include <event2/event.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

CServerLog::CServerLog(int fd, size_t nBound)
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
        const std::string strPath = "/proc/self/fd/" + std::to_string(m_fd);
        m_fdOwned = ::open(strPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_fdOwned >= 0)
        {
            // m_fd now names the owned descriptor; the destructor closes that one and leaves the
            // caller's open.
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
}

CServerLog::~CServerLog()
{
    if (m_pEvent)
        event_free(m_pEvent);
    if (m_fdOwned >= 0)
        ::close(m_fdOwned);
}

void CServerLog::Watch(event_base* pBase)
{
    if (m_fd < 0 || m_pEvent)
        return;
    // Regular files are always writable, and epoll refuses them: they need no watch.
    struct stat st = {};
    if (::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode))
        return;
    m_pEvent = event_new(pBase, m_fd, EV_WRITE | EV_PERSIST, &CServerLog::OnWritable, this);
    SetWatching(GetPending() > 0);
}

void CServerLog::OnWritable(int, short, void* pArg)
{
    static_cast<CServerLog*>(pArg)->Pump();
}

// The event is persistent, so it may be added only while bytes wait; on a writable descriptor it
// would otherwise fire without end.
void CServerLog::SetWatching(bool bOn)
{
    if (!m_pEvent || bOn == m_bWatching)
        return;
    m_bWatching = bOn;
    if (bOn)
        event_add(m_pEvent, nullptr);
    else
        event_del(m_pEvent);
}

void CServerLog::Write(std::string_view line)
{
    if (m_fd < 0 || m_bBroken)
        return;
    const std::string strDropped = m_nDropped > 0 ? std::to_string(m_nDropped) + " log lines dropped\n" : std::string();
    // The 1 is the newline. With a bound of 100 and 90 bytes waiting, a line of 10 makes 101 and
    // is dropped; one of 9 fits.
    if (GetPending() + strDropped.size() + line.size() + 1 > m_nBound)
    {
        ++m_nDropped;
        Pump();
        return;
    }
    if (!strDropped.empty())
    {
        Append(strDropped);
        m_nDropped = 0;
    }
    Append(line);
    Append("\n");
    Pump();
}

void CServerLog::Append(std::string_view text)
{
    // Written bytes are cut off the front only now and then, not per write.
    if (m_nPendingPos > 0 && m_nPendingPos >= m_strPending.size() / 2)
    {
        // The bytes moved are about as many as those freed, or fewer, which keeps the cost per
        // line low.
        m_strPending.erase(0, m_nPendingPos);
        m_nPendingPos = 0;
    }
    m_strPending.append(text);
}

int64_t CServerLog::WriteSome(const char* pData, size_t nSize)
{
    ssize_t nDone = -1;
    switch (m_nMode)
    {
    case Nowhere:
        return -1;
    case Ready:
        nDone = ::write(m_fd, pData, nSize);
        break;
    case Socket:
        nDone = ::send(m_fd, pData, nSize, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    case Polled:
    {
        // A pipe that polls writable takes PIPE_BUF bytes without blocking; a
        // terminal takes at least that much of its own buffer.
        pollfd pfd = {m_fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLOUT))
            return 0;
        nDone = ::write(m_fd, pData, std::min<size_t>(nSize, PIPE_BUF));
        break;
    }
    }
    if (nDone >= 0)
        return int64_t(nDone);
    // 0 means try later, not failure; an interrupted write is repeated by a later Pump.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

void CServerLog::Pump()
{
    while (GetPending() > 0)
    {
        const int64_t nDone = WriteSome(m_strPending.data() + m_nPendingPos, GetPending());
        if (nDone < 0)
        {
            // Nobody can read the log any more: stop trying.
            m_bBroken = true;
            std::string().swap(m_strPending);
            m_nPendingPos = 0;
            break;
        }
        if (nDone == 0)
            break;
        m_nPendingPos += size_t(nDone);
    }
    if (GetPending() == 0)
    {
        m_strPending.clear();
        if (m_strPending.capacity() > 4096)
            std::string().swap(m_strPending);
        m_nPendingPos = 0;
        if (m_nDropped > 0 && !m_bBroken)
        {
            Append(std::to_string(m_nDropped) + " log lines dropped\n");
            // Cleared before the call, so the nested Pump does not enter this branch again and the
            // recursion ends after one step.
            m_nDropped = 0;
            Pump();
            return;
        }
    }
    SetWatching(GetPending() > 0);
}

void CServerLog::Flush(int nTimeoutMs)
{
    Pump();
    if (GetPending() == 0 || m_fd < 0)
        return;
    pollfd pfd = {m_fd, POLLOUT, 0};
    // nTimeoutMs applies to each wait. A round that writes nothing ends the loop, since poll could
    // report the descriptor ready again at once.
    while (GetPending() > 0 && ::poll(&pfd, 1, nTimeoutMs) == 1)
    {
        const size_t nBefore = GetPending();
        Pump();
        if (GetPending() == nBefore)
            break;
    }
}
