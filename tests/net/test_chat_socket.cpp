// The chat connection cuts the byte stream into lines however the reads split
// it, bounds what it keeps of an unfinished line, and reports the end once.
#include "res/DrovikResources.h"
#include "tests/net/ChatClient.h"
#include "tests/net/LoopbackPeer.h"

#include <QTest>
#include <QTimer>

#include <algorithm>

using Chunks = QList<QByteArray>;

namespace {

// For a three-letter nick the command takes 8 bytes before the text and 2 after it, so a 48-byte
// text makes a 58-byte line. The read-boundary rows rely on this sum.
QByteArray Say(const char* nick, const QByteArray& text)
{
    return QByteArray("SAY ") + nick + ' ' + text + "\r\n";
}

// One chunk per write; each is read completely by the client before the next one
// is written, so the client's reads split where the chunks do (and every 255 bytes).
bool Feed(LoopbackPeer& peer, ChatClient& client, const Chunks& chunks)
{
    for (const QByteArray& chunk : chunks)
    {
        // The descriptor is looked up again for each chunk. WaitConsumed also returns true for a
        // closed or absent one, so callers still have to compare the transcript.
        if (!peer.Write(chunk) || !peer.WaitConsumed(client.SocketFd()))
            return false;
    }
    return true;
}

const QByteArray kDropped("Dropped an over-long line from the server.\r\n");
constexpr int kMiB = 1024 * 1024;

}  // namespace

// Qt Test calls each slot once per row of its _data partner. Every row builds its own peer and
// client, so no connection state carries over.
class TestChatSocket : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { InstallDrovikResources(); }

    void linesSurviveAnyChunking_data();
    void linesSurviveAnyChunking();
    void overlongLineIsDroppedWithOneNotice_data();
    void overlongLineIsDroppedWithOneNotice();
    void lineOfExactlyTheBoundIsKept();
    void endOfConnectionIsReportedOnce_data();
    void endOfConnectionIsReportedOnce();
    void sendLineSendsTheWholeLine();
    void floodLeavesTurnsForOtherEvents();
};

void TestChatSocket::linesSurviveAnyChunking_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<QByteArray>("transcript");

    QTest::newRow("several lines in one read") << Chunks{"SAY owl one\r\nSAY elk two\r\nSAY fox three\r\n"}
                                               << QByteArray("<owl>: one\r\n<elk>: two\r\n<fox>: three\r\n");
    QTest::newRow("one line over several reads")
        << Chunks{"SA", "Y o", "wl he", "llo", "\r\n"} << QByteArray("<owl>: hello\r\n");
    // A CR at the end of a read may be half of a line end, so it has to be held until the next
    // byte decides.
    QTest::newRow("CR ends one read, LF starts the next")
        << Chunks{"SAY owl a\r", "\nSAY elk b\r\n"} << QByteArray("<owl>: a\r\n<elk>: b\r\n");
    QTest::newRow("CR ends one read, no LF follows") << Chunks{"SAY owl a\r", "b\r\n"} << QByteArray("<owl>: a\rb\r\n");
    // Only the CR LF pair ends a line. In the closing CR CR LF the first CR is still text and the
    // second pairs with the LF.
    QTest::newRow("lone CR and LF inside a line")
        << Chunks{"SAY owl a\rb\nc\n\r\r\n"} << QByteArray("<owl>: a\rb\nc\n\r\r\n");
    // Four of the five lines here are empty and leave no trace in the transcript.
    QTest::newRow("empty lines") << Chunks{"\r\n", "\r\n\r\nSAY owl x\r\n\r\n"} << QByteArray("<owl>: x\r\n");
    QTest::newRow("line end and next line in one read")
        << Chunks{"SAY owl fir", "st\r\nSAY elk sec", "ond\r\n"} << QByteArray("<owl>: first\r\n<elk>: second\r\n");

    // The socket reads 255 bytes at a time: "SAY owl " is 8 bytes.
    const QByteArray x247(247, 'x');
    QTest::newRow("255-byte read ends inside a line")
        << Chunks{Say("owl", QByteArray(300, 'y')) + Say("elk", "z")}
        << QByteArray("<owl>: " + QByteArray(300, 'y') + "\r\n<elk>: z\r\n");
    QTest::newRow("255-byte read ends between CR and LF")
        << Chunks{Say("owl", x247 + QByteArray(1, 'x')) + Say("elk", "z")}
        << QByteArray("<owl>: " + x247 + "x\r\n<elk>: z\r\n");
    // 8 + 245 + 2 = 255 bytes, so a full read takes exactly the first line and leaves nothing over
    // for the next one.
    QTest::newRow("255-byte read ends with the line end")
        << Chunks{Say("owl", x247.left(245)) + Say("elk", "z")}
        << QByteArray("<owl>: " + x247.left(245) + "\r\n<elk>: z\r\n");
    QTest::newRow("many reads in one write")
        << Chunks{Say("owl", QByteArray(2000, 'a')) + Say("elk", QByteArray(600, 'b'))}
        << QByteArray("<owl>: " + QByteArray(2000, 'a') + "\r\n<elk>: " + QByteArray(600, 'b') + "\r\n");

    // Literals with NUL bytes need their length spelled out, since a QByteArray made from a plain
    // char pointer stops at the first NUL. Update the number when the text changes.
    QTest::newRow("NUL bytes are dropped one by one")
        << Chunks{QByteArray("SAY owl h\0i\r\n", 13), QByteArray("\0SAY e\0lk \0\0there\r\n", 19)}
        << QByteArray("<owl>: hi\r\n<elk>: there\r\n");
    // The NUL has to be gone before line ends are looked for, or the CR and LF around it would not
    // meet. The second pair is also split across two writes.
    QTest::newRow("NUL between CR and LF")
        << Chunks{QByteArray("SAY owl a\r\0\nSAY elk b\r", 22), QByteArray("\0\n", 2)}
        << QByteArray("<owl>: a\r\n<elk>: b\r\n");
    // 300 NULs are more than one 255-byte read, so some read yields no text at all. That must not
    // pass for the end of the connection.
    QTest::newRow("a read of NUL bytes only")
        << Chunks{"SAY owl a", QByteArray(300, '\0'), "b\r\n"} << QByteArray("<owl>: ab\r\n");
}

// The peer is declared first because the client needs its port. It is therefore destroyed last,
// after the client has gone.
void TestChatSocket::linesSurviveAnyChunking()
{
    QFETCH(Chunks, chunks);
    QFETCH(QByteArray, transcript);
    LoopbackPeer peer;
    ChatClient client(peer.Port());
    client.doc->ConnectToServer();
    QVERIFY(client.Socket());
    QVERIFY(Feed(peer, client, chunks));
    QCOMPARE(client.Transcript(), transcript);
    // Every row ends with a complete line, so any byte left here would spill into the next line
    // received.
    QCOMPARE(client.Socket()->m_strBuffer.GetLength(), 0);
}

void TestChatSocket::overlongLineIsDroppedWithOneNotice_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<QByteArray>("transcript");
    const QByteArray block(256 * 1024, 'x');
    // Four blocks make 1 MiB (4 * 262144 = 1048576). With the 8-byte command and the "y" the
    // unfinished line is 9 bytes past that.
    QTest::newRow("just past the bound") << Chunks{"SAY owl before\r\nSAY owl ", block, block, block, block, "y",
                                                   "\r\nSAY elk after\r\n"}
                                         << QByteArray("<owl>: before\r\n" + kDropped + "<elk>: after\r\n");
    QTest::newRow("many times the bound, line end split")
        << Chunks{"SAY owl ",           block, block, block, block, block, block, block, block, block, block, "tail\r",
                  "\nSAY elk after\r\n"}
        << QByteArray(kDropped + "<elk>: after\r\n");
    // Each line is five blocks long, 1.25 MiB. The second begins in the same write that ends the
    // first, so dropping has to stop at the line end and start afresh.
    QTest::newRow("two over-long lines, one notice each") << Chunks{block, block, block, block, block + "\r\n" + block,
                                                                    block, block, block, block, "\r\nSAY elk after\r\n"}
                                                          << QByteArray(kDropped + kDropped + "<elk>: after\r\n");
    // The CR comes when the line is already past the bound, and the "x" after it shows that it was
    // text. Dropping goes on until the real CR LF.
    QTest::newRow("CR at the bound is no line end")
        << Chunks{"SAY owl ", block, block, block, block, "\r", "x\r\nSAY elk after\r\n"}
        << QByteArray(kDropped + "<elk>: after\r\n");
}

void TestChatSocket::overlongLineIsDroppedWithOneNotice()
{
    QFETCH(Chunks, chunks);
    QFETCH(QByteArray, transcript);
    LoopbackPeer peer;
    ChatClient client(peer.Port());
    client.doc->ConnectToServer();
    QVERIFY(client.Socket());
    for (const QByteArray& chunk : chunks)
    {
        // Chunks are fed one at a time so that the buffer can be measured while the line is still
        // unfinished, not just at the end.
        QVERIFY(Feed(peer, client, {chunk}));
        // What is kept of an unfinished line stays within the bound.
        QVERIFY(client.Socket()->m_strBuffer.GetLength() <= CChatSocket::kMaxPendingLine + 255);
    }
    QCOMPARE(client.Transcript(), transcript);
}

void TestChatSocket::lineOfExactlyTheBoundIsKept()
{
    LoopbackPeer peer;
    ChatClient client(peer.Port());
    client.doc->ConnectToServer();
    QVERIFY(client.Socket());
    // The unfinished line is exactly 1 MiB, and its CR arrives before its LF.
    const QByteArray text(kMiB - 8, 'k');
    // 8 + 1048568 = 1048576 bytes fill the bound exactly. The lone CR then makes one byte more,
    // which must not count against the line while its LF may still come.
    QVERIFY(Feed(peer, client, {"SAY owl " + text, "\r", "\nSAY elk after\r\n"}));
    QCOMPARE(client.Transcript(), "<owl>: " + text + "\r\n<elk>: after\r\n");
}

void TestChatSocket::endOfConnectionIsReportedOnce_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("peer ends") << false;
    QTest::newRow("peer resets") << true;
}

void TestChatSocket::endOfConnectionIsReportedOnce()
{
    QFETCH(bool, reset);
    LoopbackPeer peer;
    ChatClient client(peer.Port());
    client.doc->ConnectToServer();
    CChatSocket* pSocket = client.Socket();
    QVERIFY(pSocket);
    pSocket->SetNick("owl");
    pSocket->SetJoined(1);
    // Lines that arrived before the end are all shown before the notice.
    QVERIFY(peer.Write("SAY owl one\r\nSAY elk two\r\nSAY fox unfinished"));
    reset ? peer.Reset() : peer.Close();
    QTRY_VERIFY(client.Transcript().endsWith("DISCONNECTED\r\n"));
    // Further turns give a second notice the chance to appear. The exact comparison below would
    // then fail, while endsWith alone would still hold.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCOMPARE(client.Transcript(), QByteArray("<owl>: one\r\n<elk>: two\r\nYou are DISCONNECTED\r\n"));
    QCOMPARE(client.ShownTranscript(), QString("<owl>: one\n<elk>: two\nYou are DISCONNECTED\n"));
    // The connection object stays, with what it knew.
    QCOMPARE(client.Socket(), pSocket);
    QCOMPARE(pSocket->GetNick(), CString("owl"));
    QCOMPARE(pSocket->IsJoined(), TRUE);
}

void TestChatSocket::sendLineSendsTheWholeLine()
{
    LoopbackPeer peer;
    ChatClient client(peer.Port());
    client.doc->ConnectToServer();
    QVERIFY(client.Socket());
    const CString line = "SAY " + CString(std::string(100000, 'w')) + "\r\n";
    QCOMPARE(client.Socket()->SendLine(line), TRUE);
    QCOMPARE(client.Socket()->SendLine("LIST \r\n"), TRUE);
    QByteArray sent;
    // ReadSent empties the descriptor on each try, so the pieces are added up until both lines are
    // in. The 7 is the length of "LIST \r\n".
    QTRY_VERIFY((sent += peer.ReadSent(client.SocketFd())).size() >= line.GetLength() + 7);
    QCOMPARE(sent, QByteArray::fromStdString(line.str()) + "LIST \r\n");
    peer.Reset();
    QTRY_VERIFY(client.Transcript().endsWith("You are DISCONNECTED\r\n"));
    // The notice is awaited first, so the client already knows of the reset. SendLine then has to
    // report failure although the socket object still exists.
    QCOMPARE(client.Socket()->SendLine("LIST \r\n"), FALSE);
}

void TestChatSocket::floodLeavesTurnsForOtherEvents()
{
    LoopbackPeer peer;
    ChatClient client(peer.Port());
    client.doc->ConnectToServer();
    QVERIFY(client.Socket());
    const int fd = peer.Connection();
    // Queue lines for many turns' reads before the client reads anything.
    const QByteArray line = Say("owl", QByteArray(48, 'f'));
    QByteArray all;
    for (int i = 0; i < 2000; ++i)
    {
        // A direct send is used because LoopbackPeer::Write runs the event loop when the socket is
        // full, which would let the client read early. A line that was only partly sent is not
        // counted in all.
        if (::send(fd, line.constData(), static_cast<size_t>(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT) != line.size())
            break;
        all += line;
    }
    QVERIFY(all.size() > 64 * CChatSocket::kReadSize);  // more than one turn's reads
    // A timer that runs on every turn sees the transcript part-way filled.
    QList<qsizetype> seen;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { seen << client.Transcript().size(); });
    // An interval of 0 makes the timer fire on each turn of the event loop, between the socket's
    // own events.
    sampler.start(0);
    QVERIFY(peer.WaitConsumed(client.SocketFd()));
    sampler.stop();
    const qsizetype full = client.Transcript().size();
    // Each 58-byte line is shown as 57 bytes: 7 for "<owl>: ", 48 of text and 2 for the line end.
    // All 2000 lines would give 114000.
    QCOMPARE(full, all.size() / line.size() * qsizetype(7 + 48 + 2));
    // One sample strictly between empty and full is enough to prove that the timer ran before the
    // reading was finished.
    QVERIFY2(std::any_of(seen.begin(), seen.end(), [full](qsizetype n) { return n > 0 && n < full; }),
             "the whole flood was read in one turn");
}

QTEST_MAIN(TestChatSocket)
#include "test_chat_socket.moc"
