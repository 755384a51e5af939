// The chat server under the load real clients make: a sender that floods while
// another thread reads, hundreds of clients talking at once, peers that never
// read, and a log that nobody reads. Each case runs its own server process.
// Time bounds only stop a hung case; nothing here asserts on speed.
#include "tests/server/LineClient.h"
#include "tests/server/ServerProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QtTest>

#include <atomic>
#include <charconv>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
// Long enough for the sanitizer build on a busy machine; only a hang reaches it.
constexpr int kHangMs = 600 * 1000;
// These tests load the server from one address as fast as it goes: the limits
// against abuse would only slow them.
const QStringList kUnlimited = {"--line-rate", "0", "--max-per-address", "0"};

void SetNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Sends everything on a blocking descriptor; false on an error or timeout.
bool SendAll(int fd, const char* pData, size_t nSize)
{
    while (nSize > 0)
    {
        const ssize_t n = ::send(fd, pData, nSize, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pData += n;
        nSize -= size_t(n);
    }
    return true;
}

bool SendAll(int fd, const QByteArray& ba)
{
    return SendAll(fd, ba.constData(), size_t(ba.size()));
}

// Reads on a blocking descriptor until baWanted has arrived; false on close,
// error or timeout.
bool ReadUntil(int fd, const QByteArray& baWanted, QByteArray* pSeen = nullptr)
{
    QByteArray baAll;
    char aBuf[4096];
    while (!baAll.contains(baWanted))
    {
        const ssize_t n = ::recv(fd, aBuf, sizeof aBuf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        baAll.append(aBuf, n);
    }
    if (pSeen)
        *pSeen = baAll;
    return true;
}

// Parses a decimal number at p (up to pEnd); advances p past it.
bool ParseNumber(const char*& p, const char* pEnd, int& n)
{
    const auto result = std::from_chars(p, pEnd, n);
    if (result.ec != std::errc() || result.ptr == p)
        return false;
    p = result.ptr;
    return true;
}

// One of many cheap non-blocking clients: a fixed buffer, lines cut in place,
// counts instead of strings.
struct SCrowdPeer
{
    int fd = -1;
    int nFill = 0;
    int nJoins = 0;
    int nSays = 0;
    bool bClosed = false;
    char aBuf[4096];
};

// The crowd's clients are called c0, c1, ...; each SAY line carries its
// sender's index and a sequence number, so order is checked per sender.
class CCrowd
{
public:
    explicit CCrowd(int nPeers)
        : m_vPeers(size_t(nPeers))
        , m_vNext(size_t(nPeers) * size_t(nPeers), 0)
    {}
    ~CCrowd()
    {
        for (SCrowdPeer& peer : m_vPeers)
        {
            if (peer.fd >= 0)
                ::close(peer.fd);
        }
    }

    int Size() const { return int(m_vPeers.size()); }
    SCrowdPeer& Peer(int i) { return m_vPeers[size_t(i)]; }
    const QByteArray& Error() const { return m_baError; }

    // Reads whatever every peer has been sent until bDone() or the deadline;
    // false on the deadline, a close or an unexpected line.
    template <typename Done>
    bool Pump(Done bDone, const QDeadlineTimer& deadline)
    {
        std::vector<pollfd> vPoll(m_vPeers.size());
        for (size_t i = 0; i < m_vPeers.size(); ++i)
            vPoll[i] = {m_vPeers[i].fd, POLLIN, 0};
        while (!bDone())
        {
            if (!m_baError.isEmpty())
                return false;
            if (deadline.hasExpired())
            {
                m_baError = "deadline passed";
                return false;
            }
            const int nReady = ::poll(vPoll.data(), nfds_t(vPoll.size()), 1000);
            if (nReady < 0 && errno != EINTR)
                return false;
            for (size_t i = 0; i < vPoll.size() && nReady > 0; ++i)
            {
                if (vPoll[i].revents)
                    Drain(int(i));
            }
        }
        return m_baError.isEmpty();
    }

private:
    void Drain(int i)
    {
        SCrowdPeer& peer = m_vPeers[size_t(i)];
        for (;;)
        {
            const ssize_t n = ::recv(peer.fd, peer.aBuf + peer.nFill, sizeof peer.aBuf - size_t(peer.nFill), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                peer.bClosed = true;
                Fail(i, "closed by the server");
                return;
            }
            peer.nFill += int(n);
            const char* pStart = peer.aBuf;
            const char* pEnd = peer.aBuf + peer.nFill;
            for (;;)
            {
                const char* pLf = static_cast<const char*>(std::memchr(pStart, '\n', size_t(pEnd - pStart)));
                if (!pLf)
                    break;
                if (pLf == pStart || pLf[-1] != '\r')
                    Fail(i, "a line without CR LF");
                else
                    TakeLine(i, pStart, pLf - 1);
                pStart = pLf + 1;
            }
            peer.nFill = int(pEnd - pStart);
            std::memmove(peer.aBuf, pStart, size_t(peer.nFill));
        }
    }

    void TakeLine(int i, const char* p, const char* pEnd)
    {
        SCrowdPeer& peer = m_vPeers[size_t(i)];
        const size_t nLen = size_t(pEnd - p);
        if (nLen >= 5 && std::memcmp(p, "SAY c", 5) == 0)
        {
            const char* q = p + 5;
            int nSender = 0;
            int nSeq = 0;
            if (!ParseNumber(q, pEnd, nSender) || q == pEnd || *q++ != ' ' || !ParseNumber(q, pEnd, nSeq) ||
                q != pEnd || nSender < 0 || nSender >= Size())
            {
                Fail(i, "a SAY line out of form: " + QByteArray(p, qsizetype(nLen)));
                return;
            }
            quint8& nNext = m_vNext[size_t(i) * m_vPeers.size() + size_t(nSender)];
            if (nSeq != nNext)
            {
                Fail(i, "line " + QByteArray::number(nSeq) + " of c" + QByteArray::number(nSender) + " where " +
                            QByteArray::number(nNext) + " was due");
                return;
            }
            ++nNext;
            ++peer.nSays;
        }
        else if (nLen > 5 && std::memcmp(p, "JOIN ", 5) == 0)
        {
            ++peer.nJoins;
        }
        else if (!(nLen == 7 && std::memcmp(p, "WELCOME", 7) == 0))
        {
            Fail(i, "unexpected line: " + QByteArray(p, qsizetype(nLen)));
        }
    }

    void Fail(int i, const QByteArray& baWhy)
    {
        if (m_baError.isEmpty())
            m_baError = 'c' + QByteArray::number(i) + ": " + baWhy;
    }

    std::vector<SCrowdPeer> m_vPeers;
    std::vector<quint8> m_vNext;  // [receiver][sender]: the next sequence number due
    QByteArray m_baError;
};
}  // namespace

class TestServerLoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void fastReadingSender_data();
    void fastReadingSender();
    void crowdTalkingAtOnceAllRead();
    void memoryBoundedAsAWhole();
    void logNobodyReadsNeverStallsTheServer();
};

void TestServerLoad::initTestCase()
{
    // The crowd needs a descriptor per client, here and in the server.
    rlimit lim = {};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &lim) == 0);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    QVERIFY2(lim.rlim_cur >= 2048, "at least 2048 descriptors are needed");
}

void TestServerLoad::fastReadingSender_data()
{
    QTest::addColumn<int>("lines");
    // The text lengths the lines take in turn.
    QTest::addColumn<QList<int>>("payloads");
    QTest::newRow("1,500 lines") << 1500 << QList<int>{3000};
    QTest::newRow("10,000 lines") << 10000 << QList<int>{3000};
    // Lines of every length up to the longest a line may be, so that writes
    // gathered from many lines end inside one.
    QTest::newRow("short and long lines mixed") << 20000 << QList<int>{40, 4000, 1, 60, 3977, 700};
}

void TestServerLoad::fastReadingSender()
{
    // One client writes SAY lines as fast as the socket takes them while a
    // thread of its own reads every echo: it must get them all, in order and
    // whole, and stay connected.
    QFETCH(int, lines);
    QFETCH(QList<int>, payloads);
    const auto PayloadOf = [&payloads](int nSeq) { return payloads[nSeq % payloads.size()]; };

    CServerProcess server;
    QVERIFY2(server.Start(kUnlimited), qPrintable(server.GetErrorString()));
    const int fd = ConnectRaw(server.GetPort());
    QVERIFY(fd >= 0);
    SetTimeouts(fd, kHangMs / 1000);
    QVERIFY(SendAll(fd, QByteArray("JOIN fast\r\n")));
    QVERIFY(ReadUntil(fd, "JOIN fast has joined\r\n"));

    std::atomic<int> nEchoes{0};
    QByteArray baError;
    std::thread reader([&] {
        std::string strBuf;
        char aChunk[65536];
        while (nEchoes < lines && baError.isEmpty())
        {
            const ssize_t n = ::recv(fd, aChunk, sizeof aChunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                baError = n == 0 ? "closed by the server" : "read failed or timed out";
                break;
            }
            strBuf.append(aChunk, size_t(n));
            size_t nStart = 0;
            for (size_t nEnd; (nEnd = strBuf.find("\r\n", nStart)) != std::string::npos; nStart = nEnd + 2)
            {
                const int nSeq = nEchoes;
                const char cFill = char('a' + nSeq % 26);
                char aHead[32];
                const int nHead = std::snprintf(aHead, sizeof aHead, "SAY fast %06d ", nSeq);
                const bool bOk = nEnd - nStart == size_t(nHead + PayloadOf(nSeq)) &&
                                 strBuf.compare(nStart, size_t(nHead), aHead) == 0 &&
                                 strBuf[nStart + size_t(nHead)] == cFill && strBuf[nEnd - 1] == cFill;
                if (!bOk)
                {
                    baError = "echo " + QByteArray::number(nSeq) + " wrong: " +
                              QByteArray(strBuf.data() + nStart, qsizetype(qMin<size_t>(nEnd - nStart, 40)));
                    break;
                }
                ++nEchoes;
            }
            strBuf.erase(0, nStart);
        }
    });

    bool bSent = true;
    for (int i = 0; i < lines && bSent; ++i)
    {
        char aHead[32];
        const int nHead = std::snprintf(aHead, sizeof aHead, "SAY %06d ", i);
        std::string strLine(aHead, size_t(nHead));
        strLine.append(size_t(PayloadOf(i)), char('a' + i % 26));
        strLine += "\r\n";
        bSent = SendAll(fd, strLine.data(), strLine.size());
    }
    reader.join();
    QVERIFY2(baError.isEmpty(), baError.constData());
    QVERIFY(bSent);
    QCOMPARE(nEchoes.load(), lines);

    // Still connected and answered.
    QVERIFY(SendAll(fd, QByteArray("LIST\r\n")));
    QVERIFY(ReadUntil(fd, "LIST fast\r\n"));
    ::close(fd);
    QCOMPARE(server.Stop(), 0);
    QVERIFY2(!server.GetStandardError().contains("not reading"), server.GetStandardError().constData());
}

void TestServerLoad::crowdTalkingAtOnceAllRead()
{
    // 900 clients join, then each writes 100 SAY lines at once while all of
    // them read everything: every client gets every line of every sender, in
    // each sender's order, and nobody is closed.
    const int nPeers = 900;
    const int nLines = 100;

    CServerProcess server;
    QVERIFY2(server.Start(kUnlimited), qPrintable(server.GetErrorString()));
    const QDeadlineTimer deadline(kHangMs);
    CCrowd crowd(nPeers);
    for (int i = 0; i < nPeers; ++i)
    {
        crowd.Peer(i).fd = ConnectRaw(server.GetPort());
        QVERIFY2(crowd.Peer(i).fd >= 0, qPrintable(QString::number(i)));
        SetNonBlocking(crowd.Peer(i).fd);
    }
    for (int i = 0; i < nPeers; ++i)
        QVERIFY(SendAll(crowd.Peer(i).fd, "JOIN c" + QByteArray::number(i) + "\r\n"));
    const bool bJoined = crowd.Pump(
        [&] {
        for (int i = 0; i < nPeers; ++i)
        {
            if (crowd.Peer(i).nJoins < nPeers)
                return false;
        }
        return true;
        },
        deadline);
    QVERIFY2(bJoined, crowd.Error().constData());

    for (int i = 0; i < nPeers; ++i)
    {
        QByteArray baLines;
        for (int k = 0; k < nLines; ++k)
            baLines += "SAY " + QByteArray::number(k) + "\r\n";
        // Small enough for the socket buffer: one write, all at once.
        QCOMPARE(::send(crowd.Peer(i).fd, baLines.constData(), size_t(baLines.size()), MSG_NOSIGNAL),
                 ssize_t(baLines.size()));
    }
    const bool bHeard = crowd.Pump(
        [&] {
        for (int i = 0; i < nPeers; ++i)
        {
            if (crowd.Peer(i).nSays < nPeers * nLines)
                return false;
        }
        return true;
        },
        deadline);
    QVERIFY2(bHeard, crowd.Error().constData());

    qInfo("server peak resident memory %lld KiB", server.GetStatusKiB("VmHWM"));
    CLineClient probe;
    QVERIFY(probe.ConnectWelcomed(server.GetAddress(), server.GetPort()));
    probe.Sync();
    QVERIFY(probe.GetLastList().startsWith("LIST c0 c1 c2 "));
    QCOMPARE(probe.GetLastList().count(' '), nPeers);
    QCOMPARE(server.Stop(), 0);
    QVERIFY2(!server.GetStandardError().contains("not reading"), "a reading client was closed");
}

void TestServerLoad::memoryBoundedAsAWhole()
{
    // 900 joined clients never read while one client talks and another reads:
    // the server's memory stays within its output budget (16 MiB here) plus
    // 64 MiB, and the reader gets every line, in order. Each line is stored
    // once and every queue holds a reference to it: without the budget the
    // non-readers' references alone would take about 150 MiB. The budget is
    // set low enough that it, and not the bound of 1 MiB per peer, is what
    // the non-readers run into first.
    const int nSilent = 900;
    const int nLines = 20000;
    const QByteArray baFiller(180, 'm');
    const qint64 nBudgetMiB = 16;
    const qint64 nBoundKiB = (nBudgetMiB + 64) * 1024;

    CServerProcess server;
    server.KeepQuarantineSmall();
    QVERIFY2(server.Start(kUnlimited + QStringList{"--output-budget", QString::number(nBudgetMiB)}),
             qPrintable(server.GetErrorString()));
    const QDeadlineTimer deadline(kHangMs);

    const int fdReader = ConnectRaw(server.GetPort());
    QVERIFY(fdReader >= 0);
    SetTimeouts(fdReader, kHangMs / 1000);
    QVERIFY(SendAll(fdReader, QByteArray("JOIN reader\r\n")));
    QVERIFY(ReadUntil(fdReader, "JOIN reader has joined\r\n"));

    std::vector<int> vSilent;
    for (int i = 0; i < nSilent; ++i)
    {
        const int fd = ConnectRaw(server.GetPort(), 4096);
        QVERIFY(fd >= 0);
        vSilent.push_back(fd);
        QVERIFY(SendAll(fd, "JOIN s" + QByteArray::number(i) + "\r\n"));
    }
    const int fdTalker = ConnectRaw(server.GetPort());
    QVERIFY(fdTalker >= 0);
    QVERIFY(SendAll(fdTalker, QByteArray("JOIN talker\r\n")));
    // Joins are told in order: once the reader hears the talker's, every
    // silent client has joined too.
    QVERIFY(ReadUntil(fdReader, "JOIN talker has joined\r\n"));
    const qint64 nJoinedKiB = server.GetStatusKiB("VmRSS");
    SetNonBlocking(fdReader);
    SetNonBlocking(fdTalker);

    QByteArray baOut;
    for (int i = 0; i < nLines; ++i)
        baOut += "SAY " + QByteArray::number(i) + ' ' + baFiller + "\r\n";
    qsizetype nOutPos = 0;
    std::string strIn;
    int nHeard = 0;
    int nDisconnects = 0;
    QByteArray baError;
    char aChunk[65536];
    while (nHeard < nLines && baError.isEmpty())
    {
        QVERIFY2(!deadline.hasExpired(), "deadline passed");
        pollfd aPoll[2] = {{fdReader, POLLIN, 0},
                           {fdTalker, short(POLLIN | (nOutPos < baOut.size() ? POLLOUT : 0)), 0}};
        if (::poll(aPoll, 2, 1000) <= 0)
            continue;
        if (aPoll[1].revents & POLLOUT)
        {
            const ssize_t n = ::send(fdTalker, baOut.constData() + nOutPos,
                                     size_t(qMin<qsizetype>(baOut.size() - nOutPos, 65536)), MSG_NOSIGNAL);
            if (n > 0)
                nOutPos += n;
        }
        // The talker hears its own lines too; it reads them, and that is all.
        while (::recv(fdTalker, aChunk, sizeof aChunk, 0) > 0)
        {}
        for (;;)
        {
            const ssize_t n = ::recv(fdReader, aChunk, sizeof aChunk, 0);
            if (n == 0)
                baError = "the reader was closed";
            if (n <= 0)
                break;
            strIn.append(aChunk, size_t(n));
        }
        size_t nStart = 0;
        for (size_t nEnd; (nEnd = strIn.find("\r\n", nStart)) != std::string::npos; nStart = nEnd + 2)
        {
            const std::string_view line(strIn.data() + nStart, nEnd - nStart);
            if (line.starts_with("DISCONNECT s"))
            {
                ++nDisconnects;
                continue;
            }
            const std::string strWanted = "SAY talker " + std::to_string(nHeard) + ' ' + baFiller.toStdString();
            if (line != strWanted)
            {
                baError = "line " + QByteArray::number(nHeard) +
                          " wrong: " + QByteArray(line.data(), qsizetype(qMin<size_t>(line.size(), 40)));
                break;
            }
            ++nHeard;
        }
        strIn.erase(0, nStart);
    }
    QVERIFY2(baError.isEmpty(), baError.constData());
    QCOMPARE(nHeard, nLines);

    const qint64 nPeakKiB = server.GetStatusKiB("VmHWM");
    qInfo("server resident memory: %lld KiB once all had joined, %lld KiB at its peak "
          "(bound %lld KiB); %d of %d silent clients closed",
          nJoinedKiB, nPeakKiB, nBoundKiB, nDisconnects, nSilent);
    QVERIFY(nPeakKiB > 0 && nJoinedKiB > 0);
    // The sanitizer's own memory (shadow, allocator, quarantine) is there
    // before any line is said; in that build only the growth is held to the bound.
    const qint64 nCountedKiB = IsSanitized() ? nPeakKiB - nJoinedKiB : nPeakKiB;
    if (!IsThreadSanitized())
        QVERIFY2(nCountedKiB < nBoundKiB, qPrintable(QString::number(nCountedKiB)));
    // Someone had to go, and what was told about it was the usual.
    QVERIFY(nDisconnects > 0);

    for (int fd : vSilent)
        ::close(fd);
    ::close(fdReader);
    ::close(fdTalker);
    QCOMPARE(server.Stop(), 0);
    QVERIFY(server.GetStandardError().contains("not reading: over the output budget"));
}

void TestServerLoad::logNobodyReadsNeverStallsTheServer()
{
    // The server's standard error is a pipe nobody reads: the server goes on
    // serving, and says how many log lines it dropped once the pipe is read.
    const int nCycles = 5000;
    int aPipe[2];
    QVERIFY(::pipe2(aPipe, O_CLOEXEC) == 0);

    CServerProcess server;
    server.SetStandardErrorFd(aPipe[1]);
    QVERIFY2(server.Start(kUnlimited), qPrintable(server.GetErrorString()));
    ::close(aPipe[1]);

    for (int i = 0; i < nCycles; ++i)
    {
        const int fd = ConnectRaw(server.GetPort());
        QVERIFY2(fd >= 0, qPrintable(QString::number(i)));
        SetTimeouts(fd, 60);
        const QByteArray baNick = 'u' + QByteArray::number(i);
        QVERIFY(SendAll(fd, "JOIN " + baNick + "\r\nSAY hi\r\n"));
        QVERIFY2(ReadUntil(fd, "SAY " + baNick + " hi\r\n"), qPrintable(QString::number(i)));
        ::close(fd);
    }

    CLineClient probe;
    QVERIFY(probe.ConnectWelcomed(server.GetAddress(), server.GetPort()));
    QVERIFY(probe.WaitForList("LIST"));
    probe.SendLine("JOIN last");
    QCOMPARE(probe.Sync(), QList<QByteArray>{"JOIN last has joined"});

    // Now the pipe is read; the next lines logged tell what was lost.
    SetNonBlocking(aPipe[0]);
    QByteArray baLog;
    const QDeadlineTimer deadline(kHangMs);
    int nRound = 0;
    while (!baLog.contains(" log lines dropped\n"))
    {
        QVERIFY2(!deadline.hasExpired(), "no report of dropped lines");
        char aBuf[65536];
        ssize_t n;
        while ((n = ::read(aPipe[0], aBuf, sizeof aBuf)) > 0)
            baLog.append(aBuf, n);
        // Something to log, now that there is room.
        probe.SendLine("NICK last" + QByteArray::number(nRound++ % 2));
        probe.Sync();
    }
    const qsizetype nAt = baLog.indexOf(" log lines dropped\n");
    const qsizetype nFrom = baLog.lastIndexOf('\n', nAt) + 1;
    const QByteArray baCount = baLog.mid(nFrom, nAt - nFrom);
    qInfo("log lines dropped while nobody read: %s", baCount.constData());
    QVERIFY(baCount.toLongLong() > 0);

    probe.GetSocket()->disconnectFromHost();
    QCOMPARE(server.Stop(), 0);
    ::close(aPipe[0]);
}

QTEST_GUILESS_MAIN(TestServerLoad)
#include "tst_ServerLoad.moc"
