// Several drovik-server nodes on one real redis-server, with raw clients on
// each: the room's rules hold across nodes, every client sees one order, and
// the cluster survives a node that dies, a node that stops and Redis going
// away and coming back.
#include "protocol/Nick.h"
#include "tests/server/ClusterFixture.h"

#include <QtTest>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <sys/socket.h>

using Lines = QList<QByteArray>;

namespace {
// Long enough for a sanitizer build on a busy machine; only stops a hung test.
constexpr int kWaitMs = 60000;
// These nodes give Redis a short grace: a lost Redis soon means DOWN here
// (tst_ServerClusterHa has the long one).
constexpr int kGraceSeconds = 1;

// The lines that carry what happened in the room, in the order received.
Lines RoomLines(const Lines& lines)
{
    Lines out;
    for (const QByteArray& baLine : lines)
    {
        if (!baLine.startsWith("LIST"))
            out << baLine;
    }
    return out;
}
}  // namespace

class TestServerCluster : public QObject, public CClusterFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void nickHeldOnceAcrossNodes_data();
    void nickHeldOnceAcrossNodes();
    void nickRaceHasOneWinner();
    void oneNickRuleInTheRoom_data();
    void oneNickRuleInTheRoom();
    void listInJoinOrderOnEveryNode();
    void peerGoneDuringRenameFreesTheNewNick();
    void whisperAcrossNodes();
    void oneOrderUnderConcurrentSenders();
    void burstThenCommandsKeepOrder();
    void killedNodeUsersDisconnectedOnce();
    void stoppedNodeUsersDisconnected();
    void redisLostAndBack();
    void malformedMessagesInRedisIgnored();
    void redisFoundByName();
    void startLogSaysTheNodeIsJoining();
    void badRedisOption_data();
    void badRedisOption();

private:
    // A client on node nNode that has joined as baNick, once it has seen its
    // own JOIN (lines of other nodes may come before it).
    CLineClient* JoinedOn(int nNode, const QByteArray& baNick);
    // Waits until every running node answers LIST with baList.
    bool EveryNodeLists(const QByteArray& baList);
    // Starts node on the test's Redis, named by strRedis (its address when empty).
    bool StartNode(CServerProcess& node, const QString& strRedis = {});
};

void TestServerCluster::initTestCase()
{
    if (CRedisProcess::FindProgram().isEmpty())
        QSKIP("redis-server is not installed (scripts/setup.sh installs it): cluster tests skipped");
    QVERIFY2(m_redis.Start(), qPrintable(m_redis.GetErrorString()));
    for (auto& pNode : m_aNodes)
    {
        pNode = std::make_unique<CServerProcess>();
        QVERIFY(StartNode(*pNode));
    }
}

bool TestServerCluster::StartNode(CServerProcess& node, const QString& strRedis)
{
    // Bursts here are about order, far past what a person sends, and one ends
    // with a close that would reset whatever a slowed reader left unread: the
    // line rate is off.
    return StartServing(node,
                        {QStringLiteral("--redis"), strRedis.isEmpty() ? m_redis.GetAddress() : strRedis,
                         QStringLiteral("--redis-grace"), QString::number(kGraceSeconds), QStringLiteral("--line-rate"),
                         QStringLiteral("0")},
                        kWaitMs);
}

void TestServerCluster::init()
{
    // Every node of the cluster runs, and none has anybody joined.
    for (auto& pNode : m_aNodes)
    {
        if (!pNode->IsRunning())
            QVERIFY(StartNode(*pNode));
    }
    QVERIFY(EveryNodeLists("LIST"));
}

void TestServerCluster::cleanup()
{
    QVERIFY(CaseLeftNodesRunning());
}

void TestServerCluster::cleanupTestCase()
{
    QVERIFY(StopNodes());
}

CLineClient* TestServerCluster::JoinedOn(int nNode, const QByteArray& baNick)
{
    return JoinedAmong(*m_aNodes[size_t(nNode)], baNick, kWaitMs);
}

bool TestServerCluster::EveryNodeLists(const QByteArray& baList)
{
    for (auto& pNode : m_aNodes)
    {
        if (pNode->IsRunning() && !ServerLists(*pNode, baList, kWaitMs))
            return false;
    }
    return true;
}

void TestServerCluster::nickHeldOnceAcrossNodes_data()
{
    // The holder joins on node 0; another client asks on node 1, by JOIN or
    // by NICK after joining as "other".
    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("JOIN same nick") << QByteArray("bob") << QByteArray("JOIN bob") << QByteArray("ERROR 1");
    QTest::newRow("JOIN other case") << QByteArray("bob") << QByteArray("JOIN BoB") << QByteArray("ERROR 1");
    QTest::newRow("NICK other case") << QByteArray("Bob") << QByteArray("NICK bOB") << QByteArray("ERROR 1");
    QTest::newRow("JOIN free nick") << QByteArray("bob") << QByteArray("JOIN bobby")
                                    << QByteArray("JOIN bobby has joined");
    QTest::newRow("NICK free nick") << QByteArray("bob") << QByteArray("NICK rob") << QByteArray("NICK other rob");
    // Letter case folds in every script, and look-alikes are one nick, as on
    // a single server.
    QTest::newRow("non-ASCII letter case is one nick")
        << QByteArray("\xc3\x89mile") << QByteArray("JOIN \xc3\xa9mile") << QByteArray("ERROR 1");
    const QByteArray admin("admin");
    QTest::newRow("JOIN Cyrillic a") << admin
                                     << QByteArray("JOIN \xd0\xb0"
                                                   "dmin")
                                     << QByteArray("ERROR 1");
    QTest::newRow("NICK full-width letters")
        << admin << QByteArray("NICK \xef\xbd\x81\xef\xbd\x84\xef\xbd\x8d\xef\xbd\x89\xef\xbd\x8e")
        << QByteArray("ERROR 1");
    QTest::newRow("JOIN rn for m") << admin << QByteArray("JOIN adrnin") << QByteArray("ERROR 1");
    QTest::newRow("NICK digit zero for O") << QByteArray("bob") << QByteArray("NICK B0B") << QByteArray("ERROR 1");
    QTest::newRow("JOIN mathematical bold")
        << admin << QByteArray("JOIN \xf0\x9d\x90\x9a\xf0\x9d\x90\x9d\xf0\x9d\x90\xa6\xf0\x9d\x90\xa2\xf0\x9d\x90\xa7")
        << QByteArray("ERROR 1");
    QTest::newRow("NICK Latin beside a Cyrillic holder") << QByteArray("\xd0\xb0"
                                                                       "dmin")
                                                         << QByteArray("NICK admin") << QByteArray("ERROR 1");
    QTest::newRow("JOIN zero-width space refused")
        << admin << QByteArray("JOIN ad\xe2\x80\x8bmin") << QByteArray("ERROR 0");
}

void TestServerCluster::nickHeldOnceAcrossNodes()
{
    QFETCH(QByteArray, held);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, expected);

    JoinedOn(0, held);
    const bool bNick = command.startsWith("NICK");
    CLineClient* pAsker = bNick ? JoinedOn(1, "other") : NewClient(*m_aNodes[1]);
    // The asker's node must know of the holder before the question means anything.
    pAsker->WaitUntil([&] { return pAsker->Sync(), pAsker->GetLastList().contains(held); }, kWaitMs);
    pAsker->SendLine(command);
    const Lines lines = RoomLines(pAsker->Sync(kWaitMs));
    QCOMPARE(lines, Lines{expected});
    // Every node lists each nick as its user typed it.
    const QByteArray baTried = command.mid(5);
    const bool bRefused = expected.startsWith("ERROR");
    const QByteArray baAlso = bRefused ? QByteArray(bNick ? " other" : "") : ' ' + baTried;
    QVERIFY(EveryNodeLists("LIST " + held + baAlso));
}

void TestServerCluster::oneNickRuleInTheRoom_data()
{
    // What Redis says the room's rule is when a fourth node comes (empty:
    // none, as a server from before the rule was stored leaves it), and
    // whether the room's nodes still run.
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("othersAlive");
    const QByteArray baOther("nfkc-casefold-skeleton-1/icu-0.1/unicode-1.0");
    QTest::newRow("another rule, its nodes alive") << baOther << true;
    QTest::newRow("no rule stored, older nodes alive") << QByteArray() << true;
    QTest::newRow("another rule, nobody alive") << baOther << false;
}

void TestServerCluster::oneNickRuleInTheRoom()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, othersAlive);
    const QByteArray baRule = QByteArray::fromStdString(Nick::RuleName());

    if (!othersAlive)
    {
        QVERIFY(StopNodes());
        // What a node of the other rule left behind when it died: two nicks
        // that rule told apart and this one does not (a Latin and a Cyrillic
        // a), held by a session whose heartbeat is gone.
        const QByteArray baDead = "0123456789abcdef.1";
        const QByteArray baCyrillic = "\xd0\xb0"
                                      "dmin";
        QVERIFY(m_redis.Query({"SADD", "drovik:nodes", baDead}).startsWith(':'));
        QVERIFY(m_redis.Query({"SADD", "drovik:users:" + baDead, "admin", baCyrillic}).startsWith(':'));
        QVERIFY(m_redis
                    .Query({"HSET", "drovik:nicks", "admin", "1 " + baDead + " 7 admin", baCyrillic,
                            "2 " + baDead + " 8 " + baCyrillic})
                    .startsWith(':'));
    }
    QVERIFY(stored.isEmpty() ? m_redis.Query({"DEL", "drovik:nickrule"}).startsWith(':')
                             : m_redis.Query({"SET", "drovik:nickrule", stored}).startsWith("+OK"));

    if (othersAlive)
    {
        // Two rules would make two keys for one nick: the newcomer stops and
        // says why, naming both rules; the room goes on under its own.
        CServerProcess newcomer;
        QVERIFY(newcomer.Start({QStringLiteral("--redis"), m_redis.GetAddress()}));
        QVERIFY(newcomer.WaitForExit(kWaitMs));
        QCOMPARE(newcomer.GetExitCode(), 2);
        const QByteArray baLog = newcomer.GetStandardError();
        QVERIFY2(baLog.contains(baRule) && baLog.contains(stored.isEmpty() ? QByteArray("none stored") : stored),
                 baLog.constData());
        QVERIFY(m_redis.Query({"SET", "drovik:nickrule", baRule}).startsWith("+OK"));
        CLineClient* pBea = JoinedOn(1, "bea");
        QVERIFY(EveryNodeLists("LIST bea"));
        pBea->SendLine("BYE bea");
        QVERIFY(EveryNodeLists("LIST"));
        return;
    }
    // Nobody compares by the other rule any more: the first node back makes
    // its own the room's, and what the dead session held is gone.
    QVERIFY(StartNode(*m_aNodes[0]));
    QVERIFY(m_redis.Query({"GET", "drovik:nickrule"}).contains(baRule));
    QVERIFY(ServerLists(*m_aNodes[0], "LIST", kWaitMs));
    QVERIFY(StartNode(*m_aNodes[1]));
    QVERIFY(StartNode(*m_aNodes[2]));
    JoinedOn(1, "admin");
    CLineClient* pOther = NewClient(*m_aNodes[2]);
    pOther->WaitUntil([&] { return pOther->Sync(), pOther->GetLastList().contains("admin"); }, kWaitMs);
    pOther->SendLine("JOIN \xd0\xb0"
                     "dmin");
    QCOMPARE(RoomLines(pOther->Sync(kWaitMs)), Lines{"ERROR 1"});
    QVERIFY(EveryNodeLists("LIST admin"));
}

void TestServerCluster::nickRaceHasOneWinner()
{
    // Four clients on each node ask for one nick at once, each in its own
    // spelling, so that a JOIN line names the one client it confirms.
    std::vector<CLineClient*> vClients;
    QList<QByteArray> listAsked;
    for (int nNode = 0; nNode < 3; ++nNode)
    {
        for (int i = 0; i < 4; ++i)
        {
            const int nVariant = nNode * 4 + i;
            QByteArray baNick = "foxy";
            for (int nBit = 0; nBit < 4; ++nBit)
            {
                if (nVariant & (1 << nBit))
                    baNick[nBit] = char(baNick[nBit] - 'a' + 'A');
            }
            listAsked << baNick;
            vClients.push_back(NewClient(*m_aNodes[size_t(nNode)]));
        }
    }
    for (size_t i = 0; i < vClients.size(); ++i)
        vClients[i]->SendLine("JOIN " + listAsked[qsizetype(i)]);

    int nWon = 0;
    QByteArray baWinner;
    for (size_t i = 0; i < vClients.size(); ++i)
    {
        // Each gets its answer: its own JOIN, or ERROR 1; the winner's JOIN
        // may come first.
        const QByteArray baOwn = "JOIN " + listAsked[qsizetype(i)] + " has joined";
        QByteArray baLine;
        do
            baLine = vClients[i]->ReadLine(kWaitMs);
        while (baLine.startsWith("JOIN ") && baLine != baOwn);
        if (baLine == "ERROR 1")
            continue;
        QCOMPARE(baLine, baOwn);
        ++nWon;
        baWinner = listAsked[qsizetype(i)];
    }
    QCOMPARE(nWon, 1);
    QVERIFY(EveryNodeLists("LIST " + baWinner));
}

void TestServerCluster::listInJoinOrderOnEveryNode()
{
    // Joins alternate between the nodes; a rename keeps its place, a BYE and
    // a closed connection leave theirs.
    CLineClient* pA = JoinedOn(0, "ann");
    QVERIFY(EveryNodeLists("LIST ann"));
    CLineClient* pB = JoinedOn(1, "ben");
    QVERIFY(EveryNodeLists("LIST ann ben"));
    JoinedOn(2, "cat");
    QVERIFY(EveryNodeLists("LIST ann ben cat"));
    CLineClient* pD = JoinedOn(0, "dan");
    QVERIFY(EveryNodeLists("LIST ann ben cat dan"));
    JoinedOn(1, "eve");
    QVERIFY(EveryNodeLists("LIST ann ben cat dan eve"));

    pB->SendLine("NICK Benny");
    QCOMPARE(RoomLines(pB->Sync(kWaitMs)).last(), QByteArray("NICK ben Benny"));
    QVERIFY(EveryNodeLists("LIST ann Benny cat dan eve"));
    pA->SendLine("BYE ann");
    QVERIFY(EveryNodeLists("LIST Benny cat dan eve"));
    pD->GetSocket()->abort();
    QVERIFY(EveryNodeLists("LIST Benny cat eve"));
    // A nick that left may be taken again, and goes to the end.
    JoinedOn(2, "ann");
    QVERIFY(EveryNodeLists("LIST Benny cat eve ann"));
}

void TestServerCluster::peerGoneDuringRenameFreesTheNewNick()
{
    // A client renames itself and its connection breaks before the rename has
    // come back from Redis: the nick it ended up with is freed and announced
    // as DISCONNECT, never left held by a connection that no longer exists.
    CLineClient* pWatcher = JoinedOn(1, "obs");
    CLineClient* pWhisperer = JoinedOn(0, "wis");
    QVERIFY(EveryNodeLists("LIST obs wis"));
    CLineClient* pGoer = JoinedOn(0, "old");
    QVERIFY(EveryNodeLists("LIST obs wis old"));
    // Redis holds back every write for a while, so the rename waits there.
    QVERIFY(m_redis.Query({"CLIENT", "PAUSE", "1500", "WRITE"}).startsWith('+'));
    pGoer->SendLine("NICK new");
    QTest::qWait(300);
    // The connection breaks (a reset), and the server learns it when it
    // writes there: a whisper from the same node goes straight to it.
    const linger reset{1, 0};
    QCOMPARE(::setsockopt(int(pGoer->GetSocket()->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    pGoer->GetSocket()->abort();
    QTest::qWait(100);
    pWhisperer->SendLine("WHISPER old psst");
    QVERIFY(pWatcher->WaitUntil([&] { return RoomLines(pWatcher->Sync()).contains("DISCONNECT new"); }, kWaitMs));
    QVERIFY(EveryNodeLists("LIST obs wis"));
    // Both nicks are free again.
    JoinedOn(2, "new");
    JoinedOn(2, "old");
    QVERIFY(EveryNodeLists("LIST obs wis new old"));
}

void TestServerCluster::whisperAcrossNodes()
{
    CLineClient* pAlice = JoinedOn(0, "alice");
    CLineClient* pBob = JoinedOn(1, "bob");
    CLineClient* pCarol = JoinedOn(2, "carol");
    CLineClient* pLurker = NewClient(*m_aNodes[1]);
    QVERIFY(EveryNodeLists("LIST alice bob carol"));
    for (CLineClient* pClient : {pAlice, pBob, pCarol, pLurker})
        pClient->Sync();

    pAlice->SendLine("WHISPER bob on another node");
    pAlice->SendLine("WHISPER CAROL any case");
    pAlice->SendLine("WHISPER nobody hello?");
    QCOMPARE(pAlice->Sync(kWaitMs), Lines{"ERROR 3 nobody"});
    QVERIFY(pBob->WaitForLines(1, kWaitMs));
    QVERIFY(pCarol->WaitForLines(1, kWaitMs));
    QCOMPARE(pBob->TakeLines(), Lines{"WHISPER alice on another node"});
    QCOMPARE(pCarol->TakeLines(), Lines{"WHISPER alice any case"});
    // Nobody else heard anything: a whisper in the other direction arrives
    // after whatever else would have come.
    pBob->SendLine("WHISPER alice back");
    QVERIFY(pAlice->WaitForLines(1, kWaitMs));
    QCOMPARE(pAlice->TakeLines(), Lines{"WHISPER bob back"});
    QCOMPARE(pLurker->Sync(), Lines{});
    QCOMPARE(pCarol->Sync(), Lines{});
    QCOMPARE(pBob->Sync(), Lines{});

    // A target that has just left is on no node.
    pCarol->SendLine("BYE carol");
    QVERIFY(EveryNodeLists("LIST alice bob"));
    pAlice->Sync();
    pAlice->SendLine("WHISPER carol still there?");
    QCOMPARE(RoomLines(pAlice->Sync(kWaitMs)), Lines{"ERROR 3 carol"});
}

void TestServerCluster::oneOrderUnderConcurrentSenders()
{
    // Five senders on each node write their lines all at once. Every one of
    // them must see the same sequence, which keeps each sender's own order.
    constexpr int kLines = 40;
    constexpr int kPerNode = 5;
    std::vector<CLineClient*> vSenders;
    std::vector<QByteArray> vNicks;
    QByteArray baList = "LIST";
    for (int i = 0; i < kPerNode; ++i)
    {
        for (int nNode = 0; nNode < 3; ++nNode)
        {
            const QByteArray baNick = "s" + QByteArray::number(nNode) + QByteArray::number(i);
            vSenders.push_back(JoinedOn(nNode, baNick));
            vNicks.push_back(baNick);
            baList += ' ' + baNick;
        }
    }
    QVERIFY(EveryNodeLists(baList));
    for (CLineClient* pClient : vSenders)
        pClient->Sync();

    for (size_t s = 0; s < vSenders.size(); ++s)
    {
        QByteArray baBatch;
        for (int i = 0; i < kLines; ++i)
            baBatch += "SAY line " + QByteArray::number(i) + " of " + vNicks[s] + "\r\n";
        vSenders[s]->Send(baBatch);
    }
    const int nTotal = kLines * int(vSenders.size());
    std::vector<Lines> vSeen(vSenders.size());
    for (size_t s = 0; s < vSenders.size(); ++s)
    {
        QVERIFY(vSenders[s]->WaitForLines(nTotal, kWaitMs));
        vSeen[s] = vSenders[s]->TakeLines();
        QCOMPARE(vSeen[s].size(), nTotal);
    }
    for (size_t s = 1; s < vSeen.size(); ++s)
        QCOMPARE(vSeen[s], vSeen[0]);
    for (size_t s = 0; s < vNicks.size(); ++s)
    {
        int nNext = 0;
        for (const QByteArray& baLine : vSeen[0])
        {
            if (baLine.endsWith(" of " + vNicks[s]))
            {
                QCOMPARE(baLine, "SAY " + vNicks[s] + " line " + QByteArray::number(nNext) + " of " + vNicks[s]);
                ++nNext;
            }
        }
        QCOMPARE(nNext, kLines);
    }
}

void TestServerCluster::burstThenCommandsKeepOrder()
{
    // ann on node 0 writes a burst of SAYs and, in the same write, commands
    // that are answered to her alone, go to bob's node or change the room;
    // bob on node 1 writes his own burst meanwhile; cat on node 2 listens. Her commands are answered
    // after the echoes of her SAYs, and all see one order of the room.
    constexpr int kLines = 150;  // more than the server sends on at once
    CLineClient* pAnn = JoinedOn(0, "ann");
    CLineClient* pBob = JoinedOn(1, "bob");
    CLineClient* pCat = JoinedOn(2, "cat");
    QVERIFY(EveryNodeLists("LIST ann bob cat"));
    for (CLineClient* pClient : {pAnn, pBob, pCat})
        pClient->Sync();
    // Redis forgets its scripts: a node still runs them.
    QVERIFY(m_redis.Query({"SCRIPT", "FLUSH"}).startsWith('+'));

    QByteArray baAnn;
    QByteArray baBob;
    for (int i = 0; i < kLines; ++i)
    {
        baAnn += "SAY a" + QByteArray::number(i) + "\r\n";
        baBob += "SAY b" + QByteArray::number(i) + "\r\n";
    }
    baAnn += "LIST\r\nFOO\r\nWHISPER bob psst\r\nNICK anna\r\nSAY after\r\n";
    pAnn->Send(baAnn);
    pBob->Send(baBob);

    // The room's lines: both bursts, the rename and the SAY after it.
    const int nRoom = 2 * kLines + 2;
    QVERIFY(pAnn->WaitForLines(nRoom + 2, kWaitMs));  // and LIST, ERROR 0
    QVERIFY(pBob->WaitForLines(nRoom + 1, kWaitMs));  // and the whisper
    QVERIFY(pCat->WaitForLines(nRoom, kWaitMs));
    const Lines annSeen = pAnn->TakeLines();
    const Lines bobSeen = pBob->TakeLines();
    const Lines catSeen = pCat->TakeLines();

    auto roomOnly = [](const Lines& lines) {
        Lines out;
        for (const QByteArray& baLine : lines)
        {
            if (baLine.startsWith("SAY ") || baLine.startsWith("NICK "))
                out << baLine;
        }
        return out;
    };
    const Lines room = roomOnly(catSeen);
    QCOMPARE(room.size(), nRoom);
    QCOMPARE(catSeen.size(), nRoom);
    QCOMPARE(roomOnly(annSeen), room);
    QCOMPARE(roomOnly(bobSeen), room);
    // Each burst once and in order; the rename after ann's burst, her SAY after it.
    for (const char* pszWho : {"ann a", "bob b"})
    {
        int nNext = 0;
        for (const QByteArray& baLine : room)
        {
            if (baLine.startsWith(QByteArray("SAY ") + pszWho))
                QCOMPARE(baLine, QByteArray("SAY ") + pszWho + QByteArray::number(nNext++));
        }
        QCOMPARE(nNext, kLines);
    }
    const qsizetype nLastOwn = room.indexOf("SAY ann a" + QByteArray::number(kLines - 1));
    const qsizetype nNick = room.indexOf("NICK ann anna");
    QVERIFY(nLastOwn < nNick);
    QVERIFY(room.indexOf("SAY anna after") > nNick);  // bob's lines may come between

    // ann: every echo before the LIST answer, then the error, then the rename.
    const qsizetype nList = annSeen.indexOf("LIST ann bob cat");
    QVERIFY2(nList > annSeen.indexOf("SAY ann a" + QByteArray::number(kLines - 1)), annSeen.join('|').constData());
    QCOMPARE(annSeen.size(), nRoom + 2);
    QVERIFY(annSeen.indexOf("ERROR 0") > nList);
    QVERIFY(annSeen.indexOf("NICK ann anna") > annSeen.indexOf("ERROR 0"));
    // bob: the whisper after every SAY of ann's before it, and before the rename.
    const qsizetype nWhisper = bobSeen.indexOf("WHISPER ann psst");
    QCOMPARE(bobSeen.size(), nRoom + 1);
    QVERIFY(nWhisper > bobSeen.indexOf("SAY ann a" + QByteArray::number(kLines - 1)));
    QVERIFY(nWhisper < bobSeen.indexOf("NICK ann anna"));

    // A burst from a peer that then closes: all of it is heard before its
    // DISCONNECT.
    QByteArray baLast;
    for (int i = 0; i < kLines; ++i)
        baLast += "SAY c" + QByteArray::number(i) + "\r\n";
    pAnn->Send(baLast);
    pAnn->GetSocket()->disconnectFromHost();
    for (CLineClient* pClient : {pBob, pCat})
    {
        QVERIFY(pClient->WaitForLines(kLines + 1, kWaitMs));
        Lines expected;
        for (int i = 0; i < kLines; ++i)
            expected << "SAY anna c" + QByteArray::number(i);
        expected << "DISCONNECT anna";
        QCOMPARE(RoomLines(pClient->Sync(kWaitMs)), expected);
        QCOMPARE(pClient->GetLastList(), QByteArray("LIST bob cat"));
    }
}

void TestServerCluster::killedNodeUsersDisconnectedOnce()
{
    CLineClient* pWatcher0 = JoinedOn(0, "w0");
    CLineClient* pWatcher1 = NewClient(*m_aNodes[1]);
    JoinedOn(2, "doomed1");
    JoinedOn(2, "doomed2");
    NewClient(*m_aNodes[2]);  // not joined: nothing to announce
    QVERIFY(EveryNodeLists("LIST w0 doomed1 doomed2"));
    pWatcher0->Sync();
    pWatcher1->Sync();

    QVERIFY(m_aNodes[2]->Signal(SIGKILL));
    QVERIFY(m_aNodes[2]->WaitForExit());
    for (CLineClient* pWatcher : {pWatcher0, pWatcher1})
    {
        QVERIFY(pWatcher->WaitForLines(2, kWaitMs));
        // Once each, and nothing more after them.
        QCOMPARE(RoomLines(pWatcher->Sync()), Lines({"DISCONNECT doomed1", "DISCONNECT doomed2"}));
        QCOMPARE(pWatcher->GetLastList(), QByteArray("LIST w0"));
    }
    // The nicks are free again, on any node.
    JoinedOn(1, "DOOMED1");
    QVERIFY(pWatcher0->WaitForList("LIST w0 DOOMED1", kWaitMs));
    QCOMPARE(RoomLines(pWatcher1->Sync()), Lines{"JOIN DOOMED1 has joined"});
    // A node started again joins the same room.
    QVERIFY(StartNode(*m_aNodes[2]));
    QVERIFY(EveryNodeLists("LIST w0 DOOMED1"));
}

void TestServerCluster::stoppedNodeUsersDisconnected()
{
    CLineClient* pWatcher = JoinedOn(0, "stay");
    CLineClient* pGoer1 = JoinedOn(1, "go1");
    CLineClient* pGoer2 = JoinedOn(1, "go2");
    CLineClient* pLurker = NewClient(*m_aNodes[1]);
    QVERIFY(EveryNodeLists("LIST stay go1 go2"));
    pWatcher->Sync();

    QVERIFY(m_aNodes[1]->Signal(SIGTERM));
    for (CLineClient* pClient : {pGoer1, pGoer2, pLurker})
    {
        QVERIFY(pClient->WaitForClosed(kWaitMs));
        QVERIFY(pClient->TakeLines().contains("DOWN"));
    }
    QVERIFY(m_aNodes[1]->WaitForExit());
    QVERIFY(m_aNodes[1]->ExitedCleanly());
    QVERIFY(pWatcher->WaitForLines(2, kWaitMs));
    QCOMPARE(RoomLines(pWatcher->Sync()), Lines({"DISCONNECT go1", "DISCONNECT go2"}));

    // The cluster goes on without it.
    CLineClient* pOther = JoinedOn(2, "go1");
    pOther->SendLine("SAY still here");
    QVERIFY(pWatcher->WaitForLines(2, kWaitMs));
    QCOMPARE(pWatcher->TakeLines(), Lines({"JOIN go1 has joined", "SAY go1 still here"}));
    QVERIFY(StartNode(*m_aNodes[1]));
    QVERIFY(EveryNodeLists("LIST stay go1"));
}

void TestServerCluster::redisLostAndBack()
{
    CLineClient* pA = JoinedOn(0, "a");
    CLineClient* pB = JoinedOn(1, "b");
    CLineClient* pLurker = NewClient(*m_aNodes[2]);
    QVERIFY(EveryNodeLists("LIST a b"));

    QElapsedTimer outage;
    outage.start();
    m_redis.Kill();
    // Once the grace has run out, and not before, every node gives its
    // clients DOWN and closes them ...
    for (CLineClient* pClient : {pA, pB, pLurker})
    {
        QVERIFY(pClient->WaitForClosed(kWaitMs));
        QVERIFY(pClient->TakeLines().contains("DOWN"));
    }
    QVERIFY2(outage.elapsed() >= kGraceSeconds * 1000 - 100, QByteArray::number(outage.elapsed()).constData());
    // ... and turns newcomers away the same way while Redis is gone.
    for (auto& pNode : m_aNodes)
    {
        CLineClient refused;
        QVERIFY(refused.Connect(pNode->GetAddress(), pNode->GetPort(), kWaitMs));
        QCOMPARE(refused.ReadLine(kWaitMs), QByteArray("DOWN"));
        QVERIFY(refused.WaitForClosed(kWaitMs));
    }

    QVERIFY2(m_redis.Start(), qPrintable(m_redis.GetErrorString()));
    for (auto& pNode : m_aNodes)
    {
        QVERIFY(WaitServing(*pNode, kWaitMs));
        QVERIFY(pNode->IsRunning());
    }
    // Serving again, as one room: the old users are gone, the nicks are free.
    CLineClient* pNewA = JoinedOn(2, "a");
    CLineClient* pNewB = JoinedOn(0, "b");
    QVERIFY(EveryNodeLists("LIST a b"));
    pNewA->Sync();
    pNewB->Sync();
    pNewA->SendLine("SAY back again");
    QVERIFY(pNewB->WaitForLines(1, kWaitMs));
    QCOMPARE(pNewB->TakeLines(), Lines{"SAY a back again"});
}

void TestServerCluster::malformedMessagesInRedisIgnored()
{
    // Somebody else writes to the cluster's log: nothing of it reaches
    // a client, and the room goes on.
    CLineClient* pAlice = JoinedOn(0, "alice");
    CLineClient* pBob = JoinedOn(1, "bob");
    CLineClient* pLurker = NewClient(*m_aNodes[2]);
    QVERIFY(EveryNodeLists("LIST alice bob"));
    for (CLineClient* pClient : {pAlice, pBob, pLurker})
        pClient->Sync();

    // Entries of the room's log that none of the nodes wrote; a whisper for
    // a connection that does not hold the nick it names is not delivered either.
    const QByteArray baSession = "0123456789abcdef.1";
    QByteArray baAlice = m_redis.Query({"HGET", "drovik:nicks", "alice"});
    // "$LEN" CR LF "JOINSEQ NODE CONN NICK" CR LF
    baAlice = baAlice.mid(baAlice.indexOf("\r\n") + 2).trimmed();
    const QList<QByteArray> listAlice = baAlice.split(' ');
    QVERIFY2(listAlice.size() == 4, baAlice.constData());
    const QByteArray baNode = listAlice[1];
    const QByteArray baConn = listAlice[2];
    const QList<QByteArray> listRoom{
        "garbage",
        "",
        "S " + baSession + " 1 5 mallory hi\rDISCONNECT bob",
        "S " + baSession + " 2 5 mallory hi\r\nDISCONNECT bob",
        "S not-a-session 3 5 mallory hi",
        "S " + baSession + " 4 5 bad\x01nick hi",
        "S " + baSession + " 5 5 " + QByteArray(4100, 'x'),
        "J " + baSession + " x 5 eve",
        "Q " + baSession + " 7 5 eve",
        "W " + baSession + " 8 " + baConn + " " + baNode + " alice",
        "W " + baSession + " 9 x " + baNode + " alice mallory hi",
        "W " + baSession + " 10 " + baConn + " " + baNode + " alice mallory hi\rthere",
        "W " + baSession + " 11 999 " + baNode + " alice mallory hi",
        "W " + baSession + " 12 " + baConn + " " + baNode + " bob mallory hi",
    };
    for (const QByteArray& baPayload : listRoom)
        QVERIFY(m_redis.Query({"XADD", "drovik:log", "*", "e", baPayload}).startsWith('$'));
    QVERIFY(m_redis.Query({"XADD", "drovik:log", "*", "other", "field"}).startsWith('$'));

    pAlice->SendLine("SAY still one room");
    for (CLineClient* pClient : {pAlice, pBob})
    {
        QVERIFY(pClient->WaitForLines(1, kWaitMs));
        QCOMPARE(RoomLines(pClient->Sync()), Lines{"SAY alice still one room"});
        QCOMPARE(pClient->GetLastList(), QByteArray("LIST alice bob"));
    }
    QCOMPARE(pLurker->Sync(), Lines{});
    QVERIFY(!pLurker->IsClosed());
}

void TestServerCluster::redisFoundByName()
{
    // A node given Redis by a host name looks it up without stopping its
    // event loop, and serves the same room as the others.
    CLineClient* pAnn = JoinedOn(0, "ann");
    CServerProcess named;
    QVERIFY(StartNode(named, QStringLiteral("localhost:") + QString::number(m_redis.GetPort())));
    CLineClient bea;
    QVERIFY(bea.ConnectWelcomed(named.GetAddress(), named.GetPort(), kWaitMs));
    bea.SendLine("JOIN bea");
    QVERIFY(bea.WaitForList("LIST ann bea", kWaitMs));
    bea.SendLine("SAY by name");
    QVERIFY(pAnn->WaitUntil([&] { return RoomLines(pAnn->Sync()).contains("SAY bea by name"); }, kWaitMs));
    QCOMPARE(named.Stop(), 0);
    QVERIFY(EveryNodeLists("LIST ann"));
}

void TestServerCluster::startLogSaysTheNodeIsJoining()
{
    // Before it serves, a node says that it is joining and how, and closes nobody.
    CServerProcess node;
    QVERIFY(StartNode(node));
    QVERIFY(WaitServing(node, kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(node.GetStandardError().contains("\nserving\n"), kWaitMs);
    const QList<QByteArray> log = node.GetStandardError().split('\n');
    QVERIFY2(log.size() > 3, node.GetStandardError().constData());
    QCOMPARE(log[0], QByteArray("joining the cluster: not serving until this node has joined"));
    QCOMPARE(log[1], "cluster: connecting to Redis at " + m_redis.GetAddress().toLatin1());
    QVERIFY2(!node.GetStandardError().contains("closed with DOWN"), node.GetStandardError().constData());
    QCOMPARE(node.Stop(), 0);
}

void TestServerCluster::badRedisOption_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("named");
    QTest::newRow("no port") << QStringList{"--redis", "localhost"} << QByteArray("--redis");
    QTest::newRow("port not a number") << QStringList{"--redis", "localhost:redis"} << QByteArray("--redis");
    QTest::newRow("port out of range") << QStringList{"--redis", "127.0.0.1:70000"} << QByteArray("--redis");
    QTest::newRow("no host") << QStringList{"--redis", ":6379"} << QByteArray("--redis");
    QTest::newRow("grace not a number") << QStringList{"--redis", "127.0.0.1:6379", "--redis-grace", "soon"}
                                        << QByteArray("seconds");
    QTest::newRow("sentinel without master")
        << QStringList{"--redis-sentinel", "127.0.0.1:26379"} << QByteArray("--redis-master");
    QTest::newRow("master without sentinel")
        << QStringList{"--redis-master", "drovik"} << QByteArray("--redis-sentinel");
    QTest::newRow("redis and sentinel") << QStringList{"--redis",         "127.0.0.1:6379", "--redis-sentinel",
                                                       "127.0.0.1:26379", "--redis-master", "drovik"}
                                        << QByteArray("exclude");
    QTest::newRow("bad sentinel list") << QStringList{"--redis-sentinel", "127.0.0.1:26379,nothing", "--redis-master",
                                                      "drovik"}
                                       << QByteArray("--redis-sentinel");
    QTest::newRow("password file missing")
        << QStringList{"--redis", "127.0.0.1:6379", "--redis-password-file", "/nonexistent/drovik-password"}
        << QByteArray("--redis-password-file");
}

void TestServerCluster::badRedisOption()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, named);
    CServerProcess node;
    QVERIFY(!node.Start(args));
    QVERIFY(node.WaitForExit());
    QCOMPARE(node.GetExitCode(), 2);
    QVERIFY2(node.GetStandardError().contains(named), node.GetStandardError().constData());
}

QTEST_GUILESS_MAIN(TestServerCluster)
#include "tst_ServerCluster.moc"
