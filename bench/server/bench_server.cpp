// Broadcast throughput of the real drovik-server: every client joins, then each
// says its lines at once and every joined client must receive every line.
#include "tests/server/ServerProcess.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {
// One bench client: counts what it receives and checks that each sender's
// lines arrive complete and in order.
struct Peer
{
    QTcpSocket* pSocket = nullptr;
    // Bytes after the last LF stay here until a later read completes the line, since TCP may split
    // a line anywhere.
    QByteArray baPartial;
    int nJoinsSeen = 0;
    qint64 nSaysSeen = 0;
    // Indexed by sender number, this holds the sequence number due next from that sender. It
    // advances only on a match, so after a gap every later line of that sender counts as wrong: 0,
    // 2, 3 leaves 1 here and adds two to nOutOfOrder.
    std::vector<int> vNextFromSender;
    qint64 nOutOfOrder = 0;
};

bool RunUntil(const std::function<bool()>& bDone, int nTimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!bDone())
    {
        if (timer.elapsed() > nTimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    }
    return true;
}
}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Broadcast benchmark of drovik-server."));
    parser.addHelpOption();
    const QCommandLineOption optClients(QStringLiteral("clients"), QStringLiteral("Clients."), QStringLiteral("N"),
                                        QStringLiteral("100"));
    const QCommandLineOption optLines(QStringLiteral("lines"), QStringLiteral("SAY lines per client."),
                                      QStringLiteral("N"), QStringLiteral("100"));
    const QCommandLineOption optServer(QStringLiteral("server"), QStringLiteral("The drovik-server to run."),
                                       QStringLiteral("PATH"), CServerProcess::DefaultProgram());
    parser.addOptions({optClients, optLines, optServer});
    parser.process(app);
    const int nClients = parser.value(optClients).toInt();
    const int nLines = parser.value(optLines).toInt();
    if (nClients < 1 || nLines < 1)
    {
        std::fprintf(stderr, "bench_server: --clients and --lines must be positive\n");
        return 2;
    }
    const int nTimeoutMs = 600000;

    CServerProcess server;
    server.SetProgram(parser.value(optServer));
    if (!server.Start({QStringLiteral("--max-connections"), QString::number(nClients + 10),
                       // One address sending as fast as it can: the limits
                       // against abuse are off.
                       QStringLiteral("--line-rate"), QStringLiteral("0"), QStringLiteral("--max-per-address"),
                       QStringLiteral("0")}))
    {
        std::fprintf(stderr, "bench_server: %s\n", qPrintable(server.GetErrorString()));
        return 1;
    }

    const qint64 nTotal = qint64(nClients) * nClients * nLines;
    qint64 nDelivered = 0;
    QElapsedTimer clock;
    qint64 nLastDeliveryNs = 0;
    std::vector<std::unique_ptr<Peer>> vPeers;
    for (int i = 0; i < nClients; ++i)
    {
        auto pPeer = std::make_unique<Peer>();
        Peer* p = pPeer.get();
        p->pSocket = new QTcpSocket(&app);
        p->vNextFromSender.assign(size_t(nClients), 0);
        QObject::connect(p->pSocket, &QTcpSocket::readyRead, [p, &nDelivered, &clock, &nLastDeliveryNs] {
            p->baPartial += p->pSocket->readAll();
            qsizetype nStart = 0;
            for (;;)
            {
                const qsizetype nLf = p->baPartial.indexOf('\n', nStart);
                if (nLf < 0)
                    break;
                const char* pLine = p->baPartial.constData() + nStart;
                const qsizetype nLen = nLf - nStart;
                nStart = nLf + 1;
                if (nLen > 5 && std::memcmp(pLine, "SAY c", 5) == 0)
                {
                    // "SAY c<sender> <seq>\r"
                    char* pEnd = nullptr;
                    const long nSender = std::strtol(pLine + 5, &pEnd, 10);
                    const long nSeq = std::strtol(pEnd + 1, nullptr, 10);
                    if (nSender >= 0 && size_t(nSender) < p->vNextFromSender.size() &&
                        p->vNextFromSender[size_t(nSender)] == nSeq)
                        ++p->vNextFromSender[size_t(nSender)];
                    else
                        ++p->nOutOfOrder;
                    ++p->nSaysSeen;
                    ++nDelivered;
                    nLastDeliveryNs = clock.nsecsElapsed();
                }
                else if (nLen > 5 && std::memcmp(pLine, "JOIN ", 5) == 0)
                {
                    ++p->nJoinsSeen;
                }
            }
            p->baPartial.remove(0, nStart);
        });
        p->pSocket->connectToHost(server.GetAddress(), server.GetPort());
        vPeers.push_back(std::move(pPeer));
    }
    auto allConnected = [&] {
        for (const auto& p : vPeers)
        {
            if (p->pSocket->state() != QAbstractSocket::ConnectedState)
                return false;
        }
        return true;
    };
    if (!RunUntil(allConnected, nTimeoutMs))
    {
        std::fprintf(stderr, "bench_server: clients could not connect\n");
        return 1;
    }
    for (int i = 0; i < nClients; ++i)
        vPeers[size_t(i)]->pSocket->write("JOIN c" + QByteArray::number(i) + "\r\n");
    auto allJoined = [&] {
        for (const auto& p : vPeers)
        {
            if (p->nJoinsSeen < nClients)
                return false;
        }
        return true;
    };
    if (!RunUntil(allJoined, nTimeoutMs))
    {
        std::fprintf(stderr, "bench_server: clients could not join\n");
        return 1;
    }
    const qint64 nRssJoinedKiB = server.GetStatusKiB("VmRSS");

    // Each client's lines go out in one write: as fast as a client can say them.
    clock.start();
    for (int i = 0; i < nClients; ++i)
    {
        QByteArray baBurst;
        for (int n = 0; n < nLines; ++n)
            baBurst += "SAY " + QByteArray::number(n) + "\r\n";
        vPeers[size_t(i)]->pSocket->write(baBurst);
    }
    if (!RunUntil([&] { return nDelivered >= nTotal; }, nTimeoutMs))
    {
        std::fprintf(stderr, "bench_server: only %lld of %lld deliveries arrived\n", static_cast<long long>(nDelivered),
                     static_cast<long long>(nTotal));
        return 1;
    }
    const double dSeconds = double(nLastDeliveryNs) / 1e9;
    const qint64 nPeakKiB = server.GetStatusKiB("VmHWM");
    qint64 nOutOfOrder = 0;
    for (const auto& p : vPeers)
        nOutOfOrder += p->nOutOfOrder;

    std::printf("clients: %d, SAY lines per client: %d, deliveries: %lld\n", nClients, nLines,
                static_cast<long long>(nTotal));
    std::printf("time to last delivery: %.3f s\n", dSeconds);
    std::printf("deliveries per second: %.0f\n", double(nTotal) / dSeconds);
    std::printf("server RSS after the joins: %.1f MiB\n", double(nRssJoinedKiB) / 1024.0);
    std::printf("server peak RSS: %.1f MiB\n", double(nPeakKiB) / 1024.0);
    std::printf("lines out of order or unknown: %lld\n", static_cast<long long>(nOutOfOrder));
    std::fflush(stdout);

    for (auto& p : vPeers)
        p->pSocket->abort();
    const int nExit = server.Stop();
    if (nExit != 0)
    {
        std::fprintf(stderr, "bench_server: the server exited with %d\n", nExit);
        return 1;
    }
    return nOutOfOrder == 0 ? 0 : 1;
}
