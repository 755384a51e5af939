// The line reader in process: framing, CR handling and the line bound, with
// the input cut into chunks as the socket may deliver it.
#include "server/connection/LineReader.h"

#include <QtTest>

#include <string>

class TestLineReader : public QObject
{
    Q_OBJECT

private slots:
    void framing_data();
    void framing();
};

// Each chunk is read into one buffer, as the server's connections share
// one. The events are each line the reader gave, or "<too long>".
void TestLineReader::framing_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QStringList>("events");

    QTest::newRow("lines end with CR LF") << QByteArrayList{"LIST \r\nSAY hi\r\n"} << QStringList{"LIST ", "SAY hi"};
    QTest::newRow("a bare LF ends a line too") << QByteArrayList{"a\nb\r\n"} << QStringList{"a", "b"};
    QTest::newRow("a CR inside a line becomes a blank")
        << QByteArrayList{"SAY a\rb\r\n", "x\r\r\n", "\ry\n"} << QStringList{"SAY a b", "x ", " y"};
    QTest::newRow("empty lines are lines") << QByteArrayList{"\r\n\n"} << QStringList{"", ""};
    QTest::newRow("a line in pieces") << QByteArrayList{"SA", "Y h", "i\r", "\n", "LI", "ST \r\nJO", "IN a\r\n"}
                                      << QStringList{"SAY hi", "LIST ", "JOIN a"};
    QTest::newRow("no line until its end comes") << QByteArrayList{"SAY hi", "\r"} << QStringList{};
    QTest::newRow("a line of the bound exactly") << QByteArrayList{"12345678\r\n", "abcdefgh\n", "ABCDEFGH\r", "\n"}
                                                 << QStringList{"12345678", "abcdefgh", "ABCDEFGH"};
    QTest::newRow("a line one past the bound, then the next")
        << QByteArrayList{"123456789\r\nok\r\n"} << QStringList{"<too long>", "ok"};
    QTest::newRow("past the bound across chunks")
        << QByteArrayList{"12345", "6789\r\n", "ok\n"} << QStringList{"<too long>", "ok"};
    QTest::newRow("the rest of a long line is skipped up to its end")
        << QByteArrayList{"1234567890", "abcdefghijklmnop", "qrs\r\nok\r\n"} << QStringList{"<too long>", "ok"};
    QTest::newRow("a long line without an end is told once")
        << QByteArrayList{"1234567890", "abcdefghijklmnop", "qrstuvwxyz"} << QStringList{"<too long>"};
}

void TestLineReader::framing()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QStringList, events);

    constexpr size_t kMaxLine = 8;
    // Twice: reading each chunk to its end, and stopping after every event to
    // keep the rest, with the shared buffer overwritten meanwhile.
    for (const bool bKeepRest : {false, true})
    {
        CLineReader reader(kMaxLine);
        QStringList seen;
        std::string strBuffer;
        for (const QByteArray& chunk : chunks)
        {
            strBuffer.assign(chunk.constData(), size_t(chunk.size()));
            reader.SetChunk(strBuffer.data(), strBuffer.size());
            for (;;)
            {
                std::string_view line;
                const CLineReader::Result nResult = reader.Next(line);
                if (nResult == CLineReader::NeedMore)
                    break;
                seen << (nResult == CLineReader::TooLong ? QString("<too long>")
                                                         : QString::fromStdString(std::string(line)));
                if (bKeepRest)
                {
                    reader.KeepRest();
                    strBuffer.assign(strBuffer.size(), '#');
                }
            }
            QVERIFY(!reader.HasUnconsumed());
            // A partial line is all a reader keeps, within the bound.
            QVERIFY(reader.GetHeld() <= 128 + kMaxLine + 1);
        }
        QCOMPARE(seen, events);
    }
}

QTEST_GUILESS_MAIN(TestLineReader)
#include "tst_LineReader.moc"
