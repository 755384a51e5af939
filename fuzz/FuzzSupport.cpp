/*
 * Gives fuzz targets one Qt application, a loopback listener and helpers that write, read, probe
 * and reset raw descriptors. Client and peer share a process, so WriteAll runs the event loop when
 * a socket is full, to let the client read. IsSent and IsConsumed then tell how far the written
 * bytes have come.
 */
#include "fuzz/FuzzSupport.h"

#include "res/DrovikResources.h"

#include <QApplication>

#include <arpa/inet.h>
#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Fuzz {

void EnsureApplication()
{
    static QApplication* pApp = nullptr;
    if (pApp)
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static because QApplication keeps referring to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "drovik-fuzz";
    static char* argv[] = {name, nullptr};
    pApp = new QApplication(argc, argv);
    InstallDrovikResources();
}

Listener& Listener::Instance()
{
    static Listener listener;
    return listener;
}

Listener::Listener()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind() picks a free one and getsockname() writes it back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        Fail("listener", "cannot listen on 127.0.0.1");
    m_nPort = ntohs(addr.sin_port);
}

int Listener::Accept()
{
    // A finished connect() is already in the queue.
    return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool WriteAll(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size())
    {
        const ssize_t r =
            ::send(fd, data.constData() + done, static_cast<size_t>(data.size() - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0)
            done += r;
        else if (r < 0 && (errno == EAGAIN || errno == EINTR))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        else
            return false;
    }
    return true;
}

bool IsConsumed(int peerFd, int clientFd)
{
    int outq = 0, inq = 0;
    // SIOCOUTQ counts bytes not yet acknowledged, FIONREAD those received but unread; both must be
    // zero, as a byte moves from one count to the other.
    if (::ioctl(peerFd, SIOCOUTQ, &outq) != 0 || ::ioctl(clientFd, FIONREAD, &inq) != 0)
        return true;  // a closed descriptor holds nothing
    return outq == 0 && inq == 0;
}

bool IsSent(int fd)
{
    int outq = 0;
    return ::ioctl(fd, SIOCOUTQ, &outq) != 0 || outq == 0;
}

QByteArray ReadAvailable(int fd)
{
    QByteArray all;
    char buf[4096];
    for (;;)
    {
        // An empty queue, the end of the stream and an error all end the loop alike.
        const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0)
            break;
        all.append(buf, r);
    }
    return all;
}

void CloseHard(int fd)
{
    if (fd < 0)
        return;
    // Lingering for zero seconds makes close() drop unsent data and send a reset.
    const linger lin{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
    ::close(fd);
}

std::vector<std::string> SplitLines(const std::string& bytes, std::string* pRest)
{
    // NULs go first, so CR NUL LF still ends a line: "a", CR, NUL, LF, "b" gives the line "a" and
    // the rest "b".
    std::string clean;
    for (char c : bytes)
        if (c != '\0')
            clean += c;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i + 1 < clean.size(); ++i)
    {
        if (clean[i] == '\r' && clean[i + 1] == '\n')
        {
            lines.push_back(clean.substr(start, i - start));
            start = i + 2;
            ++i;
        }
    }
    if (pRest)
        *pRest = clean.substr(start);
    return lines;
}

}  // namespace Fuzz
