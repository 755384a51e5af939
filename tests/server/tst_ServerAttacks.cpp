// What a few hostile hosts can do to the server's slots and ports, against
// the real server with small limits, each attack as hosts on loopback would
// make it (127.0.0.2 and up, a client socket bound to each): while it runs,
// a client from another address is greeted, joins and chats; the attackers
// hold no more than the limits give them, and not for longer than their
// deadlines; each refusal and close is counted under its reason, and the
// log stays a few lines long however many there were.
#include "tests/server/LineClient.h"
#include "tests/server/ServerProcess.h"
#include "tests/tls/TestCertificates.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {
enum class EAttack
{
    SlowLines,          // lines begun and never finished, a byte at a time
    SilentTls,          // TCP connections to the TLS port that never start a handshake
    AbortedHandshakes,  // handshakes begun and reset, as fast as loopback takes them
    MetricsSlowloris,   // metrics requests whose headers never end, a byte at a time
    MetricsPipelining,  // metrics requests sent on and on without reading an answer
    ConnectionLimit,    // connections on and on while the server is full
    GreetingChecks,     // a balancer's health checks: connect, read WELCOME, close
};

// The client everyone else is: an address no attacker uses.
const QHostAddress kNormalAddress(QStringLiteral("127.0.0.9"));

// A blocking connect from pszFrom (a loopback address) to 127.0.0.1:nPort;
// the socket is non-blocking afterwards. -1 on failure.
int ConnectFrom(const char* pszFrom, quint16 nPort, int nRcvBuf = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (nRcvBuf > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nRcvBuf, sizeof nRcvBuf);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, pszFrom, &from.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(nPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Reads what waits; true once the server has closed (end of stream or reset).
bool ReadAndCheckClosed(int fd, QByteArray* pReceived = nullptr)
{
    char aBuffer[4096];
    for (;;)
    {
        const ssize_t nGot = ::recv(fd, aBuffer, sizeof aBuffer, MSG_DONTWAIT);
        if (nGot > 0)
        {
            if (pReceived)
                pReceived->append(aBuffer, nGot);
            continue;
        }
        if (nGot < 0 && errno == EINTR)
            continue;
        return !(nGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

void Reset(int fd)
{
    const linger abortive = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

// One attack's sockets, started, driven every few tens of milliseconds, and
// asked what they still hold.
class CAttack
{
public:
    CAttack(EAttack nKind, quint16 nChatPort, quint16 nTlsPort, quint16 nMetricsPort)
        : m_nKind(nKind)
        , m_nChatPort(nChatPort)
        , m_nTlsPort(nTlsPort)
        , m_nMetricsPort(nMetricsPort)
    {}
    ~CAttack()
    {
        for (const int fd : m_vFds)
            ::close(fd);
    }

    // Opens what the attack holds; false if a connection could not be made.
    bool Start()
    {
        switch (m_nKind)
        {
        case EAttack::SlowLines:
            // Four each from three hosts: as many as each may have.
            return Open({"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 4, m_nChatPort);
        case EAttack::SilentTls:
            // Six each: two over what each may have.
            return Open({"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 6, m_nTlsPort);
        case EAttack::MetricsSlowloris:
            if (!Open({"127.0.0.2"}, 20, m_nMetricsPort))
                return false;
            Write("GET /metrics HTTP/1.1\r\nHost: x\r\n");
            return true;
        case EAttack::MetricsPipelining:
            return Open({"127.0.0.2"}, 4, m_nMetricsPort, 4096);
        case EAttack::ConnectionLimit:
            // Three each from three hosts fill nine of the ten places.
            return Open({"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 3, m_nChatPort);
        case EAttack::AbortedHandshakes:
        case EAttack::GreetingChecks:
            return true;
        }
        return false;
    }

    // One step of the attack, every 50 ms.
    void Step()
    {
        switch (m_nKind)
        {
        case EAttack::SlowLines:
            if (++m_nSteps % 6 == 0)
                Write("x");
            break;
        case EAttack::MetricsSlowloris:
            if (++m_nSteps % 6 == 0)
                Write("a");
            break;
        case EAttack::MetricsPipelining:
        {
            // As much as the sockets take, up to 10 MB each in all.
            static const QByteArray baRequests = QByteArray("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").repeated(2000);
            for (const int fd : m_vFds)
            {
                while (m_nSent < qint64(m_vFds.size()) * 10 * 1024 * 1024)
                {
                    const ssize_t nSent =
                        ::send(fd, baRequests.constData(), size_t(baRequests.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (nSent <= 0)
                        break;
                    m_nSent += nSent;
                }
            }
            break;
        }
        case EAttack::AbortedHandshakes:
            // A TLS record header that promises a ClientHello, then a reset.
            for (int i = 0; i < 50 && m_nAttempts < 1000; ++i, ++m_nAttempts)
            {
                const int fd = ConnectFrom("127.0.0.2", m_nTlsPort);
                if (fd < 0)
                    continue;
                (void)::send(fd, "\x16\x03\x01\x02\x00\x01", 6, MSG_NOSIGNAL);
                Reset(fd);
            }
            break;
        case EAttack::ConnectionLimit:
            // Each one more is refused with DOWN, whatever address it comes from.
            for (int i = 0; i < 20 && m_nAttempts < 300; ++i, ++m_nAttempts)
            {
                const int fd = ConnectFrom("127.0.0.5", m_nChatPort);
                if (fd < 0)
                    continue;
                ++m_nConnected;
                m_vRefused.push_back(fd);
            }
            std::erase_if(m_vRefused, [this](int fd) {
                QByteArray baGot;
                if (!ReadAndCheckClosed(fd, &baGot))
                {
                    m_baRefusedGot[fd] += baGot;
                    return false;
                }
                if (m_baRefusedGot[fd] + baGot == "DOWN\r\n")
                    ++m_nTold;
                m_baRefusedGot.remove(fd);
                ::close(fd);
                return true;
            });
            break;
        case EAttack::GreetingChecks:
            // Five a step, 100 in all; each waits for its greeting.
            for (int i = 0; i < 5 && m_nAttempts < 100; ++i, ++m_nAttempts)
            {
                const int fd = ConnectFrom("127.0.0.2", m_nChatPort);
                if (fd < 0)
                    continue;
                QByteArray baGot;
                for (int nWait = 0; nWait < 200 && !baGot.endsWith("\r\n"); ++nWait)
                {
                    if (ReadAndCheckClosed(fd, &baGot))
                        break;
                    ::usleep(1000);
                }
                m_nTold += baGot == "WELCOME\r\n" ? 1 : 0;
                ++m_nConnected;
                ::close(fd);
            }
            break;
        case EAttack::SilentTls:
            break;
        }
    }

    // Connections of the attack the server still keeps open.
    int CountHeld()
    {
        int nHeld = 0;
        for (const int fd : m_vFds)
            nHeld += ReadAndCheckClosed(fd) ? 0 : 1;
        return nHeld;
    }
    int GetStarted() const { return int(m_vFds.size()); }
    // Refused peers that read DOWN before their close.
    int GetTold() const { return m_nTold; }
    int GetConnected() const { return m_nConnected; }
    bool HasRefusalsPending() const { return !m_vRefused.empty(); }

private:
    bool Open(const std::vector<const char*>& vFrom, int nEach, quint16 nPort, int nRcvBuf = 0)
    {
        for (const char* pszFrom : vFrom)
        {
            for (int i = 0; i < nEach; ++i)
            {
                const int fd = ConnectFrom(pszFrom, nPort, nRcvBuf);
                if (fd < 0)
                    return false;
                m_vFds.push_back(fd);
            }
        }
        return true;
    }
    void Write(const char* psz)
    {
        for (const int fd : m_vFds)
            (void)::send(fd, psz, std::strlen(psz), MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    EAttack m_nKind;
    quint16 m_nChatPort;
    quint16 m_nTlsPort;
    quint16 m_nMetricsPort;
    std::vector<int> m_vFds;
    std::vector<int> m_vRefused;
    QMap<int, QByteArray> m_baRefusedGot;
    int m_nSteps = 0;
    int m_nAttempts = 0;
    int m_nConnected = 0;
    int m_nTold = 0;
    qint64 m_nSent = 0;
};
}  // namespace

class TestServerAttacks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void attackLeavesRoomForOthers_data();
    void attackLeavesRoomForOthers();

private:
    // The value of one sample of GET /metrics, -1 if missing.
    double Sample(quint16 nMetricsPort, const QByteArray& baKey);

    CTestCertificates m_certs;
};

void TestServerAttacks::initTestCase()
{
    QVERIFY2(m_certs.Create(), qPrintable(m_certs.GetErrorString()));
    // Every attacker and the normal client need an address of their own.
    QTcpSocket probe;
    if (!probe.bind(kNormalAddress))
        QSKIP("no 127.0.0.0/8 beyond 127.0.0.1 here");
}

double TestServerAttacks::Sample(quint16 nMetricsPort, const QByteArray& baKey)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, nMetricsPort);
    if (!socket.waitForConnected(30000))
        return -1;
    socket.write("GET /metrics HTTP/1.0\r\n\r\n");
    QByteArray baAll;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
        baAll += socket.readAll();
    baAll += socket.readAll();
    for (const QByteArray& baLine : baAll.split('\n'))
    {
        if (baLine.startsWith(baKey + ' '))
            return baLine.mid(baKey.size() + 1).toDouble();
    }
    return -1;
}

void TestServerAttacks::attackLeavesRoomForOthers_data()
{
    QTest::addColumn<int>("attack");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("tls");           // the server has a TLS port, and the normal client uses it
    QTest::addColumn<int>("driveMs");        // how long the attack is driven
    QTest::addColumn<int>("heldAtMost");     // attack connections open right after it started
    QTest::addColumn<int>("heldAtEnd");      // and once its deadlines are over
    QTest::addColumn<QByteArray>("metric");  // a sample of the metrics, and its bounds at the end
    QTest::addColumn<int>("metricAtLeast");
    QTest::addColumn<int>("metricAtMost");
    QTest::addColumn<QByteArray>("logMarker");  // lines of the log that tell of the attack
    QTest::addColumn<int>("logAtMost");

    // Twelve connections each send a byte every 300 ms and never an LF:
    // each is closed a second or two after its first byte. The log holds
    // one line per address, and one count per address at the exit.
    QTest::newRow("slow incomplete lines from three hosts")
        << int(EAttack::SlowLines) << QStringList{"--max-per-address", "4", "--line-timeout", "1"} << false << 3000
        << 12 << 0 << QByteArray("drovik_connections_closed_total{reason=\"incomplete_line\"}") << 12 << 12
        << QByteArray("left unfinished") << 6;
    // Eighteen TCP connections to the TLS port never start a handshake:
    // six are refused at once (four per address, handshakes included), the
    // twelve others are closed when their handshake time is over.
    QTest::newRow("TCP connections that never start TLS")
        << int(EAttack::SilentTls) << QStringList{"--max-per-address", "4", "--tls-handshake-timeout", "1"} << true
        << 2500 << 12 << 0 << QByteArray("drovik_tls_handshakes_timed_out_total") << 12 << 12
        << QByteArray("not finished within the time allowed") << 6;
    // A thousand handshakes begun and reset from one host within a second
    // or two: past the burst (40 at 5 a second) each is closed before any
    // work; the normal client's handshake is its own address's.
    QTest::newRow("aborted handshakes at a high rate")
        << int(EAttack::AbortedHandshakes) << QStringList{"--tls-handshake-rate", "5"} << true << 2000 << 0 << 0
        << QByteArray("drovik_connections_closed_total{reason=\"handshake_rate\"}") << 900 << 1000
        << QByteArray("TLS handshakes a second") << 2;
    // Twenty requests whose headers never end: eight are taken, twelve
    // closed at once, and the eight are closed at their deadline although
    // bytes keep coming. No chat metric counts any of them.
    QTest::newRow("metrics slowloris") << int(EAttack::MetricsSlowloris) << QStringList() << false << 6000 << 8 << 0
                                       << QByteArray("drovik_metrics_refused_total") << 20 << 20 << QByteArray() << 12;
    // Four clients pipeline requests without reading the answers (10 MB
    // each on offer): each gets one answer and is closed.
    QTest::newRow("metrics pipelining without reading")
        << int(EAttack::MetricsPipelining) << QStringList() << false << 2000 << 4 << 0
        << QByteArray("drovik_connections_accepted_total") << 1 << 1 << QByteArray() << 12;
    // Nine connections and the normal client fill the ten places; 300 more
    // from a fourth host are each told DOWN and closed. The log holds one
    // line for them, and their count at the exit.
    QTest::newRow("refusals at the connection limit")
        << int(EAttack::ConnectionLimit) << QStringList{"--max-connections", "10", "--max-per-address", "3"} << false
        << 1500 << 9 << 9 << QByteArray("drovik_connections_closed_total{reason=\"connection_limit\"}") << 290 << 300
        << QByteArray("at the limit of 10 connections") << 2;
    // Not an attack: a hundred health checks that read the greeting and
    // close without a line are welcomed like anyone, and logged as one line
    // for their address and their count at the exit (then once a minute).
    QTest::newRow("greeting health checks") << int(EAttack::GreetingChecks) << QStringList() << false << 1500 << 0 << 0
                                            << QByteArray("drovik_connections_accepted_total") << 101 << 101
                                            << QByteArray("closed without sending a line") << 2;
}

void TestServerAttacks::attackLeavesRoomForOthers()
{
    QFETCH(int, attack);
    QFETCH(QStringList, args);
    QFETCH(bool, tls);
    QFETCH(int, driveMs);
    QFETCH(int, heldAtMost);
    QFETCH(int, heldAtEnd);
    QFETCH(QByteArray, metric);
    QFETCH(int, metricAtLeast);
    QFETCH(int, metricAtMost);
    QFETCH(QByteArray, logMarker);
    QFETCH(int, logAtMost);
    const EAttack nKind = EAttack(attack);

    CServerProcess server;
    server.KeepQuarantineSmall();
    args << "--metrics"
         << "127.0.0.1:0";
    if (tls)
        args << "--tls-port"
             << "0"
             << "--tls-cert" << m_certs.CertificateFile(CTestCertificates::EKind::Server) << "--tls-key"
             << m_certs.KeyFile(CTestCertificates::EKind::Server);
    QVERIFY2(server.Start(args), qPrintable(server.GetErrorString()));
    const QRegularExpression re(QStringLiteral("metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics"));
    const quint16 nMetricsPort =
        quint16(re.match(QString::fromLatin1(server.GetStandardOutput())).captured(1).toUInt());
    QVERIFY(nMetricsPort != 0);

    const qint64 nRssBefore = server.GetStatusKiB("VmRSS");
    CAttack attacker(nKind, server.GetPort(), server.GetTlsPort(), nMetricsPort);
    QVERIFY(attacker.Start());
    // What the server let the attack keep, once it has had a moment to refuse.
    QTest::qWait(300);
    QVERIFY2(attacker.CountHeld() <= heldAtMost, qPrintable(QString::number(attacker.CountHeld())));

    // The normal client is greeted, joins and chats while the attack runs.
    CLineClient normal;
    normal.SetLocalAddress(kNormalAddress);
    QElapsedTimer greeting;
    greeting.start();
    QVERIFY(tls ? normal.ConnectTlsWelcomed(server.GetAddress(), server.GetTlsPort(), m_certs.AuthorityFile())
                : normal.ConnectWelcomed(server.GetAddress(), server.GetPort()));
    qInfo("greeted after %lld ms", greeting.elapsed());
    normal.SendLine("JOIN calm");
    QCOMPARE(normal.ReadLine(), QByteArray("JOIN calm has joined"));

    QElapsedTimer drive;
    drive.start();
    while (drive.elapsed() < driveMs)
    {
        attacker.Step();
        QTest::qWait(50);
    }
    normal.SendLine("SAY still here");
    QCOMPARE(normal.ReadLine(), QByteArray("SAY calm still here"));
    // Whatever the attack sent, the server kept next to nothing of it.
    const qint64 nGrownKiB = server.GetStatusKiB("VmRSS") - nRssBefore;
    qInfo("memory grew by %lld KiB", nGrownKiB);
    QVERIFY2(nGrownKiB < 16 * 1024, qPrintable(QString::number(nGrownKiB)));

    // Nothing the attack opened is kept past its deadline (quiet clients,
    // which are never closed, aside).
    QVERIFY(normal.WaitUntil(
        [&] {
        attacker.Step();
        return attacker.CountHeld() == heldAtEnd && !attacker.HasRefusalsPending();
        },
        20000));
    if (nKind == EAttack::ConnectionLimit || nKind == EAttack::GreetingChecks)
        QCOMPARE(attacker.GetTold(), attacker.GetConnected());
    // The metrics port answers again.
    QCOMPARE(Sample(nMetricsPort, "drovik_users_joined"), 1.0);

    // The server may still be taking the last ones in.
    double dMetric = -1;
    QVERIFY(normal.WaitUntil(
                [&] {
        dMetric = Sample(nMetricsPort, metric);
        return dMetric >= metricAtLeast;
                },
                20000) ||
            (qWarning("%s is %g", metric.constData(), dMetric), false));
    QVERIFY2(dMetric <= metricAtMost, qPrintable(QString::number(dMetric)));
    QCOMPARE(server.Stop(), 0);
    const QByteArray baLog = server.GetStandardError();
    const int nLogLines = logMarker.isEmpty() ? int(baLog.count('\n')) : int(baLog.count(logMarker));
    QVERIFY2(nLogLines <= logAtMost && (logMarker.isEmpty() || nLogLines >= 1), baLog.constData());
}

QTEST_MAIN(TestServerAttacks)
#include "tst_ServerAttacks.moc"
