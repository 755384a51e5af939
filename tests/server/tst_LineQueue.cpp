// The output queue in process: the bytes and the cost the server's
// backpressure marks read, as lines are queued and partly written, and the
// bytes a write is given; and queues of the same lines filled from the
// room's broadcast log and drained by several threads at once, as the
// server's writers do.
#include "server/connection/LineQueue.h"
#include "server/room/BroadcastLog.h"
#include "server/room/SharedLine.h"

#include <QtTest>

#include <sys/uio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class TestLineQueue : public QObject
{
    Q_OBJECT

private slots:
    void marks_data();
    void marks();
    void drainedByManyThreads_data();
    void drainedByManyThreads();
    void takenFromTheLogByManyThreads_data();
    void takenFromTheLogByManyThreads();
};

void TestLineQueue::marks_data()
{
    QTest::addColumn<int>("lines");          // lines queued, "line 0\r\n" onwards
    QTest::addColumn<int>("queues");         // queues holding the same lines
    QTest::addColumn<QList<int>>("writes");  // bytes taken by each write, in turn
    QTest::addColumn<int>("blocks");         // blocks the queue holds afterwards

    QTest::newRow("nothing queued") << 0 << 1 << QList<int>{} << 0;
    QTest::newRow("one line") << 1 << 1 << QList<int>{} << 1;
    QTest::newRow("a full block") << int(CLineQueue::kBlockRefs) << 1 << QList<int>{} << 1;
    QTest::newRow("one past a block") << int(CLineQueue::kBlockRefs) + 1 << 1 << QList<int>{} << 2;
    QTest::newRow("a line partly written") << 2 << 1 << QList<int>{3} << 1;
    QTest::newRow("writes that end inside lines") << 5 << 1 << QList<int>{3, 9, 1} << 1;
    QTest::newRow("a drained block is given back")
        << int(CLineQueue::kBlockRefs) + 1 << 1 << QList<int>{int(CLineQueue::kBlockRefs) * 8} << 1;
    QTest::newRow("everything written") << 3 << 1 << QList<int>{24} << 0;
    QTest::newRow("the same lines in three queues") << 100 << 3 << QList<int>{10} << 2;
}

void TestLineQueue::marks()
{
    QFETCH(int, lines);
    QFETCH(int, queues);
    QFETCH(QList<int>, writes);
    QFETCH(int, blocks);

    const int64_t nLiveBefore = CSharedLine::LiveBytes();
    {
        std::vector<CSharedLine> vLines;
        std::string strAll;
        for (int i = 0; i < lines; ++i)
        {
            const std::string strLine = "line " + std::to_string(i % 10) + "\r\n";
            vLines.emplace_back(strLine);
            strAll += strLine;
        }
        const int64_t nLive = CSharedLine::LiveBytes();
        QVERIFY(lines == 0 || nLive > nLiveBefore);

        std::vector<CLineQueue> vQueues(static_cast<size_t>(queues));
        size_t nWritten = 0;
        for (CLineQueue& queue : vQueues)
        {
            for (const CSharedLine& line : vLines)
                queue.Push(line);
            nWritten = 0;
            for (const int nBytes : writes)
            {
                queue.Consume(size_t(nBytes));
                nWritten += size_t(nBytes);
            }
        }
        // A line queued many times is stored once: queues pay for references.
        QCOMPARE(CSharedLine::LiveBytes(), nLive);

        const std::string strLeft = strAll.substr(nWritten);
        for (const CLineQueue& queue : vQueues)
        {
            QCOMPARE(queue.GetBytes(), int64_t(strLeft.size()));
            QCOMPARE(queue.GetCost(), int64_t(blocks) * CLineQueue::kBlockCost);
            QCOMPARE(queue.IsEmpty(), strLeft.empty());

            std::vector<iovec> vIov(size_t(lines) + 1);
            const int nIov = queue.Gather(vIov.data(), int(vIov.size()));
            std::string strGathered;
            for (int i = 0; i < nIov; ++i)
                strGathered.append(static_cast<const char*>(vIov[size_t(i)].iov_base), vIov[size_t(i)].iov_len);
            QCOMPARE(QString::fromStdString(strGathered), QString::fromStdString(strLeft));
        }
    }
    // Once no queue holds them, the lines are given back.
    QCOMPARE(CSharedLine::LiveBytes(), nLiveBefore);
}

void TestLineQueue::drainedByManyThreads_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("queues");
    QTest::addColumn<int>("lines");
    QTest::newRow("one thread") << 1 << 20 << 300;
    QTest::newRow("four threads") << 4 << 64 << 1000;
    // More distinct lines than a drop list sums in place: the rest are listed.
    QTest::newRow("eight threads, many lines") << 8 << 40 << 6000;
}

void TestLineQueue::drainedByManyThreads()
{
    // Every queue holds the same lines, and nothing else does; threads
    // drain the queues at once, each with its own drop list. Until the
    // lists are applied on this thread nothing is freed; then every line
    // is, once.
    QFETCH(int, threads);
    QFETCH(int, queues);
    QFETCH(int, lines);
    const int64_t nLiveBefore = CSharedLine::LiveBytes();
    std::vector<CLineQueue> vQueues(static_cast<size_t>(queues));
    {
        std::vector<CSharedLine> vLines;
        for (int i = 0; i < lines; ++i)
            vLines.emplace_back("line " + std::to_string(i) + "\r\n");
        for (CLineQueue& queue : vQueues)
        {
            for (const CSharedLine& line : vLines)
                queue.Push(line);
        }
    }
    const int64_t nLive = CSharedLine::LiveBytes();
    QVERIFY(nLive > nLiveBefore);

    std::vector<CSharedLine::CDropList> vDrops(static_cast<size_t>(threads));
    std::vector<std::vector<void*>> vBlocks(static_cast<size_t>(threads));
    std::vector<std::thread> vThreads;
    for (int t = 0; t < threads; ++t)
    {
        vThreads.emplace_back([&, t] {
            CSharedLine::DeferDrops(&vDrops[size_t(t)]);
            CLineQueue::DeferFrees(&vBlocks[size_t(t)]);
            for (int q = t; q < queues; q += threads)
            {
                CLineQueue& queue = vQueues[size_t(q)];
                // In pieces, as writes the kernel takes part of.
                while (!queue.IsEmpty())
                    queue.Consume(size_t(std::min<int64_t>(queue.GetBytes(), 1000)));
            }
            CSharedLine::DeferDrops(nullptr);
            CLineQueue::DeferFrees(nullptr);
        });
    }
    for (std::thread& thread : vThreads)
        thread.join();
    for (const CLineQueue& queue : vQueues)
        QCOMPARE(queue.GetCost(), int64_t(0));
    QCOMPARE(CSharedLine::LiveBytes(), nLive);
    for (int t = 0; t < threads; ++t)
    {
        vDrops[size_t(t)].Apply();
        CLineQueue::FreeDeferred(vBlocks[size_t(t)]);
    }
    QCOMPARE(CSharedLine::LiveBytes(), nLiveBefore);
}

void TestLineQueue::takenFromTheLogByManyThreads_data()
{
    // The same threads, queues and lines as draining.
    drainedByManyThreads_data();
}

void TestLineQueue::takenFromTheLogByManyThreads()
{
    // Lines for everybody and lines for the joined, in turn, recorded once;
    // every other queue's owner is joined. Threads take each queue's lines
    // from the log and drain it at once, with the blocks lent by this
    // thread, as the server's writers do: each queue gets exactly its
    // audience's lines in the log's order, the counts they took were set
    // aside before, and once the drops are applied and the log cleared,
    // every line is freed, once.
    QFETCH(int, threads);
    QFETCH(int, queues);
    QFETCH(int, lines);
    const int64_t nLiveBefore = CSharedLine::LiveBytes();
    CBroadcastLog log;
    std::vector<CLineQueue> vQueues(static_cast<size_t>(queues));
    std::vector<CBroadcastCursor> vCursors(static_cast<size_t>(queues));
    for (int q = 0; q < queues; ++q)
        vCursors[size_t(q)].SetAudience(log, q % 2 ? CBroadcastLog::kEveryone
                                                   : CBroadcastLog::kEveryone | CBroadcastLog::kJoined);
    std::string strJoined;
    std::string strEveryone;
    for (int i = 0; i < lines; ++i)
    {
        const std::string strLine = "line " + std::to_string(i) + "\r\n";
        const bool bJoinedOnly = i % 3 == 0;
        const uint32_t nRefs =
            log.Add(CSharedLine(strLine), bJoinedOnly ? CBroadcastLog::kJoined : CBroadcastLog::kEveryone);
        QCOMPARE(nRefs, uint32_t(bJoinedOnly ? (queues + 1) / 2 : queues));
        strJoined += strLine;
        if (!bJoinedOnly)
            strEveryone += strLine;
    }
    for (int q = 0; q < queues; ++q)
        QCOMPARE(vCursors[size_t(q)].GetPendingBytes(log), int64_t((q % 2 ? strEveryone : strJoined).size()));
    const int64_t nLive = CSharedLine::LiveBytes();

    std::vector<CSharedLine::CDropList> vDrops(static_cast<size_t>(threads));
    std::vector<std::vector<void*>> vBlocks(static_cast<size_t>(threads));
    std::vector<std::string> vWritten(static_cast<size_t>(queues));
    for (std::vector<void*>& vList : vBlocks)
        CLineQueue::LendBlocks(vList, 16);
    std::vector<std::thread> vThreads;
    for (int t = 0; t < threads; ++t)
    {
        vThreads.emplace_back([&, t] {
            CSharedLine::DeferDrops(&vDrops[size_t(t)]);
            CLineQueue::DeferFrees(&vBlocks[size_t(t)]);
            for (int q = t; q < queues; q += threads)
            {
                CLineQueue& queue = vQueues[size_t(q)];
                vCursors[size_t(q)].Take(log, [&queue](CSharedLine&& line) { queue.Push(std::move(line)); });
                // In pieces, as writes the kernel takes part of.
                while (!queue.IsEmpty())
                {
                    iovec aIov[64];
                    const int nIov = queue.Gather(aIov, 64);
                    size_t nTake = 0;
                    for (int i = 0; i < nIov && nTake < 1000; ++i)
                    {
                        const size_t nPart = std::min(aIov[i].iov_len, 1000 - nTake);
                        vWritten[size_t(q)].append(static_cast<const char*>(aIov[i].iov_base), nPart);
                        nTake += nPart;
                    }
                    queue.Consume(nTake);
                }
            }
            CSharedLine::DeferDrops(nullptr);
            CLineQueue::DeferFrees(nullptr);
        });
    }
    for (std::thread& thread : vThreads)
        thread.join();
    for (int q = 0; q < queues; ++q)
    {
        QCOMPARE(vCursors[size_t(q)].GetPending(log), uint32_t(0));
        QVERIFY(vWritten[size_t(q)] == (q % 2 ? strEveryone : strJoined));
    }
    QCOMPARE(CSharedLine::LiveBytes(), nLive);
    for (int t = 0; t < threads; ++t)
    {
        vDrops[size_t(t)].Apply();
        CLineQueue::FreeDeferred(vBlocks[size_t(t)]);
    }
    QCOMPARE(CSharedLine::LiveBytes(), nLive);
    for (CBroadcastCursor& cursor : vCursors)
        cursor.Leave(log);
    QCOMPARE(log.GetMembers(CBroadcastLog::kEveryone), uint32_t(0));
    log.Clear();
    QCOMPARE(CSharedLine::LiveBytes(), nLiveBefore);
}

QTEST_GUILESS_MAIN(TestLineQueue)
#include "tst_LineQueue.moc"
