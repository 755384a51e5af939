// Waiting for a condition while the event loop runs: used by the test peers and
// the server process, which wake the loop on their own signals.
#pragma once

#include <QEventLoop>

#include <functional>

// Runs the event loop until bDone() holds (true) or nTimeoutMs pass (false).
// wake connects the signals that may change bDone() to the loop's quit; a tick
// of nTickMs wakes it in any case.
bool RunEventLoopUntil(const std::function<bool()>& bDone, int nTimeoutMs, int nTickMs,
                       const std::function<void(QEventLoop&)>& wake);
