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
// Pieces handed to one writev.
constexpr int kMaxIov = 64;
// An empty queue gives back storage past this many references.
constexpr size_t kKeepPieces = 32;
}

CClientConnection::CClientConnection(IConnectionOwner* pOwner, event_base* pBase, uint64_t nId,
                                     int fd, size_t nMaxLine)
    : m_pOwner(pOwner)
    , m_pBase(pBase)
    , m_nId(nId)
    , m_fd(fd)
    , m_reader(nMaxLine)
{
    if (m_fd < 0)
        return;
    m_pReadEvent = event_new(pBase, m_fd, EV_READ | EV_PERSIST, &CClientConnection::OnReadable, this);
    m_pWriteEvent = event_new(pBase, m_fd, EV_WRITE | EV_PERSIST, &CClientConnection::OnWritable, this);
    if (!m_pReadEvent || !m_pWriteEvent)
    {
        if (m_pReadEvent)
            event_free(m_pReadEvent);
        if (m_pWriteEvent)
            event_free(m_pWriteEvent);
        ::close(m_fd);
        throw std::bad_alloc();
    }
    event_add(m_pReadEvent, nullptr);
}

CClientConnection::~CClientConnection()
{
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
    m_vOut.push_back(line);
    const bool bStarted = m_nQueued == 0;
    m_nQueued += int64_t(line.Size());
    m_nRefCost += kPieceCost;
    m_pOwner->OutputQueued(this, kPieceCost, bStarted);
}

void CClientConnection::PopFront()
{
    m_vOut[m_nHead] = CSharedLine();
    ++m_nHead;
    m_nHeadOffset = 0;
    m_nRefCost -= kPieceCost;
    if (m_nHead == m_vOut.size())
    {
        m_nHead = 0;
        if (m_vOut.capacity() > kKeepPieces)
            std::vector<CSharedLine>().swap(m_vOut);
        else
            m_vOut.clear();
    }
    else if (m_nHead >= 1024 && m_nHead * 2 >= m_vOut.size())
    {
        // The written front is cut off now and then, not per line.
        m_vOut.erase(m_vOut.begin(), m_vOut.begin() + ptrdiff_t(m_nHead));
        m_nHead = 0;
    }
}

bool CClientConnection::Flush(int64_t nNowMs)
{
    while (m_nHead < m_vOut.size())
    {
        iovec aIov[kMaxIov];
        int nIov = 0;
        size_t nOffered = 0;
        for (size_t i = m_nHead; i < m_vOut.size() && nIov < kMaxIov; ++i, ++nIov)
        {
            const size_t nSkip = i == m_nHead ? m_nHeadOffset : 0;
            aIov[nIov].iov_base = const_cast<char*>(m_vOut[i].Data() + nSkip);
            aIov[nIov].iov_len = m_vOut[i].Size() - nSkip;
            nOffered += aIov[nIov].iov_len;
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
        m_nQueued -= nSent;
        size_t nLeft = size_t(nSent);
        while (nLeft > 0)
        {
            const size_t nHead = m_vOut[m_nHead].Size() - m_nHeadOffset;
            if (nLeft < nHead)
            {
                m_nHeadOffset += nLeft;
                break;
            }
            nLeft -= nHead;
            PopFront();
        }
        // The kernel took less than was offered: it is full for now.
        if (size_t(nSent) < nOffered)
            break;
    }
    return true;
}

std::string CClientConnection::TakeOutput()
{
    std::string strAll;
    strAll.reserve(size_t(m_nQueued));
    for (size_t i = m_nHead; i < m_vOut.size(); ++i)
        strAll.append(m_vOut[i].View().substr(i == m_nHead ? m_nHeadOffset : 0));
    DiscardOutput();
    return strAll;
}

void CClientConnection::DiscardOutput()
{
    std::vector<CSharedLine>().swap(m_vOut);
    m_nHead = 0;
    m_nHeadOffset = 0;
    m_nQueued = 0;
    m_nRefCost = 0;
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
    m_pEndTimer = std::make_unique<CEventTimer>(m_pBase, [this, pszWhy] {
        if (!m_bEnding)
            m_pOwner->EndConnection(this, pszWhy);
    });
    m_pEndTimer->Start(nMs);
}
