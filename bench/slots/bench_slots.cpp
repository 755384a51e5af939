// The real drovik-server at its default limits under the attacks that try
// to take its slots or its metrics port, each from a few hosts on loopback
// (127.0.x.y, a socket bound to each), and its shutdown when full: prints,
// for each attack, what the attackers held at the end, the server's memory
// and descriptors, and how long a normal client from another address waited
// for its WELCOME; then how long SIGTERM takes with N idle connections.
// Run it from a Release or RelWithDebInfo build; it raises its own
// descriptor limit to the hard one (the server does the same).
#include "tests/server/ServerProcess.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
// 127.0.1.0 and up for attackers (n counts hosts), 127.0.0.250 for the normal client.
std::string HostAddress(int n)
{
    return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
}
const char* const kNormal = "127.0.0.250";

int ConnectFrom(const std::string& strFrom, quint16 nPort, bool bBlocking = true)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (bBlocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, strFrom.c_str(), &from.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(nPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS))
    {
        ::close(fd);
        return -1;
    }
    if (bBlocking)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool IsClosed(int fd)
{
    char aBuffer[4096];
    for (;;)
    {
        const ssize_t nGot = ::recv(fd, aBuffer, sizeof aBuffer, MSG_DONTWAIT);
        if (nGot > 0)
            continue;
        if (nGot < 0 && errno == EINTR)
            continue;
        return !(nGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

void Pump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Milliseconds until a fresh client from kNormal reads its first line
// ("WELCOME" or "DOWN", in pFirst), -1 if none came within 10 s.
double GreetMs(quint16 nPort, std::string* pFirst)
{
    QElapsedTimer timer;
    timer.start();
    const int fd = ConnectFrom(kNormal, nPort);
    if (fd < 0)
        return -1;
    std::string strGot;
    while (strGot.find('\n') == std::string::npos && timer.elapsed() < 10000)
    {
        pollfd p = {fd, POLLIN, 0};
        ::poll(&p, 1, 10);
        char aBuffer[64];
        const ssize_t nGot = ::recv(fd, aBuffer, sizeof aBuffer, MSG_DONTWAIT);
        if (nGot > 0)
            strGot.append(aBuffer, size_t(nGot));
        else if (nGot == 0)
            break;
        Pump();
    }
    const double dMs = double(timer.nsecsElapsed()) / 1e6;
    ::close(fd);
    if (pFirst)
        *pFirst = strGot.substr(0, strGot.find('\r'));
    return strGot.find('\n') == std::string::npos ? -1 : dMs;
}

int CountDescriptors(qint64 nPid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(nPid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

double CpuSeconds(qint64 nPid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(nPid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = file.readAll().split(' ');
    if (fields.size() < 15)
        return 0;
    return (fields[13].toDouble() + fields[14].toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

struct SAttack
{
    const char* pszName;
    int nSeconds;
    // Called every 50 ms with the attack's sockets; the ports: chat, TLS, metrics.
    std::function<void(std::vector<int>&, quint16, quint16, quint16)> fnStep;
};

// Keeps nEach connections open to nPort from each of nHosts hosts (from
// host nFirst), reopening those the server closed.
void Hold(std::vector<int>& vFds, int nFirst, int nHosts, int nEach, quint16 nPort)
{
    std::erase_if(vFds, [](int fd) {
        if (!IsClosed(fd))
            return false;
        ::close(fd);
        return true;
    });
    while (int(vFds.size()) < nHosts * nEach)
    {
        const int fd = ConnectFrom(HostAddress(nFirst + int(vFds.size()) % nHosts), nPort, false);
        if (fd < 0)
            break;
        vFds.push_back(fd);
    }
}

void SendAll(const std::vector<int>& vFds, const char* psz)
{
    for (const int fd : vFds)
        (void)::send(fd, psz, std::strlen(psz), MSG_DONTWAIT | MSG_NOSIGNAL);
}
}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Slot and metrics-port attacks on drovik-server, and its shutdown."));
    parser.addHelpOption();
    const QCommandLineOption optServer(QStringLiteral("server"), QStringLiteral("The drovik-server to run."),
                                       QStringLiteral("PATH"), CServerProcess::DefaultProgram());
    const QCommandLineOption optShutdown(QStringLiteral("shutdown"),
                                         QStringLiteral("Idle connections to shut down with, comma-separated."),
                                         QStringLiteral("N,..."), QStringLiteral("1000,5000,10000,19000"));
    const QCommandLineOption optOnly(
        QStringLiteral("only"),
        QStringLiteral("Run only the attacks whose name has TEXT (\"shutdown\": only the shutdown)."),
        QStringLiteral("TEXT"));
    parser.addOptions({optServer, optShutdown, optOnly});
    parser.process(app);

    rlimit lim = {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::printf("descriptors: %llu for this program and for the server\n", (unsigned long long)lim.rlim_cur);

    QTemporaryDir dir;
    const QString strCert = dir.filePath(QStringLiteral("cert.pem"));
    const QString strKey = dir.filePath(QStringLiteral("key.pem"));
    if (QProcess::execute(QStringLiteral("openssl"),
                          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-keyout", strKey, "-out", strCert, "-days", "1", "-subj", "/CN=localhost"}) != 0)
    {
        std::fprintf(stderr, "cannot make a certificate with openssl\n");
        return 1;
    }

    const std::vector<SAttack> vAttacks =
        {
            {"slow incomplete lines, 4 hosts x 40, a byte every 5 s", 40,
             [n = 0](std::vector<int>& vFds, quint16 nChat, quint16, quint16) mutable {
        Hold(vFds, 0, 4, 40, nChat);
        if (++n % 100 == 1)
            SendAll(vFds, "x");
             }},
            {"TCP connections that never start TLS, 4 hosts x 40, reconnecting", 25,
             [](std::vector<int>& vFds, quint16, quint16 nTls, quint16) { Hold(vFds, 0, 4, 40, nTls); }},
            {"aborted handshakes from 1 host, as fast as it goes", 10,
             [](std::vector<int>&, quint16, quint16 nTls, quint16) {
        for (int i = 0; i < 100; ++i)
        {
            const int fd = ConnectFrom(HostAddress(0), nTls);
            if (fd < 0)
                continue;
            (void)::send(fd, "\x16\x03\x01\x02\x00\x01", 6, MSG_NOSIGNAL);
            const linger abortive = {1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            ::close(fd);
        }
             }},
                               {"metrics slowloris, 1000 connections, a byte a second", 15,
                                [n = 0](std::vector<int>& vFds, quint16, quint16, quint16 nMetrics) mutable {
        const size_t nBefore = vFds.size();
        Hold(vFds, 0, 1, 1000, nMetrics);
        for (size_t i = nBefore; i < vFds.size(); ++i)
            (void)::send(vFds[i], "GET /metrics HTTP/1.1\r\n", 23, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (++n % 20 == 0)
            SendAll(vFds, "a");
                                }},
        {"metrics pipelining without reading, 4 x 100 MB on offer", 10,
         [nSent = qint64(0)](std::vector<int>& vFds, quint16, quint16, quint16 nMetrics) mutable {
        static const QByteArray baRequests = QByteArray("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").repeated(4000);
        Hold(vFds, 0, 1, 4, nMetrics);
        for (const int fd : vFds)
        {
            while (nSent < 400LL * 1024 * 1024)
            {
                const ssize_t n =
                    ::send(fd, baRequests.constData(), size_t(baRequests.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                nSent += n;
            }
        }
         }},
        {"refusals at the limit: 10,000 held by 313 hosts, then 200 a step from 8 more", 20,
         [](std::vector<int>& vFds, quint16 nChat, quint16, quint16) {
        // Filled once, then flooded; refused sockets are closed at once.
        if (vFds.size() < 10000)
        {
            for (int i = int(vFds.size()); i < 10000; ++i)
            {
                const int fd = ConnectFrom(HostAddress(i / 32), nChat, false);
                if (fd >= 0)
                    vFds.push_back(fd);
            }
            return;
        }
        for (int i = 0; i < 200; ++i)
        {
            const int fd = ConnectFrom(HostAddress(400 + i % 8), nChat);
            if (fd >= 0)
                ::close(fd);
        }
         }},
        };

    std::printf("\n%-75s %6s %8s %6s %9s %9s %6s %9s\n", "attack (server at its defaults)", "held", "RSS MB", "fds",
                "greet ms", "worst ms", "cpu %", "log lines");
    for (const SAttack& attack : vAttacks)
    {
        if (parser.isSet(optOnly) && !QString::fromLatin1(attack.pszName).contains(parser.value(optOnly)))
            continue;
        CServerProcess server;
        server.SetProgram(parser.value(optServer));
        if (!server.Start({"--tls-port", "0", "--tls-cert", strCert, "--tls-key", strKey, "--metrics", "127.0.0.1:0"}))
        {
            std::fprintf(stderr, "%s\n", qPrintable(server.GetErrorString()));
            return 1;
        }
        const QRegularExpression re(QStringLiteral("metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics"));
        const quint16 nMetrics =
            quint16(re.match(QString::fromLatin1(server.GetStandardOutput())).captured(1).toUInt());
        const qsizetype nLogBefore = server.GetStandardError().count('\n');
        std::vector<int> vFds;
        QElapsedTimer timer;
        timer.start();
        const double dCpuBefore = CpuSeconds(server.GetPid());
        double dSumMs = 0;
        double dWorstMs = 0;
        int nGreets = 0;
        int nNotGreeted = 0;
        std::string strFirst;
        qint64 nNextGreet = 1000;
        while (timer.elapsed() < attack.nSeconds * 1000LL)
        {
            attack.fnStep(vFds, server.GetPort(), server.GetTlsPort(), nMetrics);
            Pump();
            if (timer.elapsed() >= nNextGreet)
            {
                nNextGreet += 1000;
                const double dMs = GreetMs(server.GetPort(), &strFirst);
                if (dMs < 0 || strFirst != "WELCOME")
                    ++nNotGreeted;
                else
                {
                    dSumMs += dMs;
                    dWorstMs = std::max(dWorstMs, dMs);
                    ++nGreets;
                }
            }
            ::usleep(50 * 1000);
        }
        const double dCpu = (CpuSeconds(server.GetPid()) - dCpuBefore) / (double(timer.elapsed()) / 1000) * 100;
        int nHeld = 0;
        for (const int fd : vFds)
            nHeld += IsClosed(fd) ? 0 : 1;
        const qint64 nRss = server.GetStatusKiB("VmRSS");
        const int nFds = CountDescriptors(server.GetPid());
        // Stopped first: clients leaving would be logged too.
        server.Stop();
        for (const int fd : vFds)
            ::close(fd);
        const qsizetype nLog = server.GetStandardError().count('\n') - nLogBefore;
        std::printf(
            "%-75s %6d %8.1f %6d %9.2f %9.2f %6.0f %9lld%s\n", attack.pszName, nHeld, double(nRss) / 1024, nFds,
            nGreets ? dSumMs / nGreets : -1.0, dWorstMs, dCpu, (long long)nLog,
            nNotGreeted
                ? qPrintable(
                      QStringLiteral("  (%1 not greeted: %2)").arg(nNotGreeted).arg(QString::fromStdString(strFirst)))
                : "");
        std::fflush(stdout);
    }

    std::printf("\n%12s %10s %12s %14s\n", "connections", "RSS MB", "SIGTERM ms", "log lines");
    for (const QString& strCount : parser.value(optShutdown).split(',', Qt::SkipEmptyParts))
    {
        if (parser.isSet(optOnly) && !QStringLiteral("shutdown").contains(parser.value(optOnly)))
            break;
        const int nCount = strCount.toInt();
        CServerProcess server;
        server.SetProgram(parser.value(optServer));
        if (!server.Start({"--max-per-address", "0", "--max-connections", QString::number(nCount + 10)}))
        {
            std::fprintf(stderr, "%s\n", qPrintable(server.GetErrorString()));
            return 1;
        }
        std::vector<int> vFds;
        for (int i = 0; i < nCount; ++i)
        {
            const int fd = ConnectFrom(HostAddress(i / 1000), server.GetPort(), false);
            if (fd < 0)
            {
                std::fprintf(stderr, "connection %d: %s\n", i, std::strerror(errno));
                break;
            }
            vFds.push_back(fd);
            if (i % 500 == 0)
                Pump();
        }
        // Until every one is welcomed: the server has taken them all.
        std::string strFirst;
        while (GreetMs(server.GetPort(), &strFirst) < 0 || strFirst != "WELCOME")
            Pump();
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 1000)
            Pump();
        const qint64 nRss = server.GetStatusKiB("VmRSS");
        const qsizetype nLogBefore = server.GetStandardError().count('\n');
        QElapsedTimer timer;
        timer.start();
        server.Signal(SIGTERM);
        server.WaitForExit(60000);
        const double dMs = double(timer.nsecsElapsed()) / 1e6;
        const qsizetype nLog = server.GetStandardError().count('\n') - nLogBefore;
        std::printf("%12zu %10.1f %12.0f %14lld\n", vFds.size(), double(nRss) / 1024, dMs, (long long)nLog);
        std::fflush(stdout);
        for (const int fd : vFds)
            ::close(fd);
    }
    return 0;
}
