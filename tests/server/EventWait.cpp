/*
 * Checks the condition before the deadline, so one that already holds succeeds even with a timeout
 * of 0; each round then runs a new loop.
 */
#include "tests/server/EventWait.h"

#include <QDeadlineTimer>
#include <QTimer>

bool RunEventLoopUntil(const std::function<bool()>& bDone, int nTimeoutMs, int nTickMs,
                       const std::function<void(QEventLoop&)>& wake)
{
    QDeadlineTimer deadline(nTimeoutMs);
    while (!bDone())
    {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer tick;
        tick.setSingleShot(true);
        QObject::connect(&tick, &QTimer::timeout, &loop, &QEventLoop::quit);
        wake(loop);
        // With 5 ms left, a 20 ms tick shrinks to 5.
        tick.start(int(qMin<qint64>(nTickMs, qMax<qint64>(1, deadline.remainingTime()))));
        loop.exec();
    }
    return true;
}
