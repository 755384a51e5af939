/*
 * Registers one libevent signal event for each signal in s_aSignals and passes the number to
 * m_fnReceived from the loop. s_bInstalled is shared by the process and lets one watcher hold the
 * signals at a time; the destructor of that watcher releases it.
 */
#include "server/ops/SignalWatcher.h"

#include <event2/event.h>

#include <cerrno>
#include <csignal>
#include <iterator>

namespace {
const int s_aSignals[] = {SIGINT, SIGTERM, SIGHUP};
bool s_bInstalled = false;
}  // namespace

CSignalWatcher::CSignalWatcher(event_base* pBase, Received fnReceived)
    : m_pBase(pBase)
    , m_fnReceived(std::move(fnReceived))
{}

CSignalWatcher::~CSignalWatcher()
{
    bool bAny = false;
    for (event*& pEvent : m_apEvents)
    {
        if (pEvent)
        {
            // Removing the event puts the signal's earlier handling back.
            event_free(pEvent);
            pEvent = nullptr;
            bAny = true;
        }
    }
    // A watcher whose Install was turned away holds no events and must not clear the flag of the
    // one that does.
    if (bAny)
        s_bInstalled = false;
}

bool CSignalWatcher::Install()
{
    if (s_bInstalled)
    {
        errno = EBUSY;
        return false;
    }
    s_bInstalled = true;
    for (size_t i = 0; i < std::size(s_aSignals); ++i)
    {
        m_apEvents[i] = evsignal_new(m_pBase, s_aSignals[i], &CSignalWatcher::OnSignal, this);
        if (!m_apEvents[i] || evsignal_add(m_apEvents[i], nullptr) != 0)
        {
            if (errno == 0)
                errno = EINVAL;
            return false;
        }
    }
    return true;
}

void CSignalWatcher::OnSignal(int nSignal, short, void* pArg)
{
    static_cast<CSignalWatcher*>(pArg)->m_fnReceived(nSignal);
}
