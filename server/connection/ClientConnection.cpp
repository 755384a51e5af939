#include "server/connection/ClientConnection.h"

#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {
// Lines handed to one writev.
constexpr int kMaxIov = 256;

// One buffer the lines of a write are gathered into, for every connection
// a thread writes.
thread_local char t_aGather[CClientConnection::kPlainGather];
static_assert(CClientConnection::kTlsRecord <= CClientConnection::kPlainGather);

// Copies the bytes aIov points at into t_aGather, up to nMax; the count.
size_t GatherLines(const iovec* aIov, int nIov, size_t nMax)
{
    size_t nSize = 0;
    for (int i = 0; i < nIov && nSize < nMax; ++i)
    {
        const size_t nTake = std::min(aIov[i].iov_len, nMax - nSize);
        std::memcpy(t_aGather + nSize, aIov[i].iov_base, nTake);
        nSize += nTake;
    }
    return nSize;
}
}  // namespace

CClientConnection::CClientConnection(IConnectionOwner* pOwner, event_base* pBase, uint64_t nId, int fd, size_t nMaxLine,
                                     SSL* pSsl)
    : m_pOwner(pOwner)
    , m_pBase(pBase)
    , m_nId(nId)
    , m_fd(fd)
    , m_reader(nMaxLine)
    , m_pSsl(pSsl)
{
    m_pReadEvent = event_new(pBase, m_fd, EV_READ | EV_PERSIST, &CClientConnection::OnReadable, this);
    m_pWriteEvent = event_new(pBase, m_fd, EV_WRITE | EV_PERSIST, &CClientConnection::OnWritable, this);
    if (!m_pReadEvent || !m_pWriteEvent)
    {
        if (m_pReadEvent)
            event_free(m_pReadEvent);
        if (m_pWriteEvent)
            event_free(m_pWriteEvent);
        ::close(m_fd);
        if (m_pSsl)
            SSL_free(m_pSsl);
        throw std::bad_alloc();
    }
    ApplyInterest();
}

CClientConnection::~CClientConnection()
{
    m_broadcasts.Leave(m_pOwner->GetBroadcasts());
    if (m_pSsl)
    {
        // A sound session ends with close_notify, if the socket takes it now;
        // the peer then knows that nothing was cut off.
        if (!m_bTlsBroken)
        {
            ERR_clear_error();
            SSL_shutdown(m_pSsl);
        }
        ERR_clear_error();
        SSL_free(m_pSsl);
    }
    if (m_pReadEvent)
        event_free(m_pReadEvent);
    if (m_pWriteEvent)
        event_free(m_pWriteEvent);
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
    const bool bRead = pSelf->m_bReadWantsWrite;
    pSelf->m_bReadWantsWrite = false;
    pSelf->ApplyInterest();
    pSelf->m_pOwner->Writable(pSelf);
    // The read that had to send first goes on, if the connection still reads.
    if (bRead && !pSelf->m_bEnding && pSelf->m_bReadEnabled)
        pSelf->m_pOwner->Readable(pSelf);
}

std::string CClientConnection::DescribeTls() const
{
    if (!m_pSsl)
        return {};
    std::string strVersion = SSL_get_version(m_pSsl);
    // "TLSv1.3" as people write it.
    if (strVersion.starts_with("TLSv"))
        strVersion = "TLS " + strVersion.substr(4);
    return strVersion + ", " + SSL_get_cipher_name(m_pSsl);
}

void CClientConnection::Deliver(const CSharedLine& line)
{
    // Nothing goes out after the line a closing connection ends with.
    if (m_bEnding || m_bCloseWhenFlushed || m_bWriteFailed || line.IsNull())
        return;
    // After what the room said to everybody before it.
    TakeBroadcastsNow();
    const bool bStarted = m_queue.IsEmpty();
    const int64_t nCostBefore = m_queue.GetCost();
    m_queue.Push(line);
    m_pOwner->OutputQueued(this, m_queue.GetCost() - nCostBefore, bStarted);
}

void CClientConnection::SetAudience(uint8_t nAudience)
{
    m_nRoomAudience = nAudience;
    ApplyAudience();
}

void CClientConnection::ApplyAudience()
{
    const uint8_t nAudience = m_bEnding || m_bCloseWhenFlushed || m_bWriteFailed ? 0 : m_nRoomAudience;
    if (nAudience == m_broadcasts.GetAudience())
        return;
    // What it was sent as a member of the old audiences comes first.
    TakeBroadcastsNow();
    m_broadcasts.SetAudience(m_pOwner->GetBroadcasts(), nAudience);
}

uint32_t CClientConnection::TakeBroadcasts(int64_t nNowMs)
{
    const CBroadcastLog& log = m_pOwner->GetBroadcasts();
    if (m_queue.IsEmpty() && m_broadcasts.GetPending(log) > 0)
        m_nLastTakenMs = nNowMs;
    return m_broadcasts.Take(log, [this](CSharedLine&& line) { m_queue.Push(std::move(line)); });
}

void CClientConnection::TakeBroadcastsNow()
{
    if (GetBroadcastsPending() == 0)
        return;
    const bool bStarted = m_queue.IsEmpty();
    const int64_t nCostBefore = m_queue.GetCost();
    const uint32_t nTaken = TakeBroadcasts(m_nLastTakenMs);
    m_pOwner->BroadcastsTaken(this, m_queue.GetCost() - nCostBefore, nTaken, bStarted);
}

void CClientConnection::SetCloseWhenFlushed()
{
    m_bCloseWhenFlushed = true;
    ApplyAudience();
}

void CClientConnection::SetWriteFailed()
{
    m_bWriteFailed = true;
    ApplyAudience();
}

bool CClientConnection::Flush(int64_t nNowMs)
{
    return m_pSsl ? FlushTls(nNowMs) : FlushPlain(nNowMs);
}

bool CClientConnection::FlushPlain(int64_t nNowMs)
{
    // Lines are short and many: the kernel copies a gathered buffer far
    // faster than the same bytes as one segment a line. A line that fills
    // the buffer by itself goes straight from the queue.
    while (!m_queue.IsEmpty())
    {
        iovec aIov[kMaxIov];
        int nIov = m_queue.Gather(aIov, kMaxIov);
        size_t nOffered = 0;
        if (nIov > 1 && aIov[0].iov_len < kPlainGather)
        {
            nOffered = GatherLines(aIov, nIov, kPlainGather);
            aIov[0].iov_base = t_aGather;
            aIov[0].iov_len = nOffered;
            nIov = 1;
        }
        else
        {
            for (int i = 0; i < nIov; ++i)
                nOffered += aIov[i].iov_len;
        }
        msghdr msg = {};
        msg.msg_iov = aIov;
        msg.msg_iovlen = size_t(nIov);
        const ssize_t nSent = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (nSent < 0)
        {
            if (errno == EINTR)
                continue;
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

bool CClientConnection::FlushTls(int64_t nNowMs)
{
    while (!m_queue.IsEmpty())
    {
        iovec aIov[kMaxIov];
        const int nIov = m_queue.Gather(aIov, kMaxIov);
        const char* pData = static_cast<const char*>(aIov[0].iov_base);
        size_t nSize = aIov[0].iov_len;
        // A single line, or one that fills a record by itself, goes as it is.
        // Otherwise lines are gathered up to a record. Either way a retry
        // offers the same first bytes and never fewer of them, as OpenSSL
        // requires after a write it could not finish.
        if (nIov > 1 && nSize < kTlsRecord)
        {
            nSize = GatherLines(aIov, nIov, kTlsRecord);
            pData = t_aGather;
        }
        ERR_clear_error();
        size_t nWritten = 0;
        const int nResult = SSL_write_ex(m_pSsl, pData, nSize, &nWritten);
        if (nResult == 1)
        {
            m_nLastTakenMs = nNowMs;
            m_queue.Consume(nWritten);
            if (nWritten < nSize)
                break;
            continue;
        }
        switch (SSL_get_error(m_pSsl, nResult))
        {
        case SSL_ERROR_WANT_WRITE:
            return true;
        case SSL_ERROR_SYSCALL:
            if (errno == EINTR)
                continue;
            [[fallthrough]];
        default:
            // Renegotiation is refused, so a write never waits for a read.
            m_bTlsBroken = true;
            ERR_clear_error();
            return false;
        }
    }
    return true;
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

int64_t CClientConnection::Receive(char* pBuffer, size_t nMax)
{
    nMax = std::min(nMax, kMaxReceive);
    if (m_pSsl)
    {
        const int64_t nGot = ReceiveTls(pBuffer, nMax);
        if (nGot > 0)
            m_reader.SetChunk(pBuffer, size_t(nGot));
        return nGot;
    }
    for (;;)
    {
        const ssize_t nGot = ::recv(m_fd, pBuffer, nMax, MSG_DONTWAIT);
        if (nGot < 0)
        {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
        }
        if (nGot > 0)
            m_reader.SetChunk(pBuffer, size_t(nGot));
        return int64_t(nGot);
    }
}

CClientConnection::EInput CClientConnection::PeekInput() const
{
    // Over TLS, bytes in the socket may be a record that holds no line; they
    // count as waiting all the same, which only makes the wait start sooner.
    if (HasBufferedInput())
        return Waiting;
    char c = 0;
    for (;;)
    {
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

int64_t CClientConnection::ReceiveTls(char* pBuffer, size_t nMax)
{
    for (;;)
    {
        ERR_clear_error();
        size_t nGot = 0;
        const int nResult = SSL_read_ex(m_pSsl, pBuffer, nMax, &nGot);
        if (nResult == 1)
            return int64_t(nGot);
        switch (SSL_get_error(m_pSsl, nResult))
        {
        case SSL_ERROR_WANT_READ:
            return -1;
        case SSL_ERROR_WANT_WRITE:
            // Reading waits until the socket takes what OpenSSL must send;
            // meanwhile the read event would only report the same again.
            // The main thread applies that (SetReadEnabled after a -1).
            m_bReadWantsWrite = true;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_SYSCALL:
            if (errno == EINTR)
                continue;
            m_bTlsBroken = true;
            ERR_clear_error();
            return errno == 0 ? 0 : -2;
        default:
            m_bTlsBroken = true;
            ERR_clear_error();
            return -2;
        }
    }
}

bool CClientConnection::HasBufferedInput() const
{
    return m_pSsl && SSL_has_pending(m_pSsl) == 1;
}

void CClientConnection::SetReadEnabled(bool bEnabled)
{
    m_bReadEnabled = bEnabled;
    ApplyInterest();
}

void CClientConnection::SetWriteEnabled(bool bEnabled)
{
    m_bWriteEnabled = bEnabled;
    ApplyInterest();
}

void CClientConnection::ApplyInterest()
{
    if (!m_pReadEvent)
        return;
    const bool bRead = m_bReadEnabled && !m_bReadWantsWrite && !m_bEnding;
    const bool bWrite = (m_bWriteEnabled || m_bReadWantsWrite) && !m_bEnding;
    if (bRead != m_bReadWatched)
    {
        m_bReadWatched = bRead;
        if (bRead)
            event_add(m_pReadEvent, nullptr);
        else
            event_del(m_pReadEvent);
    }
    if (bWrite != m_bWriteWatched)
    {
        m_bWriteWatched = bWrite;
        if (bWrite)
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
        m_bStoppedAtHold = false;
        m_pOwner->ResumeInput(this);
    }
}

void CClientConnection::SetEnding()
{
    m_bEnding = true;
    ApplyAudience();
    SetReadEnabled(false);
    SetWriteEnabled(false);
}

void CClientConnection::EndAfter(int nMs, const char* pszWhy)
{
    m_pEndTimer = std::make_unique<CEventTimer>(m_pBase, [this, pszWhy] {
        if (!m_bEnding)
            m_pOwner->EndConnection(this, pszWhy);
    });
    m_pEndTimer->Start(nMs);
}

void CClientConnection::Throttle(int64_t nMs)
{
    SetReadEnabled(false);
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
    m_pRateTimer->Start(int(std::min<int64_t>(nMs, 60 * 1000)));
}
