// The chat server's limits, connection ends, signals, log and command line,
// driven over raw TCP against the real process.
#include "tests/server/ServerFixture.h"

#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using Lines = QList<QByteArray>;

namespace {
// A peer that joins and then never reads, with a receive buffer as small as the
// kernel allows so that the server's output to it piles up quickly.
class CStalledPeer
{
public:
    ~CStalledPeer()
    {
        // Only a descriptor that was really opened is closed; m_fd stays -1 until Connect() runs.
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Blocking plain sockets are used on purpose: a Qt socket would go on reading in the event
    // loop, and this peer must take nothing. True means the connection stands and every one of the
    // first bytes was handed to the kernel.
    bool Connect(quint16 nPort, const QByteArray& baFirstBytes)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The size is set before connect(), so the window offered to the server is small from the
        // handshake on.
        const int nSmall = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(nPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return false;
        // MSG_NOSIGNAL turns a connection already closed by the server into a failed send; a
        // SIGPIPE would end the whole test program.
        return ::send(m_fd, baFirstBytes.constData(), size_t(baFirstBytes.size()), MSG_NOSIGNAL) == baFirstBytes.size();
    }

    // Reads until the server's end of the connection shows: EOF or a reset.
    bool WaitUntilClosedByServer(int nTimeoutSeconds)
    {
        // The limit holds for each recv() on its own, not for the whole wait: every chunk that
        // arrives starts it anew. When it runs out, recv() fails with another errno than
        // ECONNRESET and the result is false.
        timeval tv = {nTimeoutSeconds, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // What was read is thrown away. It has to be read all the same, since an orderly end shows
        // only after the bytes queued before it.
        char aBuf[65536];
        for (;;)
        {
            const ssize_t n = ::recv(m_fd, aBuf, sizeof aBuf, 0);
            if (n == 0)
                return true;
            if (n < 0)
                return errno == ECONNRESET;
        }
    }

private:
    int m_fd = -1;
};
}  // namespace

// Most cases share the fixture's m_server; those that need options of their own, a signal, or a
// whole log to read start a separate process. Clients made by Joined() and NewClient() are never
// deleted by the cases, as cleanup() drops them.
class TestServerLifecycle : public QObject, public CServerFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void lineBound_data();
    void lineBound();
    void outputBoundClosesOnlyTheStalledPeer();
    void abruptEnd_data();
    void abruptEnd();
    void connectionCap();
    void downOnSignal_data();
    void downOnSignal();
    void logOmitsWhatUsersSay();
    void logTellsRefusalsInWords_data();
    void logTellsRefusalsInWords();
    void commandLineErrors_data();
    void commandLineErrors();
    void portInUse();
    void listenOnAllInterfaces();
};

void TestServerLifecycle::initTestCase()
{
    QVERIFY2(m_server.Start(), qPrintable(m_server.GetErrorString()));
}

void TestServerLifecycle::init()
{
    // Runs before every data row, so no row starts while clients of the one before still linger on
    // the shared server. If it fails, Qt Test skips the row's test function.
    QVERIFY(WaitIdle());
}

void TestServerLifecycle::cleanup()
{
    QVERIFY(DropClients());
    // Checked after each row, so that a crash of the shared server is reported with the row that
    // caused it.
    QVERIFY2(m_server.IsRunning(), m_server.GetStandardError().constData());
}

void TestServerLifecycle::cleanupTestCase()
{
    QCOMPARE(m_server.Stop(), 0);
}

void TestServerLifecycle::lineBound_data()
{
    // Each payload is followed by "SAY after": a line past 4 KiB gets one
    // ERROR 0, and nothing of it is run, not even its tail.
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<Lines>("expected");

    // The bound counts the line without its ending: 4 bytes of "SAY " and 4092 of text make 4096,
    // the longest line accepted.
    const QByteArray baFits = "SAY " + QByteArray(4092, 'x');  // 4096 bytes
    const QByteArray baOver = "SAY " + QByteArray(4093, 'x');  // 4097 bytes
    // With the nick put in, the line sent back has 7 + 4092 = 4099 bytes, so the bound on lines
    // received must not be applied to lines sent.
    const Lines fits{"SAY me " + QByteArray(4092, 'x'), "SAY me after"};
    const Lines refused{"ERROR 0", "SAY me after"};

    QTest::newRow("4096 bytes and CR LF") << baFits + "\r\n" << fits;
    QTest::newRow("4096 bytes and LF") << baFits + "\n" << fits;
    QTest::newRow("4097 bytes and CR LF") << baOver + "\r\n" << refused;
    QTest::newRow("4097 bytes and LF") << baOver + "\n" << refused;
    // Only the CR right before the LF belongs to the ending. The other one counts as text, which
    // makes 4097 bytes.
    QTest::newRow("4096 bytes and CR CR LF") << baFits + "\r\r\n" << refused;
    // A server that dropped the first 4096 bytes and then parsed on would run something from the
    // tail. The skipping has to last until the LF, after which "SAY next" runs normally.
    QTest::newRow("tail past the bound not run") << QByteArray(4100, 'x') + " SAY leaked\r\nSAY next\r\n"
                                                 << Lines{"ERROR 0", "SAY me next", "SAY me after"};
    // Long enough to need many reads on the server's side, and still answered by one ERROR 0, not
    // one per piece.
    QTest::newRow("1 MiB line") << "SAY " + QByteArray(1024 * 1024, 'y') + "\r\n" << refused;
    // The skipping ends with each LF, so the second long line is counted afresh and gets an error
    // of its own.
    QTest::newRow("two long lines in a row") << baOver + "\r\n" + baOver + "\r\n"
                                             << Lines{"ERROR 0", "ERROR 0", "SAY me after"};
}

void TestServerLifecycle::lineBound()
{
    QFETCH(QByteArray, payload);
    QFETCH(Lines, expected);

    CLineClient* pMe = Joined(m_server, "me");
    // Sent in one piece, so the next command can already be in the server's buffer when the long
    // line is refused.
    pMe->Send(payload + "SAY after\r\n");
    QCOMPARE(pMe->Sync(), expected);
    // Still listed: a line too long is refused without ending the connection.
    QCOMPARE(pMe->GetLastList(), QByteArray("LIST me"));
}

void TestServerLifecycle::outputBoundClosesOnlyTheStalledPeer()
{
    CStalledPeer stalled;
    QVERIFY(stalled.Connect(m_server.GetPort(), "JOIN stalled\r\n"));
    CLineClient* pReader = NewClient(m_server);
    // The stalled peer never reads, so its join has to be seen through somebody else: the reader,
    // which gets lists before it has joined.
    QVERIFY(pReader->WaitForList("LIST stalled"));
    CLineClient* pWriter = Joined(m_server, "writer");
    pReader->SendLine("JOIN reader");
    // The reader was connected when the writer joined, so it hears that join as well as its own.
    QCOMPARE(pReader->Sync(), Lines({"JOIN writer has joined", "JOIN reader has joined"}));
    pWriter->Sync();

    // The writer says long lines in batches; it and the reader keep up, the
    // stalled peer does not, until the server gives up on it: once more than
    // 1 MiB waits for it and it has taken nothing for a few seconds. Past a
    // few MiB the writer slows down, as the bound is passed by then.
    const QByteArray baSay = "SAY " + QByteArray(4000, 'z') + "\r\n";
    // Each line has 4 + 4000 + 2 = 4006 bytes, so a batch is 64 * 4006 = 256384 bytes.
    const int nBatch = 64;
    // Passed after 33 batches (8460672 bytes); from then on the loop pauses before each batch.
    const qint64 nPastBound = qint64(8) * 1024 * 1024;
    const QDeadlineTimer deadline(120 * 1000);
    qint64 nSent = 0;
    bool bDropped = false;
    // Takes a peer's lines, counting the writer's SAYs among them.
    auto countSays = [&bDropped](CLineClient* pClient, int& nSays) {
        // TakeLines() hands each line out once, so the DISCONNECT and the SAYs must be looked for
        // in the same pass. The DISCONNECT may come in the middle of a batch.
        for (const QByteArray& baLine : pClient->TakeLines())
        {
            if (baLine == "DISCONNECT stalled")
                bDropped = true;
            else if (baLine.startsWith("SAY writer "))
                ++nSays;
        }
    };
    while (!bDropped)
    {
        QVERIFY2(!deadline.hasExpired(), "the stalled peer was never closed");
        // The pause lets time pass for the server to give up on the peer, without piling up output
        // at full speed. qWait() keeps the event loop running meanwhile.
        if (nSent > nPastBound)
            QTest::qWait(200);
        pWriter->Send(baSay.repeated(nBatch));
        nSent += baSay.size() * nBatch;
        // Both keep reading everything, or the bound would catch them too.
        int nWriterSays = 0;
        // Counted anew for each batch. The next one is sent only when both have all 64 lines, so
        // neither falls behind by more than a batch and the counts cannot run past 64.
        int nReaderSays = 0;
        QVERIFY(pWriter->WaitUntil([&] {
            countSays(pWriter, nWriterSays);
            countSays(pReader, nReaderSays);
            return nWriterSays == nBatch && nReaderSays == nBatch;
        }));
    }
    QVERIFY(!pWriter->IsClosed());
    QVERIFY(!pReader->IsClosed());
    // Only now does the peer read: it drains what the kernel still holds for it and must then find
    // the end.
    QVERIFY(stalled.WaitUntilClosedByServer(30));

    // The others go on as before.
    pWriter->SendLine("SAY still here");
    pWriter->Sync();
    // The loop ended as soon as one of the two saw the DISCONNECT, so the reader may still have
    // that line waiting. Hence only the last line is compared.
    const Lines tail = pReader->Sync();
    QCOMPARE(tail.last(), QByteArray("SAY writer still here"));
    QCOMPARE(pReader->GetLastList(), QByteArray("LIST writer reader"));
}

void TestServerLifecycle::abruptEnd_data()
{
    // How "gone" ends without BYE, what it sent just before, and what the other
    // joined peer ("stay") and a connected but unjoined one ("lurker") hear.
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QByteArray>("lastBytes");
    QTest::addColumn<Lines>("toStay");
    QTest::addColumn<Lines>("toLurker");

    const Lines gone{"DISCONNECT gone"};
    QTest::newRow("closed") << false << QByteArray() << gone << gone;
    QTest::newRow("reset") << true << QByteArray() << gone << gone;
    // A complete line sent before the end is still delivered, and ahead of the DISCONNECT. The
    // lurker, not having joined, hears only the latter.
    QTest::newRow("closed right after a SAY")
        << false << QByteArray("SAY last words\r\n") << Lines({"SAY gone last words", "DISCONNECT gone"}) << gone;
    // A line without its LF is dropped when the connection ends, not run as if it were complete.
    QTest::newRow("closed in the middle of a line") << false << QByteArray("SAY half a li") << gone << gone;
}

void TestServerLifecycle::abruptEnd()
{
    QFETCH(bool, reset);
    QFETCH(QByteArray, lastBytes);
    QFETCH(Lines, toStay);
    QFETCH(Lines, toLurker);

    CLineClient* pGone = Joined(m_server, "gone");
    CLineClient* pStay = Joined(m_server, "stay");
    CLineClient* pLurker = NewClient(m_server);
    // Takes the line about "stay" joining. Closing a socket with unread bytes makes Linux send a
    // reset, which would turn the "closed" rows into the "reset" one.
    pGone->Sync();

    if (!lastBytes.isEmpty())
        pGone->Send(lastBytes);
    if (reset)
    {
        // Linger with a zero timeout makes close() send RST instead of FIN.
        const linger lg = {1, 0};
        ::setsockopt(int(pGone->GetSocket()->socketDescriptor()), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        // abort() closes the descriptor at once, so the linger option set above takes effect here.
        pGone->GetSocket()->abort();
    }
    else
    {
        // Unlike abort(), this first writes out what is still buffered, so the last bytes reach
        // the server before the end does.
        pGone->GetSocket()->disconnectFromHost();
    }

    QCOMPARE(pStay->ReadThrough("DISCONNECT"), toStay);
    QCOMPARE(pLurker->ReadThrough("DISCONNECT"), toLurker);
    // Nothing follows: the departure is told once, even if the server notices it in more than one
    // way.
    QCOMPARE(pStay->Sync(), Lines());
    QCOMPARE(pStay->GetLastList(), QByteArray("LIST stay"));
}

void TestServerLifecycle::connectionCap()
{
    CServerProcess server;
    QVERIFY2(server.Start({"--max-connections", "3"}), qPrintable(server.GetErrorString()));

    // Three connections fill the server although only one of them joins: the cap counts
    // connections, not nicks.
    CLineClient aIn[3];
    for (CLineClient& client : aIn)
        QVERIFY(client.ConnectWelcomed(server.GetAddress(), server.GetPort()));
    aIn[0].SendLine("JOIN first");
    QCOMPARE(aIn[0].Sync(), Lines{"JOIN first has joined"});

    // One too many: told DOWN and closed at once, never welcomed.
    CLineClient extra;
    // Connect() and not ConnectWelcomed(): the TCP connection does come about, and the refusal
    // follows on it.
    QVERIFY(extra.Connect(server.GetAddress(), server.GetPort()));
    QVERIFY(extra.WaitForClosed());
    QCOMPARE(extra.TakeLines(), Lines{"DOWN"});

    // The ones inside are unaffected.
    aIn[1].SendLine("JOIN second");
    QCOMPARE(aIn[1].Sync(), Lines({"JOIN first has joined", "JOIN second has joined"}));

    // Once one leaves there is room again.
    aIn[0].GetSocket()->disconnectFromHost();
    // Waiting for this line makes sure that the server has noticed the departure. Without it the
    // next client could arrive while three are still counted.
    QCOMPARE(aIn[1].ReadLine(), QByteArray("DISCONNECT first"));
    CLineClient late;
    QVERIFY(late.ConnectWelcomed(server.GetAddress(), server.GetPort()));
    late.SendLine("JOIN late");
    QCOMPARE(late.Sync(), Lines{"JOIN late has joined"});

    QCOMPARE(server.Stop(), 0);
}

void TestServerLifecycle::downOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestServerLifecycle::downOnSignal()
{
    QFETCH(int, signal);

    CServerProcess server;
    QVERIFY2(server.Start(), qPrintable(server.GetErrorString()));
    CLineClient* pA = Joined(server, "a");
    CLineClient* pB = Joined(server, "b");
    CLineClient* pLurker = NewClient(server);
    CLineClient* pMidLine = Joined(server, "mid");
    // Empties each client of the join lines of those after it, so that the next line each one
    // reads can only come from the shutdown.
    for (CLineClient* pClient : {pA, pB, pLurker, pMidLine})
        pClient->Sync();
    // An unfinished line must neither be run nor hold up the shutdown.
    pMidLine->Send("SAY half a li");

    QVERIFY(server.Signal(signal));
    for (CLineClient* pClient : {pA, pB, pLurker, pMidLine})
    {
        QCOMPARE(pClient->ReadLine(), QByteArray("DOWN"));
        QVERIFY(pClient->WaitForClosed());
        // DOWN is the last line: clients are not told of one another's leaving while all are being
        // closed.
        QCOMPARE(pClient->TakeLines(), Lines());
    }
    QVERIFY(server.WaitForExit());
    // A process killed by the signal itself would show as CrashExit; this one has to handle the
    // signal and leave on its own.
    QCOMPARE(server.GetExitStatus(), QProcess::NormalExit);
    QCOMPARE(server.GetExitCode(), 0);
}

void TestServerLifecycle::logOmitsWhatUsersSay()
{
    CServerProcess server;
    QVERIFY2(server.Start(), qPrintable(server.GetErrorString()));
    CLineClient* pAlice = Joined(server, "alice");
    CLineClient* pBob = Joined(server, "bob");
    // The marker goes in by four ways: a message, a whisper, the name of a whisper's target, and a
    // command that does not exist. The last two are refused, and a log of refusals could easily
    // quote them.
    pAlice->SendLine("SAY s3cret-said");
    pAlice->SendLine("WHISPER bob s3cret-whispered");
    pAlice->SendLine("WHISPER s3cret-target hello");
    pAlice->SendLine("s3cret-junk");
    pAlice->SendLine("NICK alicia");
    // Sync() before Stop(), so that the lines have been handled, and logged, by the time the
    // server goes down.
    pAlice->Sync();
    pBob->SendLine("BYE bob");
    pBob->Sync();
    QCOMPARE(server.Stop(), 0);

    const QByteArray baLog = server.GetStandardError();
    // Who came and went is there...
    QVERIFY2(baLog.contains("joined") && baLog.contains("alice") && baLog.contains("alicia") && baLog.contains("bob"),
             baLog.constData());
    // ...what anybody said or typed is not.
    QVERIFY2(!baLog.contains("s3cret"), baLog.constData());
}

void TestServerLifecycle::logTellsRefusalsInWords_data()
{
    QTest::addColumn<bool>("joined");  // the refused line comes from a client that has joined as bob
    QTest::addColumn<QByteArray>("line");
    // Each text ends in a newline, so the log line must stop after the reason, with nothing of the
    // refused line appended. Clients that have joined are named in brackets before it.
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("nick in use") << false << QByteArray("JOIN alice") << QByteArray(" error 1: nick in use\n");
    QTest::newRow("rename to a nick in use")
        << true << QByteArray("NICK alice") << QByteArray("(bob) error 1: nick in use\n");
    QTest::newRow("not joined") << false << QByteArray("SAY hello") << QByteArray(" error 2: not joined\n");
    QTest::newRow("no such user") << true << QByteArray("WHISPER nobody hi")
                                  << QByteArray("(bob) error 3: no such user\n");
    QTest::newRow("unknown command") << true << QByteArray("HELLO there")
                                     << QByteArray("(bob) error 0: unknown command\n");
}

void TestServerLifecycle::logTellsRefusalsInWords()
{
    QFETCH(bool, joined);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, logged);
    CServerProcess server;
    QVERIFY2(server.Start(), qPrintable(server.GetErrorString()));
    // Holds the nick that the two "in use" rows ask for.
    Joined(server, "alice");
    CLineClient* pBob = joined ? Joined(server, "bob") : NewClient(server);
    pBob->SendLine(line);
    // The answer shows that the line was refused before the server is stopped and its log read.
    QVERIFY(pBob->ReadThrough("ERROR").last().startsWith("ERROR "));
    QCOMPARE(server.Stop(), 0);
    const QByteArray baLog = server.GetStandardError();
    QVERIFY2(baLog.contains(logged), baLog.constData());
}

void TestServerLifecycle::commandLineErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    // Text that has to appear somewhere in the output; for most errors it is the offending value
    // itself.
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("--help") << QStringList{"--help"} << 0 << QByteArray("--listen");
    QTest::newRow("--version") << QStringList{"--version"} << 0 << QByteArray("drovik-server " DROVIK_VERSION "\n");
    QTest::newRow("port too big") << QStringList{"--port", "70000"} << 2 << QByteArray("70000");
    QTest::newRow("port not a number") << QStringList{"--port", "ten"} << 2 << QByteArray("ten");
    // Port 0 lets the system choose, so these rows do not depend on some fixed port being free.
    QTest::newRow("address not an address")
        << QStringList{"--port", "0", "--listen", "example"} << 2 << QByteArray("example");
    QTest::newRow("no connections allowed")
        << QStringList{"--port", "0", "--max-connections", "0"} << 2 << QByteArray("0");
    QTest::newRow("no threads") << QStringList{"--port", "0", "--threads", "0"} << 2 << QByteArray("0");
    QTest::newRow("threads not a number") << QStringList{"--port", "0", "--threads", "all"} << 2 << QByteArray("all");
    QTest::newRow("unknown option") << QStringList{"--port", "0", "--colour"} << 2 << QByteArray("colour");
    QTest::newRow("stray argument") << QStringList{"--port", "0", "stray"} << 2 << QByteArray("stray");
}

void TestServerLifecycle::commandLineErrors()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);

    QProcess process;
    process.start(CServerProcess::DefaultProgram(), args);
    // Every row expects the program to end by itself. If it accepted the arguments and began to
    // serve, this wait would run out and fail the row.
    QVERIFY(process.waitForFinished(30000));
    // The rows do not say which stream the text goes to, so both are searched.
    const QByteArray baOutput = process.readAllStandardOutput() + process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY2(baOutput.contains(output), baOutput.constData());
}

void TestServerLifecycle::portInUse()
{
    CServerProcess second;
    const QString strPort = QString::number(m_server.GetPort());
    // The shared server holds this port for the whole run, so the second one must fail to start.
    QVERIFY(!second.Start({"--port", strPort}));
    QVERIFY(second.WaitForExit());
    // A failure to listen exits with 1, apart from the 2 of a bad command line.
    QCOMPARE(second.GetExitCode(), 1);
    QVERIFY(second.GetStandardError().contains("cannot listen"));
}

void TestServerLifecycle::listenOnAllInterfaces()
{
    CServerProcess server;
    QVERIFY2(server.Start({"--listen", "0.0.0.0"}), qPrintable(server.GetErrorString()));
    QVERIFY(server.GetStandardOutput().startsWith("listening on 0.0.0.0:"));
    CLineClient client;
    QVERIFY(client.ConnectWelcomed(QHostAddress::LocalHost, server.GetPort()));
    QCOMPARE(server.Stop(), 0);
}

// The sockets and processes need an event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(TestServerLifecycle)
#include "tst_ServerLifecycle.moc"
