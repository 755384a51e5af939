// Operators and owners against the real server: nicks that belong to a TLS
// key (made by the test with openssl), the state directory that keeps them
// and the bans, and every drovikctl command as the users' line clients see
// it, with the control socket's peer check and its bounds.
#include "tests/server/LineClient.h"
#include "tests/server/OperatorTools.h"
#include "tests/server/RedisProcess.h"
#include "tests/server/ServerProcess.h"
#include "tests/tls/TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <map>
#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using Lines = QList<QByteArray>;

namespace {
// A control connection by hand, for what drovikctl never sends.
int ConnectControl(const QString& strPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const QByteArray baPath = QFile::encodeName(strPath);
    std::memcpy(addr.sun_path, baPath.constData(), size_t(baPath.size()) + 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    SetTimeouts(fd, 20);
    return fd;
}

// Everything the server answers until it closes; what it took of baSend
// does not matter (a peer past a bound is closed while it sends).
QByteArray Exchange(int fd, const QByteArray& baSend)
{
    size_t nSent = 0;
    while (nSent < size_t(baSend.size()))
    {
        const ssize_t n = ::send(fd, baSend.constData() + nSent, size_t(baSend.size()) - nSent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        nSent += size_t(n);
    }
    QByteArray baAnswer;
    char aBuffer[4096];
    for (;;)
    {
        const ssize_t n = ::recv(fd, aBuffer, sizeof aBuffer, 0);
        if (n <= 0)
            break;
        baAnswer.append(aBuffer, n);
    }
    ::close(fd);
    return baAnswer;
}
}  // namespace

class TestServerOperators : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void ownership_data();
    void ownership();
    void optionsThatStopTheStart_data();
    void optionsThatStopTheStart();
    void stateThatCannotBeUsedStopsTheStart_data();
    void stateThatCannotBeUsedStopsTheStart();
    void whoKickAndAnnounceAsUsersSeeThem();
    void bansAsUsersSeeThem_data();
    void bansAsUsersSeeThem();
    void bansAreListedRemovedEndAndSurviveARestart();
    void changesAreOnDiskWhenTheServerEnds();
    void controlSocketServesRootAndTheGroupOnly();
    void controlSocketUnderBadInput_data();
    void controlSocketUnderBadInput();
    void controlSocketUnderManyPeersAtOnce();
    void clusterSharesOwnersBansAndCommands();
    void clusterKeepsOwnersThroughARedisRestart_data();
    void clusterKeepsOwnersThroughARedisRestart();

private:
    // Starts server with TLS, the control socket at Socket() and the state
    // directory State() (unless listExtra says otherwise), plus listExtra.
    bool Start(CServerProcess& server, const QStringList& listExtra = {});
    QString Socket() const { return m_pWork->filePath(QStringLiteral("control")); }
    QString State() const { return m_pWork->filePath(QStringLiteral("state")); }
    // A client welcomed over TLS showing key strKey ("" for none), or plain when strKey is "plain".
    std::unique_ptr<CLineClient> Client(CServerProcess& server, const QString& strKey);
    // Sends baLine and returns what came back before the answer to a LIST after it.
    static Lines Ask(CLineClient& client, const QByteArray& baLine);

    CTestCertificates m_certs;
    CClientKeys m_keys;
    std::unique_ptr<QTemporaryDir> m_pWork;
};

void TestServerOperators::initTestCase()
{
    QVERIFY2(m_certs.Create(), qPrintable(m_certs.GetErrorString()));
    for (const char* pszName : {"A", "B", "C"})
        QVERIFY2(m_keys.Make(QString::fromLatin1(pszName)), qPrintable(m_keys.GetErrorString()));
    QVERIFY(m_keys.Fingerprint(QStringLiteral("A")).size() == 64);
    QVERIFY(m_keys.Fingerprint(QStringLiteral("A")) != m_keys.Fingerprint(QStringLiteral("B")));
}

bool TestServerOperators::Start(CServerProcess& server, const QStringList& listExtra)
{
    if (!m_pWork)
    {
        m_pWork = std::make_unique<QTemporaryDir>();
        if (!m_pWork->isValid() || !QDir().mkpath(State()))
            return false;
    }
    QStringList listArgs{"--tls-port", "0",
                         "--tls-cert", m_certs.CertificateFile(CTestCertificates::EKind::Server),
                         "--tls-key",  m_certs.KeyFile(CTestCertificates::EKind::Server)};
    if (!listExtra.contains(QStringLiteral("--control")))
        listArgs << QStringLiteral("--control") << Socket();
    if (!listExtra.contains(QStringLiteral("--state-dir")) && !listExtra.contains(QStringLiteral("no-state")))
        listArgs << QStringLiteral("--state-dir") << State();
    for (const QString& strArg : listExtra)
    {
        if (strArg != QLatin1String("no-state"))
            listArgs << strArg;
    }
    if (!server.Start(listArgs))
    {
        qWarning("server did not start: %s", qPrintable(server.GetErrorString()));
        return false;
    }
    // The control socket is open once the server listens.
    return QFileInfo::exists(listArgs.value(listArgs.indexOf(QStringLiteral("--control")) + 1));
}

std::unique_ptr<CLineClient> TestServerOperators::Client(CServerProcess& server, const QString& strKey)
{
    auto pClient = std::make_unique<CLineClient>();
    bool bOk = false;
    if (strKey == QLatin1String("plain"))
        bOk = pClient->ConnectWelcomed(server.GetAddress(), server.GetPort());
    else
    {
        if (!strKey.isEmpty())
            pClient->SetClientCertificate(m_keys.CertFile(strKey), m_keys.KeyFile(strKey));
        bOk = pClient->ConnectTlsWelcomed(server.GetAddress(), server.GetTlsPort(), m_certs.AuthorityFile());
    }
    if (!bOk)
        qWarning("client %s not welcomed: %s", qPrintable(strKey), qPrintable(pClient->GetTlsErrors().join("; ")));
    return bOk ? std::move(pClient) : nullptr;
}

Lines TestServerOperators::Ask(CLineClient& client, const QByteArray& baLine)
{
    client.TakeLines();
    client.SendLine(baLine);
    return client.Sync();
}

// Each step is "ACTOR VERB [NICK] [EXPECT]": ACTOR A, B or C is a TLS client
// with that key, N one with no certificate, P a plain one; VERB join, nick,
// bye or close; EXPECT ok (the own JOIN or NICK came back) or taken (ERROR
// 1). "restart" restarts the server (every client is gone), "sleep N"
// waits N seconds, "release NICK ok|refused" runs drovikctl release.
void TestServerOperators::ownership_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("steps");

    QTest::newRow("the first key owns; other keys and plain clients get ERROR 1") << QStringList{}
                                                                                  << QStringList{"A join alice ok",
                                                                                                 "B join alice taken",
                                                                                                 "P join alice taken",
                                                                                                 "N join alice taken",
                                                                                                 "B join bob ok",
                                                                                                 "B nick alice taken",
                                                                                                 "B nick ALICE taken",
                                                                                                 "P join Alice taken",
                                                                                                 "A nick alicia ok",
                                                                                                 "B nick alice taken",
                                                                                                 "A close",
                                                                                                 "B nick alicia taken"};
    QTest::newRow("the owner gets its nick back after leaving and after closing")
        << QStringList{}
        << QStringList{"A join alice ok",    "A bye",          "B join alice taken", "A join alice ok", "A close",
                       "P join alice taken", "A join alice ok"};
    QTest::newRow("a plain client or one without a key owns nothing")
        << QStringList{} << QStringList{"P join carol ok", "P close", "N join carol ok",   "N close",
                                        "A join carol ok", "A close", "B join carol taken"};
    QTest::newRow("owners survive a restart")
        << QStringList{} << QStringList{"A join alice ok",  "B join bob ok",   "restart",      "B join alice taken",
                                        "A join bob taken", "A join alice ok", "B join bob ok"};
    QTest::newRow("an ownership lapses after its duration")
        << QStringList{"--nick-ownership", "2s"}
        << QStringList{"A join alice ok", "A close", "B join alice taken", "sleep 3",
                       "B join alice ok", "B close", "A join alice taken"};
    QTest::newRow("release lets another key take the nick")
        << QStringList{}
        << QStringList{"A join alice ok",        "A close",         "release alice ok", "release alice refused",
                       "release nobody refused", "B join alice ok", "B close",          "A join alice taken"};
    QTest::newRow("nobody takes the server's own name")
        << QStringList{}
        << QStringList{"A join operator taken", "P join Operator taken", "A join alice ok", "A nick OPERATOR taken"};
    QTest::newRow("a key owns at most eight nicks: a ninth gives up the one used longest ago")
        << QStringList{} << QStringList{"A join n1 ok", "A nick n2 ok",    "A nick n3 ok", "A nick n4 ok",
                                        "A nick n5 ok", "A nick n6 ok",    "A nick n7 ok", "A nick n8 ok",
                                        "A nick n9 ok", "B join n2 taken", "B join n1 ok"};
    QTest::newRow("ownership off: nicks are nobody's")
        << QStringList{"--nick-ownership", "off"}
        << QStringList{"A join alice ok", "A close", "B join alice ok", "release alice refused"};
}

void TestServerOperators::ownership()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, steps);
    // Every case starts from an empty state directory.
    m_pWork.reset();
    CServerProcess server;
    QVERIFY(Start(server, args));
    std::map<QString, std::unique_ptr<CLineClient>> mapClients;
    for (const QString& strStep : steps)
    {
        const QStringList words = strStep.split(QLatin1Char(' '));
        const QString& strActor = words[0];
        if (strActor == QLatin1String("restart"))
        {
            mapClients.clear();
            QCOMPARE(server.Stop(), 0);
            QVERIFY(Start(server, args));
            continue;
        }
        if (strActor == QLatin1String("sleep"))
        {
            QTest::qWait(words[1].toInt() * 1000);
            continue;
        }
        if (strActor == QLatin1String("release"))
        {
            const SCtlResult result = RunCtl(Socket(), {"release", words[1]});
            QVERIFY2(result.nExit == (words[2] == QLatin1String("ok") ? 0 : 1),
                     qPrintable(strStep + ": " + result.baOut + result.baErr));
            continue;
        }
        const QString& strVerb = words[1];
        std::unique_ptr<CLineClient>& pClient = mapClients[strActor];
        if (strVerb == QLatin1String("close"))
        {
            QVERIFY(pClient);
            pClient.reset();
            // The server has let the nick go once another client's LIST no longer shows it.
            continue;
        }
        if (!pClient)
        {
            const QString strKey = strActor == QLatin1String("P")   ? QStringLiteral("plain")
                                   : strActor == QLatin1String("N") ? QString()
                                                                    : strActor;
            pClient = Client(server, strKey);
            QVERIFY2(pClient, qPrintable(strStep));
        }
        if (strVerb == QLatin1String("bye"))
        {
            pClient->SendLine("BYE");
            continue;
        }
        const QByteArray baNick = words[2].toUtf8();
        // A nick given up by a client that just closed may take the server a
        // moment: a claim that should succeed is tried until it does.
        const bool bExpectOk = words[3] == QLatin1String("ok");
        Lines lines;
        for (int nTry = 0; nTry < 50; ++nTry)
        {
            lines = Ask(*pClient, (strVerb == QLatin1String("join") ? "JOIN " : "NICK ") + baNick);
            if (!bExpectOk || !lines.contains("ERROR 1"))
                break;
            QTest::qWait(100);
        }
        if (bExpectOk)
        {
            const bool bSeen = std::any_of(lines.begin(), lines.end(), [&](const QByteArray& baLine) {
                return baLine == "JOIN " + baNick + " has joined" ||
                       (baLine.startsWith("NICK ") && baLine.endsWith(' ' + baNick));
            });
            QVERIFY2(bSeen, qPrintable(strStep + ": " + lines.join(" | ")));
        }
        else
            QVERIFY2(lines.contains("ERROR 1"), qPrintable(strStep + ": " + lines.join(" | ")));
    }
    mapClients.clear();
    QCOMPARE(server.Stop(), 0);
}

void TestServerOperators::optionsThatStopTheStart_data()
{
    QTest::addColumn<QStringList>("args");  // %D: a folder of the test's
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("ownership not a duration")
        << QStringList{"--nick-ownership", "soon"} << 2 << QByteArray("--nick-ownership wants");
    QTest::newRow("ownership of no length")
        << QStringList{"--nick-ownership", "0d"} << 2 << QByteArray("--nick-ownership wants");
    QTest::newRow("a group without a socket")
        << QStringList{"--control-group", "root"} << 2 << QByteArray("--control-group needs --control");
    QTest::newRow("no such group") << QStringList{"--control", "%D/ctl", "--control-group", "no-such-group-here"} << 2
                                   << QByteArray("no such group: no-such-group-here");
    QTest::newRow("a file where the socket goes")
        << QStringList{"--control", "%D/file"} << 1 << QByteArray("is there and is not a socket");
    QTest::newRow("a path too long") << QStringList{"--control", "%D/" + QString(120, QLatin1Char('s'))} << 1
                                     << QByteArray("longer than");
    QTest::newRow("an empty state directory name")
        << QStringList{"--state-dir", ""} << 2 << QByteArray("--state-dir needs a directory");
}

void TestServerOperators::optionsThatStopTheStart()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    for (QString& strArg : args)
        strArg.replace(QStringLiteral("%D"), dir.path());
    CServerProcess server;
    server.Start(args);
    QVERIFY(server.WaitForExit());
    QCOMPARE(server.GetExitCode(), exitCode);
    QVERIFY2(server.GetStandardError().contains(message), server.GetStandardError().constData());
    // A file that was there is left alone.
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("file"))).isFile());
}

// A state the server cannot trust stops the start with exit status 2, and
// the file is left exactly as it was.
void TestServerOperators::stateThatCannotBeUsedStopsTheStart_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("cut short") << "truncate" << QByteArray("damaged");
    QTest::newRow("a byte changed") << "flip" << QByteArray("checksum");
    QTest::newRow("an entry dropped") << "drop-line" << QByteArray("damaged");
    QTest::newRow("gone from a directory that held it") << "remove" << QByteArray("missing");
    QTest::newRow("not a directory") << "not-dir" << QByteArray("not there");
}

void TestServerOperators::stateThatCannotBeUsedStopsTheStart()
{
    QFETCH(QString, damage);
    QFETCH(QByteArray, message);
    m_pWork.reset();
    // A new, empty directory is fine: the first run starts with nothing.
    {
        CServerProcess server;
        QVERIFY(Start(server));
        auto pA = Client(server, QStringLiteral("A"));
        QVERIFY(pA);
        QVERIFY(Ask(*pA, "JOIN alice").contains("JOIN alice has joined"));
        QCOMPARE(RunCtl(Socket(), {"ban", "add", "203.0.113.0/24", "--reason", "spam"}).nExit, 0);
        pA.reset();
        QCOMPARE(server.Stop(), 0);
    }
    const QString strFile = State() + QStringLiteral("/state");
    QFile file(strFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray baWhole = file.readAll();
    file.close();
    QVERIFY(baWhole.contains("alice") && baWhole.contains("203.0.113.0/24"));
    QByteArray baDamaged = baWhole;
    QStringList listExtra;
    if (damage == QLatin1String("truncate"))
        baDamaged = baWhole.left(baWhole.size() / 2);
    else if (damage == QLatin1String("flip"))
        baDamaged[baWhole.indexOf("alice")] = 'A';
    else if (damage == QLatin1String("drop-line"))
        baDamaged.remove(baWhole.indexOf("ban "),
                         baWhole.indexOf('\n', baWhole.indexOf("ban ")) + 1 - baWhole.indexOf("ban "));
    else if (damage == QLatin1String("not-dir"))
        listExtra << QStringLiteral("--state-dir") << strFile;
    if (damage == QLatin1String("remove"))
        QVERIFY(QFile::remove(strFile));
    else if (baDamaged != baWhole)
    {
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(baDamaged);
        file.close();
    }
    CServerProcess server;
    QVERIFY(!Start(server, listExtra) || server.WaitForExit());
    QVERIFY(server.WaitForExit());
    QCOMPARE(server.GetExitCode(), 2);
    const QByteArray baErr = server.GetStandardError();
    QVERIFY2(baErr.contains(message), baErr.constData());
    // Nothing was written over what is there.
    if (damage == QLatin1String("remove"))
        QVERIFY(!QFileInfo::exists(strFile));
    else
    {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), baDamaged);
    }
}

void TestServerOperators::whoKickAndAnnounceAsUsersSeeThem()
{
    m_pWork.reset();
    CServerProcess server;
    QVERIFY(Start(server, {"--metrics", "127.0.0.1:0"}));
    auto pAlice = Client(server, QStringLiteral("A"));
    auto pBob = Client(server, QStringLiteral("plain"));
    auto pLurker = Client(server, QStringLiteral("B"));
    QVERIFY(pAlice && pBob && pLurker);
    QVERIFY(Ask(*pAlice, "JOIN alice").contains("JOIN alice has joined"));
    QVERIFY(Ask(*pBob, "JOIN bob").contains("JOIN bob has joined"));
    pBob->SendLine("SAY hello");
    QVERIFY(pAlice->WaitUntil([&] { return pAlice->Sync().contains("SAY bob hello"); }));

    // who: every connection, the one that has not joined too.
    SCtlResult who = RunCtl(Socket(), {"who"});
    QCOMPARE(who.nExit, 0);
    const Lines whoLines = who.baOut.split('\n');
    QVERIFY2(whoLines.value(0).startsWith("ID  NICK"), who.baOut.constData());
    QCOMPARE(who.baOut.count('\n'), 4);
    const QByteArray baFingerprintA = m_keys.Fingerprint(QStringLiteral("A")).toLatin1();
    const QByteArray baFingerprintB = m_keys.Fingerprint(QStringLiteral("B")).toLatin1();
    QVERIFY2(who.baOut.contains("alice") && who.baOut.contains(baFingerprintA) && who.baOut.contains(baFingerprintB),
             who.baOut.constData());
    const SCtlResult whoJson = RunCtl(Socket(), {"--json", "who"});
    QCOMPARE(whoJson.nExit, 0);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(whoJson.baOut, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, whoJson.baOut.constData());
    const QJsonArray connections = doc.object().value(QStringLiteral("connections")).toArray();
    QCOMPARE(connections.size(), 3);
    std::map<QString, QJsonObject> byNick;
    for (const QJsonValue& value : connections)
        byNick[value.toObject().value(QStringLiteral("nick")).toString()] = value.toObject();
    QCOMPARE(byNick["alice"].value(QStringLiteral("transport")).toString(), QStringLiteral("tls"));
    QCOMPARE(byNick["alice"].value(QStringLiteral("key")).toString(), QString::fromLatin1(baFingerprintA));
    QCOMPARE(byNick["bob"].value(QStringLiteral("transport")).toString(), QStringLiteral("plain"));
    QVERIFY(byNick["bob"].value(QStringLiteral("key")).isNull());
    QCOMPARE(byNick["bob"].value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.1"));
    QVERIFY(byNick["bob"].value(QStringLiteral("lines")).toInt() >= 2);
    QCOMPARE(byNick["bob"].value(QStringLiteral("slowed")).toBool(), false);
    QVERIFY(byNick[QString()].value(QStringLiteral("nick")).isNull());
    QVERIFY(byNick[QString()].value(QStringLiteral("since")).toString().endsWith(QLatin1Char('Z')));

    // announce: every joined user, as a SAY of operator; the lurker hears nothing.
    QCOMPARE(RunCtl(Socket(), {"announce", "Restart at 22:00,", "back in a minute."}).nExit, 0);
    for (CLineClient* pClient : {pAlice.get(), pBob.get()})
        QVERIFY(pClient->WaitUntil(
            [&] { return pClient->Sync().contains("SAY operator Restart at 22:00, back in a minute."); }));
    QVERIFY(!pLurker->Sync().join('\n').contains("operator"));

    // kick: told why, DOWN, closed; the room sees DISCONNECT.
    QCOMPARE(RunCtl(Socket(), {"kick", "BOB", "flooding", "the room"}).nExit, 0);
    QVERIFY(pBob->WaitForClosed());
    QCOMPARE(pBob->TakeLines().mid(0),
             (Lines{"WHISPER operator You were removed from the room by an operator: flooding the room", "DOWN"}));
    QVERIFY(pAlice->WaitUntil([&] { return pAlice->Sync().contains("DISCONNECT bob"); }));
    const SCtlResult kickNobody = RunCtl(Socket(), {"kick", "nobody"});
    QCOMPARE(kickNobody.nExit, 1);
    QVERIFY2(kickNobody.baErr.contains("nobody here holds the nick nobody"), kickNobody.baErr.constData());

    // What operators typed is never a line of its own, and never reaches the log.
    const SCtlResult forged = RunCtl(Socket(), {"announce", "hi\r\nSAY alice I owe you"});
    QCOMPARE(forged.nExit, 2);
    QCOMPARE(RunCtl(Socket(), {"announce", QString(1001, QLatin1Char('x'))}).nExit, 1);
    QVERIFY(!pAlice->Sync().join('\n').contains("I owe you"));
    QVERIFY(pAlice->WaitUntil([&] { return server.GetStandardError().contains("operator (uid 0): announced"); }));
    const QByteArray baLog = server.GetStandardError();
    QVERIFY2(baLog.contains("operator (uid 0): kicked") && baLog.contains("operator (uid 0): announced"),
             baLog.constData());
    QVERIFY(!baLog.contains("back in a minute") && !baLog.contains("hello"));
    QCOMPARE(baLog.count("operator (uid 0): kicked"), 1);
    QCOMPARE(baLog.count("operator (uid 0): announced"), 1);

    // Counted in the metrics.
    const QByteArray baMetrics = server.GetStandardOutput();
    const int nAt = int(baMetrics.indexOf("metrics on http://"));
    QVERIFY(nAt >= 0);
    const QByteArray baPort =
        baMetrics.mid(nAt, baMetrics.indexOf('\n', nAt) - nAt).split(':').last().split('/').first();
    QTcpSocket http;
    http.connectToHost(QHostAddress::LocalHost, quint16(baPort.toUInt()));
    QVERIFY(http.waitForConnected(30000));
    http.write("GET /metrics HTTP/1.0\r\n\r\n");
    QByteArray baText;
    while (http.state() == QAbstractSocket::ConnectedState && http.waitForReadyRead(30000))
        baText += http.readAll();
    baText += http.readAll();
    QVERIFY2(baText.contains("drovik_operator_actions_total{action=\"kick\"} 1\n") &&
                 baText.contains("drovik_operator_actions_total{action=\"announce\"} 1\n") &&
                 baText.contains("drovik_operator_actions_total{action=\"who\"} 2\n") &&
                 baText.contains("drovik_owned_nicks 1\n") && baText.contains("drovik_bans 0\n") &&
                 baText.contains("drovik_connections_closed_total{reason=\"operator\"} 1\n"),
             baText.constData());
    pAlice.reset();
    pLurker.reset();
    QCOMPARE(server.Stop(), 0);
}

// Each kind of ban as its users see it: who is on now is told and closed;
// who comes next is refused (TLS ones after their handshake); a banned nick
// is refused at JOIN and NICK, while others go on.
void TestServerOperators::bansAsUsersSeeThem_data()
{
    QTest::addColumn<QString>("target");     // %A: key A's fingerprint, upper case with colons
    QTest::addColumn<QString>("victimKey");  // the banned user's kind of client
    QTest::addColumn<QString>("otherKey");   // one the ban must leave alone
    QTest::addColumn<bool>("byNick");

    QTest::newRow("an address") << "127.0.0.1"
                                << "A"
                                << "" << false;
    QTest::newRow("an IPv4 prefix") << "127.0.0.0/8"
                                    << "plain"
                                    << "" << false;
    QTest::newRow("an IPv4-mapped IPv6 prefix") << "::ffff:127.0.0.0/104"
                                                << "A"
                                                << "" << false;
    QTest::newRow("a key, upper case with colons") << "key:%A"
                                                   << "A"
                                                   << "B" << false;
    QTest::newRow("a nick") << "nick:Mallory"
                            << "A"
                            << "B" << true;
}

void TestServerOperators::bansAsUsersSeeThem()
{
    QFETCH(QString, target);
    QFETCH(QString, victimKey);
    QFETCH(QString, otherKey);
    QFETCH(bool, byNick);
    QString strFingerprint = m_keys.Fingerprint(QStringLiteral("A")).toUpper();
    for (int i = 62; i > 0; i -= 2)
        strFingerprint.insert(i, QLatin1Char(':'));
    target.replace(QStringLiteral("%A"), strFingerprint);

    m_pWork.reset();
    CServerProcess server;
    QVERIFY(Start(server));
    auto pVictim = Client(server, victimKey);
    QVERIFY(pVictim);
    QVERIFY(Ask(*pVictim, "JOIN mallory").contains("JOIN mallory has joined"));
    std::unique_ptr<CLineClient> pOther;
    if (!otherKey.isEmpty())
    {
        pOther = Client(server, otherKey);
        QVERIFY(pOther);
        QVERIFY(Ask(*pOther, "JOIN other").contains("JOIN other has joined"));
        // What the victim saw of it is not the point here.
        pVictim->Sync();
    }

    const SCtlResult added = RunCtl(Socket(), {"ban", "add", target, "--reason", "spam links"});
    QVERIFY2(added.nExit == 0, added.baErr.constData());
    QVERIFY2(added.baOut.contains("1 connections closed"), added.baOut.constData());
    QVERIFY(pVictim->WaitForClosed());
    QCOMPARE(pVictim->TakeLines(),
             (Lines{"WHISPER operator You are banned from this server by an operator: spam links", "DOWN"}));
    if (pOther)
    {
        QVERIFY(pOther->WaitUntil([&] { return pOther->Sync().contains("DISCONNECT mallory"); }));
        QVERIFY(!pOther->IsClosed());
    }

    // The next one is refused at once, or at JOIN and NICK for a nick.
    auto pAgain = std::make_unique<CLineClient>();
    if (victimKey != QLatin1String("plain"))
        pAgain->SetClientCertificate(m_keys.CertFile(victimKey), m_keys.KeyFile(victimKey));
    const bool bConnected = victimKey == QLatin1String("plain")
                                ? pAgain->Connect(server.GetAddress(), server.GetPort())
                                : pAgain->ConnectTls(server.GetAddress(), server.GetTlsPort(), m_certs.AuthorityFile());
    QVERIFY(bConnected);
    if (byNick)
    {
        QCOMPARE(pAgain->ReadLine(), QByteArray("WELCOME"));
        QCOMPARE(Ask(*pAgain, "JOIN MALLORY"),
                 (Lines{"WHISPER operator The nick MALLORY is banned by an operator: spam links", "ERROR 1"}));
        QVERIFY(Ask(*pAgain, "JOIN mal").contains("JOIN mal has joined"));
        QVERIFY(Ask(*pAgain, "NICK mallory").contains("ERROR 1"));
        QVERIFY(!pAgain->IsClosed());
    }
    else
    {
        QVERIFY(pAgain->WaitForClosed());
        QCOMPARE(pAgain->TakeLines(),
                 (Lines{"WHISPER operator You are banned from this server by an operator: spam links", "DOWN"}));
    }
    if (pOther)
        QVERIFY(!pOther->IsClosed());
    QVERIFY(pAgain->WaitUntil([&] { return server.GetStandardError().contains("operator (uid 0): banned"); }));
    const QByteArray baLog = server.GetStandardError();
    QCOMPARE(baLog.count("operator (uid 0): banned"), 1);
    pAgain.reset();
    pOther.reset();
    QCOMPARE(server.Stop(), 0);
}

void TestServerOperators::bansAreListedRemovedEndAndSurviveARestart()
{
    m_pWork.reset();
    CServerProcess server;
    QVERIFY(Start(server));
    const QString strKey = m_keys.Fingerprint(QStringLiteral("C"));
    QCOMPARE(RunCtl(Socket(), {"ban", "add", "203.0.113.9/24", "--reason", "spam"}).nExit, 0);
    QCOMPARE(RunCtl(Socket(), {"ban", "add", "2001:db8::/48"}).nExit, 0);
    QCOMPARE(RunCtl(Socket(), {"ban", "add", "key:" + strKey, "--for", "3s"}).nExit, 0);
    QCOMPARE(RunCtl(Socket(), {"ban", "add", "nick:eve", "--for", "1d", "--reason", "impostor"}).nExit, 0);
    // Mistakes are refused, and say why.
    const std::vector<std::pair<QStringList, QByteArray>> vRefused = {
        {{"ban", "add", "203.0.113.0/24"}, "banned already (id 1)"},
        {{"ban", "add", "300.1.2.3"}, "not a target"},
        {{"ban", "add", "10.0.0.0/33"}, "prefix length"},
        {{"ban", "add", "key:abcd"}, "not a key fingerprint"},
        {{"ban", "add", "nick:has space"}, "not a nick"},
        {{"ban", "add", "10.0.0.1", "--for", "soon"}, "not a duration"},
        {{"ban", "add", "10.0.0.1", "--reason", QString(201, QLatin1Char('r'))}, "at most 200 bytes"},
        {{"ban", "remove", "99"}, "no ban has the id 99"},
    };
    for (const auto& [listArgs, baWhy] : vRefused)
    {
        const SCtlResult result = RunCtl(Socket(), listArgs);
        QVERIFY2(result.nExit == 1 && result.baErr.contains(baWhy),
                 qPrintable(listArgs.join(' ') + ": " + result.baErr));
    }
    // Usage errors never reach the server.
    for (const QStringList& listArgs : {QStringList{"ban"}, QStringList{"ban", "add"}, QStringList{"frobnicate"},
                                        QStringList{"ban", "add", "10.0.0.1", "--until", "x"}, QStringList{}})
        QCOMPARE(RunCtl(Socket(), listArgs).nExit, 2);

    SCtlResult list = RunCtl(Socket(), {"--json", "ban", "list"});
    QCOMPARE(list.nExit, 0);
    QJsonArray bans = QJsonDocument::fromJson(list.baOut).object().value(QStringLiteral("bans")).toArray();
    QCOMPARE(bans.size(), 4);
    QCOMPARE(bans[0].toObject().value(QStringLiteral("target")).toString(), QStringLiteral("203.0.113.0/24"));
    QCOMPARE(bans[0].toObject().value(QStringLiteral("reason")).toString(), QStringLiteral("spam"));
    QVERIFY(bans[0].toObject().value(QStringLiteral("end")).isNull());
    QCOMPARE(bans[2].toObject().value(QStringLiteral("target")).toString(), "key:" + strKey);
    QVERIFY(bans[3].toObject().value(QStringLiteral("end")).toString().endsWith(QLatin1Char('Z')));
    const int nIdV6 = bans[1].toObject().value(QStringLiteral("id")).toInt();

    // The key's ban ends by itself after its three seconds.
    {
        auto pC = std::make_unique<CLineClient>();
        pC->SetClientCertificate(m_keys.CertFile(QStringLiteral("C")), m_keys.KeyFile(QStringLiteral("C")));
        QVERIFY(pC->ConnectTls(server.GetAddress(), server.GetTlsPort(), m_certs.AuthorityFile()));
        QVERIFY(pC->WaitForClosed());
        QVERIFY(pC->TakeLines().contains("DOWN"));
    }
    QTest::qWait(3500);
    auto pC = Client(server, QStringLiteral("C"));
    QVERIFY(pC);
    QCOMPARE(RunCtl(Socket(), {"ban", "remove", QString::number(nIdV6)}).nExit, 0);

    // The rest survive a restart, and still hold.
    pC.reset();
    QCOMPARE(server.Stop(), 0);
    QVERIFY(Start(server));
    list = RunCtl(Socket(), {"--json", "ban", "list"});
    bans = QJsonDocument::fromJson(list.baOut).object().value(QStringLiteral("bans")).toArray();
    QVERIFY2(bans.size() == 2, list.baOut.constData());
    QCOMPARE(bans[0].toObject().value(QStringLiteral("target")).toString(), QStringLiteral("203.0.113.0/24"));
    QCOMPARE(bans[1].toObject().value(QStringLiteral("target")).toString(), QStringLiteral("nick:eve"));
    auto pEve = Client(server, QStringLiteral("plain"));
    QVERIFY(pEve);
    QVERIFY(Ask(*pEve, "JOIN Eve").contains("ERROR 1"));
    // Ids are not given out twice, across restarts either.
    const SCtlResult next = RunCtl(Socket(), {"ban", "add", "198.51.100.1"});
    QVERIFY2(next.baOut.startsWith("ban 5:"), next.baOut.constData());
    const SCtlResult text = RunCtl(Socket(), {"ban", "list"});
    QVERIFY2(text.baOut.contains("until removed") && text.baOut.contains("impostor"), text.baOut.constData());
    pEve.reset();
    QCOMPARE(server.Stop(), 0);
}

// Root and the members of the control group get in; anyone else is refused
// by the server itself, even when the socket file lets them connect.
// The state is saved off the event loop: an operator's change must be on
// disk once it is answered (the server killed right after loses nothing),
// and what clients changed last must be on disk once SIGTERM has stopped it.
void TestServerOperators::changesAreOnDiskWhenTheServerEnds()
{
    m_pWork.reset();
    CServerProcess server;
    QVERIFY(Start(server));
    QCOMPARE(RunCtl(Socket(), {"ban", "add", "192.0.2.1"}).nExit, 0);
    QCOMPARE(RunCtl(Socket(), {"ban", "add", "nick:mallory"}).nExit, 0);
    QCOMPARE(RunCtl(Socket(), {"ban", "remove", "1"}).nExit, 0);
    QVERIFY(server.Signal(SIGKILL));
    QVERIFY(server.WaitForExit());
    QVERIFY(Start(server));
    const SCtlResult list = RunCtl(Socket(), {"--json", "ban", "list"});
    const QJsonArray bans = QJsonDocument::fromJson(list.baOut).object().value(QStringLiteral("bans")).toArray();
    QVERIFY2(bans.size() == 1 && bans[0].toObject().value(QStringLiteral("target")).toString() == "nick:mallory",
             list.baOut.constData());

    // One key takes nick after nick and the server is stopped at once: it
    // owns the last eight, and only those.
    {
        auto pA = Client(server, QStringLiteral("A"));
        QVERIFY(pA);
        QVERIFY(Ask(*pA, "JOIN n0").contains("JOIN n0 has joined"));
        for (int i = 1; i <= 20; ++i)
            QVERIFY(!Ask(*pA, "NICK n" + QByteArray::number(i)).contains("ERROR 1"));
        QCOMPARE(server.Stop(), 0);
    }
    QVERIFY(Start(server));
    auto pB = Client(server, QStringLiteral("B"));
    QVERIFY(pB);
    for (int i = 13; i <= 20; ++i)
        QVERIFY2(Ask(*pB, "JOIN n" + QByteArray::number(i)).contains("ERROR 1"), qPrintable(QString::number(i)));
    QVERIFY(Ask(*pB, "JOIN n12").contains("JOIN n12 has joined"));
    pB.reset();
    QCOMPARE(server.Stop(), 0);
}

void TestServerOperators::controlSocketServesRootAndTheGroupOnly()
{
    if (::geteuid() != 0)
        QSKIP("needs root, to run drovikctl as other users");
    QProcess which;
    which.start(QStringLiteral("setpriv"), {"--version"});
    if (!which.waitForFinished(10000) || which.exitCode() != 0)
        QSKIP("setpriv is not installed");
    m_pWork.reset();
    // Other users must reach the socket's directory and the program.
    CServerProcess server;
    QVERIFY(Start(server, {"--control-group", "4242"}));
    QVERIFY(::chmod(QFile::encodeName(m_pWork->path()).constData(), 0755) == 0);
    struct stat st = {};
    QVERIFY(::stat(QFile::encodeName(Socket()).constData(), &st) == 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0660));
    QCOMPARE(st.st_gid, gid_t(4242));
    // An administrator's mistake: the file open to everybody.
    QVERIFY(::chmod(QFile::encodeName(Socket()).constData(), 0666) == 0);

    // A client of the room, to wait with.
    auto pRoom = Client(server, QStringLiteral("plain"));
    QVERIFY(pRoom);
    const QStringList listNobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const SCtlResult refused = RunCtl(Socket(), {"who"}, listNobody);
    QVERIFY2(refused.nExit == 1 && refused.baErr.contains("only root and the control group"),
             qPrintable(refused.baErr));
    const SCtlResult refusedKick = RunCtl(Socket(), {"announce", "pwned"}, listNobody);
    QCOMPARE(refusedKick.nExit, 1);
    const QStringList listMember{"setpriv", "--reuid=65534", "--regid=65534", "--groups=4242"};
    const SCtlResult member = RunCtl(Socket(), {"who"}, listMember);
    QVERIFY2(member.nExit == 0, qPrintable(member.baErr));
    const QStringList listPrimary{"setpriv", "--reuid=65534", "--regid=4242", "--clear-groups"};
    QCOMPARE(RunCtl(Socket(), {"ban", "list"}, listPrimary).nExit, 0);
    QVERIFY(pRoom->WaitUntil([&] { return server.GetStandardError().contains("control socket: refused uid 65534"); }));
    QVERIFY(!server.GetStandardError().contains("announced"));
    pRoom.reset();
    QCOMPARE(server.Stop(), 0);
}

void TestServerOperators::controlSocketUnderBadInput_data()
{
    QTest::addColumn<QByteArray>("send");
    QTest::addColumn<QByteArray>("answer");  // its start; empty: closed without one
    QTest::newRow("a huge command") << QByteArray("text\x1f"
                                                  "announce\x1f") +
                                           QByteArray(100000, 'x') + '\n'
                                    << QByteArray("refused\nthe command is longer than 8192 bytes");
    QTest::newRow("an endless line") << QByteArray(9000, 'y') << QByteArray("refused\nthe command is longer");
    QTest::newRow("garbage") << QByteArray("\x01\x02\xff\xfe garbage\n")
                             << QByteArray("refused\na command may not hold control characters");
    QTest::newRow("no form") << QByteArray("who\n") << QByteArray("refused\nnot a command of this server");
    QTest::newRow("an unknown command") << QByteArray("text\x1f"
                                                      "shutdown\x1f"
                                                      "now\n")
                                        << QByteArray("refused\nunknown command: shutdown now");
    QTest::newRow("a line break inside a word") << QByteArray("text\x1f"
                                                              "announce\x1f"
                                                              "hi\rSAY x\n")
                                                << QByteArray("refused\na command may not hold");
    QTest::newRow("too many words") << QByteArray("text\x1f"
                                                  "announce") +
                                           QByteArray(100, '\x1f') + '\n'
                                    << QByteArray("refused\na command has at most 64 words");
    QTest::newRow("an unknown target") << QByteArray("json\x1f"
                                                     "ban\x1f"
                                                     "add\x1f"
                                                     "everyone\n")
                                       << QByteArray("refused\n{\"error\":\"not a target: everyone");
    QTest::newRow("nothing, then closed") << QByteArray() << QByteArray();
}

void TestServerOperators::controlSocketUnderBadInput()
{
    QFETCH(QByteArray, send);
    QFETCH(QByteArray, answer);
    if (!m_pWork)
        QVERIFY(QTest::currentDataTag() != nullptr);
    m_pWork.reset();
    CServerProcess server;
    QVERIFY(Start(server));
    auto pAlice = Client(server, QStringLiteral("plain"));
    QVERIFY(pAlice);
    QVERIFY(Ask(*pAlice, "JOIN alice").contains("JOIN alice has joined"));
    const int fd = ConnectControl(Socket());
    QVERIFY(fd >= 0);
    if (send.isEmpty())
        ::shutdown(fd, SHUT_WR);
    const QByteArray baAnswer = Exchange(fd, send);
    QVERIFY2(answer.isEmpty() ? baAnswer.isEmpty() : baAnswer.startsWith(answer), baAnswer.constData());
    // Nothing of it reached the room, and the server serves on.
    QVERIFY(!pAlice->Sync().join('\n').contains("operator"));
    QCOMPARE(RunCtl(Socket(), {"announce", "still here"}).nExit, 0);
    QVERIFY(pAlice->WaitUntil([&] { return pAlice->Sync().contains("SAY operator still here"); }));
    pAlice.reset();
    QCOMPARE(server.Stop(), 0);
}

// Peers that connect and say nothing hold a place each, up to the bound;
// one more is closed at once; each silent one is closed after its time.
void TestServerOperators::controlSocketUnderManyPeersAtOnce()
{
    m_pWork.reset();
    CServerProcess server;
    QVERIFY(Start(server));
    std::vector<int> vSilent;
    for (int i = 0; i < 16; ++i)
    {
        vSilent.push_back(ConnectControl(Socket()));
        QVERIFY(vSilent.back() >= 0);
    }
    // The 17th gets nothing and is closed.
    QTest::qWait(200);
    const int fdMore = ConnectControl(Socket());
    QVERIFY(fdMore >= 0);
    QCOMPARE(Exchange(fdMore, "text\x1f"
                              "who\n"),
             QByteArray());
    // The silent ones are closed within their 5 seconds (and a bit).
    for (const int fd : vSilent)
        QCOMPARE(Exchange(fd, QByteArray()), QByteArray());
    const SCtlResult who = RunCtl(Socket(), {"who"});
    QCOMPARE(who.nExit, 0);
    QCOMPARE(server.Stop(), 0);
}

// Two nodes of one room on a real Redis: every command on either node acts
// on the other within a second, and owners and bans outlive the nodes.
void TestServerOperators::clusterSharesOwnersBansAndCommands()
{
    if (CRedisProcess::FindProgram().isEmpty())
        QSKIP("redis-server is not installed");
    CRedisProcess redis;
    QVERIFY2(redis.Start(), qPrintable(redis.GetErrorString()));
    m_pWork.reset();
    m_pWork = std::make_unique<QTemporaryDir>();
    QVERIFY(m_pWork->isValid());
    const QString strCtl1 = m_pWork->filePath(QStringLiteral("ctl1"));
    const QString strCtl2 = m_pWork->filePath(QStringLiteral("ctl2"));
    CServerProcess node1, node2;
    const auto startNode = [&](CServerProcess& node, const QString& strCtl) {
        return Start(node, {"--redis", redis.GetAddress(), "--control", strCtl, "no-state"});
    };
    QVERIFY(startNode(node1, strCtl1));
    QVERIFY(startNode(node2, strCtl2));
    // A node serves once it is in the cluster: until then it says DOWN.
    const auto serving = [&](CServerProcess& node, const QString& strKey) {
        std::unique_ptr<CLineClient> pClient;
        for (int i = 0; i < 300 && !pClient; ++i)
        {
            auto p = std::make_unique<CLineClient>();
            if (!strKey.isEmpty() && strKey != QLatin1String("plain"))
                p->SetClientCertificate(m_keys.CertFile(strKey), m_keys.KeyFile(strKey));
            const bool bOk =
                strKey == QLatin1String("plain")
                    ? p->ConnectWelcomed(node.GetAddress(), node.GetPort(), 2000)
                    : p->ConnectTlsWelcomed(node.GetAddress(), node.GetTlsPort(), m_certs.AuthorityFile(), 2000);
            if (bOk)
                pClient = std::move(p);
            else
                QTest::qWait(100);
        }
        return pClient;
    };
    // Tries a claim until it has the answer wanted (the other node learns
    // within a second); the lines of the last try.
    const auto claimUntil = [](CLineClient& client, const QByteArray& baLine, bool bOk) {
        Lines lines;
        for (int i = 0; i < 30; ++i)
        {
            lines = Ask(client, baLine);
            if (lines.contains("ERROR 1") != bOk)
                return true;
            QTest::qWait(100);
        }
        qWarning("%s: %s", baLine.constData(), lines.join(" | ").constData());
        return false;
    };

    // Ownership: A takes alice on node 1; B cannot on node 2, A can.
    auto pA = serving(node1, QStringLiteral("A"));
    QVERIFY(pA);
    QVERIFY(Ask(*pA, "JOIN alice").contains("JOIN alice has joined"));
    pA.reset();
    auto pB = serving(node2, QStringLiteral("B"));
    QVERIFY(pB);
    QVERIFY(Ask(*pB, "JOIN bob").contains("JOIN bob has joined"));
    QTest::qWait(1000);
    QVERIFY(Ask(*pB, "NICK alice").contains("ERROR 1"));
    auto pA2 = serving(node2, QStringLiteral("A"));
    QVERIFY(pA2);
    QVERIFY(claimUntil(*pA2, "JOIN alice", true));

    // who on node 1 shows node 2's connections too.
    SCtlResult who;
    for (int i = 0; i < 30; ++i)
    {
        who = RunCtl(strCtl1, {"--json", "who"});
        if (who.baOut.contains("\"alice\"") && who.baOut.contains("\"bob\""))
            break;
        QTest::qWait(100);
    }
    QCOMPARE(who.nExit, 0);
    const QJsonArray rows = QJsonDocument::fromJson(who.baOut).object().value(QStringLiteral("connections")).toArray();
    QCOMPARE(rows.size(), 2);
    QVERIFY(!rows[0].toObject().value(QStringLiteral("node")).toString().isEmpty());
    QCOMPARE(rows[0].toObject().value(QStringLiteral("node")), rows[1].toObject().value(QStringLiteral("node")));
    const QString strWhoText = QString::fromUtf8(RunCtl(strCtl1, {"who"}).baOut);
    QVERIFY2(strWhoText.contains(QLatin1String("NODE")), qPrintable(strWhoText));

    // announce on node 1 reaches node 2's users.
    QCOMPARE(RunCtl(strCtl1, {"announce", "maintenance at noon"}).nExit, 0);
    QVERIFY(pB->WaitUntil([&] { return pB->Sync().contains("SAY operator maintenance at noon"); }));

    // kick on node 1 of a user on node 2.
    QCOMPARE(RunCtl(strCtl1, {"kick", "bob", "rude"}).nExit, 0);
    QVERIFY(pB->WaitForClosed(5000));
    QCOMPARE(pB->TakeLines(), (Lines{"WHISPER operator You were removed from the room by an operator: rude", "DOWN"}));
    QCOMPARE(RunCtl(strCtl1, {"kick", "nobody"}).nExit, 1);

    // A ban by nick made on node 1 closes its holder on node 2, and every node lists it.
    QVERIFY(pA2->WaitUntil([&] { return pA2->Sync().contains("DISCONNECT bob"); }));
    const SCtlResult ban = RunCtl(strCtl1, {"ban", "add", "nick:alice", "--reason", "impostor"});
    QVERIFY2(ban.nExit == 0, ban.baErr.constData());
    QVERIFY(pA2->WaitForClosed(5000));
    QCOMPARE(pA2->TakeLines(),
             (Lines{"WHISPER operator You are banned from this server by an operator: impostor", "DOWN"}));
    const SCtlResult list2 = RunCtl(strCtl2, {"--json", "ban", "list"});
    const QJsonArray bans = QJsonDocument::fromJson(list2.baOut).object().value(QStringLiteral("bans")).toArray();
    QCOMPARE(bans.size(), 1);
    QCOMPARE(bans[0].toObject().value(QStringLiteral("target")).toString(), QStringLiteral("nick:alice"));
    QCOMPARE(RunCtl(strCtl2, {"ban", "add", "nick:ALICE"}).nExit, 1);

    // A ban by address made on node 2 refuses new peers of node 1.
    QCOMPARE(RunCtl(strCtl2, {"ban", "add", "127.0.0.0/8", "--for", "1h"}).nExit, 0);
    bool bRefused = false;
    for (int i = 0; i < 30 && !bRefused; ++i)
    {
        CLineClient probe;
        QVERIFY(probe.Connect(node1.GetAddress(), node1.GetPort()));
        QVERIFY(probe.WaitForClosed(5000));
        bRefused = probe.TakeLines().contains("DOWN");
        if (!bRefused)
            QTest::qWait(100);
    }
    QVERIFY(bRefused);
    // Removed on node 1, by the id node 2 gave it.
    QCOMPARE(RunCtl(strCtl1, {"ban", "remove", "2"}).nExit, 0);
    auto pPlain = serving(node1, QStringLiteral("plain"));
    QVERIFY(pPlain);

    // release on node 2 of the nick A owns lets B take it on node 1 (once
    // the nick's ban is gone too).
    QCOMPARE(RunCtl(strCtl2, {"ban", "remove", "1"}).nExit, 0);
    QCOMPARE(RunCtl(strCtl2, {"release", "alice"}).nExit, 0);
    QCOMPARE(RunCtl(strCtl2, {"release", "alice"}).nExit, 1);
    auto pB2 = serving(node1, QStringLiteral("B"));
    QVERIFY(pB2);
    QVERIFY(claimUntil(*pB2, "JOIN alice", true));
    pB2.reset();

    // The owners outlive both nodes: B owns alice after they restart.
    pPlain.reset();
    QCOMPARE(node1.Stop(), 0);
    QCOMPARE(node2.Stop(), 0);
    QVERIFY(redis.Query({"HLEN", "drovik:owners"}).startsWith(":"));
    QVERIFY(startNode(node1, strCtl1));
    QVERIFY(startNode(node2, strCtl2));
    auto pA3 = serving(node2, QStringLiteral("A"));
    QVERIFY(pA3);
    QVERIFY(claimUntil(*pA3, "JOIN alice", false));
    auto pB3 = serving(node1, QStringLiteral("B"));
    QVERIFY(pB3);
    QVERIFY(claimUntil(*pB3, "JOIN alice", true));
    pA3.reset();
    pB3.reset();
    QCOMPARE(node1.Stop(), 0);
    QCOMPARE(node2.Stop(), 0);
}

// Redis killed and started again: with its append-only file it keeps owners
// and bans; without persistence it comes back empty, and the node takes back
// the nick its connected user owns (the rest is gone, as the README says).
void TestServerOperators::clusterKeepsOwnersThroughARedisRestart_data()
{
    QTest::addColumn<bool>("persistent");
    QTest::newRow("appendonly") << true;
    QTest::newRow("no persistence") << false;
}

void TestServerOperators::clusterKeepsOwnersThroughARedisRestart()
{
    QFETCH(bool, persistent);
    if (CRedisProcess::FindProgram().isEmpty())
        QSKIP("redis-server is not installed");
    m_pWork = std::make_unique<QTemporaryDir>();
    QVERIFY(m_pWork->isValid());
    CRedisProcess redis;
    if (persistent)
        redis.SetExtraArgs({"--appendonly", "yes", "--appendfsync", "always", "--dir", m_pWork->path()});
    QVERIFY2(redis.Start(), qPrintable(redis.GetErrorString()));
    const QString strCtl = m_pWork->filePath(QStringLiteral("ctl"));
    CServerProcess node;
    QVERIFY(Start(node, {"--redis", redis.GetAddress(), "--control", strCtl, "no-state"}));
    std::unique_ptr<CLineClient> pA;
    for (int i = 0; i < 300 && !pA; ++i)
    {
        auto p = std::make_unique<CLineClient>();
        p->SetClientCertificate(m_keys.CertFile(QStringLiteral("A")), m_keys.KeyFile(QStringLiteral("A")));
        if (p->ConnectTlsWelcomed(node.GetAddress(), node.GetTlsPort(), m_certs.AuthorityFile(), 2000))
            pA = std::move(p);
        else
            QTest::qWait(100);
    }
    QVERIFY(pA);
    QVERIFY(Ask(*pA, "JOIN alice").contains("JOIN alice has joined"));
    auto pC = Client(node, QStringLiteral("C"));
    QVERIFY(pC);
    QVERIFY(Ask(*pC, "JOIN carol").contains("JOIN carol has joined"));
    pC.reset();
    QCOMPARE(RunCtl(strCtl, {"ban", "add", "198.51.100.0/24"}).nExit, 0);
    // A bulk string, not the nil one ($-1).
    const auto owned = [&redis](const QByteArray& baNick) {
        const QByteArray baReply = redis.Query({"HGET", "drovik:owners", baNick});
        return baReply.startsWith("$") && !baReply.startsWith("$-1");
    };
    QVERIFY(pA->WaitUntil([&] { return owned("carol"); }));

    redis.Kill();
    // While Redis is away, changes are refused and say why; the list is still shown.
    SCtlResult away;
    for (int i = 0; i < 100; ++i)
    {
        away = RunCtl(strCtl, {"release", "carol"});
        if (away.nExit == 1 && away.baErr.contains("cannot be reached"))
            break;
        QTest::qWait(50);
    }
    QVERIFY2(away.baErr.contains("Redis cannot be reached now"), away.baErr.constData());
    QVERIFY(RunCtl(strCtl, {"ban", "list"}).baOut.contains("198.51.100.0/24"));
    QVERIFY2(redis.Start(), qPrintable(redis.GetErrorString()));
    // Alice's nick is back in Redis either way, once the node is.
    QVERIFY(pA->WaitUntil([&] { return owned("alice"); }, 60000));
    QCOMPARE(owned("carol"), persistent);
    const int nBans = persistent ? 1 : 0;
    QJsonArray bans;
    for (int i = 0; i < 100; ++i)
    {
        bans =
            QJsonDocument::fromJson(RunCtl(strCtl, {"--json", "ban", "list"}).baOut).object().value("bans").toArray();
        if (bans.size() == nBans)
            break;
        QTest::qWait(100);
    }
    QCOMPARE(bans.size(), nBans);
    // The owner of carol is known to the node as Redis has it.
    auto pB = Client(node, QStringLiteral("B"));
    QVERIFY(pB);
    QCOMPARE(Ask(*pB, "JOIN carol").contains("ERROR 1"), persistent);
    pA.reset();
    pB.reset();
    QCOMPARE(node.Stop(), 0);
}

QTEST_GUILESS_MAIN(TestServerOperators)
#include "tst_ServerOperators.moc"
