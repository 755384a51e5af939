// The server's metrics, scraped over HTTP from the real process while real
// peers chat: each scripted action moves the counters by exactly what it
// should, a scrape counts as nothing, and the whole text is valid Prometheus
// exposition.
#include "tests/server/LineClient.h"
#include "tests/server/RedisProcess.h"
#include "tests/server/ServerProcess.h"
#include "tests/tls/TestCertificates.h"

#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using Metrics = QMap<QByteArray, double>;

// Each test starts its own server process with StartServer, which records the metrics port that
// Request, Probe, ScrapeText and Scrape then use, so it must succeed before the first scrape. A
// test scrapes before and after its actions and checks counters by their difference and gauges by
// their present value. The chat side runs through separate clients, so waiting for their answers
// is what makes sure the server has acted before the next scrape.
class TestServerMetrics : public QObject
{
    Q_OBJECT

private slots:
    void scriptedActionsMoveCountersExactly();
    void closedNonReaderCounted();
    void textIsValidExposition();
    void clusterNodeReportsRedis();
    void connectionsCountedByTransport();
    void clusterNodeHoldingForRedis();
    void onlyMetricsIsServed_data();
    void onlyMetricsIsServed();
    void probesFollowTheNode();

private:
    bool StartServer(CServerProcess& server, const QStringList& listArgs);
    // The raw answer to one HTTP request; empty on failure.
    QByteArray Request(const QByteArray& baRequest);
    // The status code and body of GET strPath.
    QByteArray Probe(const QByteArray& baPath);
    // The body of GET /metrics.
    QByteArray ScrapeText();
    // Samples by "name{labels}".
    Metrics Scrape();
    static double Delta(const Metrics& before, const Metrics& after, const QByteArray& baKey);

    // Port of the server started last; 0 until StartServer finds one. A test that starts two
    // servers in turn scrapes the second after the second start.
    quint16 m_nMetricsPort = 0;
    QByteArray m_baLastText;
};

bool TestServerMetrics::StartServer(CServerProcess& server, const QStringList& listArgs)
{
    // Port 0 lets the system pick a free port, so the real one has to be read back from what the
    // server prints.
    if (!server.Start(listArgs + QStringList{"--metrics", "127.0.0.1:0"}))
    {
        qWarning("%s", qPrintable(server.GetErrorString()));
        return false;
    }
    // The output is searched once, without waiting, so the server must have printed this line by
    // the time Start returns.
    const QRegularExpression re(QStringLiteral("metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics"));
    const QRegularExpressionMatch match = re.match(QString::fromLatin1(server.GetStandardOutput()));
    // 0 stands for "not announced" and makes StartServer fail; a listening port is never 0.
    m_nMetricsPort = match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    return m_nMetricsPort != 0;
}

QByteArray TestServerMetrics::Request(const QByteArray& baRequest)
{
    // Each request gets its own connection, because the end of an answer is recognised by the
    // server closing it.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_nMetricsPort);
    if (!socket.waitForConnected(30000))
        return {};
    socket.write(baRequest);
    QByteArray baAll;
    // Reads until the server closes. If it kept the connection open, the wait would run out after
    // 30 seconds and the bytes so far would be returned.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
        baAll += socket.readAll();
    // Bytes that came in together with the close are still in the socket's buffer when the loop
    // ends; without this read the tail of an answer could be lost.
    baAll += socket.readAll();
    return baAll;
}

// Gives status and body as one string, such as "200 alive", so that one comparison checks both. A
// failed request gives an empty string, which equals no expected answer, so a polling caller just
// tries again.
QByteArray TestServerMetrics::Probe(const QByteArray& baPath)
{
    const QByteArray baAnswer = Request("GET " + baPath + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const qsizetype nBody = baAnswer.indexOf("\r\n\r\n");
    if (!baAnswer.startsWith("HTTP/1.") || nBody < 0)
        return {};
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9. The 4
    // skips the blank line's "\r\n\r\n".
    return baAnswer.mid(9, 3) + ' ' + baAnswer.mid(nBody + 4).trimmed();
}

QByteArray TestServerMetrics::ScrapeText()
{
    const QByteArray baAnswer = Request("GET /metrics HTTP/1.0\r\n\r\n");
    const qsizetype nBody = baAnswer.indexOf("\r\n\r\n");
    // Four characters are compared, so that the code must be exactly 200 with the space after it.
    // Any other status counts as a failed scrape and gives an empty body.
    if (!baAnswer.startsWith("HTTP/1.") || baAnswer.mid(9, 4) != "200 " || nBody < 0)
        return {};
    return baAnswer.mid(nBody + 4);
}

// A failed scrape gives an empty map, not an error. Callers notice it through a missing key, which
// is why many lookups pass -1 as the default.
Metrics TestServerMetrics::Scrape()
{
    Metrics metrics;
    m_baLastText = ScrapeText();
    for (const QByteArray& baLine : m_baLastText.split('\n'))
    {
        if (baLine.isEmpty() || baLine.startsWith('#'))
            continue;
        // The value follows the last space, as a label value may hold spaces itself. The line
        // drovik_connections{transport="plain"} 2 becomes the key
        // drovik_connections{transport="plain"} with the value 2.0. This counts on samples without
        // a timestamp, which would be taken for the value.
        const qsizetype nSpace = baLine.lastIndexOf(' ');
        metrics[baLine.left(nSpace)] = baLine.mid(nSpace + 1).toDouble();
    }
    return metrics;
}

// A sample missing from before counts as 0, so one that first appears with 2 has moved by 2. A
// sample missing from after gives about -1e9, so that a misspelt or vanished name fails even where
// a change of 0 is expected.
double TestServerMetrics::Delta(const Metrics& before, const Metrics& after, const QByteArray& baKey)
{
    if (!after.contains(baKey))
        qWarning("no sample %s", baKey.constData());
    return after.value(baKey, -1e9) - before.value(baKey, 0);
}

void TestServerMetrics::scriptedActionsMoveCountersExactly()
{
    // A rate low enough that one peer's paste of 8 lines is slowed.
    CServerProcess server;
    QVERIFY(StartServer(server, {"--line-rate", "20", "--line-burst", "5"}));
    const Metrics before = Scrape();
    QVERIFY(!before.isEmpty());
    // Scraping is no chat connection.
    QCOMPARE(Scrape(), before);

    CLineClient ann;
    CLineClient bob;
    QVERIFY(ann.ConnectWelcomed(server.GetAddress(), server.GetPort()));
    QVERIFY(bob.ConnectWelcomed(server.GetAddress(), server.GetPort()));
    // Every byte sent to the server is kept here, to be compared with its count of received bytes
    // at the end. Lines sent past the send helper must be added by hand.
    QByteArray baAnnSent;
    QByteArray baBobSent;
    auto send = [](CLineClient& client, QByteArray& baSent, const QByteArray& baBytes) {
        baSent += baBytes;
        client.Send(baBytes);
    };
    send(ann, baAnnSent, "JOIN ann\r\n");
    // bob hears of the join although he has not joined himself. Waiting for each echo before the
    // next send fixes the order of events, and with it how many lines each peer gets.
    QCOMPARE(bob.ReadLine(), QByteArray("JOIN ann has joined"));
    send(bob, baBobSent, "JOIN bob\r\n");
    QCOMPARE(bob.ReadLine(), QByteArray("JOIN bob has joined"));
    send(ann, baAnnSent, "SAY hi\r\n");
    QCOMPARE(bob.ReadLine(), QByteArray("SAY ann hi"));
    QByteArray baPaste;
    for (int i = 0; i < 8; ++i)
        baPaste += "SAY line " + QByteArray::number(i) + "\r\n";
    send(bob, baBobSent, baPaste);
    // bob gets his own lines back. Having read the eighth, the test knows that the slowed paste
    // has been worked off, so no connection should be throttled in the next scrape.
    for (int i = 0; i < 8; ++i)
        QCOMPARE(bob.ReadLine(), "SAY bob line " + QByteArray::number(i));
    // Two lines: an unknown command, answered with ERROR 0, and an empty one, which gets no answer
    // but is counted.
    send(ann, baAnnSent, "FOO\r\n\r\n");
    // ann has everything: JOIN x2, 9 SAYs, ERROR 0.
    QVERIFY(ann.WaitForLines(12));
    // The twelve are 2 JOINs, 1 + 8 SAYs and the ERROR. They are taken here so that the next line
    // ann reads is bob's DISCONNECT.
    QCOMPARE(ann.TakeLines().last(), QByteArray("ERROR 0"));

    const Metrics joined = Scrape();
    QCOMPARE(joined.value("drovik_connections{transport=\"plain\"}"), 2.0);
    QCOMPARE(joined.value("drovik_users_joined"), 2.0);
    QCOMPARE(joined.value("drovik_throttled_connections"), 0.0);

    // bob leaves by closing; ann hears it and asks for the list.
    const qint64 nBobReceived = bob.GetBytesReceived();
    bob.GetSocket()->disconnectFromHost();
    QCOMPARE(ann.ReadLine(), QByteArray("DISCONNECT bob"));
    baAnnSent += "LIST \r\n";  // what Sync sends
    // The answer to LIST comes after everything ann sent before it, so the empty line has been
    // handled too when the last scrape is made. An empty result means that no stray line came in
    // between.
    QVERIFY(ann.Sync().isEmpty());
    QCOMPARE(ann.GetLastList(), QByteArray("LIST ann"));

    const Metrics after = Scrape();
    QCOMPARE(Delta(before, after, "drovik_connections_accepted_total"), 2.0);
    // A gauge, so its present value is checked: two connections were open and bob's is gone.
    QCOMPARE(after.value("drovik_connections{transport=\"plain\"}"), 1.0);
    QCOMPARE(Delta(before, after, "drovik_connections_closed_total{reason=\"client_left\"}"), 1.0);
    for (const char* pszReason :
         {"not_reading", "output_budget", "per_address_limit", "connection_limit", "server_down"})
        QCOMPARE(Delta(before, after, QByteArray("drovik_connections_closed_total{reason=\"") + pszReason + "\"}"),
                 0.0);
    QCOMPARE(after.value("drovik_users_joined"), 1.0);
    QCOMPARE(Delta(before, after, "drovik_lines_received_total{command=\"join\"}"), 2.0);
    // One "hi" and the eight pasted lines.
    QCOMPARE(Delta(before, after, "drovik_lines_received_total{command=\"say\"}"), 9.0);
    QCOMPARE(Delta(before, after, "drovik_lines_received_total{command=\"unknown\"}"), 1.0);
    QCOMPARE(Delta(before, after, "drovik_lines_received_total{command=\"empty\"}"), 1.0);
    QCOMPARE(Delta(before, after, "drovik_lines_received_total{command=\"list\"}"), 1.0);
    QCOMPARE(Delta(before, after, "drovik_lines_received_total{command=\"too_long\"}"), 0.0);
    // WELCOME x2, JOIN ann x2, JOIN bob x2, 9 SAYs x2, ERROR, DISCONNECT, LIST.
    QCOMPARE(Delta(before, after, "drovik_deliveries_total"), 27.0);
    // Every byte counts, line ends included, and so do the lines that were refused or empty.
    QCOMPARE(Delta(before, after, "drovik_received_bytes_total"), double(baAnnSent.size() + baBobSent.size()));
    // bob's total was taken before he disconnected; he had read everything by then, and the
    // DISCONNECT went to ann alone.
    QCOMPARE(Delta(before, after, "drovik_sent_bytes_total"), double(ann.GetBytesReceived() + nBobReceived));
    // This is bob, whose 8 lines at once go past the burst of 5. ann sends five lines in the whole
    // test, no more than the burst, so she is not slowed whatever the timing.
    QCOMPARE(Delta(before, after, "drovik_connections_slowed_total"), 1.0);
    QCOMPARE(after.value("drovik_throttled_connections"), 0.0);
    // One observation per SAY, not per recipient: nine lines to two peers give 9, not 18.
    QCOMPARE(Delta(before, after, "drovik_say_fanout_seconds_count"), 9.0);
    // The +Inf bucket of a Prometheus histogram takes in every observation, so it must equal the
    // count.
    QCOMPARE(Delta(before, after, "drovik_say_fanout_seconds_bucket{le=\"+Inf\"}"), 9.0);
    QCOMPARE(after.value("drovik_output_queued_bytes"), 0.0);
    // No option sets the budget here, so this pins the default of 64 MiB, 67108864 bytes.
    QCOMPARE(after.value("drovik_output_budget_bytes"), 64.0 * 1024 * 1024);
    QCOMPARE(after.value("drovik_log_lines_dropped_total"), 0.0);
    QVERIFY(!after.contains("drovik_redis_up"));  // no cluster here
    QCOMPARE(server.Stop(), 0);
}

void TestServerMetrics::closedNonReaderCounted()
{
    // A peer that never reads while another floods: it is closed as not
    // reading once its output passes its bound and stays untaken, and the
    // counters say so, once.
    CServerProcess server;
    // A rate of 0 turns the limit off, so the flood is not held back; the check below that no
    // connection was slowed relies on it.
    QVERIFY(StartServer(server, {"--line-rate", "0"}));
    // A plain system socket, because a Qt socket reads arriving data into its own buffer whenever
    // events run. Nothing takes data from this one but the kernel.
    const int fdMute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(fdMute >= 0);
    // A small receive buffer, set before connecting, keeps down what the kernel takes for the mute
    // peer, so that the server's own queue fills sooner.
    const int nSmall = 4096;
    ::setsockopt(fdMute, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.GetPort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fdMute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    QCOMPARE(::send(fdMute, "JOIN mute\r\n", 11, MSG_NOSIGNAL), ssize_t(11));

    CLineClient flood;
    QVERIFY(flood.ConnectWelcomed(server.GetAddress(), server.GetPort()));
    flood.SendLine("JOIN flood");
    // Both names in the list show that the mute peer's JOIN has been handled, so the baseline
    // below already holds both connections and both users.
    QVERIFY(flood.WaitForList("LIST mute flood"));
    const Metrics before = Scrape();
    QCOMPARE(before.value("drovik_users_joined"), 2.0);

    const QByteArray baText(3000, 'x');
    QByteArray baAll;
    // 7.5 MB for the peer that never reads: more than the kernel's buffers
    // take on its way, so that its queue on the server passes its bound.
    const int nLines = 2500;
    for (int i = 0; i < nLines; ++i)
        baAll += "SAY " + baText + "\r\n";
    flood.Send(baAll);
    QVERIFY(flood.WaitUntil(
        [&] {
        // Taking the lines at each poll also throws away the flood's own echoes, which would
        // otherwise pile up by megabytes. The batch that holds the DISCONNECT ends the wait.
        const QList<QByteArray> lines = flood.TakeLines();
        return lines.contains("DISCONNECT mute");
        },
        120000));
    const Metrics after = Scrape();
    ::close(fdMute);

    QCOMPARE(Delta(before, after, "drovik_connections_closed_total{reason=\"not_reading\"}"), 1.0);
    QCOMPARE(Delta(before, after, "drovik_connections_closed_total{reason=\"client_left\"}"), 0.0);
    QCOMPARE(Delta(before, after, "drovik_connections_closed_total{reason=\"output_budget\"}"), 0.0);
    QCOMPARE(after.value("drovik_connections{transport=\"plain\"}"), 1.0);
    QCOMPARE(after.value("drovik_users_joined"), 1.0);
    QCOMPARE(Delta(before, after, "drovik_lines_received_total{command=\"say\"}"), double(nLines));
    QCOMPARE(Delta(before, after, "drovik_connections_slowed_total"), 0.0);
    QCOMPARE(server.Stop(), 0);
    // Read after Stop, when the process has ended and its log is complete.
    QVERIFY(server.GetStandardError().contains("(mute) not reading"));
}

void TestServerMetrics::textIsValidExposition()
{
    // After some chat, the whole text passes the Prometheus client library's
    // parser (and promtool's linter, where it is installed); every family has
    // its HELP and TYPE, and counters end in _total.
    CServerProcess server;
    QVERIFY(StartServer(server, {}));
    CLineClient ann;
    QVERIFY(ann.ConnectWelcomed(server.GetAddress(), server.GetPort()));
    ann.SendLine("JOIN ann");
    ann.SendLine("SAY hello");
    QVERIFY(ann.WaitForLines(2));
    const QByteArray baText = ScrapeText();
    QVERIFY(!baText.isEmpty());

    QProcess parser;
    parser.start(QStringLiteral("/usr/bin/python3"),
                 {"-c", "import sys\n"
                        "from prometheus_client.parser import text_string_to_metric_families as parse\n"
                        "for family in parse(sys.stdin.read()):\n"
                        "    print(family.name, family.type, len(family.samples))\n"});
    QVERIFY(parser.waitForStarted());
    parser.write(baText);
    // The script reads its input to the end, so without this it would wait for more and never
    // finish.
    parser.closeWriteChannel();
    QVERIFY(parser.waitForFinished(60000));
    // Text the parser rejects raises an exception, which ends Python with a nonzero code; its
    // traceback becomes the failure message.
    QVERIFY2(parser.exitCode() == 0, parser.readAllStandardError().constData());
    const QByteArray baFamilies = parser.readAllStandardOutput();
    for (const char* pszFamily :
         {"drovik_connections gauge", "drovik_say_fanout_seconds histogram", "drovik_build_info gauge"})
        QVERIFY2(baFamilies.contains(pszFamily), baFamilies.constData());
    // The library names a counter family without its _total.
    QVERIFY2(baFamilies.contains("drovik_deliveries counter"), baFamilies.constData());

    QStringList listHelp;
    QStringList listType;
    for (const QByteArray& baLine : baText.split('\n'))
    {
        // Splitting "# TYPE drovik_users_joined gauge" gives "#", "TYPE", the name at index 2 and
        // the type at index 3.
        const QList<QByteArray> words = baLine.split(' ');
        if (baLine.startsWith("# HELP "))
            listHelp << words[2];
        else if (baLine.startsWith("# TYPE "))
        {
            listType << words[2];
            if (words[3] == "counter")
                QVERIFY2(words[2].endsWith("_total"), baLine.constData());
            QVERIFY(words[2].startsWith("drovik_"));
        }
    }
    // Equal lists mean that each family has both lines and that they come in the same order; a
    // missing or doubled one on either side fails.
    QCOMPARE(listHelp, listType);

    const QString strPromtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (!strPromtool.isEmpty())
    {
        QProcess promtool;
        promtool.start(strPromtool, {"check", "metrics"});
        QVERIFY(promtool.waitForStarted());
        promtool.write(baText);
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(60000));
        QVERIFY2(promtool.exitCode() == 0, promtool.readAll().constData());
    }
    QCOMPARE(server.Stop(), 0);
}

void TestServerMetrics::clusterNodeReportsRedis()
{
    // A cluster node tells whether it has Redis and serves, how many events of
    // the room it applied and how many members the room has; losing Redis
    // shows at once.
    if (CRedisProcess::FindProgram().isEmpty())
        QSKIP("no redis-server here");
    CRedisProcess redis;
    QVERIFY2(redis.Start(), qPrintable(redis.GetErrorString()));
    CServerProcess node;
    // No grace: losing Redis closes its clients with DOWN at once.
    QVERIFY(StartServer(node, {"--redis", redis.GetAddress(), "--redis-grace", "0"}));
    CLineClient ann;
    // The node turns chat clients away until it has joined the cluster, so a fresh client is tried
    // in each round. ann only lends her wait here and connects afterwards.
    QVERIFY(ann.WaitUntil([&] {
        CLineClient probe;
        return probe.ConnectWelcomed(node.GetAddress(), node.GetPort(), 5000);
    }));
    QVERIFY(ann.ConnectWelcomed(node.GetAddress(), node.GetPort()));
    const Metrics before = Scrape();
    QCOMPARE(before.value("drovik_redis_up", -1), 1.0);
    QCOMPARE(before.value("drovik_node_serving", -1), 1.0);
    // With the default of -1 a missing sample fails; a default of 0 would pass for an empty room.
    QCOMPARE(before.value("drovik_cluster_members", -1), 0.0);

    ann.SendLine("JOIN ann");
    QCOMPARE(ann.ReadLine(), QByteArray("JOIN ann has joined"));
    ann.SendLine("SAY one");
    ann.SendLine("SAY two");
    QCOMPARE(ann.ReadLine(), QByteArray("SAY ann one"));
    QCOMPARE(ann.ReadLine(), QByteArray("SAY ann two"));
    const Metrics after = Scrape();
    // The join and the two SAYs.
    QCOMPARE(Delta(before, after, "drovik_cluster_events_applied_total"), 3.0);
    QCOMPARE(after.value("drovik_cluster_members", -1), 1.0);
    // A lower bound, one round trip for each of the three events, since the node may make others.
    QVERIFY(Delta(before, after, "drovik_redis_roundtrip_seconds_count") >= 3.0);
    QCOMPARE(Delta(before, after, "drovik_say_fanout_seconds_count"), 2.0);

    redis.Kill();
    // ann's closing shows that the node has noticed the loss, so the scrape below needs no
    // polling.
    QVERIFY(ann.WaitForClosed());
    const Metrics lost = Scrape();
    QCOMPARE(lost.value("drovik_redis_up", -1), 0.0);
    QCOMPARE(lost.value("drovik_node_serving", -1), 0.0);
    QCOMPARE(Delta(after, lost, "drovik_connections_closed_total{reason=\"server_down\"}"), 1.0);
    QCOMPARE(node.Stop(), 0);
}

void TestServerMetrics::clusterNodeHoldingForRedis()
{
    // Within its grace a node that lost Redis holds its clients: not serving,
    // holding; serving again once Redis is back.
    if (CRedisProcess::FindProgram().isEmpty())
        QSKIP("no redis-server here");
    CRedisProcess redis;
    QVERIFY2(redis.Start(), qPrintable(redis.GetErrorString()));
    CServerProcess node;
    // A grace of 60 seconds leaves time to see the hold and bring Redis back before the clients
    // would be closed.
    QVERIFY(StartServer(node, {"--redis", redis.GetAddress(), "--redis-grace", "60"}));
    CLineClient ann;
    QVERIFY(ann.WaitUntil([&] {
        CLineClient probe;
        return probe.ConnectWelcomed(node.GetAddress(), node.GetPort(), 5000);
    }));
    QVERIFY(ann.ConnectWelcomed(node.GetAddress(), node.GetPort()));
    redis.Kill();
    QVERIFY(ann.WaitUntil([&] { return Scrape().value("drovik_node_holding", -1) == 1.0; }));
    const Metrics held = Scrape();
    QCOMPARE(held.value("drovik_node_serving", -1), 0.0);
    QCOMPARE(held.value("drovik_redis_up", -1), 0.0);
    // The node was given one address at its start, so Redis has to come back at the same one.
    QVERIFY2(redis.Start(), qPrintable(redis.GetErrorString()));
    QVERIFY(ann.WaitUntil([&] { return Scrape().value("drovik_node_serving", -1) == 1.0; }));
    QCOMPARE(Scrape().value("drovik_node_holding", -1), 0.0);
    // The same connection has lived through the outage, which is the point of holding.
    QVERIFY(!ann.IsClosed());
    QCOMPARE(node.Stop(), 0);
}

void TestServerMetrics::connectionsCountedByTransport()
{
    // A TLS client and a plain one are told apart; a peer that fails its
    // handshake is no chat connection, and is counted as a failed handshake.
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS in this Qt");
    CTestCertificates certs;
    QVERIFY2(certs.Create(), qPrintable(certs.GetErrorString()));
    CServerProcess server;
    QVERIFY(
        StartServer(server, {"--tls-port", "0", "--tls-cert", certs.CertificateFile(CTestCertificates::EKind::Server),
                             "--tls-key", certs.KeyFile(CTestCertificates::EKind::Server)}));
    const Metrics before = Scrape();

    QSslSocket tls;
    // The certificate is made for the test and no system authority vouches for it, so checking it
    // would end the handshake.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.connectToHostEncrypted(QStringLiteral("localhost"), server.GetTlsPort());
    QVERIFY(tls.waitForEncrypted(30000));
    QByteArray baGreeting;
    // The greeting may come in pieces, so reading goes on until a line end is there or nothing
    // arrives in time.
    while (!baGreeting.contains("\r\n") && tls.waitForReadyRead(30000))
        baGreeting += tls.readAll();
    QCOMPARE(baGreeting, QByteArray("WELCOME\r\n"));
    CLineClient plain;
    QVERIFY(plain.ConnectWelcomed(server.GetAddress(), server.GetPort()));

    // Not TLS at all on the TLS port.
    CLineClient wrong;
    QVERIFY(wrong.Connect(server.GetAddress(), server.GetTlsPort()));
    wrong.Send("LIST \r\n");
    // Waiting for the close makes sure that the failed handshake has been dealt with before the
    // scrape.
    QVERIFY(wrong.WaitForClosed());

    const Metrics after = Scrape();
    QCOMPARE(after.value("drovik_connections{transport=\"tls\"}", -1), 1.0);
    QCOMPARE(after.value("drovik_connections{transport=\"plain\"}", -1), 1.0);
    // Two, not three: the peer that spoke no TLS is missing here and appears in the failed
    // handshakes instead.
    QCOMPARE(Delta(before, after, "drovik_connections_accepted_total"), 2.0);
    QCOMPARE(Delta(before, after, "drovik_tls_handshakes_failed_total"), 1.0);
    tls.abort();
    QCOMPARE(server.Stop(), 0);
}

void TestServerMetrics::onlyMetricsIsServed_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");  // the HTTP status code

    QTest::newRow("GET /metrics") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << QByteArray("200");
    QTest::newRow("HEAD /metrics") << QByteArray("HEAD /metrics HTTP/1.0\r\n\r\n") << QByteArray("200");
    QTest::newRow("GET /") << QByteArray("GET / HTTP/1.0\r\n\r\n") << QByteArray("404");
    QTest::newRow("POST /metrics") << QByteArray("POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n")
                                   << QByteArray("405");
    QTest::newRow("a chat line") << QByteArray("JOIN owl\r\n") << QByteArray("400");
    QTest::newRow("GET /livez") << QByteArray("GET /livez HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("200");
    // Without a cluster to join, a server is ready as soon as it answers.
    QTest::newRow("GET /readyz, alone") << QByteArray("GET /readyz HTTP/1.0\r\n\r\n") << QByteArray("200");
    QTest::newRow("HEAD /readyz with a query")
        << QByteArray("HEAD /readyz?verbose HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("200");
    QTest::newRow("DELETE /livez") << QByteArray("DELETE /livez HTTP/1.1\r\n\r\n") << QByteArray("405");
    // The header value alone has 9000 bytes, more than the 8192 of 8 KiB.
    QTest::newRow("headers past 8 KiB") << QByteArray("GET /metrics HTTP/1.1\r\nX: " + QByteArray(9000, 'a') +
                                                      "\r\n\r\n")
                                        << QByteArray("431");
}

void TestServerMetrics::onlyMetricsIsServed()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    CServerProcess server;
    QVERIFY(StartServer(server, {}));
    const QByteArray baAnswer = Request(request);
    QVERIFY2(baAnswer.startsWith("HTTP/1.") && baAnswer.mid(9, 3) == status, baAnswer.left(200).constData());
    // A second request after the odd one shows that the server still answers, and that the metrics
    // port feeds no chat connection into the count.
    const Metrics metrics = Scrape();
    QCOMPARE(metrics.value("drovik_connections_accepted_total", -1), 0.0);
    QCOMPARE(server.Stop(), 0);
}

void TestServerMetrics::probesFollowTheNode()
{
    // /readyz follows what the node can do, /livez only that its loop runs;
    // neither is a chat connection.
    if (CRedisProcess::FindProgram().isEmpty())
        QSKIP("no redis-server here");
    {
        // Redis is not there: the node is starting.
        CServerProcess lonely;
        // Nothing is expected to listen on port 1, so the node stays in its starting state for as
        // long as the test looks.
        QVERIFY(StartServer(lonely, {"--redis", "127.0.0.1:1"}));
        QCOMPARE(Probe("/readyz"), QByteArray("503 not ready: starting: joining the cluster"));
        QCOMPARE(Probe("/livez"), QByteArray("200 alive"));
        QCOMPARE(lonely.Stop(), 0);
    }
    CRedisProcess redis;
    QVERIFY2(redis.Start(), qPrintable(redis.GetErrorString()));
    CServerProcess node;
    // The short grace lets one test see both states after the loss: holding at first, then not
    // serving once two seconds have passed.
    QVERIFY(StartServer(node, {"--redis", redis.GetAddress(), "--redis-grace", "2"}));
    // Never connects; it only lends its WaitUntil. That is why the count of accepted connections
    // must still be 0 at the end, after many probes.
    CLineClient waiter;
    QVERIFY(waiter.WaitUntil([&] { return Probe("/readyz") == "200 ready"; }));
    redis.Kill();
    QVERIFY(waiter.WaitUntil([&] { return Probe("/readyz") == "503 not ready: holding input: waiting for Redis"; }));
    QCOMPARE(Probe("/livez"), QByteArray("200 alive"));
    // Past the grace.
    QVERIFY(
        waiter.WaitUntil([&] { return Probe("/readyz") == "503 not ready: not serving until the cluster is back"; }));
    QCOMPARE(Probe("/livez"), QByteArray("200 alive"));
    QCOMPARE(Scrape().value("drovik_connections_accepted_total", -1), 0.0);
    QCOMPARE(node.Stop(), 0);
}

QTEST_MAIN(TestServerMetrics)
#include "tst_ServerMetrics.moc"
