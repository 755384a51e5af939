// The output queue in process: the bytes and the cost the server's
// backpressure marks read, as lines are queued and partly written, and the
// bytes a write is given.
#include "server/connection/LineQueue.h"
#include "server/room/SharedLine.h"

#include <QtTest>

#include <sys/uio.h>

#include <string>
#include <vector>

class TestLineQueue : public QObject
{
    Q_OBJECT

private slots:
    void marks_data();
    void marks();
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

QTEST_GUILESS_MAIN(TestLineQueue)
#include "tst_LineQueue.moc"
