// The chat server's input path, whole: bytes from several peers, in chunks of
// any size and interleaving, through the connections' line readers, the room's
// command handling and the output queues, on the real event loop. Every line
// any peer gets must be one of the server's own line forms, each connection's
// buffers stay within their bounds, and once every peer has gone nobody is
// left in the room.
//
// The input is a list of records. A record's first byte picks the peer (its
// low two bits) and what happens (the next two): 0 writes the chunk that
// follows (its length in the second byte) without waiting, 1 writes it and
// lets the server run until it has taken everything, 2 lets the server run,
// 3 closes the peer and connects a new one in its place.
#include "server/ChatServer.h"
#include "server/Nick.h"
#include "server/ServerLog.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <cerrno>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr int kPeers = 4;

[[noreturn]] void Fail(const char* pszWhat, const QByteArray& baLine = {})
{
    std::fprintf(stderr, "server: %s: [%s]\n", pszWhat, baLine.toPercentEncoding(" ").constData());
    std::abort();
}

void EnsureApplication()
{
    static int s_nArgc = 1;
    static char s_szName[] = "fuzz_server";
    static char* s_apArgv[] = {s_szName, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(s_nArgc, s_apArgv);
}

bool IsNick(const QByteArray& ba)
{
    return Nick::IsValid(ba);
}

// Whether baLine (without CR LF) is one of the lines the server sends.
bool IsServerLine(const QByteArray& baLine)
{
    if (baLine.contains('\r') || baLine.contains('\n'))
        return false;
    if (baLine == "WELCOME" || baLine == "DOWN" || baLine == "ERROR 0" || baLine == "ERROR 1"
        || baLine == "ERROR 2")
        return true;
    if (baLine.startsWith("ERROR 3 "))
        return !baLine.mid(8).contains(' ');
    if (baLine == "LIST")
        return true;
    if (baLine.startsWith("LIST "))
    {
        for (const QByteArray& baNick : baLine.mid(5).split(' '))
        {
            if (!IsNick(baNick))
                return false;
        }
        return true;
    }
    const qsizetype nBlank = baLine.indexOf(' ');
    if (nBlank < 0)
        return false;
    const QByteArray baKeyword = baLine.left(nBlank);
    const QByteArray baRest = baLine.mid(nBlank + 1);
    const qsizetype nSecond = baRest.indexOf(' ');
    const QByteArray baNick = nSecond < 0 ? baRest : baRest.left(nSecond);
    const QByteArray baTail = nSecond < 0 ? QByteArray() : baRest.mid(nSecond + 1);
    if (!IsNick(baNick))
        return false;
    if (baKeyword == "BYE" || baKeyword == "DISCONNECT")
        return nSecond < 0;
    if (baKeyword == "JOIN")
        return baTail == "has joined";
    if (baKeyword == "NICK")
        return nSecond >= 0 && IsNick(baTail);
    if (baKeyword == "SAY" || baKeyword == "WHISPER")
        return nSecond >= 0;
    return false;
}

struct SPeer
{
    int fd = -1;         // our end
    int fdServer = -1;   // the server's end, for looking only
    QByteArray baIn;
};

class CHarness
{
public:
    CHarness()
        : m_server(nullptr, std::make_unique<CServerLog>(-1))
    {
        for (SPeer& peer : m_aPeers)
            Open(peer);
    }

    ~CHarness()
    {
        for (SPeer& peer : m_aPeers)
        {
            if (peer.fd >= 0)
                ::close(peer.fd);
        }
    }

    void Open(SPeer& peer)
    {
        int aPair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, aPair) != 0)
            Fail("no socket pair");
        peer.fd = aPair[0];
        peer.fdServer = aPair[1];
        peer.baIn.clear();
        m_server.AddConnection(aPair[1], "fuzz");
    }

    void Close(SPeer& peer)
    {
        ::close(peer.fd);
        peer.fd = -1;
        // Whatever arrived was checked already; a line cut off by the close is
        // the peer's own loss.
        peer.baIn.clear();
    }

    void Write(SPeer& peer, const uint8_t* pData, size_t nSize)
    {
        while (nSize > 0)
        {
            const ssize_t n = ::send(peer.fd, pData, nSize, MSG_NOSIGNAL);
            if (n > 0)
            {
                pData += n;
                nSize -= size_t(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return;   // the server closed it
            Run();
        }
    }

    // Lets the server run until it has read what every peer wrote and every
    // peer has read what it was sent, within a bounded number of turns.
    void Run()
    {
        for (int i = 0; i < 200; ++i)
        {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            bool bIdle = m_server.GetOutputCost() == 0;
            for (SPeer& peer : m_aPeers)
            {
                if (peer.fd < 0)
                    continue;
                Read(peer);
                int nWaiting = 0;
                if (::ioctl(peer.fdServer, FIONREAD, &nWaiting) == 0 && nWaiting > 0)
                    bIdle = false;
            }
            CheckBounds();
            if (bIdle && i > 0)
                return;
        }
    }

    void Read(SPeer& peer)
    {
        char aBuf[65536];
        for (;;)
        {
            const ssize_t n = ::recv(peer.fd, aBuf, sizeof aBuf, 0);
            if (n <= 0)
                break;
            peer.baIn.append(aBuf, n);
        }
        qsizetype nStart = 0;
        for (qsizetype nEnd; (nEnd = peer.baIn.indexOf("\r\n", nStart)) >= 0; nStart = nEnd + 2)
        {
            const QByteArray baLine = peer.baIn.mid(nStart, nEnd - nStart);
            if (!IsServerLine(baLine))
                Fail("not a line of the server's", baLine);
        }
        peer.baIn.remove(0, nStart);
        if (peer.baIn.contains('\n'))
            Fail("LF without CR", peer.baIn);
    }

    void CheckBounds()
    {
        // Peers here read everything, so the budget is never near; a queue
        // beyond it means output that is never written.
        if (m_server.GetOutputCost() > CChatServer::kDefaultOutputBudget)
            Fail("output past the budget");
    }

    // Everybody leaves; a newcomer must find the room empty.
    void Finish()
    {
        for (SPeer& peer : m_aPeers)
        {
            if (peer.fd >= 0)
                Close(peer);
        }
        for (int i = 0; i < 1000 && m_server.GetConnectionCount() > 0; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (m_server.GetConnectionCount() > 0)
            Fail("closed connections were not noticed");
        SPeer& probe = m_aPeers[0];
        Open(probe);
        const char szList[] = "LIST\r\n";
        Write(probe, reinterpret_cast<const uint8_t*>(szList), sizeof szList - 1);
        QByteArray baSeen;
        for (int i = 0; i < 200 && !baSeen.contains("LIST"); ++i)
        {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            char aBuf[4096];
            const ssize_t n = ::recv(probe.fd, aBuf, sizeof aBuf, 0);
            if (n > 0)
                baSeen.append(aBuf, n);
        }
        if (baSeen != "WELCOME\r\nLIST\r\n")
            Fail("the room is not empty after everybody left", baSeen);
    }

    CChatServer m_server;
    std::array<SPeer, kPeers> m_aPeers;
};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    EnsureApplication();
    CHarness harness;
    size_t i = 0;
    while (i < nSize)
    {
        const uint8_t nHead = pData[i++];
        SPeer& peer = harness.m_aPeers[nHead & 3];
        const int nOp = (nHead >> 2) & 3;
        if (nOp <= 1)
        {
            const size_t nLen = i < nSize ? pData[i++] : 0;
            const size_t nTake = qMin(nLen, nSize - i);
            if (peer.fd >= 0)
                harness.Write(peer, pData + i, nTake);
            i += nTake;
            if (nOp == 1)
                harness.Run();
        }
        else if (nOp == 2)
        {
            harness.Run();
        }
        else
        {
            if (peer.fd >= 0)
                harness.Close(peer);
            harness.Run();
            harness.Open(peer);
        }
    }
    harness.Run();
    harness.Finish();
    return 0;
}
