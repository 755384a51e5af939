#include "server/operators/StateWriter.h"

#include <event2/event.h>

#include <cerrno>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

CStateWriter::CStateWriter(event_base* pBase, std::string strDir, DoneFn done)
    : m_strDir(std::move(strDir))
    , m_done(std::move(done))
    , m_later(pBase, [this] { Deliver(); })
{
    m_fdWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fdWake >= 0)
    {
        m_pWake = event_new(pBase, m_fdWake, EV_READ | EV_PERSIST, &CStateWriter::OnWoken, this);
        if (m_pWake)
            event_add(m_pWake, nullptr);
    }
}

CStateWriter::~CStateWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
    }
    m_cvWork.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (m_pWake)
        event_free(m_pWake);
    if (m_fdWake >= 0)
        ::close(m_fdWake);
}

uint64_t CStateWriter::Post(StateFile::SSnapshot snapshot)
{
    const uint64_t nSeq = ++m_nPosted;
    if (!m_pWake)
    {
        // Nothing could tell the loop of a write: it is done here, and told
        // once the caller has its number.
        SResult result{nSeq, true, {}};
        result.bOk = StateFile::Write(m_strDir, StateFile::Text(std::move(snapshot)), result.strError);
        {
            std::lock_guard lock(m_mutex);
            m_last = std::move(result);
            m_bUnreported = true;
        }
        m_later.Start(0);
        return nSeq;
    }
    {
        std::lock_guard lock(m_mutex);
        m_pending = std::move(snapshot);
        m_nPendingSeq = nSeq;
    }
    m_cvWork.notify_one();
    if (!m_thread.joinable())
        m_thread = std::thread(&CStateWriter::Run, this);
    return nSeq;
}

bool CStateWriter::Finish(std::string& strError)
{
    std::unique_lock lock(m_mutex);
    m_cvIdle.wait(lock, [this] { return m_nPendingSeq == 0 && !m_bWriting; });
    m_bUnreported = false;
    strError = m_last.strError;
    return m_last.bOk;
}

void CStateWriter::Run()
{
    std::unique_lock lock(m_mutex);
    for (;;)
    {
        m_cvWork.wait(lock, [this] { return m_nPendingSeq != 0 || m_bStop; });
        if (m_nPendingSeq == 0)
            return;
        StateFile::SSnapshot snapshot = std::move(m_pending);
        m_pending = {};
        SResult result;
        result.nSeq = m_nPendingSeq;
        m_nPendingSeq = 0;
        m_bWriting = true;
        lock.unlock();
        result.bOk = StateFile::Write(m_strDir, StateFile::Text(std::move(snapshot)), result.strError);
        lock.lock();
        m_bWriting = false;
        m_last = std::move(result);
        m_bUnreported = true;
        m_cvIdle.notify_all();
        const uint64_t nOne = 1;
        // The loop drains it whole; a counter already set is woken enough.
        [[maybe_unused]] const ssize_t n = ::write(m_fdWake, &nOne, sizeof nOne);
    }
}

void CStateWriter::OnWoken(int fd, short, void* pArg)
{
    uint64_t nCount = 0;
    while (::read(fd, &nCount, sizeof nCount) < 0 && errno == EINTR)
    {}
    static_cast<CStateWriter*>(pArg)->Deliver();
}

void CStateWriter::Deliver()
{
    SResult result;
    {
        std::lock_guard lock(m_mutex);
        if (!m_bUnreported)
            return;
        m_bUnreported = false;
        result = m_last;
    }
    m_done(result.nSeq, result.bOk, result.strError);
}
