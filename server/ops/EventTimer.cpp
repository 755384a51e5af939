#include "server/ops/EventTimer.h"

#include <event2/event.h>

#include <new>

namespace {
timeval Interval(int nMs)
{
    timeval tv;
    tv.tv_sec = nMs / 1000;
    tv.tv_usec = (nMs % 1000) * 1000;
    return tv;
}
}  // namespace

CEventTimer::CEventTimer(event_base* pBase, std::function<void()> fnFired)
    : m_pEvent(event_new(pBase, -1, 0, &CEventTimer::OnFired, this))
    , m_fnFired(std::move(fnFired))
{
    if (!m_pEvent)
        throw std::bad_alloc();
}

CEventTimer::~CEventTimer()
{
    event_free(m_pEvent);
}

void CEventTimer::Start(int nMs)
{
    m_nRepeatMs = 0;
    const timeval tv = Interval(nMs);
    event_add(m_pEvent, &tv);
}

void CEventTimer::StartRepeating(int nMs)
{
    m_nRepeatMs = nMs;
    const timeval tv = Interval(nMs);
    event_add(m_pEvent, &tv);
}

void CEventTimer::Stop()
{
    m_nRepeatMs = 0;
    event_del(m_pEvent);
}

bool CEventTimer::IsActive() const
{
    return event_pending(m_pEvent, EV_TIMEOUT, nullptr) != 0;
}

void CEventTimer::OnFired(int, short, void* pArg)
{
    auto* pSelf = static_cast<CEventTimer*>(pArg);
    if (pSelf->m_nRepeatMs > 0)
    {
        const timeval tv = Interval(pSelf->m_nRepeatMs);
        event_add(pSelf->m_pEvent, &tv);
    }
    // The function may destroy the timer's owner, and the timer with it.
    pSelf->m_fnFired();
}
