// A cluster of three drovik-server nodes that keeps its clients while its
// real redis-server goes away and comes back: killed and restarted empty
// while clients talk, restarted from a save that lacks the last writes,
// newcomers during the wait; a master killed under Redis Sentinel, and a
// promoted replica that missed the last writes; nodes that had shown their
// clients more lines than the node that founds the room again, back last.
// Nobody is closed, every line
// is seen once by everyone and in one order, and LIST is the same everywhere
// afterwards. And a Redis that wants a password.
#include "protocol/Nick.h"
#include "tests/server/ClusterFixture.h"

#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <csignal>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

using Lines = QList<QByteArray>;

namespace {
// Long enough for a sanitizer build on a busy machine; only stops a hung test.
constexpr int kWaitMs = 60000;
constexpr int kGraceSeconds = 60;
constexpr int kPerNode = 3;

using Nodes = CClusterFixture::Nodes;

quint16 FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// A redis-sentinel watching the master "drovik", with short times, so that a
// failover takes a few seconds.
class CSentinel
{
public:
    ~CSentinel()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    bool Start(const QString& strDir, quint16 nMasterPort)
    {
        m_nPort = FreePort();
        const QString strConf = strDir + QStringLiteral("/sentinel-%1.conf").arg(m_nPort);
        QFile conf(strConf);
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        conf.write("port " + QByteArray::number(m_nPort) +
                   "\nbind 127.0.0.1\n"
                   "sentinel monitor drovik 127.0.0.1 " +
                   QByteArray::number(nMasterPort) +
                   " 2\n"
                   "sentinel down-after-milliseconds drovik 1000\n"
                   "sentinel failover-timeout drovik 5000\n"
                   "sentinel parallel-syncs drovik 1\n");
        conf.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStandardPaths::findExecutable(QStringLiteral("redis-sentinel"),
                                                       {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin")}),
                        {strConf});
        return m_process.waitForStarted(10000);
    }
    QString Address() const { return QStringLiteral("127.0.0.1:") + QString::number(m_nPort); }

private:
    QProcess m_process;
    quint16 m_nPort = 0;
};

Lines SayLines(const Lines& lines)
{
    Lines out;
    for (const QByteArray& baLine : lines)
    {
        if (baLine.startsWith("SAY "))
            out << baLine;
    }
    return out;
}
}  // namespace

class TestServerClusterHa : public QObject, public CClusterFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void restartedEmptyWhileTalking();
    void restartedFromSaveMissingLastWrites();
    void nodesThatSawMoreComeBackLast();
    void rebuiltRoomGoesOnWithoutADeadNode();
    void newcomerWaitsForRedis();
    void nickClaimedTwiceAfterLostWrites_data();
    void nickClaimedTwiceAfterLostWrites();
    void sentinelFailoverWhileTalking();
    void promotedReplicaMissedLastWrites();
    void passwordFromFileOrEnvironment_data();
    void passwordFromFileOrEnvironment();
    void wrongPasswordIsReported();
    void haproxySkipsNodesThatCannotServe();
    void readyForSystemdOnceJoined();

private:
    bool StartNode(CServerProcess& node, const QStringList& listRedis = {});
    bool EveryNodeLists(const QByteArray& baList) { return EveryNodeLists(m_aNodes, baList); }
    bool EveryNodeLists(Nodes& aNodes, const QByteArray& baList);
    // kPerNode clients joined on every node, in turn, named n<node>c<i>.
    std::vector<CLineClient*> JoinEverywhere(QByteArray& baList) { return JoinEverywhere(m_aNodes, baList); }
    std::vector<CLineClient*> JoinEverywhere(Nodes& aNodes, QByteArray& baList);
    // A master, its replica, three sentinels and three nodes that find the
    // master through them.
    void StartSentinelCluster(CRedisProcess& master, CRedisProcess& replica,
                              std::array<std::unique_ptr<CSentinel>, 3>& aSentinels, Nodes& aNodes);
    // Every client sends nRounds numbered lines, a round at a time, while
    // fnMiddle runs after the first half; then each must see every line once,
    // all in one order, and nobody is closed.
    void TalkThrough(const std::vector<CLineClient*>& vClients, int nRounds, const std::function<void()>& fnMiddle);
    // Every client of vClients said nRounds lines "line I.R" (I its place in
    // vClients): each client must see every one once, all in one order, each
    // sender's in the order said, and nobody is closed. vSeen: what each
    // client was seen to take already, if anything.
    void ExpectOneOrder(const std::vector<CLineClient*>& vClients, int nRounds, std::vector<Lines> vSeen = {});

    QTemporaryDir m_dir;
};

void TestServerClusterHa::initTestCase()
{
    if (CRedisProcess::FindProgram().isEmpty())
        QSKIP("redis-server is not installed (scripts/setup.sh installs it): cluster tests skipped");
    QVERIFY(m_dir.isValid());
    // Saves only when asked (SAVE), into the test's own directory.
    m_redis.SetExtraArgs(
        {QStringLiteral("--dir"), m_dir.path(), QStringLiteral("--dbfilename"), QStringLiteral("dump.rdb")});
    QVERIFY2(m_redis.Start(), qPrintable(m_redis.GetErrorString()));
    for (auto& pNode : m_aNodes)
    {
        pNode = std::make_unique<CServerProcess>();
        QVERIFY(StartNode(*pNode));
    }
}

bool TestServerClusterHa::StartNode(CServerProcess& node, const QStringList& listRedis)
{
    const QStringList listWhere =
        listRedis.isEmpty() ? QStringList{QStringLiteral("--redis"), m_redis.GetAddress()} : listRedis;
    return StartServing(node, listWhere + QStringList{QStringLiteral("--redis-grace"), QString::number(kGraceSeconds)},
                        kWaitMs);
}

void TestServerClusterHa::init()
{
    if (!m_redis.IsRunning())
        QVERIFY2(m_redis.Start(), qPrintable(m_redis.GetErrorString()));
    for (auto& pNode : m_aNodes)
    {
        if (!pNode->IsRunning())
            QVERIFY(StartNode(*pNode));
    }
    QVERIFY(EveryNodeLists("LIST"));
}

void TestServerClusterHa::cleanup()
{
    QVERIFY(CaseLeftNodesRunning());
}

void TestServerClusterHa::cleanupTestCase()
{
    QVERIFY(StopNodes());
}

bool TestServerClusterHa::EveryNodeLists(Nodes& aNodes, const QByteArray& baList)
{
    for (auto& pNode : aNodes)
    {
        if (!ServerLists(*pNode, baList, kWaitMs))
            return false;
    }
    return true;
}

std::vector<CLineClient*> TestServerClusterHa::JoinEverywhere(Nodes& aNodes, QByteArray& baList)
{
    std::vector<CLineClient*> vClients;
    baList = "LIST";
    for (int i = 0; i < kPerNode; ++i)
    {
        for (int nNode = 0; nNode < 3; ++nNode)
        {
            const QByteArray baNick = 'n' + QByteArray::number(nNode) + 'c' + QByteArray::number(i);
            vClients.push_back(JoinedAmong(*aNodes[size_t(nNode)], baNick, kWaitMs));
            baList += ' ' + baNick;
        }
    }
    return vClients;
}

void TestServerClusterHa::TalkThrough(const std::vector<CLineClient*>& vClients, int nRounds,
                                      const std::function<void()>& fnMiddle)
{
    for (CLineClient* pClient : vClients)
        pClient->Sync(kWaitMs);
    for (int nRound = 0; nRound < nRounds; ++nRound)
    {
        if (nRound == nRounds / 2)
            fnMiddle();
        for (size_t i = 0; i < vClients.size(); ++i)
            vClients[i]->SendLine("SAY line " + QByteArray::number(qulonglong(i)) + '.' + QByteArray::number(nRound));
        QTest::qWait(5);
    }
    ExpectOneOrder(vClients, nRounds);
}

void TestServerClusterHa::ExpectOneOrder(const std::vector<CLineClient*>& vClients, int nRounds,
                                         std::vector<Lines> vSeen)
{
    const qsizetype nAll = qsizetype(vClients.size()) * nRounds;
    vSeen.resize(vClients.size());
    for (size_t i = 0; i < vClients.size(); ++i)
    {
        CLineClient* pClient = vClients[i];
        QVERIFY(pClient->WaitUntil(
            [&] {
            vSeen[i] += SayLines(pClient->TakeLines());
            return vSeen[i].size() >= nAll || pClient->IsClosed();
            },
            kWaitMs));
        QVERIFY2(!pClient->IsClosed(), "a client was closed");
    }
    // Once each, and the same order for everybody.
    for (size_t i = 0; i < vClients.size(); ++i)
    {
        QCOMPARE(vSeen[i].size(), nAll);
        QCOMPARE(vSeen[i], vSeen[0]);
    }
    QSet<QByteArray> setSeen(vSeen[0].begin(), vSeen[0].end());
    QCOMPARE(qsizetype(setSeen.size()), nAll);
    // Each sender's lines in the order it said them.
    for (size_t i = 0; i < vClients.size(); ++i)
    {
        int nNext = 0;
        const QByteArray baPrefix = " line " + QByteArray::number(qulonglong(i)) + '.';
        for (const QByteArray& baLine : vSeen[0])
        {
            const qsizetype nAt = baLine.indexOf(baPrefix);
            if (nAt > 0 && baLine.indexOf(' ', 4) == nAt)
                QCOMPARE(baLine.mid(nAt + baPrefix.size()).toInt(), nNext++);
        }
        QCOMPARE(nNext, nRounds);
    }
    for (CLineClient* pClient : vClients)
        QVERIFY(!pClient->TakeLines().contains("DOWN"));
}

void TestServerClusterHa::restartedEmptyWhileTalking()
{
    QByteArray baList;
    const std::vector<CLineClient*> vClients = JoinEverywhere(baList);
    QVERIFY(EveryNodeLists(baList));
    TalkThrough(vClients, 40, [&] {
        m_redis.Kill();
        QTest::qWait(500);
        QVERIFY2(m_redis.Start(), qPrintable(m_redis.GetErrorString()));
    });
    // The same members in the same order on every node, and Redis has them
    // again: a newcomer cannot take a nick that is held.
    QVERIFY(EveryNodeLists(baList));
    QByteArray baLogs;
    for (auto& pNode : m_aNodes)
        baLogs += pNode->GetStandardError();
    for (const QByteArray& baLine : baLogs.split('\n'))
    {
        if (baLine.startsWith("cluster:") || baLine.contains("input"))
            qDebug("%s", baLine.constData());
    }
    QVERIFY(baLogs.contains("Redis had lost the room; rebuilt it with 9 members"));
    CLineClient* pNew = NewClient(*m_aNodes[1]);
    pNew->SendLine("JOIN n0c0");
    QCOMPARE(pNew->ReadLine(kWaitMs), QByteArray("ERROR 1"));
}

void TestServerClusterHa::nodesThatSawMoreComeBackLast()
{
    // Node 0 is stopped while the clients of nodes 1 and 2 talk: those two
    // show their clients lines node 0 has not read when Redis restarts
    // empty. Node 0 is back first and founds the room again without them,
    // with its own clients' lines waiting; the others put theirs back a
    // moment later. Node 0's lines must come after them for everybody.
    QByteArray baList;
    const std::vector<CLineClient*> vClients = JoinEverywhere(baList);
    QVERIFY(EveryNodeLists(baList));
    for (CLineClient* pClient : vClients)
        pClient->Sync(kWaitMs);
    constexpr int kRounds = 5;
    auto say = [&](int nNode) {
        for (int nRound = 0; nRound < kRounds; ++nRound)
        {
            for (size_t i = size_t(nNode); i < vClients.size(); i += 3)
                vClients[i]->SendLine("SAY line " + QByteArray::number(qulonglong(i)) + '.' +
                                      QByteArray::number(nRound));
        }
    };
    const pid_t aPids[3] = {pid_t(m_aNodes[0]->GetPid()), pid_t(m_aNodes[1]->GetPid()), pid_t(m_aNodes[2]->GetPid())};
    ::kill(aPids[0], SIGSTOP);
    say(1);
    say(2);
    // Every line is out on nodes 1 and 2 (their last clients have them all).
    const qsizetype nSaid = 2 * kPerNode * kRounds;
    std::vector<Lines> vEarly(2);
    for (int nNode = 1; nNode <= 2; ++nNode)
    {
        CLineClient* pLast = vClients[vClients.size() - 3 + size_t(nNode)];
        Lines& seen = vEarly[size_t(nNode - 1)];
        QVERIFY(pLast->WaitUntil(
            [&] {
            seen += SayLines(pLast->TakeLines());
            return seen.size() >= nSaid;
            },
            kWaitMs));
    }
    ::kill(aPids[1], SIGSTOP);
    ::kill(aPids[2], SIGSTOP);
    m_redis.Kill();
    const bool bRedisBack = m_redis.Start();
    say(0);
    ::kill(aPids[0], SIGCONT);
    QTest::qWait(1500);
    ::kill(aPids[1], SIGCONT);
    ::kill(aPids[2], SIGCONT);
    QVERIFY2(bRedisBack, qPrintable(m_redis.GetErrorString()));
    // What the two last clients took already counts for them.
    std::vector<Lines> vSeen(vClients.size());
    vSeen[vClients.size() - 2] = vEarly[0];
    vSeen[vClients.size() - 1] = vEarly[1];
    ExpectOneOrder(vClients, kRounds, std::move(vSeen));
    QVERIFY(EveryNodeLists(baList));
}

void TestServerClusterHa::rebuiltRoomGoesOnWithoutADeadNode()
{
    // A node that dies with Redis never puts its lines back: the others wait
    // for it a few seconds (within their grace), then the room goes on.
    CRedisProcess ownRedis;
    QVERIFY2(ownRedis.Start(), qPrintable(ownRedis.GetErrorString()));
    Nodes aNodes;
    for (auto& pNode : aNodes)
    {
        pNode = std::make_unique<CServerProcess>();
        QVERIFY(StartServing(
            *pNode,
            {QStringLiteral("--redis"), ownRedis.GetAddress(), QStringLiteral("--redis-grace"), QStringLiteral("10")},
            kWaitMs));
    }
    QByteArray baList;
    const std::vector<CLineClient*> vClients = JoinEverywhere(aNodes, baList);
    QVERIFY(EveryNodeLists(aNodes, baList));
    ::kill(pid_t(aNodes[2]->GetPid()), SIGKILL);
    ownRedis.Kill();
    QVERIFY2(ownRedis.Start(), qPrintable(ownRedis.GetErrorString()));
    vClients[0]->SendLine("SAY still here");
    QVERIFY(vClients[1]->WaitUntil([&] { return vClients[1]->TakeLines().contains("SAY n0c0 still here"); }, kWaitMs));
    QVERIFY(!vClients[0]->IsClosed() && !vClients[1]->IsClosed());
    QVERIFY(QByteArray(aNodes[0]->GetStandardError() + aNodes[1]->GetStandardError())
                .contains("to put back their lines; the room opens without them"));
    QVERIFY(DropClients());
    for (size_t i = 0; i < 2; ++i)
        QCOMPARE(aNodes[i]->Stop(), 0);
}

void TestServerClusterHa::restartedFromSaveMissingLastWrites()
{
    QByteArray baList;
    const std::vector<CLineClient*> vClients = JoinEverywhere(baList);
    QVERIFY(EveryNodeLists(baList));
    QVERIFY(m_redis.Query({"SAVE"}).startsWith("+OK"));
    // Written after the save, so lost when Redis starts from it: a join, a
    // rename and lines.
    CLineClient* pLate = JoinedAmong(*m_aNodes[2], "late", kWaitMs);
    vClients[0]->SendLine("NICK first");
    vClients[0]->ReadThrough("NICK n0c0 first", 1, kWaitMs);
    baList.replace("n0c0", "first");
    baList += " late";
    QVERIFY(EveryNodeLists(baList));
    std::vector<CLineClient*> vTalkers = vClients;
    vTalkers.push_back(pLate);
    TalkThrough(vTalkers, 20, [&] {
        m_redis.Kill();
        QVERIFY2(m_redis.Start(), qPrintable(m_redis.GetErrorString()));
    });
    QVERIFY(EveryNodeLists(baList));
    // What Redis had lost is held again: nobody else gets "late" or "first".
    CLineClient* pNew = NewClient(*m_aNodes[0]);
    pNew->SendLine("JOIN late");
    QCOMPARE(pNew->ReadLine(kWaitMs), QByteArray("ERROR 1"));
    pNew->SendLine("JOIN FIRST");
    QCOMPARE(pNew->ReadLine(kWaitMs), QByteArray("ERROR 1"));
    QFile::remove(m_dir.filePath(QStringLiteral("dump.rdb")));
}

void TestServerClusterHa::newcomerWaitsForRedis()
{
    CLineClient* pAnn = JoinedAmong(*m_aNodes[0], "ann", kWaitMs);
    m_redis.Kill();
    // A newcomer is neither welcomed nor turned away while Redis is away ...
    CLineClient waiting;
    QVERIFY(waiting.Connect(m_aNodes[1]->GetAddress(), m_aNodes[1]->GetPort(), kWaitMs));
    // ... and ann's lines wait too.
    pAnn->SendLine("SAY while away");
    QVERIFY(!waiting.WaitForLines(1, 1500));
    QVERIFY(!pAnn->WaitForLines(1, 100));
    QVERIFY2(m_redis.Start(), qPrintable(m_redis.GetErrorString()));
    QCOMPARE(waiting.ReadLine(kWaitMs), QByteArray("WELCOME"));
    QCOMPARE(pAnn->ReadLine(kWaitMs), QByteArray("SAY ann while away"));
    waiting.SendLine("JOIN bea");
    QVERIFY(waiting.WaitForList("LIST ann bea", kWaitMs));
    QVERIFY(EveryNodeLists("LIST ann bea"));
    waiting.SendLine("BYE");
    QVERIFY(EveryNodeLists("LIST ann"));
}

void TestServerClusterHa::nickClaimedTwiceAfterLostWrites_data()
{
    // What Redis holds for "kim" when the nodes come back: another member's
    // claim, with an earlier or a later join number than kim's on node 0.
    QTest::addColumn<bool>("otherEarlier");
    QTest::newRow("the other joined earlier") << true;
    QTest::newRow("the other joined later") << false;
}

void TestServerClusterHa::nickClaimedTwiceAfterLostWrites()
{
    // A true conflict, as only lost writes can make it: Redis names another
    // member as kim's holder while node 0 holds kim. The earlier join keeps
    // the nick; nobody is dropped silently, and no nick is held twice.
    QFETCH(bool, otherEarlier);
    CLineClient* pKim = JoinedAmong(*m_aNodes[0], "kim", kWaitMs);
    CLineClient* pWatcher = JoinedAmong(*m_aNodes[1], "watcher", kWaitMs);
    QVERIFY(EveryNodeLists("LIST kim watcher"));
    pWatcher->Sync(kWaitMs);

    // Another history: a new epoch, and kim held by a member of a node that
    // is gone but still counts as alive (it may be on its way back).
    const QByteArray baOther = "0123456789abcdef.1";
    const QByteArray baKimKey = QByteArray::fromStdString(Nick::Key("kim"));
    QByteArray baKim = m_redis.Query({"HGET", "drovik:nicks", baKimKey});
    baKim = baKim.mid(baKim.indexOf("\r\n") + 2).trimmed();
    const qlonglong nKimJoin = baKim.split(' ').value(0).toLongLong();
    QVERIFY(nKimJoin > 0);
    const QByteArray baJoin = QByteArray::number(otherEarlier ? nKimJoin - 1 : nKimJoin + 100);
    // An epoch of its own for each row: nodes take the epoch they come back to.
    QVERIFY(
        m_redis.Query({"SET", "drovik:epoch", otherEarlier ? "another-earlier" : "another-later"}).startsWith("+OK"));
    QVERIFY(m_redis.Query({"HSET", "drovik:nicks", baKimKey, baJoin + ' ' + baOther + " 7 Kim"}).startsWith(':'));
    QVERIFY(m_redis.Query({"SADD", "drovik:nodes", baOther}).startsWith(':'));
    QVERIFY(m_redis.Query({"SADD", "drovik:users:" + baOther, baKimKey}).startsWith(':'));
    QVERIFY(m_redis.Query({"SET", "drovik:alive:" + baOther, "1", "PX", "60000"}).startsWith("+OK"));
    // Every node loses its link and comes back to that.
    QVERIFY(m_redis.Query({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).startsWith(':'));

    if (otherEarlier)
    {
        // kim on node 0 lost: told DOWN and closed; the room sees it end and
        // the other Kim there.
        QVERIFY(pKim->WaitForClosed(kWaitMs));
        QVERIFY(pKim->TakeLines().contains("DOWN"));
        QVERIFY(EveryNodeLists("LIST Kim watcher"));
        const Lines seen = pWatcher->Sync(kWaitMs);
        QVERIFY2(seen.contains("DISCONNECT kim"), seen.join('|').constData());
    }
    else
    {
        // kim keeps the nick; the other claim is given up.
        QVERIFY(EveryNodeLists("LIST kim watcher"));
        pKim->SendLine("SAY still here");
        QVERIFY(pWatcher->WaitUntil([&] { return pWatcher->TakeLines().contains("SAY kim still here"); }, kWaitMs));
        QVERIFY(!pKim->IsClosed());
        QVERIFY(m_redis.Query({"HGET", "drovik:nicks", baKimKey}).contains(" kim"));
    }
    // Held once: nobody else gets it.
    CLineClient* pNew = NewClient(*m_aNodes[2]);
    pNew->SendLine("JOIN KIM");
    QCOMPARE(pNew->ReadLine(kWaitMs), QByteArray("ERROR 1"));
    QVERIFY(m_redis.Query({"DEL", "drovik:alive:" + baOther}).startsWith(':'));
}

void TestServerClusterHa::StartSentinelCluster(CRedisProcess& master, CRedisProcess& replica,
                                               std::array<std::unique_ptr<CSentinel>, 3>& aSentinels, Nodes& aNodes)
{
    // A replica keeps a copy of the master's data on disk: in the test's own directory.
    master.SetExtraArgs(
        {QStringLiteral("--dir"), m_dir.path(), QStringLiteral("--dbfilename"), QStringLiteral("master.rdb")});
    QVERIFY2(master.Start(), qPrintable(master.GetErrorString()));
    replica.SetExtraArgs({QStringLiteral("--dir"), m_dir.path(), QStringLiteral("--dbfilename"),
                          QStringLiteral("replica.rdb"), QStringLiteral("--replicaof"), QStringLiteral("127.0.0.1"),
                          QString::number(master.GetPort())});
    QVERIFY2(replica.Start(), qPrintable(replica.GetErrorString()));
    QStringList listSentinels;
    for (auto& pSentinel : aSentinels)
    {
        pSentinel = std::make_unique<CSentinel>();
        QVERIFY(pSentinel->Start(m_dir.path(), master.GetPort()));
        listSentinels << pSentinel->Address();
    }
    for (auto& pNode : aNodes)
    {
        pNode = std::make_unique<CServerProcess>();
        QVERIFY(StartNode(*pNode, {QStringLiteral("--redis-sentinel"), listSentinels.join(','),
                                   QStringLiteral("--redis-master"), QStringLiteral("drovik")}));
    }
    // The replica has caught up with the master before anything is asked of it.
    CLineClient wait;
    QVERIFY(wait.WaitUntil([&] { return replica.Query({"ROLE"}).contains("connected"); }, kWaitMs));
}

void TestServerClusterHa::sentinelFailoverWhileTalking()
{
    if (QStandardPaths::findExecutable(QStringLiteral("redis-sentinel"), {QStringLiteral("/usr/bin")}).isEmpty())
        QSKIP("redis-sentinel is not installed (scripts/setup.sh installs it)");
    CRedisProcess master;
    CRedisProcess replica;
    std::array<std::unique_ptr<CSentinel>, 3> aSentinels;
    Nodes aNodes;
    StartSentinelCluster(master, replica, aSentinels, aNodes);
    if (QTest::currentTestFailed())
        return;
    QByteArray baList;
    const std::vector<CLineClient*> vClients = JoinEverywhere(aNodes, baList);
    QVERIFY(EveryNodeLists(aNodes, baList));
    TalkThrough(vClients, 30, [&] { master.Kill(); });
    QVERIFY(EveryNodeLists(aNodes, baList));
    for (auto& pNode : aNodes)
        QVERIFY(pNode->GetStandardError().contains("connected to Redis at " + replica.GetAddress().toLatin1()));
    // The replica is the master now, and holds the room.
    QVERIFY(replica.Query({"ROLE"}).contains("master"));
    QVERIFY(replica.Query({"HLEN", "drovik:nicks"}).startsWith(":" + QByteArray::number(3 * kPerNode)));
    QVERIFY(DropClients());
    for (auto& pNode : aNodes)
        QCOMPARE(pNode->Stop(), 0);
}

void TestServerClusterHa::promotedReplicaMissedLastWrites()
{
    if (QStandardPaths::findExecutable(QStringLiteral("redis-sentinel"), {QStringLiteral("/usr/bin")}).isEmpty())
        QSKIP("redis-sentinel is not installed (scripts/setup.sh installs it)");
    CRedisProcess master;
    CRedisProcess replica;
    std::array<std::unique_ptr<CSentinel>, 3> aSentinels;
    Nodes aNodes;
    StartSentinelCluster(master, replica, aSentinels, aNodes);
    if (QTest::currentTestFailed())
        return;
    QByteArray baList;
    std::vector<CLineClient*> vClients = JoinEverywhere(aNodes, baList);
    QVERIFY(EveryNodeLists(aNodes, baList));
    // The replica hears nothing more: a join, a rename and lines reach the
    // master alone, which then dies; the replica is promoted without them.
    ::kill(pid_t(replica.GetPid()), SIGSTOP);
    QVERIFY(master.Query({"CLIENT", "KILL", "TYPE", "replica"}).startsWith(":1"));
    CLineClient* pLate = JoinedAmong(*aNodes[2], "late", kWaitMs);
    vClients[1]->SendLine("NICK second");
    vClients[1]->ReadThrough("NICK n1c0 second", 1, kWaitMs);
    baList.replace("n1c0", "second");
    baList += " late";
    QVERIFY(EveryNodeLists(aNodes, baList));
    vClients.push_back(pLate);
    TalkThrough(vClients, 20, [&] {
        master.Kill();
        ::kill(pid_t(replica.GetPid()), SIGCONT);
    });
    QVERIFY(EveryNodeLists(aNodes, baList));
    QVERIFY(replica.Query({"ROLE"}).contains("master"));
    QByteArray baLogs;
    for (auto& pNode : aNodes)
        baLogs += pNode->GetStandardError();
    for (const QByteArray& baLine : baLogs.split('\n'))
    {
        if (baLine.startsWith("cluster:"))
            qDebug("%s", baLine.constData());
    }
    QVERIFY(baLogs.contains("Redis had lost the room"));
    // The nicks Redis had lost are held again, once.
    CLineClient* pNew = NewClient(*aNodes[0]);
    pNew->SendLine("JOIN late");
    QCOMPARE(pNew->ReadLine(kWaitMs), QByteArray("ERROR 1"));
    pNew->SendLine("JOIN SECOND");
    QCOMPARE(pNew->ReadLine(kWaitMs), QByteArray("ERROR 1"));
    QVERIFY(DropClients());
    for (auto& pNode : aNodes)
        QCOMPARE(pNode->Stop(), 0);
}

void TestServerClusterHa::passwordFromFileOrEnvironment_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::newRow("file") << true;
    QTest::newRow("environment") << false;
}

void TestServerClusterHa::passwordFromFileOrEnvironment()
{
    QFETCH(bool, fromFile);
    const QByteArray baPassword = "s3cret-" + QByteArray::number(FreePort());
    CRedisProcess secured;
    secured.SetExtraArgs({QStringLiteral("--requirepass"), QString::fromLatin1(baPassword)});
    QVERIFY2(secured.Start(), qPrintable(secured.GetErrorString()));
    CServerProcess node;
    QStringList listArgs{QStringLiteral("--redis"), secured.GetAddress()};
    if (fromFile)
    {
        QFile file(m_dir.filePath(QStringLiteral("redis-password")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(baPassword + "\n");
        file.close();
        listArgs << QStringLiteral("--redis-password-file") << file.fileName();
    }
    else
    {
        node.AddEnvironment(QStringLiteral("DROVIK_REDIS_PASSWORD=") + QString::fromLatin1(baPassword));
    }
    QVERIFY(StartNode(node, listArgs));
    JoinedAmong(node, "ann", kWaitMs);
    QVERIFY(secured.QueryAuth(baPassword, {"HGET", "drovik:nicks", "ann"}).contains(" ann"));
    QCOMPARE(node.Stop(), 0);
    QVERIFY(!node.GetStandardError().contains(baPassword));
}

void TestServerClusterHa::wrongPasswordIsReported()
{
    CRedisProcess secured;
    secured.SetExtraArgs({QStringLiteral("--requirepass"), QStringLiteral("right-one")});
    QVERIFY2(secured.Start(), qPrintable(secured.GetErrorString()));
    CServerProcess node;
    node.AddEnvironment(QStringLiteral("DROVIK_REDIS_PASSWORD=wrong-one"));
    QVERIFY(node.Start({QStringLiteral("--redis"), secured.GetAddress()}));
    CLineClient probe;
    QVERIFY(probe.WaitUntil([&] { return node.GetStandardError().contains("Redis refused the password"); }, kWaitMs));
    // Not serving: a newcomer is told DOWN.
    CLineClient refused;
    QVERIFY(refused.Connect(node.GetAddress(), node.GetPort(), kWaitMs));
    QCOMPARE(refused.ReadLine(kWaitMs), QByteArray("DOWN"));
    QCOMPARE(node.Stop(), 0);
    QVERIFY(!node.GetStandardError().contains("wrong-one"));
}

void TestServerClusterHa::haproxySkipsNodesThatCannotServe()
{
    const QString strHaproxy = QStandardPaths::findExecutable(
        QStringLiteral("haproxy"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (strHaproxy.isEmpty())
        QSKIP("haproxy is not installed (scripts/setup.sh installs it)");
    // Node 0 of the cluster serves. A node whose Redis is not there yet is
    // starting; a node whose Redis is lost waits for it (within its grace).
    CServerProcess starting;
    QVERIFY(starting.Start({QStringLiteral("--redis"), QStringLiteral("127.0.0.1:") + QString::number(FreePort())}));
    CRedisProcess ownRedis;
    QVERIFY2(ownRedis.Start(), qPrintable(ownRedis.GetErrorString()));
    CServerProcess waiting;
    QVERIFY(StartNode(waiting, {QStringLiteral("--redis"), ownRedis.GetAddress()}));
    ownRedis.Kill();

    // The check of scripts/cluster-demo.sh, at a quicker pace.
    const quint16 nFront = FreePort();
    QFile cfg(m_dir.filePath(QStringLiteral("haproxy.cfg")));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    cfg.write("defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 1m\n    timeout server 1m\n"
              "frontend chat\n    bind 127.0.0.1:" +
              QByteArray::number(nFront) +
              "\n    default_backend nodes\n"
              "backend nodes\n    balance roundrobin\n    option tcp-check\n    tcp-check expect string WELCOME\n"
              "    timeout check 500ms\n");
    int nServer = 0;
    for (CServerProcess* pNode : {m_aNodes[0].get(), &starting, &waiting})
        cfg.write("    server n" + QByteArray::number(nServer++) +
                  " 127.0.0.1:" + QByteArray::number(pNode->GetPort()) + " check inter 300ms fall 1 rise 1\n");
    cfg.close();
    QProcess haproxy;
    haproxy.setProcessChannelMode(QProcess::MergedChannels);
    haproxy.start(strHaproxy, {QStringLiteral("-f"), cfg.fileName(), QStringLiteral("-db")});
    QVERIFY(haproxy.waitForStarted(10000));

    // Once the checks have run, every newcomer is welcomed, by node 0.
    constexpr int kRounds = 6;
    CLineClient wait;
    QVERIFY2(wait.WaitUntil(
                 [&] {
        for (int i = 0; i < kRounds; ++i)
        {
            CLineClient attempt;
            if (!attempt.Connect(QHostAddress::LocalHost, nFront, 5000) || attempt.ReadLine(3000) != "WELCOME")
                return false;
        }
        return true;
                 },
                 kWaitMs),
             haproxy.readAll().constData());
    std::vector<std::unique_ptr<CLineClient>> vVia;
    for (int i = 0; i < kRounds; ++i)
    {
        vVia.push_back(std::make_unique<CLineClient>());
        QVERIFY(vVia.back()->Connect(QHostAddress::LocalHost, nFront, kWaitMs));
        QCOMPARE(vVia.back()->ReadLine(kWaitMs), QByteArray("WELCOME"));
        vVia.back()->SendLine("JOIN via" + QByteArray::number(i));
        vVia.back()->ReadThrough("JOIN via" + QByteArray::number(i) + " has joined", 1, kWaitMs);
    }
    QVERIFY(EveryNodeLists("LIST via0 via1 via2 via3 via4 via5"));
    haproxy.terminate();
    QVERIFY(haproxy.waitForFinished(10000));
    vVia.clear();
    QCOMPARE(starting.Stop(), 0);
    QCOMPARE(waiting.Stop(), 0);
}

void TestServerClusterHa::readyForSystemdOnceJoined()
{
    // systemd's side of sd_notify: a datagram socket named by NOTIFY_SOCKET.
    const QByteArray baPath = m_dir.filePath(QStringLiteral("notify")).toLocal8Bit();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    QVERIFY(size_t(baPath.size()) < sizeof addr.sun_path);
    std::memcpy(addr.sun_path, baPath.constData(), size_t(baPath.size()));
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    QByteArray baHeard;
    auto hear = [&] {
        char aBuffer[4096];
        ssize_t nGot = 0;
        while ((nGot = ::recv(fd, aBuffer, sizeof aBuffer, 0)) > 0)
            baHeard += QByteArray(aBuffer, int(nGot)) + '\n';
    };

    // Its Redis is not there yet: the node says what it does, not that it is ready.
    CRedisProcess later;
    QVERIFY2(later.Start(), qPrintable(later.GetErrorString()));
    later.Kill();
    CServerProcess node;
    node.AddEnvironment(QStringLiteral("NOTIFY_SOCKET=") + QString::fromLocal8Bit(baPath));
    QVERIFY(node.Start({QStringLiteral("--redis"), later.GetAddress()}));
    CLineClient wait;
    QVERIFY(wait.WaitUntil([&] { return hear(), baHeard.contains("STATUS=joining the cluster"); }, kWaitMs));
    QVERIFY(!baHeard.contains("READY=1"));
    QVERIFY2(later.Start(), qPrintable(later.GetErrorString()));
    QVERIFY(wait.WaitUntil([&] { return hear(), baHeard.contains("READY=1"); }, kWaitMs));
    CLineClient* pClient = NewClient(node);
    QVERIFY(pClient);
    QCOMPARE(node.Stop(), 0);
    hear();
    QVERIFY(baHeard.contains("STOPPING=1"));
    ::close(fd);
}

QTEST_GUILESS_MAIN(TestServerClusterHa)
#include "tst_ServerClusterHa.moc"
