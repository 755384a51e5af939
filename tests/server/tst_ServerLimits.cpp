// The limits against abuse, against the real server: a client over its line
// rate is read more slowly and loses nothing; an address at its limit of
// connections gets DOWN for one more, and nobody else is touched.
#include "server/ops/ConnectionLimits.h"
#include "server/ops/RefusalLog.h"
#include "tests/server/LineClient.h"
#include "tests/server/ServerProcess.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <vector>

// Drives a real server process over loopback for the line rate and the connection limit, and calls
// the address key and the refusal log directly with no server running. Qt Test runs each _data
// slot first, then the slot it is named for, once per row. The two server cases start a fresh
// process for every row, talk to it through line clients, and read its standard error only after
// Stop. The refusal log cases pass in their own times, so a minute goes by without any waiting.
class TestServerLimits : public QObject
{
    Q_OBJECT

private slots:
    void lineRate_data();
    void lineRate();
    void perAddressLimit_data();
    void perAddressLimit();
    void addressKey_data();
    void addressKey();
    void refusalLog_data();
    void refusalLog();
    void refusalLogIsBounded();

private:
    std::unique_ptr<CLineClient> Welcomed(CServerProcess& server, const QHostAddress& from = {});
};

// Returns null when ConnectWelcomed fails. QVERIFY returns without a value, so it cannot be used
// in here, and callers must check the pointer before using it. A null address leaves the choice of
// source address to the system.
std::unique_ptr<CLineClient> TestServerLimits::Welcomed(CServerProcess& server, const QHostAddress& from)
{
    auto pClient = std::make_unique<CLineClient>();
    if (!from.isNull())
        pClient->GetSocket()->bind(from);
    if (!pClient->ConnectWelcomed(server.GetAddress(), server.GetPort()))
        return nullptr;
    return pClient;
}

void TestServerLimits::lineRate_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("slowed");
    QTest::addColumn<int>("atLeastMs");  // what the rate makes it last, at least

    QTest::newRow("defaults: a paste of 30 lines") << QStringList() << 30 << false << 0;
    // JOIN took one of the 10; the other 59 past the burst come 20 a second.
    QTest::newRow("over the rate: 60 lines, burst 10, 20 a second")
        << QStringList{"--line-rate", "20", "--line-burst", "10"} << 60 << true << 2000;
    QTest::newRow("rate off: a flood of 3000 lines") << QStringList{"--line-rate", "0"} << 3000 << false << 0;
}

void TestServerLimits::lineRate()
{
    // The sender writes all its lines at once while another peer reads: every
    // line arrives, in order, however fast they came.
    QFETCH(QStringList, args);
    QFETCH(int, lines);
    QFETCH(bool, slowed);
    QFETCH(int, atLeastMs);

    CServerProcess server;
    QVERIFY2(server.Start(args), qPrintable(server.GetErrorString()));
    auto pReader = Welcomed(server);
    auto pSender = Welcomed(server);
    QVERIFY(pReader && pSender);
    pReader->SendLine("JOIN calm");
    QCOMPARE(pReader->ReadLine(), QByteArray("JOIN calm has joined"));
    pSender->SendLine("JOIN fast");
    QCOMPARE(pReader->ReadLine(), QByteArray("JOIN fast has joined"));

    QByteArray baAll;
    for (int i = 0; i < lines; ++i)
        baAll += "SAY line " + QByteArray::number(i) + "\r\n";
    // Started before the send, so the time covers everything from the first write to the last line
    // read.
    QElapsedTimer timer;
    timer.start();
    pSender->Send(baAll);
    for (int i = 0; i < lines; ++i)
        QCOMPARE(pReader->ReadLine(), "SAY fast line " + QByteArray::number(i));
    // Even with a full burst of 10, 50 of the 60 lines have to come at 20 a second, about 2500 ms,
    // so the floor of 2000 leaves some room. Rows with a floor of 0 pass at any speed.
    QVERIFY2(timer.elapsed() >= atLeastMs, qPrintable(QString::number(timer.elapsed())));

    // Still there, and still answered.
    pSender->Sync();
    QVERIFY(!pSender->IsClosed());
    QCOMPARE(pSender->GetLastList(), QByteArray("LIST calm fast"));
    QCOMPARE(server.Stop(), 0);
    const QByteArray baLog = server.GetStandardError();
    // Compared with the flag rather than just looked for: the rows that stay within the rate must
    // leave no such line.
    QCOMPARE(baLog.contains("(fast) slowed to"), slowed);
    QVERIFY(!baLog.contains("(calm) slowed to"));
}

void TestServerLimits::perAddressLimit_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("other");  // another address, counted apart; empty if none

    QTest::newRow("IPv4") << "127.0.0.1"
                          << "127.0.0.2";
    // ::1 is the only IPv6 loopback address: its /64 is counted as one.
    QTest::newRow("IPv6 /64") << "::1"
                              << "";
}

void TestServerLimits::perAddressLimit()
{
    QFETCH(QString, listen);
    QFETCH(QString, other);
    if (listen == "::1")
    {
        // Binds to any free port just to learn whether the host has ::1. QSKIP leaves out this row
        // alone; the IPv4 row still runs.
        QTcpSocket probe;
        if (!probe.bind(QHostAddress(listen)))
            QSKIP("no IPv6 loopback here");
    }
    CServerProcess server;
    QVERIFY2(server.Start({"--listen", listen, "--max-per-address", "3"}), qPrintable(server.GetErrorString()));

    std::vector<std::unique_ptr<CLineClient>> vClients;
    // These three fill the limit. Only the first ever joins, so the refusals below show that open
    // connections are counted, not joined names.
    for (int i = 0; i < 3; ++i)
    {
        vClients.push_back(Welcomed(server));
        QVERIFY(vClients.back());
    }
    vClients[0]->SendLine("JOIN owl");
    QCOMPARE(vClients[0]->ReadLine(), QByteArray("JOIN owl has joined"));

    // One more, twice: each gets DOWN and is closed, and nobody hears of it.
    for (int i = 0; i < 2; ++i)
    {
        // Uses Connect and not Welcomed, since the first line expected here is DOWN.
        CLineClient extra;
        QVERIFY(extra.Connect(server.GetAddress(), server.GetPort()));
        QCOMPARE(extra.ReadLine(), QByteArray("DOWN"));
        QVERIFY(extra.WaitForClosed());
        QVERIFY(extra.TakeLines().isEmpty());
    }
    QVERIFY(vClients[0]->Sync().isEmpty());
    QCOMPARE(vClients[0]->GetLastList(), QByteArray("LIST owl"));

    // Connects while the first address is still full. The client is a temporary and is gone again
    // at the end of this statement.
    if (!other.isEmpty())
        QVERIFY(Welcomed(server, QHostAddress(other)));

    // A place that comes free can be taken again.
    vClients[2].reset();
    QVERIFY(vClients[0]->WaitForList("LIST owl"));
    bool bWelcomed = false;
    // The client just closed had never joined, so the list above cannot tell when its place is
    // free; only a new connection can. Up to 100 tries with 20 ms between them wait about two
    // seconds, and any answer other than WELCOME must be DOWN.
    for (int nTry = 0; nTry < 100 && !bWelcomed; ++nTry)
    {
        CLineClient again;
        QVERIFY(again.Connect(server.GetAddress(), server.GetPort()));
        const QByteArray baFirst = again.ReadLine();
        bWelcomed = baFirst == "WELCOME";
        if (!bWelcomed)
        {
            QCOMPARE(baFirst, QByteArray("DOWN"));
            QTest::qWait(20);  // the server has not reaped the closed one yet
        }
    }
    QVERIFY(bWelcomed);

    QCOMPARE(server.Stop(), 0);
    // Logged once, however often it was refused within the minute.
    const QByteArray baLog = server.GetStandardError();
    QCOMPARE(baLog.count("refused: at the limit of 3 connections per address (logged once a minute"), 1);
}

void TestServerLimits::addressKey_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("key");

    QTest::newRow("IPv4") << "192.0.2.7"
                          << "192.0.2.7";
    // Must give the same key as the plain IPv4 row, or one host could be counted under two keys.
    QTest::newRow("IPv4 mapped into IPv6") << "::ffff:192.0.2.7"
                                           << "192.0.2.7";
    // The first four groups are the 64 bits kept; the rows below change the host part, which keeps
    // the key, and then the fourth group, which changes it.
    QTest::newRow("IPv6: its /64") << "2001:db8:1:2:aaaa:bbbb:cccc:dddd"
                                   << "2001:db8:1:2::/64";
    QTest::newRow("IPv6: same /64, other host") << "2001:db8:1:2::1"
                                                << "2001:db8:1:2::/64";
    QTest::newRow("IPv6: next /64") << "2001:db8:1:3::1"
                                    << "2001:db8:1:3::/64";
    QTest::newRow("IPv6 loopback") << "::1"
                                   << "::/64";
}

void TestServerLimits::addressKey()
{
    QFETCH(QString, address);
    QFETCH(QString, key);
    sockaddr_storage storage = {};
    const QByteArray baAddress = address.toLatin1();
    if (address.contains(':'))
    {
        auto* p6 = reinterpret_cast<sockaddr_in6*>(&storage);
        p6->sin6_family = AF_INET6;
        QCOMPARE(::inet_pton(AF_INET6, baAddress.constData(), &p6->sin6_addr), 1);
    }
    else
    {
        auto* p4 = reinterpret_cast<sockaddr_in*>(&storage);
        p4->sin_family = AF_INET;
        QCOMPARE(::inet_pton(AF_INET, baAddress.constData(), &p4->sin_addr), 1);
    }
    // KeyOf gets no length, so the family set above is all that tells it which layout to read.
    QCOMPARE(QString::fromStdString(CAddressCount::KeyOf(reinterpret_cast<sockaddr*>(&storage))), key);
}

void TestServerLimits::refusalLog_data()
{
    // Events as "milliseconds address cause", each a refusal that comes; a
    // "tick MS" is the server's once-a-second call; what is logged, in order.
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("logged");

    // The event at 0 is logged and those at 10 and 20 are counted. At 59999 the minute is not yet
    // over; at 60000 it is, and the count of 2 comes out.
    QTest::newRow("the first at once, the rest as a count when the minute is over")
        << QStringList{"0 a full", "10 a full", "20 a full", "tick 59999", "tick 60000"}
        << QStringList{"line 0 a full (logged once a minute per address)", "a: 2 more in the last minute: full"};
    QTest::newRow("addresses and causes apart")
        << QStringList{"0 a full", "1 b full", "2 a slow", "3 a full", "tick 60000"}
        << QStringList{"line 0 a full (logged once a minute per address)",
                       "line 1 b full (logged once a minute per address)",
                       "line 2 a slow (logged once a minute per address)", "a: 1 more in the last minute: full"};
    QTest::newRow("a quiet minute forgets: the next is logged at once")
        << QStringList{"0 a full", "tick 60000", "70000 a full"}
        << QStringList{"line 0 a full (logged once a minute per address)",
                       "line 70000 a full (logged once a minute per address)"};
    // The tick at 60000 reports 1 and starts a new minute, so 90000 and 100000 are reported at
    // 120000, not at 119999. Nothing comes before 180000, which ends the entry, and 190000 is
    // logged in full again.
    QTest::newRow("a steady flood: one count a minute")
        << QStringList{"0 a full",    "30000 a full", "tick 60000",  "90000 a full", "100000 a full",
                       "tick 119999", "tick 120000",  "tick 180000", "190000 a full"}
        << QStringList{"line 0 a full (logged once a minute per address)", "a: 1 more in the last minute: full",
                       "a: 2 more in the last minute: full", "line 190000 a full (logged once a minute per address)"};
}

void TestServerLimits::refusalLog()
{
    QFETCH(QStringList, events);
    QFETCH(QStringList, logged);
    // Declared before the log, whose callback holds a reference to it, so that it is destroyed
    // after the log.
    QStringList listLog;
    CRefusalLog log([&](const std::string& strLine) { listLog << QString::fromStdString(strLine); });
    for (const QString& strEvent : events)
    {
        // Spaces separate the fields, so an address or cause in the table must not contain one.
        const QStringList parts = strEvent.split(' ');
        if (parts[0] == "tick")
        {
            log.Tick(parts[1].toLongLong());
            continue;
        }
        log.Note(parts[1].toStdString(), parts[2].toStdString(), ("line " + strEvent).toStdString(),
                 parts[0].toLongLong());
    }
    QCOMPARE(listLog, logged);
}

void TestServerLimits::refusalLogIsBounded()
{
    // However many addresses refuse, the log keeps at most its bound apart;
    // the rest share one entry.
    QStringList listLog;
    CRefusalLog log([&](const std::string& strLine) { listLog << QString::fromStdString(strLine); });
    for (size_t i = 0; i < CRefusalLog::kMaxEntries * 3; ++i)
        log.Note("10.0." + std::to_string(i / 256) + '.' + std::to_string(i % 256), "full", "refused", 0);
    QCOMPARE(log.GetEntryCount(), CRefusalLog::kMaxEntries + 1);
    QCOMPARE(listLog.size(), int(CRefusalLog::kMaxEntries) + 1);
    log.Tick(60000);
    // With a bound of 1000, say, 3000 addresses come: 1000 get their own entry and 2000 share one.
    // The first of those 2000 is logged at once, which is the extra line above, and the other 1999
    // are counted.
    QCOMPARE(listLog.last(),
             QStringLiteral("others: %1 more in the last minute: full").arg(CRefusalLog::kMaxEntries * 2 - 1));
}

// The Q_OBJECT class is defined in this source file, so the moc output has to be included below,
// after the class.
QTEST_MAIN(TestServerLimits)
#include "tst_ServerLimits.moc"
