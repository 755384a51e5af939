#include "server/IoThreads.h"

#include <algorithm>
#include <sched.h>

namespace {
// Rounds of waiting that spin before a thread sleeps: some tens of
// microseconds, about the time between a turn's read and write phases, so
// that a busy server's threads are not put to sleep and woken twice a turn;
// no longer, so that spinning takes little from other work on the machine.
constexpr int kSpins = 1000;

inline void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace

int CIoThreads::DefaultCount(int nMax)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int nCores = 1;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        nCores = CPU_COUNT(&set);
    return std::clamp(nCores, 1, std::max(1, nMax));
}

CIoThreads::CIoThreads(int nThreads)
{
    for (int i = 1; i < nThreads; ++i)
        m_vThreads.emplace_back([this, i] { ThreadMain(i); });
}

CIoThreads::~CIoThreads()
{
    if (m_vThreads.empty())
        return;
    m_bStop = true;
    m_nGeneration.fetch_add(1, std::memory_order_release);
    m_nGeneration.notify_all();
    for (std::thread& thread : m_vThreads)
        thread.join();
}

void CIoThreads::Run(size_t nItems, Job pfnJob, void* pContext)
{
    m_pfnJob = pfnJob;
    m_pContext = pContext;
    m_nItems = nItems;
    // Small pieces, so that a thread held up by a slow socket or the
    // scheduler leaves the rest to the others; large enough that taking one
    // is rare next to the work in it.
    m_nChunk = std::max<size_t>(1, nItems / (size_t(GetCount()) * 8));
    m_nNext.store(0, std::memory_order_relaxed);
    m_nBusy.store(uint32_t(m_vThreads.size()), std::memory_order_relaxed);
    m_nGeneration.fetch_add(1, std::memory_order_release);
    m_nGeneration.notify_all();
    Work(0);
    int nSpins = 0;
    for (uint32_t nBusy = m_nBusy.load(std::memory_order_acquire); nBusy != 0;
         nBusy = m_nBusy.load(std::memory_order_acquire))
    {
        if (++nSpins < kSpins)
            Relax();
        else
            m_nBusy.wait(nBusy, std::memory_order_acquire);
    }
}

void CIoThreads::Work(int nWorker)
{
    for (;;)
    {
        const size_t nBegin = m_nNext.fetch_add(m_nChunk, std::memory_order_relaxed);
        if (nBegin >= m_nItems)
            return;
        const size_t nEnd = std::min(m_nItems, nBegin + m_nChunk);
        for (size_t i = nBegin; i < nEnd; ++i)
            m_pfnJob(m_pContext, i, nWorker);
    }
}

void CIoThreads::ThreadMain(int nWorker)
{
    uint32_t nSeen = 0;
    for (;;)
    {
        int nSpins = 0;
        uint32_t nGeneration = m_nGeneration.load(std::memory_order_acquire);
        while (nGeneration == nSeen)
        {
            if (++nSpins < kSpins)
                Relax();
            else
                m_nGeneration.wait(nSeen, std::memory_order_acquire);
            nGeneration = m_nGeneration.load(std::memory_order_acquire);
        }
        nSeen = nGeneration;
        if (m_bStop)
            return;
        Work(nWorker);
        if (m_nBusy.fetch_sub(1, std::memory_order_acq_rel) == 1)
            m_nBusy.notify_one();
    }
}
