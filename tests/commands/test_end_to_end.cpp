// Two clients chatting through the real drovik-server.
#include "res/DrovikResources.h"
#include "tests/commands/ChatClient.h"
#include "tests/server/LineClient.h"
#include "tests/server/ServerProcess.h"

#include <QHostInfo>
#include <QTcpServer>
#include <QTimer>

namespace {
// Timeout in milliseconds for qWaitFor and the QTRY macros. They return as soon as their condition
// holds, so a large value slows down failing runs, not passing ones.
constexpr int kWait = 30000;

// Runs the event loop while it polls, so both windows keep talking to the server during a wait on
// one of them. The match is on the end of the transcript: the awaited line has to be the last to
// arrive, and a wait placed after a later line has come in would time out.
bool WaitForTail(CChatClient& client, const QByteArray& tail)
{
    return QTest::qWaitFor([&] { return client.Transcript().endsWith(tail); }, kWait);
}
}  // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this once, before the first test function.
    void initTestCase() { InstallDrovikResources(); }
    void twoClientsChat();
    void chatOverIPv6_data();
    void chatOverIPv6();
    void nameWithARefusedAddressFirst();
    void serverKilledMidConversation();
};

void TestEndToEnd::twoClientsChat()
{
    CServerProcess server;
    QVERIFY2(server.Start(), qPrintable(server.GetErrorString()));
    const QString address = server.GetAddress().toString();

    CChatClient alice, bob;
    alice.Connect(address, server.GetPort());
    bob.Connect(address, server.GetPort());
    QVERIFY(WaitForTail(alice, "You are CONNECTED\r\n"));
    QVERIFY(WaitForTail(bob, "You are CONNECTED\r\n"));

    // Both join; each sees the other in the sorted list.
    alice.Join("alice");
    // The wait puts alice's nick in use at the server before bob asks for the same one. Without it
    // bob could get "alice" and no prompt would open.
    QVERIFY(WaitForTail(alice, "You JOINED the discussion\r\n"));
    QCOMPARE(alice.NickShown(), QByteArray("alice"));

    // A nick in use brings the prompt; the answer joins under the new nick.
    {
        // Set up before Join, because the prompt can open as soon as the refusal is read. The
        // typed "bob" has to end up as the whole content of the field, which the check of bob's
        // nick display confirms further down.
        ModalWatch prompt(QStringLiteral("Change Nick"), [](QWidget* pDialog) {
            QLineEdit* pField = pDialog->findChild<QLineEdit*>();
            QTest::keyClicks(pField, "bob");
            QTest::keyClick(pField, Qt::Key_Return);
        });
        bob.Join("alice");
        QVERIFY(WaitForTail(bob, "You JOINED the discussion\r\n"));
        QCOMPARE(prompt.Count(), 1);
    }
    // Searched anywhere in the transcript, since the line about the successful join has followed
    // the refusal by now.
    QVERIFY(bob.Transcript().contains("Nick in use! please try again\r\n"));
    QCOMPARE(bob.NickShown(), QByteArray("bob"));
    QVERIFY(WaitForTail(alice, "bob has joined\r\n"));
    // Polled rather than compared once, so the test does not depend on the list changing at the
    // same moment as the "has joined" line appears.
    QTRY_COMPARE_WITH_TIMEOUT(alice.UserNames(), (QStringList{"alice", "bob"}), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(bob.UserNames(), (QStringList{"alice", "bob"}), kWait);

    // A third user, joined by hand, to see that whispers stay private.
    CLineClient carol;
    // A bare line client, so the test can look at the raw lines the server sends to a bystander.
    QVERIFY(carol.ConnectWelcomed(server.GetAddress(), server.GetPort()));
    carol.SendLine("JOIN carol");
    QVERIFY(WaitForTail(alice, "carol has joined\r\n"));

    alice.Say("hello everybody");
    QVERIFY(WaitForTail(bob, "<alice>: hello everybody\r\n"));
    QVERIFY(WaitForTail(alice, "<alice>: hello everybody\r\n"));
    // Saying something also clears the input field.
    QCOMPARE(alice.Input()->text(), QString());

    alice.Whisper("bob", "psst bob");
    QVERIFY(WaitForTail(bob, "!!!<alice>: psst bob\r\n"));
    // Checked without a wait: the sender's echo has to be there by the time bob has his copy.
    QVERIFY(alice.Transcript().endsWith("!!!<alice>: psst bob\r\n"));
    // This line is a marker. Lines on one connection arrive in order, so once alice and carol have
    // read it, whatever the server sent them earlier because of the whisper has arrived too, and
    // the absence of a copy can be checked.
    bob.Say("sync");
    QVERIFY(WaitForTail(alice, "<bob>: sync\r\n"));
    QVERIFY(alice.Transcript().count("psst") == 1);  // the echo alone, no copy back
    bool carolHeardTheWhisper = false;
    // ReadThrough hands back the lines up to and including the marker, so the loop covers the time
    // in which the whisper was sent.
    for (const QByteArray& line : carol.ReadThrough("SAY bob sync"))
        carolHeardTheWhisper |= line.contains("psst");
    QVERIFY(!carolHeardTheWhisper);

    // For review: what a user sees mid-conversation.
    if (const QByteArray dir = qgetenv("DROVIK_SCREENSHOT_DIR"); !dir.isEmpty())
    {
        // Gives pending layout and paint events time to run before the window is grabbed.
        QTest::qWait(50);
        bob.host.grab().save(QString::fromLocal8Bit(dir) + "/conversation.png");
    }

    // A nick change shows on both.
    alice.ChangeNick("alicia");
    QVERIFY(WaitForTail(alice, "alice is known as alicia\r\n"));
    QVERIFY(WaitForTail(bob, "alice is known as alicia\r\n"));
    QCOMPARE(alice.NickShown(), QByteArray("alicia"));
    // Another user's change must leave bob's own nick display alone.
    QCOMPARE(bob.NickShown(), QByteArray("bob"));

    // BYE: alicia leaves the discussion but stays connected.
    alice.Button(IDC_BYE)->click();
    QVERIFY(WaitForTail(bob, "alicia said BYE\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(alice.NickShown(), QByteArray(), kWait);
    // The live socket is what tells BYE from a disconnect: the nick is gone, the connection is
    // not.
    QVERIFY(alice.Socket() && !alice.IsJoined());
    QTRY_COMPARE_WITH_TIMEOUT(bob.UserNames(), (QStringList{"bob", "carol"}), kWait);

    // Bob disconnects; the others are told.
    bob.Button(IDC_DISCONNECT)->click();
    // Checked without a wait, because click() runs its handler before it returns and the socket
    // must be gone by then.
    QVERIFY(!bob.Socket());
    // alicia has left the discussion, yet a connected window still gets such notices and keeps its
    // user list current.
    QVERIFY(WaitForTail(alice, "bob DISCONNECTED\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(alice.UserNames(), (QStringList{"carol"}), kWait);

    // Bob comes back and joins again.
    bob.Connect(address, server.GetPort());
    // The transcript still holds the first session, but its end has moved on, so this waits for
    // the new welcome.
    QVERIFY(WaitForTail(bob, "You are CONNECTED\r\n"));
    bob.Join("bob");
    QVERIFY(WaitForTail(bob, "You JOINED the discussion\r\n"));

    // The server goes down: both are told, lists and nick displays empty.
    QVERIFY(server.Signal(SIGTERM));
    for (CChatClient* pClient : {&alice, &bob})
        QVERIFY(
            QTest::qWaitFor([&] { return pClient->Transcript().contains("Server is going down......\r\n"); }, kWait));
    QCOMPARE(bob.Users()->count(), 0);
    QCOMPARE(bob.NickShown(), QByteArray());
    QVERIFY(server.WaitForExit());
    // SIGTERM is an orderly end: the clients are told first and the exit code is 0.
    QCOMPARE(server.GetExitCode(), 0);
}

void TestEndToEnd::chatOverIPv6_data()
{
    QTest::addColumn<QString>("listen");
    // The first row binds the loopback address alone, the second all IPv6 addresses; the clients
    // reach both through ::1.
    QTest::newRow("server on ::1") << "::1";
    QTest::newRow("server on ::") << "::";
}

void TestEndToEnd::chatOverIPv6()
{
    QFETCH(QString, listen);
    // Port 0 lets the system choose. The probe lives just as long as the if statement, so its port
    // is free again before the server starts.
    if (QTcpServer probe; !probe.listen(QHostAddress::LocalHostIPv6, 0))
        QSKIP("this machine has no IPv6 loopback address (::1)");
    CServerProcess server;
    QVERIFY2(server.Start({"--listen", listen}), qPrintable(server.GetErrorString()));
    // An IPv6 address is printed in brackets to set it apart from the port, as in "listening on
    // [::1]:" followed by the number.
    QVERIFY2(server.GetStandardOutput().startsWith("listening on [" + listen.toLatin1() + "]:"),
             server.GetStandardOutput().constData());

    // The address typed into the Connect dialog as a user would type it.
    CChatClient alice;
    alice.Connect(QStringLiteral("::1"), server.GetPort());
    QVERIFY(alice.Socket());
    QVERIFY(WaitForTail(alice, "You are CONNECTED\r\n"));
    alice.Join("alice");
    QVERIFY(WaitForTail(alice, "You JOINED the discussion\r\n"));

    CLineClient bob;
    QVERIFY(bob.ConnectWelcomed(QHostAddress::LocalHostIPv6, server.GetPort()));
    bob.SendLine("JOIN bob");
    QVERIFY(WaitForTail(alice, "bob has joined\r\n"));
    alice.Say("hello over IPv6");
    QVERIFY(WaitForTail(alice, "<alice>: hello over IPv6\r\n"));
    bool bHeard = false;
    for (const QByteArray& line : bob.ReadThrough("SAY alice hello over IPv6"))
        bHeard |= line == "SAY alice hello over IPv6";
    QVERIFY(bHeard);
    QCOMPARE(server.Stop(), 0);
}

void TestEndToEnd::nameWithARefusedAddressFirst()
{
    CServerProcess server;
    QVERIFY2(server.Start({"--listen", "127.0.0.1"}), qPrintable(server.GetErrorString()));
    // The name's addresses come from a resolver the test controls: nothing listens
    // on the first, the server on the second.
    QStringList asked;
    AfxSetHostLookupHook(
        [&asked](const QString& strName, QObject* pContext, std::function<void(const QHostInfo&)> done) {
        asked << strName;
        // The answer comes from the event loop, after the hook has returned, as a real lookup's
        // would. done is copied because the parameter is gone by then, and with pContext as
        // receiver the call is dropped if that object is destroyed first.
        QTimer::singleShot(0, pContext, [done] {
            QHostInfo info;
            info.setAddresses({QHostAddress("127.0.0.2"), QHostAddress::LocalHost});
            done(info);
        });
    });
    CChatClient alice;
    alice.Connect(QStringLiteral("chat.test"), server.GetPort());
    // The hook refers to the local list asked, so it is taken out before that list goes out of
    // scope.
    AfxSetHostLookupHook(nullptr);
    QCOMPARE(asked, QStringList{"chat.test"});
    QVERIFY(alice.Socket());
    QVERIFY(WaitForTail(alice, "You are CONNECTED\r\n"));
    // The refused first address is passed over without a word to the user.
    QVERIFY(!alice.Transcript().contains("Couldn't connect"));
    alice.Join("alice");
    QVERIFY(WaitForTail(alice, "You JOINED the discussion\r\n"));
}

void TestEndToEnd::serverKilledMidConversation()
{
    CServerProcess server;
    QVERIFY2(server.Start({"--listen", "127.0.0.1"}), qPrintable(server.GetErrorString()));
    CChatClient alice, bob;
    for (CChatClient* pClient : {&alice, &bob})
    {
        pClient->Connect(server.GetAddress().toString(), server.GetPort());
        QVERIFY(WaitForTail(*pClient, "You are CONNECTED\r\n"));
    }
    alice.Join("alice");
    QVERIFY(WaitForTail(alice, "You JOINED the discussion\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(bob.UserNames(), QStringList{"alice"}, kWait);
    // The ports are noted while the sockets exist; after the kill they are the one handle left for
    // looking up the connections' states.
    const quint16 alicePort = LocalPortOf(alice.Socket()->GetSocketHandle());
    const quint16 bobPort = LocalPortOf(bob.Socket()->GetSocketHandle());

    // Killed: no DOWN, the kernel just closes the server's connections.
    QVERIFY(server.Signal(SIGKILL));
    QVERIFY(server.WaitForExit());
    for (CChatClient* pClient : {&alice, &bob})
        QVERIFY(WaitForTail(*pClient, "You are DISCONNECTED\r\n"));
    // Leaves time for a second, unwanted report to reach the transcripts before the lines are
    // counted.
    QTest::qWait(50);
    for (CChatClient* pClient : {&alice, &bob})
    {
        QCOMPARE(pClient->Transcript().count("DISCONNECTED"), 1);
        QVERIFY(!pClient->Transcript().contains("going down"));
        QCOMPARE(pClient->Users()->count(), 0);
        QCOMPARE(pClient->NickShown(), QByteArray());
    }
    // A connection stays in CLOSE_WAIT when the peer has closed it and this side has not. Being
    // out of that state shows that the window closed its own socket too.
    QVERIFY(!IsInCloseWait(alicePort));
    QVERIFY(!IsInCloseWait(bobPort));

    // The server is back (on another port): CONNECT asks for it and gets in.
    CServerProcess again;
    QVERIFY2(again.Start({"--listen", "127.0.0.1"}), qPrintable(again.GetErrorString()));
    alice.Connect(again.GetAddress().toString(), again.GetPort());
    QVERIFY(WaitForTail(alice, "You are CONNECTED\r\n"));
    // This line would appear if the window still took itself for connected after the kill.
    QVERIFY(!alice.Transcript().contains("already CONNECTED"));
    alice.Join("alice");
    QVERIFY(WaitForTail(alice, "You JOINED the discussion\r\n"));
    QCOMPARE(alice.NickShown(), QByteArray("alice"));
}

QTEST_MAIN(TestEndToEnd)
#include "test_end_to_end.moc"
