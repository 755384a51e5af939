// Saves the state file off the event loop. The loop hands over a snapshot
// of the state (a copy in memory); one thread of its own makes the file's
// text and writes it (temp file, fsync, rename). Only the newest snapshot
// waits: one handed over while another waits replaces it, and never are two
// written at once. What came of each write is handed back to
// the loop, where done runs.
#pragma once

#include "server/operators/StateFile.h"
#include "server/ops/EventTimer.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct event;
struct event_base;

class CStateWriter
{
public:
    // Runs on the loop after a write: the number Post gave its snapshot (ones
    // replaced before they were written are never reported), and whether it
    // worked, with strError when not.
    using DoneFn = std::function<void(uint64_t nSeq, bool bOk, const std::string& strError)>;

    CStateWriter(event_base* pBase, std::string strDir, DoneFn done);
    // Writes what is waiting, then stops its thread.
    ~CStateWriter();
    CStateWriter(const CStateWriter&) = delete;
    CStateWriter& operator=(const CStateWriter&) = delete;

    // Hands snapshot over to be written; its number (rising from 1). The
    // thread starts with the first.
    uint64_t Post(StateFile::SSnapshot snapshot);
    // Waits until everything handed over is written; false with strError
    // when the last write failed. For the end of the run, once the loop is
    // done: done does not run for what it waited for.
    bool Finish(std::string& strError);

private:
    struct SResult
    {
        uint64_t nSeq = 0;
        bool bOk = true;
        std::string strError;
    };
    void Run();
    static void OnWoken(int fd, short nWhat, void* pArg);
    void Deliver();

    const std::string m_strDir;
    DoneFn m_done;
    int m_fdWake = -1;
    event* m_pWake = nullptr;
    // Without m_pWake, writes are made on the loop and told at its next turn.
    CEventTimer m_later;
    std::thread m_thread;
    uint64_t m_nPosted = 0;  // the loop's alone

    std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvIdle;
    // Under m_mutex:
    StateFile::SSnapshot m_pending;
    uint64_t m_nPendingSeq = 0;  // 0: nothing waits
    bool m_bWriting = false;
    bool m_bStop = false;
    SResult m_last;              // the newest write's
    bool m_bUnreported = false;  // m_last not yet handed to the loop
};
