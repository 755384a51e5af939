// The eight commands against a loopback peer that plays the server.
#include "protocol/ServerMessage.h"
#include "res/DrovikResources.h"
#include "tests/commands/ChatClient.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

// How far Reach takes a session. Joined builds on Connected, so Reach goes through the greeting
// and the first list before it joins. The data tables carry the value as an int, and the tests
// cast it back to State.
enum State
{
    NotConnected,
    Connected,
    Joined
};

// Lets whatever the event loop still holds (a second notice, say) arrive.
void SpinEvents()
{
    // Twenty passes, each bounded at 5 ms, rather than one: an event handled in one pass may cause
    // another that only a later pass can pick up.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The server's side of one connection, in the test process.
struct CPeer
{
    // Client and peer run in one thread and share the event loop. Nothing reaches received unless
    // the loop turns, so each wait here uses qWaitFor, which keeps processing events, and not a
    // blocking call.
    QTcpServer server;
    // Null until Accept succeeds, so Send must not be called before. The socket belongs to server,
    // which deletes it along with itself.
    QTcpSocket* pLink = nullptr;
    QByteArray received;

    // Port 0 lets the system choose a free port, so two peers can listen at once, as the reconnect
    // tests need. Port() gives the number chosen.
    CPeer() { server.listen(QHostAddress::LocalHost, 0); }
    quint16 Port() const { return server.serverPort(); }

    // Call this after the client has started to connect. It returns false if no connection arrives
    // within 30 seconds; otherwise it starts collecting before the peer has sent anything, so
    // answers to the peer's own lines end up in received.
    bool Accept()
    {
        if (!QTest::qWaitFor([this] { return server.hasPendingConnections(); }, 30000))
            return false;
        pLink = server.nextPendingConnection();
        QObject::connect(pLink, &QTcpSocket::readyRead, pLink, [this] { received += pLink->readAll(); });
        return true;
    }
    void Send(const QByteArray& line)
    {
        // Callers pass the line without its ending, since CR LF is added here. The flush hands the
        // bytes to the system at once instead of leaving them for the next turn of the event loop.
        pLink->write(line + "\r\n");
        pLink->flush();
    }
    // Waits until what the client sent ends with tail, and hands over everything
    // received up to then.
    QByteArray TakeThrough(const QByteArray& tail)
    {
        // On a timeout the caller's comparison shows what did arrive.
        (void)QTest::qWaitFor([&] { return received.endsWith(tail); }, 30000);
        QByteArray all = received;
        received.clear();
        return all;
    }
};

// A client in the given state with its peer: connected means welcomed; joined
// means the peer confirmed the nick "owl".
struct CSession
{
    // Members are destroyed in reverse order, so the peer and its end of the link go first and the
    // client last.
    CChatClient client;
    CPeer peer;

    // Plays the server's part step by step and compares each client line exactly, so an extra or
    // missing line fails here and not later in a test. It is meant to be called once on a new
    // session; false means the state was not reached.
    bool Reach(State state)
    {
        if (state == NotConnected)
            return true;
        client.Connect(QStringLiteral("127.0.0.1"), peer.Port());
        if (!client.Socket() || !peer.Accept())
            return false;
        peer.Send("WELCOME");
        // The client answers the greeting with a list request that has a blank after LIST. Taking
        // it here also empties received, so that later checks start from nothing.
        if (peer.TakeThrough("LIST \r\n") != "LIST \r\n")
            return false;
        // Three names must give three rows. Tests rely on these names: owl is the client's own
        // nick, and elk is the one it whispers to.
        peer.Send("LIST owl elk fox");
        if (!QTest::qWaitFor([this] { return client.Users()->count() == 3; }, 30000))
            return false;
        if (state == Joined)
        {
            client.Join(QStringLiteral("owl"));
            if (peer.TakeThrough("JOIN owl\r\n") != "JOIN owl\r\n")
                return false;
            // The client counts as joined only once this answer arrives. It then asks for the list
            // again, and that request has to be taken off as well, or it would show up in the
            // first SentSoFar of a test.
            peer.Send("JOIN owl has joined");
            if (peer.TakeThrough("LIST \r\n") != "LIST \r\n")
                return false;
        }
        // Guards both directions: a Connected session must not count as joined, and a Joined one
        // must.
        return client.Socket() && client.IsJoined() == (state == Joined);
    }

    // What the client sent since the last look: the document's list request
    // serves as a marker, since it goes out after whatever came before.
    QByteArray SentSoFar()
    {
        // Without a socket no marker can be sent, so the result is empty at once. Rows that end
        // disconnected therefore compare with an empty string.
        if (!client.Socket())
            return QByteArray();
        client.doc.RequestUserList();
        QByteArray all = peer.TakeThrough("LIST \r\n");
        // Cuts off the marker itself: "LIST " is five bytes and CR LF two, seven in all. After one
        // SAY, "SAY hello\r\nLIST \r\n" becomes "SAY hello\r\n"; if nothing was sent, the result
        // is empty.
        all.chop(7);
        return all;
    }
};

const int kButtons[] = {IDC_CONNECT,     IDC_DISCONNECT,  IDC_JOIN, IDC_BYE,
                        IDC_HELP_BUTTON, IDC_CHANGE_NICK, IDC_SAY,  IDC_WHISPER};

// Cancels whichever of the client's dialogs opens and remembers its caption.
struct CDialogSeen
{
    // Stays empty if no watched dialog opens, which is what the rows with an empty dialog column
    // expect. If several open, the last one wins.
    QString caption;
    std::unique_ptr<ModalWatch> watches[4];
    // Create the object before the click: a modal dialog holds up click() until it closes, so
    // nothing after the click could dismiss it. The handlers keep a pointer to this object, so it
    // must stay where it is.
    CDialogSeen()
    {
        const QString captions[] = {"Connect", "Join", "Change Nick", "HELP"};
        // The caption is copied into each handler because the captions array is gone when the
        // constructor returns, long before a dialog opens.
        for (int i = 0; i < 4; ++i)
            watches[i] = std::make_unique<ModalWatch>(captions[i], [this, c = captions[i]](QWidget* pDialog) {
                caption = c;
                QTest::keyClick(pDialog->focusWidget() ? pDialog->focusWidget() : pDialog, Qt::Key_Escape);
            });
    }
};

}  // namespace

// Qt Test finds the private slots by name and runs a slot ending in _data first, to fill the rows
// for the test it is named after. Each test sets up its own client and peer, so none depends on a
// connection left by another.
class TestCommands : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { InstallDrovikResources(); }

    void commandInEachState_data();
    void commandInEachState();
    void sayWithEmptyInput();
    void pastedLinesAreSentAsOneLine_data();
    void pastedLinesAreSentAsOneLine();
    void enterWhileNotJoinedKeepsTheText();
    void whisperWithNobodySelected();
    void byeSendsTheConfirmedNick();
    void joinTwiceBeforeAnAnswer();
    void byeRefusesAtOnce();
    void disconnectEmptiesListKeepsNick();
    void connectAfterServerClosedTheLink_data();
    void connectAfterServerClosedTheLink();
    void connectAfterDownDropsTheOldConnection();
    void failedConnection();
    void changeNickSendsAndRecordsTheNick();
    void changeNickWithEmptyNickSendsNothing();
    void upAndDownRecallSentLines_data();
    void upAndDownRecallSentLines();
};

// Eight buttons in three states give 24 rows. notice is the exact text the click adds to the
// transcript, dialog the caption that opens, sent the bytes the peer gets, and stillConnected
// whether a socket remains afterwards.
void TestCommands::commandInEachState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("button");
    QTest::addColumn<QByteArray>("notice");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("stillConnected");

    struct Row
    {
        const char* name;
        State state;
        int button;
        const char* notice;
        const char* dialog;
        const char* sent;
        bool connected;
    };
    // The notices are compared byte for byte, including blanks before CR LF. DISCONNECT, for
    // instance, ends its text with a full stop when there was no connection and without one when
    // it closes a link.
    const Row rows[] = {
        {"none: CONNECT", NotConnected, IDC_CONNECT, "", "Connect", "", false},
        {"none: DISCONNECT", NotConnected, IDC_DISCONNECT, "You are DISCONNECTED.\r\n", "", "", false},
        {"none: JOIN", NotConnected, IDC_JOIN, "First connect to server,then use JOIN.\r\n", "", "", false},
        {"none: BYE", NotConnected, IDC_BYE, "You aren't even CONNECTED. \r\n", "", "", false},
        {"none: HELP", NotConnected, IDC_HELP_BUTTON, "", "HELP", "", false},
        {"none: CHANGE NICK", NotConnected, IDC_CHANGE_NICK, "You aren't even CONNECTED. \r\n", "", "", false},
        {"none: SAY", NotConnected, IDC_SAY, "", "", "", false},
        {"none: WHISPER", NotConnected, IDC_WHISPER, "You can't WHISPER, you aren't CONNECTED.\r\n", "", "", false},
        {"connected: CONNECT", Connected, IDC_CONNECT, "You have already CONNECTED to server.\r\n", "", "", true},
        {"connected: DISCONNECT", Connected, IDC_DISCONNECT, "You are DISCONNECTED\r\n", "", "", false},
        {"connected: JOIN", Connected, IDC_JOIN, "", "Join", "", true},
        {"connected: BYE", Connected, IDC_BYE, "You are CONNECTED but you haven't JOINED,noone hears you. \r\n", "", "",
         true},
        {"connected: HELP", Connected, IDC_HELP_BUTTON, "", "HELP", "", true},
        {"connected: CHANGE NICK", Connected, IDC_CHANGE_NICK,
         "You are CONNECTED but you have no nick. Use JOIN first.\r\n", "", "", true},
        {"connected: SAY", Connected, IDC_SAY, "", "", "", true},
        {"connected: WHISPER", Connected, IDC_WHISPER, "You can't WHISPER, you haven't JOINED.\r\n", "", "", true},
        {"joined: CONNECT", Joined, IDC_CONNECT, "You have already CONNECTED to server.\r\n", "", "", true},
        {"joined: DISCONNECT", Joined, IDC_DISCONNECT, "You are DISCONNECTED\r\n", "", "", false},
        {"joined: JOIN", Joined, IDC_JOIN, "You have already JOINED. \r\n", "", "", true},
        {"joined: BYE", Joined, IDC_BYE, "Now you are away. \r\n", "", "BYE owl\r\n", true},
        {"joined: HELP", Joined, IDC_HELP_BUTTON, "", "HELP", "", true},
        {"joined: CHANGE NICK", Joined, IDC_CHANGE_NICK, "", "Change Nick", "", true},
        {"joined: SAY", Joined, IDC_SAY, "", "", "SAY hello\r\n", true},
        {"joined: WHISPER", Joined, IDC_WHISPER, "!!!<owl>: hello\r\n", "", "WHISPER elk hello\r\n", true},
    };
    // The casts make each value's type match its column exactly; Qt Test checks this at run time
    // and does not convert.
    for (const Row& row : rows)
        QTest::newRow(row.name) << int(row.state) << row.button << QByteArray(row.notice) << QString(row.dialog)
                                << QByteArray(row.sent) << row.connected;
}

void TestCommands::commandInEachState()
{
    QFETCH(int, state);
    QFETCH(int, button);
    QFETCH(QByteArray, notice);
    QFETCH(QString, dialog);
    QFETCH(QByteArray, sent);
    QFETCH(bool, stillConnected);

    CSession session;
    QVERIFY(session.Reach(State(state)));
    CChatClient& client = session.client;
    if (state != NotConnected)
    {
        // elk's row is looked up by name, so the test doesn't depend on the order in which the
        // list shows the users. The selection and the text matter to WHISPER and SAY, but they are
        // set for every button alike.
        client.Users()->setCurrentRow(client.UserNames().indexOf("elk"));
        client.Input()->setText("hello");
    }
    // Taken after Reach, because connecting and joining leave their own lines in the transcript.
    // Only what the click adds is compared.
    const QByteArray before = client.Transcript();
    const QByteArray nickBefore = client.NickShown();

    CDialogSeen seen;
    client.Button(button)->click();

    QCOMPARE(seen.caption, dialog);
    QCOMPARE(client.Transcript(), before + notice);
    QCOMPARE(client.Socket() != nullptr, stillConnected);
    // This sends a list request of its own if there is still a socket, so it comes after the
    // checks of the transcript and the socket.
    QCOMPARE(session.SentSoFar(), sent);
    QCOMPARE(client.NickShown(), nickBefore);  // no command writes the nick display
    // BYE is left out because it sends the nick and not the text in the field.
    if (!sent.isEmpty() && button != IDC_BYE)
        QCOMPARE(client.Input()->text(), QString());  // sent text leaves the field
}

// An empty field is no reason to refuse: the command goes out with nothing after its blank.
void TestCommands::sayWithEmptyInput()
{
    CSession session;
    QVERIFY(session.Reach(Joined));
    session.client.Button(IDC_SAY)->click();
    QCOMPARE(session.SentSoFar(), QByteArray("SAY \r\n"));
    QVERIFY(!session.client.Transcript().contains("SAY"));  // no echo of one's own words
}

// A CR LF pair becomes one blank, not two, and a lone CR or LF one blank each. A tab stays, and
// other control characters vanish without a blank: in the third row the two bytes go, but the
// printable "[2J" after them remains.
void TestCommands::pastedLinesAreSentAsOneLine_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("SAY: CR LF then a command")
        << IDC_SAY << QString("hi\r\nNICK evil") << QString("hi NICK evil") << QByteArray("SAY hi NICK evil\r\n");
    QTest::newRow("SAY: lone LF and CR, a tab kept")
        << IDC_SAY << QString("a\nb\rc\td") << QString("a b c\td") << QByteArray("SAY a b c\td\r\n");
    QTest::newRow("SAY: other control characters dropped")
        << IDC_SAY << QString("a\x01\x1b[2Jb") << QString("a[2Jb") << QByteArray("SAY a[2Jb\r\n");
    QTest::newRow("WHISPER: CR LF then a command")
        << IDC_WHISPER << QString("psst\r\nBYE owl") << QString("psst BYE owl")
        << QByteArray("WHISPER elk psst BYE owl\r\n");
}

void TestCommands::pastedLinesAreSentAsOneLine()
{
    QFETCH(int, button);
    QFETCH(QString, pasted);
    QFETCH(QString, shown);
    QFETCH(QByteArray, sent);
    CSession session;
    QVERIFY(session.Reach(Joined));
    CChatClient& client = session.client;
    // Whatever this call sends is taken off by the SentSoFar that follows, so the last comparison
    // sees only the pasted text.
    client.Whisper(QStringLiteral("elk"), QString());  // selects elk
    (void)session.SentSoFar();
    client.Input()->setFocus();
    QGuiApplication::clipboard()->setText(pasted);
    client.Input()->paste();  // as the field's context menu does
    // The field shows exactly what goes out.
    QCOMPARE(client.Input()->text(), shown);
    // A line break that got through would end the command early, and the peer would read the rest,
    // such as "NICK evil", as a command of its own.
    client.Button(button)->click();
    QCOMPARE(session.SentSoFar(), sent);
}

// A refused line must not be lost: the user can send it after joining. The peer gets nothing, and
// the field still holds the text.
void TestCommands::enterWhileNotJoinedKeepsTheText()
{
    CSession session;
    QVERIFY(session.Reach(Connected));
    session.client.Say(QStringLiteral("not yet"));
    QCOMPARE(session.client.Input()->text(), QString("not yet"));
    QCOMPARE(session.SentSoFar(), QByteArray());
}

void TestCommands::whisperWithNobodySelected()
{
    CSession session;
    QVERIFY(session.Reach(Joined));
    session.client.Users()->clearSelection();
    session.client.Input()->setText("psst");
    const QByteArray before = session.client.Transcript();
    session.client.Button(IDC_WHISPER)->click();
    // The two blanks enclose the empty name: one follows WHISPER, the other comes before the text.
    // The local echo appears just as it does with a receiver.
    QCOMPARE(session.SentSoFar(), QByteArray("WHISPER  psst\r\n"));
    QCOMPARE(session.client.Transcript(), before + "!!!<owl>: psst\r\n");
}

// Three nicks are kept apart here: the socket's, which the server confirmed, the document's, which
// was last asked for, and the one on display. BYE sends the first and clears it, and leaves the
// other two alone.
void TestCommands::byeSendsTheConfirmedNick()
{
    CSession session;
    QVERIFY(session.Reach(Joined));
    // The requested nick moved on (a refused change); BYE names the confirmed one.
    session.client.doc.m_strRequestedNick = "elk";
    session.client.Button(IDC_BYE)->click();
    QCOMPARE(session.SentSoFar(), QByteArray("BYE owl\r\n"));
    QVERIFY(!session.client.IsJoined());
    QCOMPARE(QByteArray::fromStdString(session.client.Socket()->GetNick().str()), QByteArray());
    QCOMPARE(session.client.NickShown(), QByteArray("owl"));  // until the server's echo
    QCOMPARE(QByteArray::fromStdString(session.client.doc.m_strRequestedNick.str()), QByteArray("elk"));
}

void TestCommands::joinTwiceBeforeAnAnswer()
{
    CSession session;
    QVERIFY(session.Reach(Connected));
    // The second JOIN is accepted because the client isn't joined until an answer comes. Both
    // requests go out in order, and the later nick replaces the earlier as the one being waited
    // for.
    session.client.Join(QStringLiteral("owl"));
    session.client.Join(QStringLiteral("elk"));
    QCOMPARE(session.SentSoFar(), QByteArray("JOIN owl\r\nJOIN elk\r\n"));
    QCOMPARE(QByteArray::fromStdString(session.client.doc.m_strRequestedNick.str()), QByteArray("elk"));
    // Only the answer for the second nick counts as ours.
    session.peer.Send("JOIN owl has joined");
    // Waiting for the line to appear proves that the client has handled the answer. Without that,
    // the check that it is still not joined could pass merely because nothing had arrived.
    QVERIFY(QTest::qWaitFor([&] { return session.client.Transcript().endsWith("owl has joined\r\n"); }, 30000));
    QVERIFY(!session.client.IsJoined());
}

// The peer never answers the BYE, so the refusals can only come from the state the click itself
// changed.
void TestCommands::byeRefusesAtOnce()
{
    CSession session;
    QVERIFY(session.Reach(Joined));
    CChatClient& client = session.client;
    client.Button(IDC_BYE)->click();
    QCOMPARE(session.SentSoFar(), QByteArray("BYE owl\r\n"));
    const QByteArray before = client.Transcript();
    client.Input()->setText("still here");
    CDialogSeen seen;
    client.Button(IDC_WHISPER)->click();
    client.Button(IDC_SAY)->click();
    client.Button(IDC_CHANGE_NICK)->click();
    QCOMPARE(seen.caption, QString());
    // Three clicks but two notices, since SAY refuses silently. Their order follows the order of
    // the clicks.
    QCOMPARE(client.Transcript(), before + "You can't WHISPER, you haven't JOINED.\r\n"
                                           "You are CONNECTED but you have no nick. Use JOIN first.\r\n");
    QCOMPARE(session.SentSoFar(), QByteArray());
    QCOMPARE(client.Input()->text(), QString("still here"));
}

// DISCONNECT clears the user list but leaves the nick on display. When the server closes the link,
// the display is emptied too, as connectAfterServerClosedTheLink checks.
void TestCommands::disconnectEmptiesListKeepsNick()
{
    CSession session;
    QVERIFY(session.Reach(Joined));
    QCOMPARE(session.client.NickShown(), QByteArray("owl"));
    session.client.Button(IDC_DISCONNECT)->click();
    QVERIFY(!session.client.Socket());
    QCOMPARE(session.client.Users()->count(), 0);
    QCOMPARE(session.client.NickShown(), QByteArray("owl"));
    QVERIFY(session.client.Transcript().endsWith("You are DISCONNECTED\r\n"));
    // The peer sees the connection end, and no BYE came first.
    QVERIFY(QTest::qWaitFor(
        [&] { return session.peer.pLink->state() == QAbstractSocket::UnconnectedState || session.peer.pLink->atEnd(); },
        30000));
    QVERIFY(!session.peer.received.contains("BYE"));
}

void TestCommands::connectAfterServerClosedTheLink_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("welcomed");
    QTest::addColumn<bool>("reset");
    QTest::newRow("connected, the server closes") << int(Connected) << true << false;
    QTest::newRow("joined, the server closes") << int(Joined) << true << false;
    QTest::newRow("joined, the server resets") << int(Joined) << true << true;
    // This row doesn't go through Reach. Its state only says that the client must not count as
    // joined after the close.
    QTest::newRow("before the greeting, the server closes") << int(Connected) << false << false;
}

void TestCommands::connectAfterServerClosedTheLink()
{
    QFETCH(int, state);
    QFETCH(bool, welcomed);
    QFETCH(bool, reset);
    CSession session;
    CChatClient& client = session.client;
    if (welcomed)
    {
        QVERIFY(session.Reach(State(state)));
    }
    else
    {
        client.Connect(QStringLiteral("127.0.0.1"), session.peer.Port());
        QVERIFY(client.Socket() && session.peer.Accept());
        // A list sent without a greeting still fills the window, which gives the close something
        // to clear.
        session.peer.Send("LIST owl elk");
        QVERIFY(QTest::qWaitFor([&] { return client.Users()->count() == 2; }, 30000));
    }
    QVERIFY(client.Users()->count() > 0);
    // The port is read while the link is up, because it is used after the close to find this
    // connection among the system's sockets.
    const quint16 nLocalPort = LocalPortOf(client.Socket()->GetSocketHandle());
    QVERIFY(nLocalPort != 0);
    const QByteArray before = client.Transcript();

    if (reset)
    {
        // Lingering switched on with a time of zero makes closing the socket send a TCP reset
        // instead of an orderly end. It has to be set before abort(), while the descriptor is
        // still valid.
        const linger lin{1, 0};
        ::setsockopt(int(session.peer.pLink->socketDescriptor()), SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
        session.peer.pLink->abort();
    }
    else
    {
        session.peer.pLink->disconnectFromHost();
    }
    QVERIFY(QTest::qWaitFor([&] { return client.Transcript().endsWith("You are DISCONNECTED\r\n"); }, 30000));
    // The window shows what it shows after DOWN: nobody, no nick, one notice; the
    // dead link is not held half-open.
    SpinEvents();
    // The wait above ends at the first notice. Comparing the whole transcript after the extra
    // event passes also catches a second one.
    QCOMPARE(client.Transcript(), before + "You are DISCONNECTED\r\n");
    QCOMPARE(client.Users()->count(), 0);
    QCOMPARE(client.NickShown(), QByteArray());
    // CLOSE_WAIT is the TCP state of an end whose partner has closed while it has not. A client
    // that noticed the close but kept its descriptor open would stay in it.
    QVERIFY(!IsInCloseWait(nLocalPort));

    // Until CONNECT, the commands treat it as the connection they had.
    QVERIFY(client.Socket());
    QCOMPARE(client.IsJoined(), state == Joined);

    // CONNECT drops it without a word and asks for a server; cancelled, the user
    // is not connected.
    {
        // The watches live only in this block, so they are gone before the client connects to the
        // second peer.
        CDialogSeen seen;
        client.Button(IDC_CONNECT)->click();
        QCOMPARE(seen.caption, QString("Connect"));
    }
    QVERIFY(!client.Socket());
    QCOMPARE(client.Transcript(), before + "You are DISCONNECTED\r\n");

    // The next server is a fresh start.
    CPeer second;
    client.Connect(QStringLiteral("127.0.0.1"), second.Port());
    QVERIFY(client.Socket());
    QVERIFY(second.Accept());
    second.Send("WELCOME");
    QCOMPARE(second.TakeThrough("LIST \r\n"), QByteArray("LIST \r\n"));
    QVERIFY(client.Transcript().endsWith("You are CONNECTED\r\n"));
    // A refusal shows that CONNECT now sees a live link. If the old closed state had carried over,
    // it would drop the new connection and ask for a server again.
    client.Button(IDC_CONNECT)->click();
    QVERIFY(client.Transcript().endsWith("You have already CONNECTED to server.\r\n"));
}

void TestCommands::connectAfterDownDropsTheOldConnection()
{
    CSession session;
    QVERIFY(session.Reach(Joined));
    // The peer only announces the shutdown and leaves its end open, so here it is CONNECT, not a
    // closing link, that ends the connection.
    session.peer.Send("DOWN");
    QVERIFY(
        QTest::qWaitFor([&] { return session.client.Transcript().endsWith("Server is going down......\r\n"); }, 30000));
    const QByteArray before = session.client.Transcript();

    // Cancelled: the old connection is gone all the same, without a notice.
    {
        CDialogSeen seen;
        session.client.Button(IDC_CONNECT)->click();
        QCOMPARE(seen.caption, QString("Connect"));
    }
    QVERIFY(!session.client.Socket());
    QCOMPARE(session.client.Transcript(), before);

    // A new connection to a server that greets starts fresh: not down any more.
    CPeer second;
    session.client.Connect(QStringLiteral("127.0.0.1"), second.Port());
    QVERIFY(session.client.Socket());
    QVERIFY(second.Accept());
    second.Send("WELCOME");
    QCOMPARE(second.TakeThrough("LIST \r\n"), QByteArray("LIST \r\n"));
    // Tells whether the going-down mark was cleared: had it survived, this click would drop the
    // new link as the first one did.
    session.client.Button(IDC_CONNECT)->click();
    QVERIFY(session.client.Socket());
    QVERIFY(session.client.Transcript().endsWith("You have already CONNECTED to server.\r\n"));
}

void TestCommands::failedConnection()
{
    CChatClient client;
    quint16 closedPort;
    {
        // Listening briefly makes the system name a free port. The block then destroys the server,
        // so nothing listens there and the connection is refused.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        closedPort = probe.serverPort();
    }
    client.Connect(QStringLiteral("127.0.0.1"), closedPort);
    QVERIFY(!client.Socket());
    QCOMPARE(client.Transcript(), QByteArray("Couldn't connect to server.......  TRY AGAIN!\r\n"));
    // Address and port are kept even though the attempt failed.
    QCOMPARE(QByteArray::fromStdString(client.view.m_strServer.str()), QByteArray("127.0.0.1"));
    QCOMPARE(client.view.m_nPort, UINT(closedPort));
}

void TestCommands::changeNickSendsAndRecordsTheNick()
{
    CSession session;
    QVERIFY(session.Reach(Joined));
    session.client.ChangeNick(QStringLiteral("elk"));
    QCOMPARE(session.SentSoFar(), QByteArray("NICK elk\r\n"));
    // The requested nick is recorded on sending, before any answer. The display follows only when
    // the server's NICK line, old nick first and new one second, comes back.
    QCOMPARE(QByteArray::fromStdString(session.client.doc.m_strRequestedNick.str()), QByteArray("elk"));
    session.peer.Send("NICK owl elk");
    QVERIFY(QTest::qWaitFor([&] { return session.client.NickShown() == "elk"; }, 30000));
}

void TestCommands::changeNickWithEmptyNickSendsNothing()
{
    CSession session;
    QVERIFY(session.Reach(Joined));
    // Enter in the empty field confirms the dialog; nothing goes out.
    session.client.ChangeNick(QString());
    QCOMPARE(session.SentSoFar(), QByteArray());
    // The nick asked for earlier must survive, since an empty one was never requested.
    QCOMPARE(QByteArray::fromStdString(session.client.doc.m_strRequestedNick.str()), QByteArray("owl"));
}

void TestCommands::upAndDownRecallSentLines_data()
{
    // sent: the lines sent, in order ("w:" before a line whispers it to elk, "!"
    // before it types it while not joined, so that it is not sent); typed: what is
    // typed afterwards; keys: U for Up, D for Down.
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("shown");

    const QStringList abc{"alpha", "beta", "gamma"};
    // With no history there is nothing to recall, and Up must not wipe what is being typed.
    QTest::newRow("nothing sent: Up keeps the text") << QStringList() << "draft"
                                                     << "U"
                                                     << "draft";
    QTest::newRow("Up: the newest") << abc << ""
                                    << "U"
                                    << "gamma";
    QTest::newRow("Up Up: the one before") << abc << ""
                                           << "UU"
                                           << "beta";
    QTest::newRow("Up stops at the oldest") << abc << ""
                                            << "UUUUU"
                                            << "alpha";
    QTest::newRow("Up Up Down") << abc << ""
                                << "UUD"
                                << "gamma";
    // The typed text acts as an entry after the newest line. The keys give gamma, beta, gamma and
    // then "half typed" again.
    QTest::newRow("Down past the newest: the typed text") << abc << "half typed"
                                                          << "UUDD"
                                                          << "half typed";
    QTest::newRow("Down past the newest stays there") << abc << "half typed"
                                                      << "UDDD"
                                                      << "half typed";
    QTest::newRow("Down alone changes nothing") << abc << "half typed"
                                                << "D"
                                                << "half typed";
    QTest::newRow("whispers too") << QStringList{"alpha", "w:psst"} << ""
                                  << "U"
                                  << "psst";
    // Speech and whispers share one history in the order sent: psst stands between gamma and
    // alpha, so the third Up reaches alpha.
    QTest::newRow("whispers in their place") << QStringList{"alpha", "w:psst", "gamma"} << ""
                                             << "UUU"
                                             << "alpha";
    // Sending beta twice in a row leaves one entry, so the second Up is already at alpha.
    QTest::newRow("a repeated line once") << QStringList{"alpha", "beta", "beta"} << ""
                                          << "UU"
                                          << "alpha";
    // The empty line does go out, as a bare SAY, but leaves no entry.
    QTest::newRow("an empty line is not kept") << QStringList{"alpha", ""} << ""
                                               << "U"
                                               << "alpha";
    QTest::newRow("a line not sent is not kept") << QStringList{"alpha", "!unsent"} << ""
                                                 << "U"
                                                 << "alpha";
    QStringList many;
    for (int i = 1; i <= 105; ++i)
        many << QString::number(i);
    QTest::newRow("the last 100") << many << "" << QString(100, 'U') << "6";
    QTest::newRow("no further back than 100") << many << "" << QString(101, 'U') << "6";
    // The 101st Up stays at 6 and must not be counted. From there 99 Downs lead to 105, and the
    // hundredth brings back the typed x.
    QTest::newRow("the last 100, back down") << many << "x" << QString(101, 'U') + QString(100, 'D') << "x";
}

void TestCommands::upAndDownRecallSentLines()
{
    QFETCH(QStringList, sent);
    QFETCH(QString, typed);
    QFETCH(QString, keys);
    QFETCH(QString, shown);

    CSession session;
    QVERIFY(session.Reach(Joined));
    CChatClient& client = session.client;
    QByteArray expected;
    for (const QString& line : sent)
    {
        if (line.startsWith('!'))
        {
            // Typed while not joined: SAY refuses and the text stays; it is cleared by hand.
            client.Socket()->SetJoined(FALSE);
            // The flag is switched on the client alone, without the peer knowing. It must be set
            // again before the next line, or that one would be refused too.
            client.Say(line.mid(1));
            client.Socket()->SetJoined(TRUE);
            client.Input()->clear();
        }
        else if (line.startsWith("w:"))
        {
            client.Whisper("elk", line.mid(2));
            expected += "WHISPER elk " + line.mid(2).toUtf8() + "\r\n";
        }
        else
        {
            client.Say(line);
            expected += "SAY " + line.toUtf8() + "\r\n";
        }
    }
    // One look covers all lines, so it checks their order as well, and that a line marked "!"
    // never went out.
    QCOMPARE(session.SentSoFar(), expected);
    QCOMPARE(client.Input()->text(), QString());

    // Typing starts from an empty field, as just checked. Real key events are used so that text
    // and arrows take the same way as a user's.
    QTest::keyClicks(client.Input(), typed);
    for (const QChar key : keys)
        QTest::keyClick(client.Input(), key == 'U' ? Qt::Key_Up : Qt::Key_Down);
    QCOMPARE(client.Input()->text(), shown);

    // The recalled text is sent like typed text.
    if (!shown.isEmpty())
    {
        // Recalling brings back the words only, not how they were sent: a whispered psst goes out
        // here as "SAY psst".
        QTest::keyClick(client.Input(), Qt::Key_Return);
        QCOMPARE(session.SentSoFar(), "SAY " + shown.toUtf8() + "\r\n");
    }
}

// The class with Q_OBJECT is declared in a .cpp file, so the code moc generates for it has to be
// included below, after the class.
QTEST_MAIN(TestCommands)
#include "test_commands.moc"
