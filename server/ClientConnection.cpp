#include "server/ClientConnection.h"

#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{
// Pieces handed to one writev.
constexpr int kMaxIov = 64;
}

CClientConnection::CClientConnection(IConnectionOwner* pOwner, quint64 nId, int fd,
                                     qsizetype nMaxLine)
    : m_pOwner(pOwner)
    , m_nId(nId)
    , m_fd(fd)
    , m_reader(nMaxLine)
{
    if (m_fd < 0)
        return;
    m_pReadNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read);
    QObject::connect(m_pReadNotifier, &QSocketNotifier::activated, m_pReadNotifier,
                     [this] { m_pOwner->Readable(this); });
    m_pWriteNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write);
    m_pWriteNotifier->setEnabled(false);
    QObject::connect(m_pWriteNotifier, &QSocketNotifier::activated, m_pWriteNotifier,
                     [this] { m_pOwner->Writable(this); });
}

CClientConnection::~CClientConnection()
{
    delete m_pReadNotifier;
    delete m_pWriteNotifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

void CClientConnection::Send(const QByteArray& baLine)
{
    // Nothing goes out after the line a closing connection ends with.
    if (m_bEnding || m_bCloseWhenFlushed || baLine.isEmpty())
        return;
    qint64 nCost = 0;
    if (baLine.size() >= kShareFrom)
    {
        nCost = baLine.size() + kPieceCost;
        m_dqOut.push_back({baLine, nCost});
        m_bTailOwned = false;
    }
    else if (m_bTailOwned && m_dqOut.back().ba.size() + baLine.size() <= kBlock)
    {
        m_dqOut.back().ba.append(baLine);
    }
    else
    {
        QByteArray baBlock;
        baBlock.reserve(kBlock);
        baBlock.append(baLine);
        nCost = kBlock + kPieceCost;
        m_dqOut.push_back({std::move(baBlock), nCost});
        m_bTailOwned = true;
    }
    const bool bStarted = m_nQueued == 0;
    m_nQueued += baLine.size();
    m_nCost += nCost;
    m_pOwner->OutputQueued(this, nCost, bStarted);
}

bool CClientConnection::Flush(qint64 nNowMs)
{
    while (!m_dqOut.empty())
    {
        iovec aIov[kMaxIov];
        int nIov = 0;
        for (auto it = m_dqOut.begin(); it != m_dqOut.end() && nIov < kMaxIov; ++it, ++nIov)
        {
            const qsizetype nSkip = nIov == 0 ? m_nHeadOffset : 0;
            aIov[nIov].iov_base = const_cast<char*>(it->ba.constData() + nSkip);
            aIov[nIov].iov_len = size_t(it->ba.size() - nSkip);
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
        qsizetype nLeft = qsizetype(nSent);
        while (nLeft > 0)
        {
            const qsizetype nHead = m_dqOut.front().ba.size() - m_nHeadOffset;
            if (nLeft < nHead)
            {
                m_nHeadOffset += nLeft;
                break;
            }
            nLeft -= nHead;
            m_nCost -= m_dqOut.front().nCost;
            m_dqOut.pop_front();
            m_nHeadOffset = 0;
        }
        if (m_dqOut.empty())
            m_bTailOwned = false;
        // The kernel took less than was offered: it is full for now.
        size_t nOffered = 0;
        for (int i = 0; i < nIov; ++i)
            nOffered += aIov[i].iov_len;
        if (size_t(nSent) < nOffered)
            break;
    }
    return true;
}

QByteArray CClientConnection::TakeOutput()
{
    QByteArray baAll;
    baAll.reserve(m_nQueued);
    for (const SPiece& piece : m_dqOut)
        baAll.append(piece.ba);
    baAll.remove(0, m_nHeadOffset);
    DiscardOutput();
    return baAll;
}

void CClientConnection::DiscardOutput()
{
    m_dqOut.clear();
    m_nHeadOffset = 0;
    m_bTailOwned = false;
    m_nQueued = 0;
    m_nCost = 0;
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

qsizetype CClientConnection::Receive(qsizetype nMax)
{
    // One buffer for every connection (the server has one thread); only what
    // arrived is kept while it waits to be run.
    static char s_aBuffer[kMaxReceive];
    nMax = qMin(nMax, kMaxReceive);
    for (;;)
    {
        const ssize_t nGot = ::recv(m_fd, s_aBuffer, size_t(nMax), MSG_DONTWAIT);
        if (nGot < 0)
        {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
        }
        if (nGot > 0)
            m_reader.Append(QByteArray(s_aBuffer, qsizetype(nGot)));
        return qsizetype(nGot);
    }
}

void CClientConnection::SetReadEnabled(bool bEnabled)
{
    if (m_bReadEnabled == bEnabled)
        return;
    m_bReadEnabled = bEnabled;
    if (m_pReadNotifier)
        m_pReadNotifier->setEnabled(bEnabled);
}

void CClientConnection::SetWriteEnabled(bool bEnabled)
{
    if (m_bWriteEnabled == bEnabled)
        return;
    m_bWriteEnabled = bEnabled;
    if (m_pWriteNotifier)
        m_pWriteNotifier->setEnabled(bEnabled);
}

void CClientConnection::ReleaseInput()
{
    Q_ASSERT(m_nHolds > 0);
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
