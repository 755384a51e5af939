// Two cluster nodes behind a real haproxy that health-checks each node's
// /readyz on its metrics port, as the README's setup does: haproxy sends new
// clients only to nodes that can serve, notices a node killed, holding for
// Redis or past its grace, takes it back once it recovers, and its checks are
// neither counted nor logged as chat connections. haproxy's view is read from
// its own stats socket, not guessed from timing.
#include "tests/server/LineClient.h"
#include "tests/server/RedisProcess.h"
#include "tests/server/ServerProcess.h"

#include <QFile>
#include <QLocalSocket>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <csignal>

namespace {
// Only stops a hung test; the waits end as soon as their condition holds.
constexpr int kWaitMs = 30000;
constexpr int kBatch = 4;

using Metrics = QMap<QByteArray, double>;

quint16 FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// One node: its chat port, its metrics port and what it was started with, so
// that it can be started again on the same ports.
struct SNode
{
    std::unique_ptr<CServerProcess> pProcess;
    QStringList listArgs;
    quint16 nPort = 0;
    quint16 nMetricsPort = 0;
    // Clients that arrived on this node since it last started.
    int nLanded = 0;
};

// The body of GET /metrics from a node, as samples by "name{labels}"; empty
// when it does not answer.
Metrics Scrape(quint16 nMetricsPort)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, nMetricsPort);
    if (!socket.waitForConnected(kWaitMs))
        return {};
    socket.write("GET /metrics HTTP/1.0\r\n\r\n");
    QByteArray baAll;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(kWaitMs))
        baAll += socket.readAll();
    baAll += socket.readAll();
    const qsizetype nBody = baAll.indexOf("\r\n\r\n");
    if (!baAll.startsWith("HTTP/1.0 200 ") && !baAll.startsWith("HTTP/1.1 200 "))
        return {};
    Metrics metrics;
    for (const QByteArray& baLine : baAll.mid(nBody + 4).split('\n'))
    {
        if (baLine.isEmpty() || baLine.startsWith('#'))
            continue;
        const qsizetype nSpace = baLine.lastIndexOf(' ');
        metrics[baLine.left(nSpace)] = baLine.mid(nSpace + 1).toDouble();
    }
    return metrics;
}

// A real haproxy in TCP mode on a free loopback port in front of the servers
// of one backend, with an admin socket in its own directory to ask for their
// states and to change them.
class CHaproxy
{
public:
    ~CHaproxy()
    {
        if (m_process.state() != QProcess::NotRunning)
        {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    static QString FindProgram()
    {
        return QStandardPaths::findExecutable(QStringLiteral("haproxy"),
                                              {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    }

    // Starts on a free port; on another when some other process took that
    // one meanwhile.
    // baBackend: the lines of the backend "back" (its servers).
    bool Start(const QByteArray& baBackend)
    {
        for (int nAttempt = 0; nAttempt < 5; ++nAttempt)
        {
            if (StartOn(FreePort(), baBackend))
                return true;
            const QByteArray baOutput = m_process.readAll();
            if (!baOutput.contains("cannot bind"))
            {
                qWarning("haproxy did not start: %s", baOutput.constData());
                return false;
            }
        }
        qWarning("haproxy found no free port");
        return false;
    }

    quint16 GetPort() const { return m_nPort; }

    // One row of "show stat" for each of the backend's servers, by server
    // name, as column name -> value.
    QMap<QByteArray, QMap<QByteArray, QByteArray>> Stat()
    {
        const QList<QByteArray> listLines = Command("show stat").split('\n');
        if (listLines.isEmpty() || !listLines.first().startsWith("# "))
            return {};
        const QList<QByteArray> listColumns = listLines.first().mid(2).split(',');
        QMap<QByteArray, QMap<QByteArray, QByteArray>> servers;
        for (const QByteArray& baLine : listLines.mid(1))
        {
            const QList<QByteArray> listFields = baLine.split(',');
            if (listFields.size() < 2 || listFields[0] != "back" || listFields[1] == "BACKEND")
                continue;
            QMap<QByteArray, QByteArray>& row = servers[listFields[1]];
            for (qsizetype i = 0; i < listColumns.size() && i < listFields.size(); ++i)
                row[listColumns[i]] = listFields[i];
        }
        return servers;
    }

    // haproxy's answer to one command on its admin socket.
    QByteArray Command(const QByteArray& baCommand)
    {
        QLocalSocket socket;
        socket.connectToServer(m_strSocket);
        if (!socket.waitForConnected(5000))
            return {};
        socket.write(baCommand + '\n');
        QByteArray baAll;
        while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(5000))
            baAll += socket.readAll();
        return baAll + socket.readAll();
    }

    // Each server's state as "UP" or "DOWN", with its last check's status
    // and code ("UP L7OK 200", "DOWN L7STS 503", "DOWN L4CON"), once every
    // server has been checked at least once.
    QStringList States()
    {
        QStringList listStates;
        const auto servers = Stat();
        for (auto it = servers.begin(); it != servers.end(); ++it)
        {
            const QByteArray baCheck = it->value("check_status");
            if (baCheck.isEmpty() || baCheck.startsWith("INI") || baCheck.startsWith('*'))
                return {};
            QString strState = QString::fromLatin1(it->value("status").split(' ').first() + ' ' + baCheck);
            if (!it->value("check_code").isEmpty())
                strState += QLatin1Char(' ') + QString::fromLatin1(it->value("check_code"));
            listStates << strState;
        }
        return listStates;
    }

private:
    bool StartOn(quint16 nPort, const QByteArray& baBackend)
    {
        if (!m_dir.isValid())
            return false;
        m_nPort = nPort;
        m_strSocket = m_dir.filePath(QStringLiteral("admin.sock"));
        QByteArray baConfig = "global\n"
                              "    maxconn 256\n"
                              "    stats socket " +
                              m_strSocket.toUtf8() +
                              " level admin\n"
                              "defaults\n"
                              "    mode tcp\n"
                              "    timeout connect 5s\n"
                              "    timeout client 60s\n"
                              "    timeout server 60s\n"
                              "frontend front\n"
                              "    bind 127.0.0.1:" +
                              QByteArray::number(m_nPort) +
                              "\n"
                              "    default_backend back\n"
                              "backend back\n" +
                              baBackend;
        const QString strConfig = m_dir.filePath(QStringLiteral("haproxy.cfg"));
        QFile config(strConfig);
        if (!config.open(QIODevice::WriteOnly) || config.write(baConfig) != baConfig.size())
            return false;
        config.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(FindProgram(), {QStringLiteral("-f"), strConfig, QStringLiteral("-db")});
        if (!m_process.waitForStarted(kWaitMs))
            return false;
        // Ready once its admin socket answers.
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired() && m_process.state() == QProcess::Running)
        {
            if (!Stat().isEmpty())
                return true;
            QTest::qWait(50);
        }
        m_process.kill();
        m_process.waitForFinished(10000);
        return false;
    }

    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_strSocket;
    quint16 m_nPort = 0;
};
}  // namespace

class TestServerHaproxy : public QObject
{
    Q_OBJECT

public:
    enum class EFault
    {
        None,
        // The second node is killed, and started again on the same ports.
        KillNode,
        // The second node's way to Redis is cut, then mended.
        CutRedisLink,
        // Redis is killed, then started again.
        LoseRedis,
    };
    Q_ENUM(EFault)

private slots:
    void initTestCase();
    void balancerFollowsReadiness_data();
    void balancerFollowsReadiness();
    void cleanup();

private:
    bool StartNode(SNode& node);
    bool WaitStates(CHaproxy& haproxy, const QStringList& listWanted);
    // kBatch new clients through haproxy, each joined with a nick of its
    // own; adds to each node's count of clients the ones that arrived there.
    bool ConnectBatch(CHaproxy& haproxy, const QByteArray& baPrefix, const QList<int>& listLanding);
    // The newest client speaks: every client from the nFrom-th on hears it
    // but the nClosed ones that their node closed (or lost) before.
    bool Chat(const QByteArray& baText, size_t nFrom, int nClosed);

    CRedisProcess m_redis;
    std::vector<SNode> m_vNodes;
    std::vector<std::unique_ptr<CLineClient>> m_vClients;
};

void TestServerHaproxy::initTestCase()
{
    if (CHaproxy::FindProgram().isEmpty())
        QFAIL("haproxy is not installed (scripts/setup.sh installs it)");
    if (CRedisProcess::FindProgram().isEmpty())
        QFAIL("redis-server is not installed (scripts/setup.sh installs it)");
}

bool TestServerHaproxy::StartNode(SNode& node)
{
    node.pProcess = std::make_unique<CServerProcess>();
    QStringList listArgs = node.listArgs;
    listArgs << "--port" << QString::number(node.nPort) << "--metrics"
             << QStringLiteral("127.0.0.1:%1").arg(node.nMetricsPort);
    if (!node.pProcess->Start(listArgs))
    {
        qWarning("node did not start: %s", qPrintable(node.pProcess->GetErrorString()));
        return false;
    }
    node.nPort = node.pProcess->GetPort();
    if (node.nMetricsPort == 0)
    {
        const QRegularExpression re(QStringLiteral("metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics"));
        const QRegularExpressionMatch match = re.match(QString::fromLatin1(node.pProcess->GetStandardOutput()));
        node.nMetricsPort = match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    }
    node.nLanded = 0;
    return node.nMetricsPort != 0;
}

bool TestServerHaproxy::WaitStates(CHaproxy& haproxy, const QStringList& listWanted)
{
    QStringList listStates;
    CLineClient waiter;
    if (waiter.WaitUntil([&] { return (listStates = haproxy.States()) == listWanted; }, kWaitMs))
        return true;
    qWarning("haproxy sees %s, not %s", qPrintable(listStates.join(", ")), qPrintable(listWanted.join(", ")));
    return false;
}

bool TestServerHaproxy::ConnectBatch(CHaproxy& haproxy, const QByteArray& baPrefix, const QList<int>& listLanding)
{
    std::vector<double> vBefore;
    for (SNode& node : m_vNodes)
        vBefore.push_back(
            node.pProcess->IsRunning() ? Scrape(node.nMetricsPort).value("drovik_connections_accepted_total", -1) : 0);
    const bool bRefused = std::all_of(listLanding.begin(), listLanding.end(), [](int n) { return n == 0; });
    for (int i = 0; i < kBatch; ++i)
    {
        auto pClient = std::make_unique<CLineClient>();
        if (bRefused)
        {
            // No node can serve: haproxy takes the connection and closes it
            // with nothing said.
            if (!pClient->Connect(QHostAddress::LocalHost, haproxy.GetPort()) || !pClient->WaitForClosed() ||
                pClient->GetBytesReceived() != 0)
            {
                qWarning("a client was not refused");
                return false;
            }
            continue;
        }
        if (!pClient->ConnectWelcomed(QHostAddress::LocalHost, haproxy.GetPort()))
        {
            qWarning("a client through haproxy was not welcomed");
            return false;
        }
        const QByteArray baNick = baPrefix + QByteArray::number(i);
        pClient->SendLine("JOIN " + baNick);
        if (pClient->ReadThrough("JOIN " + baNick + " has joined").isEmpty())
        {
            qWarning("%s did not join", baNick.constData());
            return false;
        }
        m_vClients.push_back(std::move(pClient));
    }
    for (size_t i = 0; i < m_vNodes.size(); ++i)
    {
        SNode& node = m_vNodes[i];
        const double nAfter =
            node.pProcess->IsRunning() ? Scrape(node.nMetricsPort).value("drovik_connections_accepted_total", -1) : 0;
        if (nAfter - vBefore[i] != listLanding[qsizetype(i)])
        {
            qWarning("node%zu took %g clients of a batch, not %d", i + 1, nAfter - vBefore[i],
                     listLanding[qsizetype(i)]);
            return false;
        }
        node.nLanded += listLanding[qsizetype(i)];
    }
    return true;
}

bool TestServerHaproxy::Chat(const QByteArray& baText, size_t nFrom, int nClosed)
{
    m_vClients.back()->SendLine("SAY " + baText);
    int nSeenClosed = 0;
    for (size_t i = nFrom; i < m_vClients.size(); ++i)
    {
        CLineClient* pClient = m_vClients[i].get();
        bool bHeard = false;
        if (!pClient->WaitUntil(
                [&] {
            for (const QByteArray& baLine : pClient->TakeLines())
                bHeard = bHeard || (baLine.startsWith("SAY ") && baLine.endsWith(' ' + baText));
            return bHeard || pClient->IsClosed();
                },
                kWaitMs))
        {
            qWarning("a client neither heard \"%s\" nor was closed", baText.constData());
            return false;
        }
        nSeenClosed += bHeard ? 0 : 1;
    }
    if (nSeenClosed != nClosed)
    {
        qWarning("%d clients were closed before \"%s\", not %d", nSeenClosed, baText.constData(), nClosed);
        return false;
    }
    return true;
}

void TestServerHaproxy::balancerFollowsReadiness_data()
{
    QTest::addColumn<EFault>("fault");
    // The second node's --redis-grace; the first one's is 60 seconds.
    QTest::addColumn<QString>("grace");
    // haproxy's view of node1 and node2 under the fault.
    QTest::addColumn<QStringList>("statesUnderFault");
    // How many of a batch of new clients arrive on each node meanwhile
    // (none on either: haproxy refuses them).
    QTest::addColumn<QList<int>>("landingUnderFault");
    // How many of the first batch's clients are closed by the end.
    QTest::addColumn<int>("closed");

    const QString strUp = QStringLiteral("UP L7OK 200");
    const QString strNotReady = QStringLiteral("DOWN L7STS 503");
    QTest::newRow("both serving") << EFault::None << "60" << QStringList{strUp, strUp} << QList<int>{2, 2} << 0;
    QTest::newRow("a node killed") << EFault::KillNode << "60" << QStringList{strUp, "DOWN L4CON"} << QList<int>{4, 0}
                                   << 2;
    QTest::newRow("a node holding for Redis")
        << EFault::CutRedisLink << "60" << QStringList{strUp, strNotReady} << QList<int>{4, 0} << 0;
    QTest::newRow("a node past its grace")
        << EFault::CutRedisLink << "1" << QStringList{strUp, strNotReady} << QList<int>{4, 0} << 2;
    QTest::newRow("Redis gone: one holding, one past its grace")
        << EFault::LoseRedis << "1" << QStringList{strNotReady, strNotReady} << QList<int>{0, 0} << 2;
}

void TestServerHaproxy::balancerFollowsReadiness()
{
    QFETCH(EFault, fault);
    QFETCH(QString, grace);
    QFETCH(QStringList, statesUnderFault);
    QFETCH(QList<int>, landingUnderFault);
    QFETCH(int, closed);
    const QStringList listAllUp{"UP L7OK 200", "UP L7OK 200"};

    QVERIFY2(m_redis.Start(), qPrintable(m_redis.GetErrorString()));
    // The second node reaches Redis through a haproxy of its own, so that
    // the test can cut that node's way alone.
    CHaproxy link;
    QVERIFY(link.Start("    server redis " + m_redis.GetAddress().toLatin1() + "\n"));
    // Behind haproxy every client has its address: no per-address limit.
    const QStringList listCommon{"--listen", "127.0.0.1", "--max-per-address", "0"};
    m_vNodes.resize(2);
    m_vNodes[0].listArgs = listCommon + QStringList{"--redis", m_redis.GetAddress(), "--redis-grace", "60"};
    m_vNodes[1].listArgs =
        listCommon + QStringList{"--redis", QStringLiteral("127.0.0.1:%1").arg(link.GetPort()), "--redis-grace", grace};
    for (SNode& node : m_vNodes)
        QVERIFY(StartNode(node));

    // The balancer, set up as the README's multi-machine section has it.
    QByteArray baBackend = "    balance roundrobin\n"
                           "    option httpchk GET /readyz\n"
                           "    http-check expect status 200\n"
                           "    timeout check 2s\n";
    for (size_t i = 0; i < m_vNodes.size(); ++i)
        baBackend += "    server node" + QByteArray::number(i + 1) +
                     " 127.0.0.1:" + QByteArray::number(m_vNodes[i].nPort) + " check port " +
                     QByteArray::number(m_vNodes[i].nMetricsPort) + " inter 200ms fall 1 rise 1\n";
    CHaproxy haproxy;
    QVERIFY(haproxy.Start(baBackend));
    QVERIFY(WaitStates(haproxy, listAllUp));

    // Checked many times over by now, and none of it was a chat connection.
    for (SNode& node : m_vNodes)
    {
        const Metrics metrics = Scrape(node.nMetricsPort);
        QCOMPARE(metrics.value("drovik_connections_accepted_total", -1), 0.0);
        QCOMPARE(metrics.value("drovik_connections{transport=\"plain\"}", -1), 0.0);
        QCOMPARE(metrics.value("drovik_received_bytes_total", -1), 0.0);
    }

    QVERIFY(ConnectBatch(haproxy, "a", {2, 2}));
    QVERIFY(Chat("first batch", 0, 0));

    switch (fault)
    {
    case EFault::None:
        break;
    case EFault::KillNode:
        QVERIFY(m_vNodes[1].pProcess->Signal(SIGKILL));
        QVERIFY(m_vNodes[1].pProcess->WaitForExit());
        break;
    case EFault::CutRedisLink:
        // New connections find no server, the one there is closed.
        QCOMPARE(link.Command("disable server back/redis").trimmed(), QByteArray());
        QCOMPARE(link.Command("shutdown sessions server back/redis").trimmed(), QByteArray());
        break;
    case EFault::LoseRedis:
        m_redis.Kill();
        break;
    }
    QVERIFY(WaitStates(haproxy, statesUnderFault));
    if (fault == EFault::CutRedisLink || fault == EFault::LoseRedis)
    {
        // Not ready for the reason the row gives: holding within the grace,
        // not serving past it.
        const bool bPast = grace == QLatin1String("1");
        CLineClient waiter;
        QVERIFY(waiter.WaitUntil(
            [&] {
            const Metrics metrics = Scrape(m_vNodes[1].nMetricsPort);
            return metrics.value("drovik_node_serving", -1) == 0.0 &&
                   metrics.value("drovik_node_holding", -1) == (bPast ? 0.0 : 1.0);
            },
            kWaitMs));
        if (fault == EFault::LoseRedis)
            QCOMPARE(Scrape(m_vNodes[0].nMetricsPort).value("drovik_node_holding", -1), 1.0);
        QVERIFY(WaitStates(haproxy, statesUnderFault));
    }
    const size_t nUnderFault = m_vClients.size();
    QVERIFY(ConnectBatch(haproxy, "b", landingUnderFault));
    // Those who came meanwhile, all on the live node, chat.
    if (fault != EFault::LoseRedis)
        QVERIFY(Chat("under the fault", nUnderFault, 0));

    // Recovery: haproxy takes the node back and sends it clients again.
    switch (fault)
    {
    case EFault::None:
        break;
    case EFault::KillNode:
        QVERIFY(StartNode(m_vNodes[1]));
        break;
    case EFault::CutRedisLink:
        QCOMPARE(link.Command("enable server back/redis").trimmed(), QByteArray());
        break;
    case EFault::LoseRedis:
        QVERIFY2(m_redis.Start(), qPrintable(m_redis.GetErrorString()));
        break;
    }
    QVERIFY(WaitStates(haproxy, listAllUp));
    QVERIFY(ConnectBatch(haproxy, "c", {2, 2}));
    // Everybody chats, held clients too; the ones of a node killed or past
    // its grace are gone.
    QVERIFY(Chat("after recovery", 0, closed));

    // Every chat connection a node counted or logged came through haproxy:
    // the checks of its metrics port are neither counted nor logged.
    for (size_t i = 0; i < m_vNodes.size(); ++i)
    {
        SNode& node = m_vNodes[i];
        QVERIFY(node.pProcess->IsRunning());
        QCOMPARE(Scrape(node.nMetricsPort).value("drovik_connections_accepted_total", -1), double(node.nLanded));
        const QByteArray baLog = node.pProcess->GetStandardError();
        QCOMPARE(int(baLog.count(" connected from ")), node.nLanded);
        QVERIFY2(!baLog.contains("without sending a line"), baLog.constData());
    }

    m_vClients.clear();
    for (SNode& node : m_vNodes)
        QCOMPARE(node.pProcess->Stop(), 0);
}

void TestServerHaproxy::cleanup()
{
    // Also after a failed case: its clients, nodes and Redis go.
    m_vClients.clear();
    m_vNodes.clear();
    if (m_redis.IsRunning())
        m_redis.Kill();
}

QTEST_MAIN(TestServerHaproxy)
#include "tst_ServerHaproxy.moc"
