// A timer on the event loop that calls a function: once, or every interval.
#pragma once

#include <functional>

struct event;
struct event_base;

class CEventTimer
{
public:
    CEventTimer(event_base* pBase, std::function<void()> fnFired);
    ~CEventTimer();
    CEventTimer(const CEventTimer&) = delete;
    CEventTimer& operator=(const CEventTimer&) = delete;

    // Fires once after nMs (0: at the next turn of the loop, once waiting
    // input and output have been handled); starting again re-arms it.
    void Start(int nMs);
    // Fires every nMs until stopped.
    void StartRepeating(int nMs);
    void Stop();
    bool IsActive() const;

private:
    static void OnFired(int fd, short nWhat, void* pArg);

    event* m_pEvent;
    std::function<void()> m_fnFired;
    int m_nRepeatMs = 0;
};
