// A cluster of three drovik-server nodes that keeps its clients while its
// one real redis-server goes away and comes back: killed and restarted empty
// while clients talk, restarted from a save that lacks the last writes, and
// newcomers during the wait. Nobody is closed, every line is seen once by
// everyone and in one order, and LIST is the same everywhere afterwards.
#include "tests/server/RedisProcess.h"
#include "tests/server/ServerFixture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <memory>
#include <vector>

using Lines = QList<QByteArray>;

namespace
{
// Long enough for a sanitizer build on a busy machine; only stops a hung test.
constexpr int kWaitMs = 60000;
constexpr int kGraceSeconds = 60;
constexpr int kPerNode = 3;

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
}

class TestServerClusterHa : public QObject, public CServerFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void restartedEmptyWhileTalking();
    void restartedFromSaveMissingLastWrites();
    void newcomerWaitsForRedis();

private:
    bool StartNode(CServerProcess& node);
    bool EveryNodeLists(const QByteArray& baList);
    // kPerNode clients joined on every node, in turn, named n<node>c<i>.
    std::vector<CLineClient*> JoinEverywhere(QByteArray& baList);
    // Every client sends nRounds numbered lines, a round at a time, while
    // fnMiddle runs after the first half; then each must see every line once,
    // all in one order, and nobody is closed.
    void TalkThrough(const std::vector<CLineClient*>& vClients, int nRounds, const std::function<void()>& fnMiddle);

    QTemporaryDir m_dir;
    CRedisProcess m_redis;
    std::array<std::unique_ptr<CServerProcess>, 3> m_aNodes;
};

void TestServerClusterHa::initTestCase()
{
    if (CRedisProcess::FindProgram().isEmpty())
        QSKIP("redis-server is not installed (scripts/setup.sh installs it): cluster tests skipped");
    QVERIFY(m_dir.isValid());
    // Saves only when asked (SAVE), into the test's own directory.
    m_redis.SetExtraArgs({QStringLiteral("--dir"), m_dir.path(), QStringLiteral("--dbfilename"),
                          QStringLiteral("dump.rdb")});
    QVERIFY2(m_redis.Start(), qPrintable(m_redis.GetErrorString()));
    for (auto& pNode : m_aNodes)
    {
        pNode = std::make_unique<CServerProcess>();
        QVERIFY(StartNode(*pNode));
    }
}

bool TestServerClusterHa::StartNode(CServerProcess& node)
{
    if (!node.Start({QStringLiteral("--redis"), m_redis.GetAddress(), QStringLiteral("--redis-grace"),
                     QString::number(kGraceSeconds)}))
    {
        qWarning("node did not start: %s", qPrintable(node.GetErrorString()));
        return false;
    }
    CLineClient probe;
    return probe.WaitUntil([&] {
        CLineClient attempt;
        return attempt.ConnectWelcomed(node.GetAddress(), node.GetPort(), 5000);
    }, kWaitMs);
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
    QVERIFY(DropClients());
    for (auto& pNode : m_aNodes)
        QVERIFY2(pNode->IsRunning(), pNode->GetStandardError().constData());
}

void TestServerClusterHa::cleanupTestCase()
{
    for (auto& pNode : m_aNodes)
    {
        if (pNode && pNode->IsRunning())
            QCOMPARE(pNode->Stop(), 0);
    }
}

bool TestServerClusterHa::EveryNodeLists(const QByteArray& baList)
{
    for (auto& pNode : m_aNodes)
    {
        CLineClient probe;
        if (!probe.ConnectWelcomed(pNode->GetAddress(), pNode->GetPort(), kWaitMs)
            || !probe.WaitForList(baList, kWaitMs))
        {
            qWarning("a node lists \"%s\", not \"%s\"", probe.GetLastList().constData(), baList.constData());
            return false;
        }
    }
    return true;
}

std::vector<CLineClient*> TestServerClusterHa::JoinEverywhere(QByteArray& baList)
{
    std::vector<CLineClient*> vClients;
    baList = "LIST";
    for (int i = 0; i < kPerNode; ++i)
    {
        for (int nNode = 0; nNode < 3; ++nNode)
        {
            const QByteArray baNick = 'n' + QByteArray::number(nNode) + 'c' + QByteArray::number(i);
            CLineClient* pClient = NewClient(*m_aNodes[size_t(nNode)]);
            pClient->SendLine("JOIN " + baNick);
            pClient->ReadThrough("JOIN " + baNick + " has joined", 1, kWaitMs);
            vClients.push_back(pClient);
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
    const qsizetype nAll = qsizetype(vClients.size()) * nRounds;
    std::vector<Lines> vSeen(vClients.size());
    for (size_t i = 0; i < vClients.size(); ++i)
    {
        CLineClient* pClient = vClients[i];
        QVERIFY(pClient->WaitUntil([&] {
            vSeen[i] += SayLines(pClient->TakeLines());
            return vSeen[i].size() >= nAll || pClient->IsClosed();
        }, kWaitMs));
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

void TestServerClusterHa::restartedFromSaveMissingLastWrites()
{
    QByteArray baList;
    const std::vector<CLineClient*> vClients = JoinEverywhere(baList);
    QVERIFY(EveryNodeLists(baList));
    QVERIFY(m_redis.Query({"SAVE"}).startsWith("+OK"));
    // Written after the save, so lost when Redis starts from it: a join, a
    // rename and lines.
    CLineClient* pLate = NewClient(*m_aNodes[2]);
    pLate->SendLine("JOIN late");
    pLate->ReadThrough("JOIN late has joined", 1, kWaitMs);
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
    CLineClient* pAnn = NewClient(*m_aNodes[0]);
    pAnn->SendLine("JOIN ann");
    pAnn->ReadThrough("JOIN ann has joined", 1, kWaitMs);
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

QTEST_GUILESS_MAIN(TestServerClusterHa)
#include "tst_ServerClusterHa.moc"
