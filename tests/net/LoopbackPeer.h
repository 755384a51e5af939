// A chat server stand-in for tests: a loopback listener whose accepted connections
// are plain descriptors that act only when the test says so (no Qt notifier reads
// them behind the test's back).
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Bytes that arrived on fd and wait to be read; -1 when fd cannot say.
inline int UnreadBytes(int fd)
{
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

class LoopbackPeer : public QTcpServer
{
public:
    explicit LoopbackPeer(const QHostAddress& address = QHostAddress::LocalHost) { listen(address, 0); }
    ~LoopbackPeer() override
    {
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }

    // Runs the event loop until pred holds. Unlike QTest::qWaitFor it does not
    // sleep between turns, so a client reading 255 bytes per turn is not slowed.
    template <class Pred>
    static bool WaitUntil(Pred pred, int nTimeoutMs = 60000)
    {
        QDeadlineTimer deadline(nTimeoutMs);
        QTimer tick;  // wakes the loop when the condition changes without an event
        tick.start(5);
        while (!pred())
        {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    quint16 Port() const { return serverPort(); }
    int ConnectionCount() const { return static_cast<int>(m_fds.size()); }

    // The descriptor of the connection accepted n-th; waits for it.
    int Connection(int n = 0)
    {
        (void)WaitUntil([&] { return static_cast<int>(m_fds.size()) > n; });
        return static_cast<int>(m_fds.size()) > n ? m_fds[static_cast<size_t>(n)] : -1;
    }

    // Writes all of data on connection n.
    bool Write(const QByteArray& data, int n = 0)
    {
        const int fd = Connection(n);
        qsizetype done = 0;
        while (done < data.size())
        {
            const ssize_t r = ::send(fd, data.constData() + done, static_cast<size_t>(data.size() - done),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0)
                done += r;
            else if (r < 0 && (errno == EAGAIN || errno == EINTR))
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            else
                return false;
        }
        return true;
    }

    // Whether the client behind clientFd has read everything written on connection
    // n: nothing unacknowledged here, nothing unread there.
    bool IsConsumed(int clientFd, int n = 0) const
    {
        if (static_cast<int>(m_fds.size()) <= n)
            return false;
        int outq = 0, inq = 0;
        if (::ioctl(m_fds[static_cast<size_t>(n)], SIOCOUTQ, &outq) != 0 || ::ioctl(clientFd, FIONREAD, &inq) != 0)
            return true;  // a closed descriptor holds nothing
        return outq == 0 && inq == 0;
    }
    [[nodiscard]] bool WaitConsumed(int clientFd, int n = 0)
    {
        Connection(n);
        return WaitUntil([&] { return IsConsumed(clientFd, n); });
    }

    // Everything the client sent so far on connection n; waits until what the
    // client's socket still holds (clientFd's send queue) has arrived.
    QByteArray ReadSent(int clientFd, int n = 0)
    {
        const int fd = Connection(n);
        auto sent = [clientFd] {
            int outq = 0;
            return ::ioctl(clientFd, SIOCOUTQ, &outq) != 0 || outq == 0;
        };
        (void)WaitUntil(sent);
        QByteArray all;
        char buf[4096];
        for (;;)
        {
            const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0)
                break;
            all.append(buf, r);
        }
        return all;
    }

    // Ends connection n normally (FIN).
    void Close(int n = 0)
    {
        const int fd = Connection(n);
        ::close(fd);
        m_fds[static_cast<size_t>(n)] = -1;
    }

    // Resets connection n (RST): the client's reads fail with ECONNRESET.
    void Reset(int n = 0)
    {
        const int fd = Connection(n);
        const linger lin{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
        ::close(fd);
        m_fds[static_cast<size_t>(n)] = -1;
    }

protected:
    void incomingConnection(qintptr handle) override { m_fds.push_back(static_cast<int>(handle)); }

private:
    std::vector<int> m_fds;
};
