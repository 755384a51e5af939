/*
 * Wraps one peer's socket in two persistent libevent events and passes their readiness to the
 * owner, doing no I/O until it is called. Received bytes go to the line reader through Receive,
 * and lines given to Send collect in a queue that Flush hands to the kernel. Pausing adds or
 * removes the events, while holds, throttling and ending are flags that decide whether the owner
 * is asked to resume input. Receive fills one static buffer, so two connections must not run it
 * concurrently.
 */
#include "server/ClientConnection.h"

#include <event2/event.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <new>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{
// Lines handed to one writev.
constexpr int kMaxIov = 256;
}

CClientConnection::CClientConnection(IConnectionOwner* pOwner, event_base* pBase, uint64_t nId,
                                     int fd, size_t nMaxLine)
    : m_pOwner(pOwner)
    , m_pBase(pBase)
    , m_nId(nId)
    , m_fd(fd)
    , m_reader(nMaxLine)
{
    // Without a socket no events are created, which is why the enable functions check the event
    // pointers.
    if (m_fd < 0)
        return;
    m_pReadEvent = event_new(pBase, m_fd, EV_READ | EV_PERSIST, &CClientConnection::OnReadable, this);
    m_pWriteEvent = event_new(pBase, m_fd, EV_WRITE | EV_PERSIST, &CClientConnection::OnWritable, this);
    // A throwing constructor never reaches the destructor, so the events and the descriptor are
    // released here.
    if (!m_pReadEvent || !m_pWriteEvent)
    {
        if (m_pReadEvent)
            event_free(m_pReadEvent);
        if (m_pWriteEvent)
            event_free(m_pWriteEvent);
        ::close(m_fd);
        throw std::bad_alloc();
    }
    // Only reading is armed. A socket with free buffer space is writable, so an armed persistent
    // write event would fire again and again with nothing to send.
    event_add(m_pReadEvent, nullptr);
}

CClientConnection::~CClientConnection()
{
    // The events go before the descriptor, so that libevent never watches a closed number the
    // system may hand out again.
    if (m_pReadEvent)
        event_free(m_pReadEvent);
    if (m_pWriteEvent)
        event_free(m_pWriteEvent);
    if (m_fd >= 0)
        ::close(m_fd);
}

void CClientConnection::OnReadable(int, short, void* pArg)
{
    auto* pSelf = static_cast<CClientConnection*>(pArg);
    pSelf->m_pOwner->Readable(pSelf);
}

void CClientConnection::OnWritable(int, short, void* pArg)
{
    auto* pSelf = static_cast<CClientConnection*>(pArg);
    pSelf->m_pOwner->Writable(pSelf);
}

void CClientConnection::Send(const CSharedLine& line)
{
    // Nothing goes out after the line a closing connection ends with.
    if (m_bEnding || m_bCloseWhenFlushed || line.IsNull())
        return;
    // Both values are taken before the push because the owner is told the difference: a cost going
    // from 4160 to 4200 is reported as 40.
    const bool bStarted = m_queue.IsEmpty();
    const int64_t nCostBefore = m_queue.GetCost();
    m_queue.Push(line);
    m_pOwner->OutputQueued(this, m_queue.GetCost() - nCostBefore, bStarted);
}

bool CClientConnection::Flush(int64_t nNowMs)
{
    while (!m_queue.IsEmpty())
    {
        iovec aIov[kMaxIov];
        const int nIov = m_queue.Gather(aIov, kMaxIov);
        size_t nOffered = 0;
        for (int i = 0; i < nIov; ++i)
            nOffered += aIov[i].iov_len;
        msghdr msg = {};
        msg.msg_iov = aIov;
        msg.msg_iovlen = size_t(nIov);
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which ends the process by default.
        const ssize_t nSent = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (nSent < 0)
        {
            if (errno == EINTR)
                continue;
            // A full socket buffer is not a failure: the rest stays queued and the result is true.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        m_nLastTakenMs = nNowMs;
        m_queue.Consume(size_t(nSent));
        // The kernel took less than was offered: it is full for now.
        if (size_t(nSent) < nOffered)
            break;
    }
    return true;
}

std::string CClientConnection::TakeOutput()
{
    std::string strAll;
    strAll.reserve(size_t(GetQueued()));
    m_queue.AppendTo(strAll);
    DiscardOutput();
    return strAll;
}

void CClientConnection::DiscardOutput()
{
    m_queue.Clear();
}

void CClientConnection::DiscardInput()
{
    // Bounded: a peer that keeps sending gets its reset.
    char aBuffer[4096];
    for (int i = 0; i < 64 && m_fd >= 0; ++i)
    {
        if (::recv(m_fd, aBuffer, sizeof aBuffer, MSG_DONTWAIT) <= 0)
            break;
    }
}

int64_t CClientConnection::Receive(size_t nMax)
{
    // One buffer for every connection (the server has one thread).
    static char s_aBuffer[kMaxReceive];
    // The clamp keeps recv inside the static buffer. Pass at least 1, since a read of 0 bytes
    // returns 0 and looks like the end of the stream.
    nMax = std::min(nMax, kMaxReceive);
    for (;;)
    {
        const ssize_t nGot = ::recv(m_fd, s_aBuffer, nMax, MSG_DONTWAIT);
        if (nGot < 0)
        {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
        }
        if (nGot > 0)
            m_reader.SetChunk(s_aBuffer, size_t(nGot));
        return int64_t(nGot);
    }
}

CClientConnection::EInput CClientConnection::PeekInput() const
{
    char c = 0;
    for (;;)
    {
        // MSG_PEEK leaves the byte in the socket for a later Receive.
        const ssize_t nGot = ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (nGot > 0)
            return Waiting;
        if (nGot < 0 && errno == EINTR)
            continue;
        if (nGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Nothing;
        return Ended;
    }
}

void CClientConnection::SetReadEnabled(bool bEnabled)
{
    if (m_bReadEnabled == bEnabled)
        return;
    m_bReadEnabled = bEnabled;
    if (m_pReadEvent)
    {
        if (bEnabled)
            event_add(m_pReadEvent, nullptr);
        else
            event_del(m_pReadEvent);
    }
}

void CClientConnection::SetWriteEnabled(bool bEnabled)
{
    if (m_bWriteEnabled == bEnabled)
        return;
    m_bWriteEnabled = bEnabled;
    if (m_pWriteEvent)
    {
        if (bEnabled)
            event_add(m_pWriteEvent, nullptr);
        else
            event_del(m_pWriteEvent);
    }
}

void CClientConnection::ReleaseInput()
{
    assert(m_nHolds > 0);
    if (--m_nHolds == 0 && m_bStoppedAtHold)
    {
        // Cleared before the call, so that a new stop recorded during ResumeInput is not lost.
        m_bStoppedAtHold = false;
        m_pOwner->ResumeInput(this);
    }
}

void CClientConnection::SetEnding()
{
    m_bEnding = true;
    SetReadEnabled(false);
    SetWriteEnabled(false);
}

void CClientConnection::EndAfter(int nMs, const char* pszWhy)
{
    // Another call replaces the running countdown. Only the pointer pszWhy is captured, so its
    // text must outlive the timer.
    m_pEndTimer = std::make_unique<CEventTimer>(m_pBase, [this, pszWhy] {
        if (!m_bEnding)
            m_pOwner->EndConnection(this, pszWhy);
    });
    m_pEndTimer->Start(nMs);
}

void CClientConnection::Throttle(int64_t nMs)
{
    SetReadEnabled(false);
    // A pause already running is not restarted, so repeated calls do not prolong it.
    if (m_bThrottled || m_bEnding)
        return;
    m_bThrottled = true;
    if (!m_pRateTimer)
    {
        m_pRateTimer = std::make_unique<CEventTimer>(m_pBase, [this] {
            m_bThrottled = false;
            if (!m_bEnding)
                m_pOwner->ResumeInput(this);
        });
    }
    // The cap also keeps the value within int: 90000 ms becomes 60000.
    m_pRateTimer->Start(int(std::min<int64_t>(nMs, 60 * 1000)));
}
