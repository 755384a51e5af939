// A small fixed set of threads that the server's turn hands its reading and
// writing to, in phases: the main thread starts a phase over a list of
// connections, takes a share of the work itself, and goes on once every
// thread is done (a barrier). Between phases the threads spin briefly, then
// sleep on a futex; nothing they do takes a lock.
//
// With one thread there are no others: a phase runs on the main thread
// alone, through the same calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

class CIoThreads
{
public:
    // The threads the process may run on (its CPU affinity), at most nMax.
    static int DefaultCount(int nMax = 8);

    // nThreads in all, this one included (at least 1).
    explicit CIoThreads(int nThreads);
    ~CIoThreads();
    CIoThreads(const CIoThreads&) = delete;
    CIoThreads& operator=(const CIoThreads&) = delete;

    int GetCount() const { return int(m_vThreads.size()) + 1; }

    // Calls fn(nIndex, nWorker) for every nIndex below nItems, each once, on
    // whichever thread takes it (nWorker: 0 for this thread, up to
    // GetCount() - 1), and returns once every call has returned. A list
    // shorter than nMinShared runs here alone: for calls that cost little,
    // waking the others would cost more than it saves.
    template <typename Fn>
    void ForEach(size_t nItems, Fn&& fn, size_t nMinShared = kMinShared)
    {
        if (m_vThreads.empty() || nItems < std::max<size_t>(nMinShared, 2))
        {
            for (size_t i = 0; i < nItems; ++i)
                fn(i, 0);
            return;
        }
        Run(nItems, &Call<Fn>, &fn);
    }

    // Phases with fewer items than this run on the calling thread alone,
    // unless the caller says otherwise.
    static constexpr size_t kMinShared = 8;

private:
    using Job = void (*)(void* pContext, size_t nIndex, int nWorker);
    template <typename Fn>
    static void Call(void* pContext, size_t nIndex, int nWorker)
    {
        (*static_cast<Fn*>(pContext))(nIndex, nWorker);
    }
    void Run(size_t nItems, Job pfnJob, void* pContext);
    void Work(int nWorker);
    void ThreadMain(int nWorker);

    std::vector<std::thread> m_vThreads;
    // The phase under way: set by the main thread before it bumps the
    // generation, read by the others after they see it.
    Job m_pfnJob = nullptr;
    void* m_pContext = nullptr;
    size_t m_nItems = 0;
    size_t m_nChunk = 1;
    bool m_bStop = false;
    alignas(64) std::atomic<size_t> m_nNext{0};
    alignas(64) std::atomic<uint32_t> m_nGeneration{0};
    alignas(64) std::atomic<uint32_t> m_nBusy{0};
};
