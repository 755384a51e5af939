// Two cluster nodes behind a real haproxy that health-checks each node's
// /readyz on its metrics port, as the README's setup does: haproxy sends new
// clients only to nodes that can serve, notices a node killed or past its
// Redis grace, takes it back once it recovers, and its checks are neither
// counted nor logged as chat connections. haproxy's view is read from its own
// stats socket, not guessed from timing.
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

namespace
{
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

// A real haproxy in TCP mode on a free loopback port, in front of the nodes,
// with an admin socket in its own directory to ask for its servers' states.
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
    bool Start(const std::vector<SNode>& vNodes)
    {
        for (int nAttempt = 0; nAttempt < 5; ++nAttempt)
        {
            if (StartOn(FreePort(), vNodes))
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
        QLocalSocket socket;
        socket.connectToServer(m_strSocket);
        if (!socket.waitForConnected(5000))
            return {};
        socket.write("show stat\n");
        QByteArray baAll;
        while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(5000))
            baAll += socket.readAll();
        baAll += socket.readAll();
        const QList<QByteArray> listLines = baAll.split('\n');
        if (listLines.isEmpty() || !listLines.first().startsWith("# "))
            return {};
        const QList<QByteArray> listColumns = listLines.first().mid(2).split(',');
        QMap<QByteArray, QMap<QByteArray, QByteArray>> servers;
        for (const QByteArray& baLine : listLines.mid(1))
        {
            const QList<QByteArray> listFields = baLine.split(',');
            if (listFields.size() < 2 || listFields[0] != "nodes" || !listFields[1].startsWith("node"))
                continue;
            QMap<QByteArray, QByteArray>& row = servers[listFields[1]];
            for (qsizetype i = 0; i < listColumns.size() && i < listFields.size(); ++i)
                row[listColumns[i]] = listFields[i];
        }
        return servers;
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
    bool StartOn(quint16 nPort, const std::vector<SNode>& vNodes)
    {
        if (!m_dir.isValid())
            return false;
        m_nPort = nPort;
        m_strSocket = m_dir.filePath(QStringLiteral("admin.sock"));
        QByteArray baConfig = "global\n"
                              "    maxconn 256\n"
                              "    stats socket " + m_strSocket.toUtf8() + " level admin\n"
                              "defaults\n"
                              "    mode tcp\n"
                              "    timeout connect 5s\n"
                              "    timeout client 60s\n"
                              "    timeout server 60s\n"
                              "frontend chat\n"
                              "    bind 127.0.0.1:" + QByteArray::number(m_nPort) + "\n"
                              "    default_backend nodes\n"
                              "backend nodes\n"
                              "    balance roundrobin\n"
                              "    option httpchk GET /readyz\n"
                              "    http-check expect status 200\n"
                              "    timeout check 2s\n";
        for (size_t i = 0; i < vNodes.size(); ++i)
            baConfig += "    server node" + QByteArray::number(i + 1) + " 127.0.0.1:"
                        + QByteArray::number(vNodes[i].nPort) + " check port "
                        + QByteArray::number(vNodes[i].nMetricsPort) + " inter 200ms fall 1 rise 1\n";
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
}   // namespace

class TestServerHaproxy : public QObject
{
    Q_OBJECT

public:
    enum class EFault
    {
        None,
        // The second node is killed, and started again on the same ports.
        KillNode,
        // Redis is killed: the first node holds its clients (long grace),
        // the second is soon past its short grace; then Redis comes back.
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
    // The newest client speaks: every client hears it but the nClosed ones
    // that their node closed (or lost) before.
    bool Chat(const QByteArray& baText, int nClosed);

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
        vBefore.push_back(node.pProcess->IsRunning()
                              ? Scrape(node.nMetricsPort).value("drovik_connections_accepted_total", -1)
                              : 0);
    const bool bRefused = std::all_of(listLanding.begin(), listLanding.end(), [](int n) { return n == 0; });
    for (int i = 0; i < kBatch; ++i)
    {
        auto pClient = std::make_unique<CLineClient>();
        if (bRefused)
        {
            // No node can serve: haproxy takes the connection and closes it
            // with nothing said.
            if (!pClient->Connect(QHostAddress::LocalHost, haproxy.GetPort()) || !pClient->WaitForClosed()
                || pClient->GetBytesReceived() != 0)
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
        const double nAfter = node.pProcess->IsRunning()
                                  ? Scrape(node.nMetricsPort).value("drovik_connections_accepted_total", -1)
                                  : 0;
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

bool TestServerHaproxy::Chat(const QByteArray& baText, int nClosed)
{
    m_vClients.back()->SendLine("SAY " + baText);
    int nSeenClosed = 0;
    for (auto& pClient : m_vClients)
    {
        bool bHeard = false;
        if (!pClient->WaitUntil([&] {
                for (const QByteArray& baLine : pClient->TakeLines())
                    bHeard = bHeard || (baLine.startsWith("SAY ") && baLine.endsWith(' ' + baText));
                return bHeard || pClient->IsClosed();
            }, kWaitMs))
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
    // haproxy's view of node1 and node2 under the fault.
    QTest::addColumn<QStringList>("statesUnderFault");
    // How many of a batch of new clients arrive on each node meanwhile
    // (none on either: haproxy refuses them).
    QTest::addColumn<QList<int>>("landingUnderFault");

    QTest::newRow("both serving") << EFault::None << QStringList{"UP L7OK 200", "UP L7OK 200"}
                                  << QList<int>{2, 2};
    QTest::newRow("a node killed") << EFault::KillNode << QStringList{"UP L7OK 200", "DOWN L4CON"}
                                   << QList<int>{4, 0};
    QTest::newRow("Redis gone: holding, and past the grace")
        << EFault::LoseRedis << QStringList{"DOWN L7STS 503", "DOWN L7STS 503"} << QList<int>{0, 0};
}

void TestServerHaproxy::balancerFollowsReadiness()
{
    QFETCH(EFault, fault);
    QFETCH(QStringList, statesUnderFault);
    QFETCH(QList<int>, landingUnderFault);
    const QStringList listAllUp{"UP L7OK 200", "UP L7OK 200"};

    QVERIFY2(m_redis.Start(), qPrintable(m_redis.GetErrorString()));
    // Behind haproxy every client has its address: no per-address limit.
    const QStringList listCommon{"--listen", "127.0.0.1", "--redis", m_redis.GetAddress(), "--max-per-address",
                                 "0"};
    m_vNodes.resize(2);
    m_vNodes[0].listArgs = listCommon + QStringList{"--redis-grace", "60"};
    m_vNodes[1].listArgs = listCommon + QStringList{"--redis-grace", "1"};
    for (SNode& node : m_vNodes)
        QVERIFY(StartNode(node));
    CHaproxy haproxy;
    QVERIFY(haproxy.Start(m_vNodes));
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
    QVERIFY(Chat("first batch", 0));

    switch (fault)
    {
    case EFault::None:
        break;
    case EFault::KillNode:
        QVERIFY(m_vNodes[1].pProcess->Signal(SIGKILL));
        QVERIFY(m_vNodes[1].pProcess->WaitForExit());
        break;
    case EFault::LoseRedis:
        m_redis.Kill();
        break;
    }
    QVERIFY(WaitStates(haproxy, statesUnderFault));
    if (fault == EFault::LoseRedis)
    {
        // Both answer 503, but for their own reasons.
        CLineClient waiter;
        QVERIFY(waiter.WaitUntil([&] {
            return Scrape(m_vNodes[0].nMetricsPort).value("drovik_node_holding") == 1.0
                   && Scrape(m_vNodes[1].nMetricsPort).value("drovik_node_holding", -1) == 0.0
                   && Scrape(m_vNodes[1].nMetricsPort).value("drovik_node_serving", -1) == 0.0;
        }, kWaitMs));
        QVERIFY(WaitStates(haproxy, statesUnderFault));
    }
    QVERIFY(ConnectBatch(haproxy, "b", landingUnderFault));
    // A killed node's clients are gone; the live node's chat on.
    if (fault != EFault::LoseRedis)
        QVERIFY(Chat("under the fault", fault == EFault::KillNode ? 2 : 0));

    // Recovery: haproxy takes the node back and sends it clients again.
    switch (fault)
    {
    case EFault::None:
        break;
    case EFault::KillNode:
        QVERIFY(StartNode(m_vNodes[1]));
        break;
    case EFault::LoseRedis:
        QVERIFY2(m_redis.Start(), qPrintable(m_redis.GetErrorString()));
        break;
    }
    QVERIFY(WaitStates(haproxy, listAllUp));
    QVERIFY(ConnectBatch(haproxy, "c", {2, 2}));
    // The clients the first node held for Redis are still there; the second
    // node's, past its grace, were told DOWN and closed.
    QVERIFY(Chat("after recovery", fault == EFault::None ? 0 : 2));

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
