// Turns SIGINT, SIGTERM and SIGHUP into calls on the event loop: the loop's own signal
// handling only notes the signal in the handler, so none of our code ever
// runs inside it.
#pragma once

#include <functional>

struct event;
struct event_base;

class CSignalWatcher
{
public:
    using Received = std::function<void(int nSignal)>;

    CSignalWatcher(event_base* pBase, Received fnReceived);
    ~CSignalWatcher();
    CSignalWatcher(const CSignalWatcher&) = delete;
    CSignalWatcher& operator=(const CSignalWatcher&) = delete;

    // Installs the handlers; false (with errno set) when one could not be set
    // up. Only one watcher may be installed per process.
    bool Install();

private:
    static void OnSignal(int nSignal, short nWhat, void* pArg);

    event_base* m_pBase;
    Received m_fnReceived;
    event* m_apEvents[3] = {nullptr, nullptr, nullptr};
};
