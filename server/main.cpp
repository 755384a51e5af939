// drovik-server: the reference chat server for the Drovik client.
#include "server/ChatServer.h"
#include "server/RedisBackend.h"
#include "server/ServerLog.h"
#include "server/SignalWatcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/resource.h>

namespace
{
int Fail(const QString& strMessage)
{
    std::fprintf(stderr, "drovik-server: %s\n", qPrintable(strMessage));
    return 2;
}

// HOST:PORT, HOST a name or an address ([...] around an IPv6 one).
bool ParseHostPort(const QString& strValue, QString& strHost, quint16& nPort)
{
    const qsizetype nColon = strValue.lastIndexOf(QLatin1Char(':'));
    if (nColon <= 0)
        return false;
    strHost = strValue.left(nColon);
    if (strHost.startsWith(QLatin1Char('[')) && strHost.endsWith(QLatin1Char(']')))
        strHost = strHost.mid(1, strHost.size() - 2);
    bool bOk = false;
    const uint nValue = strValue.mid(nColon + 1).toUInt(&bOk);
    if (!bOk || nValue < 1 || nValue > 65535 || strHost.isEmpty())
        return false;
    nPort = quint16(nValue);
    return true;
}

// The connection cap is only real if the process may hold that many sockets.
void RaiseDescriptorLimit()
{
    struct rlimit lim = {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max)
    {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}
}

int main(int argc, char* argv[])
{
    // A peer that vanishes must cost a write error, never the process.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("drovik-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Chat server for the Drovik client."));
    parser.addHelpOption();
    const QCommandLineOption optListen(QStringLiteral("listen"),
                                       QStringLiteral("Address to listen on (default 127.0.0.1; "
                                                      "0.0.0.0 for every IPv4 interface)."),
                                       QStringLiteral("ADDR"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption optPort(QStringLiteral("port"),
                                     QStringLiteral("TCP port (default 9999; 0 picks a free one)."),
                                     QStringLiteral("N"), QStringLiteral("9999"));
    const QCommandLineOption optMax(QStringLiteral("max-connections"),
                                    QStringLiteral("Most connections at once (default %1).")
                                        .arg(CChatServer::kDefaultMaxConnections),
                                    QStringLiteral("N"),
                                    QString::number(CChatServer::kDefaultMaxConnections));
    const QCommandLineOption optBudget(
        QStringLiteral("output-budget"),
        QStringLiteral("Most output waiting for all clients together, in MiB (default %1); "
                       "past it, clients that read nothing are closed and input waits.")
            .arg(CChatServer::kDefaultOutputBudget / (1024 * 1024)),
        QStringLiteral("MIB"), QString::number(CChatServer::kDefaultOutputBudget / (1024 * 1024)));
    const QCommandLineOption optRedis(QStringLiteral("redis"),
                                      QStringLiteral("Serve as one node of a cluster whose room is "
                                                     "kept in the Redis server at HOST:PORT."),
                                      QStringLiteral("HOST:PORT"));
    parser.addOption(optListen);
    parser.addOption(optRedis);
    parser.addOption(optPort);
    parser.addOption(optMax);
    parser.addOption(optBudget);
    if (!parser.parse(QCoreApplication::arguments()))
        return Fail(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return Fail(QStringLiteral("unexpected argument: ") + parser.positionalArguments().first());

    QHostAddress address;
    if (!address.setAddress(parser.value(optListen)))
        return Fail(QStringLiteral("not an IP address: ") + parser.value(optListen));
    bool bOk = false;
    const uint nPort = parser.value(optPort).toUInt(&bOk);
    if (!bOk || nPort > 65535)
        return Fail(QStringLiteral("not a port number: ") + parser.value(optPort));
    const int nMax = parser.value(optMax).toInt(&bOk);
    if (!bOk || nMax < 1)
        return Fail(QStringLiteral("not a positive number: ") + parser.value(optMax));
    const qint64 nBudgetMiB = parser.value(optBudget).toLongLong(&bOk);
    if (!bOk || nBudgetMiB < 1 || nBudgetMiB > 1024 * 1024)
        return Fail(QStringLiteral("not a size in MiB from 1 to 1048576: ") + parser.value(optBudget));

    QString strRedisHost;
    quint16 nRedisPort = 0;
    const bool bCluster = parser.isSet(optRedis);
    if (bCluster && !ParseHostPort(parser.value(optRedis), strRedisHost, nRedisPort))
        return Fail(QStringLiteral("--redis wants HOST:PORT, not: ") + parser.value(optRedis));

    RaiseDescriptorLimit();

    CSignalWatcher watcher;
    if (!watcher.Install())
        return Fail(QStringLiteral("cannot watch signals: ") + QString::fromLocal8Bit(std::strerror(errno)));

    // Alone, the room lives in this process; in a cluster, in Redis.
    std::unique_ptr<CRedisBackend> pOwnedBackend;
    CRedisBackend* pRedis = nullptr;
    if (bCluster)
    {
        pOwnedBackend = std::make_unique<CRedisBackend>(strRedisHost, nRedisPort);
        pRedis = pOwnedBackend.get();
    }
    CChatServer server(std::move(pOwnedBackend));
    server.SetMaxConnections(nMax);
    if (pRedis)
    {
        // Nobody is served until this node has joined the cluster.
        server.SetAvailable(false);
        QObject::connect(pRedis, &CRedisBackend::AvailabilityChanged, &server, &CChatServer::SetAvailable);
        QObject::connect(pRedis, &CRedisBackend::LogLine, &server,
                         [&server](const QByteArray& baLine) { server.GetLog().Write(baLine); });
    }
    server.SetOutputBudget(nBudgetMiB * 1024 * 1024);
    if (!server.Listen(address, quint16(nPort)))
    {
        std::fprintf(stderr, "drovik-server: cannot listen on %s port %u: %s\n",
                     qPrintable(address.toString()), nPort, qPrintable(server.GetErrorString()));
        return 1;
    }
    QObject::connect(&watcher, &CSignalWatcher::Received, &server, [&server](int nSignal) {
        server.GetLog().Write(nSignal == SIGINT ? "received SIGINT" : "received SIGTERM");
        server.Shutdown();
    });
    QObject::connect(&server, &CChatServer::Finished, &app, [] { QCoreApplication::exit(0); });

    const QHostAddress bound = server.GetAddress();
    QString strAddress = bound.toString();
    if (bound.protocol() == QAbstractSocket::IPv6Protocol)
        strAddress = '[' + strAddress + ']';
    std::printf("listening on %s:%u\n", qPrintable(strAddress), unsigned(server.GetPort()));
    std::fflush(stdout);
    if (pRedis)
        pRedis->Start();

    const int nExit = app.exec();
    server.GetLog().Flush(100);
    return nExit;
}
