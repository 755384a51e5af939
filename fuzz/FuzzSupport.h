// What the client's fuzz targets share: one Qt application on the offscreen
// platform with the client's resources, and loopback TCP connections whose far end
// is a plain descriptor that the target writes to and reads from itself.
#pragma once

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace Fuzz {

// Creates the application once (offscreen unless a platform is chosen).
void EnsureApplication();

// Runs the event loop until pred holds or nTimeoutMs passed; true when it holds.
template <class Pred>
bool SpinUntil(Pred pred, int nTimeoutMs = 10000);

// Reports a broken property and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* target, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

// The listening end all client connections go to: 127.0.0.1 on a free port.
class Listener
{
public:
    static Listener& Instance();
    unsigned short Port() const { return m_nPort; }
    // The next connection made to the port (waits for it); -1 on failure.
    int Accept();

private:
    Listener();
    int m_fd = -1;
    unsigned short m_nPort = 0;
};

// Writes all of data to fd, running the event loop while the socket is full.
bool WriteAll(int fd, const QByteArray& data);
// Whether everything written on peerFd has been read by the owner of clientFd.
bool IsConsumed(int peerFd, int clientFd);
// Whether everything written on fd has left it (the peer's end holds it).
bool IsSent(int fd);
// Everything that has arrived on fd so far.
QByteArray ReadAvailable(int fd);
// Closes fd with a reset, so that neither end lingers in TIME_WAIT.
void CloseHard(int fd);

// The reference split of a byte stream into lines: NUL bytes dropped, each CR LF
// ends a line (not part of it); what follows the last CR LF goes to pRest.
std::vector<std::string> SplitLines(const std::string& bytes, std::string* pRest = nullptr);

}  // namespace Fuzz

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

template <class Pred>
bool Fuzz::SpinUntil(Pred pred, int nTimeoutMs)
{
    QDeadlineTimer deadline(nTimeoutMs);
    QTimer tick;  // wakes the loop when the condition changes without an event
    tick.start(1);
    while (!pred())
    {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}
