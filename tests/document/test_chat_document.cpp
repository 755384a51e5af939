// The chat document over a loopback connection: what each server line does to the
// form and what the client sends back, the nick prompt with lines arriving while it
// is open, and connections that fail or go away.
#include "framework/desktop/Attention.h"
#include "res/DrovikResources.h"
#include "tests/net/ChatClient.h"
#include "tests/net/LoopbackPeer.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace {

// Goes through the std::string, so a comparison sees every byte of the text, including CR, LF and
// trailing spaces.
QByteArray Bytes(const CString& s)
{
    return QByteArray::fromStdString(s.str());
}

// A client connected to a peer, with its first connection accepted.
struct Session
{
    // Declared before the client because the client's initializer asks it for the port. Members
    // are destroyed in reverse order, so the client goes away while the peer still exists.
    LoopbackPeer peer;
    ChatClient client{peer.Port()};

    // True only when both ends exist: the document holds a socket and the peer has accepted it.
    // State set by hand must be set after this call, because connecting resets it.
    bool Connect()
    {
        client.doc->ConnectToServer();
        return client.Socket() && peer.Connection() >= 0;
    }
    // Writes lines and waits until the client has handled them all.
    bool Deliver(const QByteArray& lines) { return peer.Write(lines) && peer.WaitConsumed(client.SocketFd()); }
    // Needs the client's live socket to know what to wait for. Tests that have dropped the
    // connection read the peer's descriptor directly instead.
    QByteArray Sent() { return peer.ReadSent(client.SocketFd()); }
};

// Gives late notifications a chance to do harm before a test checks that nothing more happened.
// Each round ends as soon as no events are pending, so 20 rounds of 5 ms are an upper bound of
// about 100 ms and not a fixed delay.
void SpinEventLoop()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs steps one after another from a timer while a modal dialog's nested loop
// runs; a step returns true when done.
class Script : public QObject
{
public:
    // The timer starts here, but no step can run before an event loop does. Steps usually capture
    // the test's locals by reference, so those locals must be declared before the script and
    // outlive it.
    explicit Script(std::vector<std::function<bool()>> steps)
        : m_steps(std::move(steps))
    {
        // Steps that return true follow each other within one tick, without going back to the
        // event loop. A step that returns false is run again from its start on the next tick, so
        // whatever it does before returning false must bear repeating.
        connect(&m_timer, &QTimer::timeout, this, [this] {
            while (m_nNext < m_steps.size() && m_steps[m_nNext]())
                ++m_nNext;
            // Reached within the same tick as the last step. A step that never returns true keeps
            // the timer running until the test's own timeout ends the wait.
            if (m_nNext == m_steps.size())
                m_timer.stop();
        });
        m_timer.start(5);
    }
    bool Finished() const { return m_nNext == m_steps.size(); }

private:
    std::vector<std::function<bool()>> m_steps;
    // Index of the step to run next; it moves on only after that step has returned true, and
    // equals the number of steps once the script is finished.
    size_t m_nNext = 0;
    QTimer m_timer;
};

// Looks only at the topmost modal widget, so a prompt lying under another one is not seen until
// the upper one closes. A dialog that has been hidden but not yet destroyed counts as closed. The
// title is not checked: any visible modal QDialog qualifies.
QDialog* OpenPrompt()
{
    auto* pDialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    return pDialog && pDialog->isVisible() ? pDialog : nullptr;
}

// Counts the nick prompts shown, and the most that were open at once.
class PromptCount : public QObject
{
public:
    int shown = 0;
    int mostOpen = 0;

    // Installed on the application object, the filter sees the events of every widget, including
    // prompts that do not exist yet. It has to be created before the first prompt opens; Qt drops
    // the filter when this object is destroyed.
    PromptCount() { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject* pObject, QEvent* pEvent) override
    {
        auto* pWidget = qobject_cast<QWidget*>(pObject);
        // Only top-level windows count, and the title must already be set when the Show event
        // arrives.
        if (pWidget && pWidget->isWindow() && pWidget->windowTitle() == QLatin1String("Change Nick"))
        {
            if (pEvent->type() == QEvent::Show)
            {
                ++shown;
                // Raises the open count first and then compares: one prompt alone gives 1, a
                // second one shown over it would give 2, and the maximum stays after both have
                // closed.
                mostOpen = std::max(mostOpen, ++m_nOpen);
            }
            else if (pEvent->type() == QEvent::Hide)
            {
                --m_nOpen;
            }
        }
        // Never swallows an event, so counting does not change how the prompts behave.
        return false;
    }

private:
    // Shows minus hides so far, which is the number of prompts open at this moment.
    int m_nOpen = 0;
};

// Matches the whole button text, case included, and returns the first hit, or nullptr if no button
// carries it.
QPushButton* ButtonOf(QDialog* pDialog, const QString& text)
{
    for (QPushButton* pButton : pDialog->findChildren<QPushButton*>())
        if (pButton->text() == text)
            return pButton;
    return nullptr;
}

}  // namespace

// QTest runs each private slot as a test, once per row if a slot with the same name plus _data
// supplies rows. Each test builds its own peer and client, so no connection or form state passes
// from one to the next.
class TestChatDocument : public QObject
{
    Q_OBJECT
private slots:
    // QTest calls this once before the other slots, so the resources are in place before the first
    // form is built.
    void initTestCase() { InstallDrovikResources(); }

    void serverLines_data();
    void serverLines();
    void nickPromptWhileLinesArrive_data();
    void nickPromptWhileLinesArrive();
    void refusalsWhilePromptIsOpen_data();
    void refusalsWhilePromptIsOpen();
    void documentDeletedWhilePromptIsOpen();
    void connectSucceedsQuietlyAndResetsFlags();
    void connectFailures_data();
    void connectFailures();
    void secondConnectReplacesTheFirst();
    void disconnectNoticeOnce();
    void sendingAfterPeerResetIsHarmless();
    void deletedDocumentGetsNoNotifications();
    void attentionForWhispersAndMentions_data();
    void attentionForWhispersAndMentions();
};

// ---------------------------------------------------------------- the table

void TestChatDocument::serverLines_data()
{
    // The values of each row below are streamed in the order of these columns, and serverLines
    // fetches them by the same names and types; a new column needs a change in all three places.
    QTest::addColumn<QByteArray>("requested");  // the nick last asked for
    QTest::addColumn<bool>("joinedBefore");
    QTest::addColumn<QByteArray>("nickBefore");  // socket's and shown nick
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QByteArray>("transcript");
    // Compared in order. The expected lists are alphabetical, whatever order the server named the
    // users in.
    QTest::addColumn<QStringList>("users");  // the list held {"old"} before
    QTest::addColumn<QByteArray>("nickShown");
    QTest::addColumn<bool>("joined");
    QTest::addColumn<QByteArray>("socketNick");
    QTest::addColumn<bool>("welcomed");
    QTest::addColumn<bool>("serverDown");
    // Whether the input field holds the focus afterwards. The test first puts the focus on the
    // connect button, so true means that handling the line moved it.
    QTest::addColumn<bool>("focus");
    QTest::addColumn<QByteArray>("sent");

    // The user list as it was seeded; expecting it means the line must leave the list alone.
    const QStringList old{"old"};
    // The client's request for a fresh user list, trailing space included. The rows expect one for
    // each JOIN, NICK, BYE, WELCOME and DISCONNECT line, and none for SAY, WHISPER, LIST, ERROR or
    // DOWN.
    const QByteArray list("LIST \r\n");
    // requested, joined, nick | lines | transcript, users, shown, joined, socket nick, welcomed, down, focus, sent
    QTest::newRow("unknown keyword") << QByteArray("owl") << true << QByteArray("owl") << QByteArray("PING owl now\r\n")
                                     << QByteArray() << old << QByteArray("owl") << true << QByteArray("owl") << false
                                     << false << false << QByteArray();
    QTest::newRow("ERROR alone") << QByteArray("owl") << true << QByteArray("owl") << QByteArray("ERROR\r\n")
                                 << QByteArray() << old << QByteArray("owl") << true << QByteArray("owl") << false
                                 << false << false << QByteArray();
    // The code is not read as a number: 01 is not taken for 1, so there is no notice and no
    // prompt.
    QTest::newRow("ERROR 01") << QByteArray("owl") << true << QByteArray("owl") << QByteArray("ERROR 01\r\n")
                              << QByteArray() << old << QByteArray("owl") << true << QByteArray("owl") << false << false
                              << false << QByteArray();
    QTest::newRow("ERROR 4") << QByteArray("owl") << true << QByteArray("owl") << QByteArray("ERROR 4 what\r\n")
                             << QByteArray() << old << QByteArray("owl") << true << QByteArray("owl") << false << false
                             << false << QByteArray();
    QTest::newRow("ERROR 0") << QByteArray("owl") << true << QByteArray("owl") << QByteArray("ERROR 0\r\n")
                             << QByteArray("unknown command! \r\n") << old << QByteArray("owl") << true
                             << QByteArray("owl") << false << false << false << QByteArray();
    // Joined and the socket's nick are cleared, while the nick on display and the requested nick
    // stay.
    QTest::newRow("ERROR 2 forgets the nick")
        << QByteArray("owl") << true << QByteArray("owl") << QByteArray("ERROR 2\r\n")
        << QByteArray("Remember to use JOIN first.\r\n") << old << QByteArray("owl") << false << QByteArray() << false
        << false << false << QByteArray();
    QTest::newRow("ERROR 3 fox") << QByteArray("owl") << true << QByteArray("owl") << QByteArray("ERROR 3 fox\r\n")
                                 << QByteArray("There is no: fox here.\r\n") << old << QByteArray("owl") << true
                                 << QByteArray("owl") << false << false << false << QByteArray();
    // Keywords match in any case, and everything after the code belongs to the name: "fox cub" is
    // shown whole.
    QTest::newRow("error keyword in lower case")
        << QByteArray("owl") << true << QByteArray("owl") << QByteArray("error 3 fox cub\r\n")
        << QByteArray("There is no: fox cub here.\r\n") << old << QByteArray("owl") << true << QByteArray("owl")
        << false << false << false << QByteArray();
    QTest::newRow("SAY owl hi there") << QByteArray("owl") << true << QByteArray("owl")
                                      << QByteArray("SAY owl hi there\r\n") << QByteArray("<owl>: hi there\r\n") << old
                                      << QByteArray("owl") << true << QByteArray("owl") << false << false << true
                                      << QByteArray();
    // Tags and entities must reach the transcript unchanged. The test compares the shown text as
    // well, which would differ if the control interpreted them as rich text.
    QTest::newRow("SAY markup stays text")
        << QByteArray("owl") << true << QByteArray("owl") << QByteArray("SAY elk <b>bold</b> &amp;\r\n")
        << QByteArray("<elk>: <b>bold</b> &amp;\r\n") << old << QByteArray("owl") << true << QByteArray("owl") << false
        << false << true << QByteArray();
    QTest::newRow("WHISPER") << QByteArray("owl") << true << QByteArray("owl")
                             << QByteArray("WHISPER fox psst, over here\r\n")
                             << QByteArray("!!!<fox>: psst, over here\r\n") << old << QByteArray("owl") << true
                             << QByteArray("owl") << false << false << true << QByteArray();
    QTest::newRow("JOIN elk has joined (not ours)")
        << QByteArray("owl") << true << QByteArray("owl") << QByteArray("JOIN elk has joined\r\n")
        << QByteArray("elk has joined\r\n") << old << QByteArray("owl") << true << QByteArray("owl") << false << false
        << true << list;
    // The name equals the requested nick, so the join is ours: the socket and the form take over
    // the nick, and the transcript gets its own wording instead of the server's text.
    QTest::newRow("JOIN owl (ours)") << QByteArray("owl") << false << QByteArray()
                                     << QByteArray("JOIN owl has joined\r\n")
                                     << QByteArray("You JOINED the discussion\r\n") << old << QByteArray("owl") << true
                                     << QByteArray("owl") << false << false << true << list;
    // The whole name is compared, so "owls" is not "owl". The line has no text after the name,
    // which leaves the separating space in "owls ".
    QTest::newRow("JOIN of a nick that only starts like ours")
        << QByteArray("owl") << false << QByteArray() << QByteArray("JOIN owls\r\n") << QByteArray("owls \r\n") << old
        << QByteArray() << false << QByteArray() << false << false << true << list;
    // A missing name and an empty requested nick are equal, so this counts as our own join, with
    // an empty nick.
    QTest::newRow("empty requested nick, JOIN alone is ours")
        << QByteArray() << false << QByteArray() << QByteArray("JOIN\r\n")
        << QByteArray("You JOINED the discussion\r\n") << old << QByteArray() << true << QByteArray() << false << false
        << true << list;
    // The new name, hawk, is the requested nick, and that makes the change ours.
    QTest::newRow("NICK ours") << QByteArray("hawk") << true << QByteArray("owl") << QByteArray("NICK owl hawk\r\n")
                               << QByteArray("owl is known as hawk\r\n") << old << QByteArray("hawk") << true
                               << QByteArray("hawk") << false << false << true << list;
    // The same line with no nick on the socket gives the same result: only the new name decides,
    // and a matching NICK also marks the client as joined.
    QTest::newRow("NICK ours while not joined")
        << QByteArray("hawk") << false << QByteArray() << QByteArray("NICK owl hawk\r\n")
        << QByteArray("owl is known as hawk\r\n") << old << QByteArray("hawk") << true << QByteArray("hawk") << false
        << false << true << list;
    QTest::newRow("NICK not ours") << QByteArray("owl") << true << QByteArray("owl") << QByteArray("NICK elk moose\r\n")
                                   << QByteArray("elk is known as moose\r\n") << old << QByteArray("owl") << true
                                   << QByteArray("owl") << false << false << true << list;
    // Our own BYE clears joined, the socket's nick and the shown nick without a transcript line.
    // The requested nick survives, which the next but one row depends on.
    QTest::newRow("BYE ours") << QByteArray("owl") << true << QByteArray("owl") << QByteArray("BYE owl\r\n")
                              << QByteArray() << old << QByteArray() << false << QByteArray() << false << false << true
                              << list;
    QTest::newRow("BYE not ours") << QByteArray("owl") << true << QByteArray("owl") << QByteArray("BYE elk\r\n")
                                  << QByteArray("elk said BYE\r\n") << old << QByteArray("owl") << true
                                  << QByteArray("owl") << false << false << true << list;
    // BYE owl leaves the requested nick at "owl", so the JOIN owl behind it matches again, whoever
    // sent it. Each of the two lines asks for the list once.
    QTest::newRow("after our BYE a JOIN owl by another marks us joined")
        << QByteArray("owl") << true << QByteArray("owl") << QByteArray("BYE owl\r\nJOIN owl\r\n")
        << QByteArray("You JOINED the discussion\r\n") << old << QByteArray("owl") << true << QByteArray("owl") << false
        << false << true << list + list;
    QTest::newRow("LIST owl elk fox") << QByteArray("owl") << true << QByteArray("owl")
                                      << QByteArray("LIST owl elk fox\r\n") << QByteArray()
                                      << QStringList{"elk", "fox", "owl"} << QByteArray("owl") << true
                                      << QByteArray("owl") << false << false << false << QByteArray();
    QTest::newRow("LIST of one") << QByteArray("owl") << true << QByteArray("owl") << QByteArray("LIST owl\r\n")
                                 << QByteArray() << QStringList{"owl"} << QByteArray("owl") << true << QByteArray("owl")
                                 << false << false << false << QByteArray();
    // An empty list is a valid answer and clears the control; it is not ignored.
    QTest::newRow("LIST of nobody") << QByteArray("owl") << true << QByteArray("owl") << QByteArray("LIST\r\n")
                                    << QByteArray() << QStringList{} << QByteArray("owl") << true << QByteArray("owl")
                                    << false << false << false << QByteArray();
    // The double space yields an empty first name and the trailing space an empty last one;
    // neither may appear as a user.
    QTest::newRow("LIST with an empty first name")
        << QByteArray("owl") << true << QByteArray("owl") << QByteArray("LIST  elk owl \r\n") << QByteArray()
        << QStringList{"elk", "owl"} << QByteArray("owl") << true << QByteArray("owl") << false << false << false
        << QByteArray();
    // A greeting clears joined but keeps the nick on the socket and on the form.
    QTest::newRow("WELCOME") << QByteArray("owl") << true << QByteArray("owl")
                             << QByteArray("WELCOME to the server\r\n") << QByteArray("You are CONNECTED\r\n") << old
                             << QByteArray("owl") << false << QByteArray("owl") << true << false << false << list;
    // The first WELCOME sets the flag, JOIN owl sets joined and the nick, and the second WELCOME
    // clears joined again while the nick stays. The focus comes from the JOIN, since a WELCOME
    // alone does not move it. Three lines, three list requests.
    QTest::newRow("WELCOME twice resets joined")
        << QByteArray("owl") << false << QByteArray() << QByteArray("WELCOME\r\nJOIN owl\r\nWELCOME\r\n")
        << QByteArray("You are CONNECTED\r\nYou JOINED the discussion\r\nYou are CONNECTED\r\n") << old
        << QByteArray("owl") << false << QByteArray("owl") << true << false << true << list + list + list;
    QTest::newRow("DISCONNECT fox") << QByteArray("owl") << true << QByteArray("owl")
                                    << QByteArray("DISCONNECT fox\r\n") << QByteArray("fox DISCONNECTED\r\n") << old
                                    << QByteArray("owl") << true << QByteArray("owl") << false << false << false
                                    << list;
    // Empties the user list and the shown nick, but leaves joined and the socket's nick as they
    // were, and asks for no list.
    QTest::newRow("DOWN") << QByteArray("owl") << true << QByteArray("owl") << QByteArray("DOWN\r\n")
                          << QByteArray("Server is going down......\r\n") << QStringList{} << QByteArray() << true
                          << QByteArray("owl") << false << true << false << QByteArray();
}

void TestChatDocument::serverLines()
{
    QFETCH(QByteArray, requested);
    QFETCH(bool, joinedBefore);
    QFETCH(QByteArray, nickBefore);
    QFETCH(QByteArray, lines);
    QFETCH(QByteArray, transcript);
    QFETCH(QStringList, users);
    QFETCH(QByteArray, nickShown);
    QFETCH(bool, joined);
    QFETCH(QByteArray, socketNick);
    QFETCH(bool, welcomed);
    QFETCH(bool, serverDown);
    QFETCH(bool, focus);
    QFETCH(QByteArray, sent);

    Session s;
    QVERIFY(s.Connect());
    ChatClient& c = s.client;
    // Set only after Connect, which clears joined; earlier values would not last.
    c.doc->m_strRequestedNick = CString(requested.toStdString());
    c.Socket()->SetJoined(joinedBefore ? 1 : 0);
    c.Socket()->SetNick(CString(nickBefore.toStdString()));
    c.view.m_strNick = CString(nickBefore.toStdString());
    CString strOld("old");
    // Seeding one name makes an untouched list, {"old"}, different from a cleared one, {}.
    c.view.FillUserList(strOld);
    // Copies the form's variables into its controls, so that the display starts out equal to
    // m_strNick.
    c.view.UpdateData(FALSE);
    // Any widget other than the input field would do: the focus column is only meaningful if the
    // focus starts elsewhere.
    c.view.GetDlgItem(IDC_CONNECT)->setFocus();

    // Returns only after the client has handled the lines, so the checks below need no further
    // waiting.
    QVERIFY(s.Deliver(lines));

    QCOMPARE(c.Transcript(), transcript);
    // The stored transcript ends its lines with CR LF, the text read back from the control with LF
    // alone.
    QCOMPARE(c.ShownTranscript(), QString::fromUtf8(transcript).replace("\r\n", "\n"));
    QCOMPARE(c.ShownUsers(), users);
    QCOMPARE(Bytes(c.view.m_strNick), nickShown);
    // The variable and the control are checked separately, because a handler could change one and
    // forget the other.
    QCOMPARE(c.NickDisplay()->text(), QString::fromUtf8(nickShown));
    QCOMPARE(c.Socket()->IsJoined(), joined ? TRUE : FALSE);
    QCOMPARE(Bytes(c.Socket()->GetNick()), socketNick);
    QCOMPARE(c.doc->m_bWelcomed, welcomed ? 1 : 0);
    QCOMPARE(c.doc->m_bServerDown, serverDown ? 1 : 0);
    // The expected value is the one set above: none of the lines in the table may change the
    // requested nick.
    QCOMPARE(Bytes(c.doc->m_strRequestedNick), requested);
    QCOMPARE(c.host.focusWidget() == c.Input(), focus);
    // Compares everything sent since the connection was made, so an empty value also shows that
    // the client sent nothing unasked.
    QCOMPARE(s.Sent(), sent);
}

// ---------------------------------------------------------------- the nick prompt

namespace {
// What the script does once the lines written during the prompt are handled. DisconnectThenNick
// drops the connection first and still answers with a nick, which then has nowhere to go.
enum Answer
{
    AnswerNick,
    AnswerCancel,
    DisconnectThenNick,
    AnswerEmpty
};
}
// QTest columns store their values as metatypes. The macro has to stand at global scope, after the
// enum is defined, hence the closed namespace above.
Q_DECLARE_METATYPE(Answer)

void TestChatDocument::nickPromptWhileLinesArrive_data()
{
    QTest::addColumn<bool>("joined");
    QTest::addColumn<QByteArray>("first");   // the read that holds ERROR 1
    QTest::addColumn<QByteArray>("during");  // written while the prompt is open
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QByteArray>("transcript");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("requested");

    const QByteArray inUse("Nick in use! please try again\r\n");
    QTest::newRow("joined: the answer is sent as NICK")
        << true << QByteArray("ERROR 1\r\n") << QByteArray("SAY elk one\r\nWHISPER fox two\r\n") << AnswerNick
        << QByteArray(inUse + "<elk>: one\r\n!!!<fox>: two\r\n") << QByteArray("NICK hawk\r\n") << QByteArray("hawk");
    QTest::newRow("not joined: the answer is sent as JOIN")
        << false << QByteArray("ERROR 1\r\n") << QByteArray("SAY elk one\r\n") << AnswerNick
        << QByteArray(inUse + "<elk>: one\r\n") << QByteArray("JOIN hawk\r\n") << QByteArray("hawk");
    // The first read ends in the middle of a line. "SAY elk thr" has to be kept until "ee"
    // arrives, and then gives the single line "<elk>: three", after one and two and before four.
    QTest::newRow("lines behind ERROR 1 in the same read stay in order")
        << false << QByteArray("ERROR 1\r\nSAY elk one\r\nSAY elk two\r\nSAY elk thr")
        << QByteArray("ee\r\nSAY fox four\r\n") << AnswerNick
        << QByteArray(inUse + "<elk>: one\r\n<elk>: two\r\n<elk>: three\r\n<fox>: four\r\n")
        << QByteArray("JOIN hawk\r\n") << QByteArray("hawk");
    // Cancelling adds a notice, sends nothing and keeps the old requested nick. The wording
    // depends on whether the client is joined.
    QTest::newRow("joined: cancel leaves the nick")
        << true << QByteArray("ERROR 1\r\n") << QByteArray("SAY elk one\r\n") << AnswerCancel
        << QByteArray(inUse + "<elk>: one\r\nYour NICK is unchanged.\r\n") << QByteArray() << QByteArray("owl");
    QTest::newRow("not joined: cancel says so")
        << false << QByteArray("ERROR 1\r\n") << QByteArray("SAY elk one\r\n") << AnswerCancel
        << QByteArray(inUse + "<elk>: one\r\nYou haven't JOINED.\r\n") << QByteArray() << QByteArray("owl");
    // The command is chosen by the state at the moment of the answer: joined when the prompt
    // opened, but BYE owl came since, so hawk goes out as JOIN. The LIST before it is the request
    // that BYE caused.
    QTest::newRow("left while the prompt was open: JOIN")
        << true << QByteArray("ERROR 1\r\n") << QByteArray("BYE owl\r\n") << AnswerNick << QByteArray(inUse)
        << QByteArray("LIST \r\nJOIN hawk\r\n") << QByteArray("hawk");
    QTest::newRow("joined while the prompt was open: NICK")
        << false << QByteArray("ERROR 1\r\n") << QByteArray("JOIN owl\r\n") << AnswerNick
        << QByteArray(inUse + "You JOINED the discussion\r\n") << QByteArray("LIST \r\nNICK hawk\r\n")
        << QByteArray("hawk");
    // Enter in the empty field confirms the prompt without a nick: nothing at all.
    QTest::newRow("joined: confirmed empty, nothing sent or shown")
        << true << QByteArray("ERROR 1\r\n") << QByteArray("SAY elk one\r\n") << AnswerEmpty
        << QByteArray(inUse + "<elk>: one\r\n") << QByteArray() << QByteArray("owl");
    QTest::newRow("not joined: confirmed empty, nothing sent or shown")
        << false << QByteArray("ERROR 1\r\n") << QByteArray("SAY elk one\r\n") << AnswerEmpty
        << QByteArray(inUse + "<elk>: one\r\n") << QByteArray() << QByteArray("owl");
    // Lines handled before the disconnect stay in the transcript, the notice comes last, and the
    // typed nick does not replace the requested one.
    QTest::newRow("connection dropped while the prompt was open: nothing sent")
        << true << QByteArray("ERROR 1\r\nSAY elk one\r\n") << QByteArray("SAY elk two\r\nSAY elk three\r\n")
        << DisconnectThenNick
        << QByteArray(inUse + "<elk>: one\r\n<elk>: two\r\n<elk>: three\r\nYou are DISCONNECTED\r\n") << QByteArray()
        << QByteArray("owl");
}

void TestChatDocument::nickPromptWhileLinesArrive()
{
    QFETCH(bool, joined);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, during);
    QFETCH(Answer, answer);
    QFETCH(QByteArray, transcript);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, requested);

    Session s;
    QVERIFY(s.Connect());
    ChatClient& c = s.client;
    c.doc->m_strRequestedNick = "owl";
    c.Socket()->SetJoined(joined ? 1 : 0);
    c.Socket()->SetNick(joined ? "owl" : "");
    const QByteArray nickBefore(joined ? "owl" : "");
    c.view.m_strNick = CString(nickBefore.toStdString());
    c.view.UpdateData(FALSE);
    // Only written, not delivered: waiting here would let the client handle ERROR 1 and open the
    // prompt before there is a script to answer it.
    QVERIFY(s.peer.Write(first));

    bool bOpenWhenHandled = false;
    // A starting value no row expects, so the comparisons fail if the first step never ran.
    QByteArray nickShownAtPrompt("unseen"), nickDisplayAtPrompt("unseen");
    bool bDisconnected = false;
    // What the transcript holds once the lines written during the prompt are handled.
    QByteArray expectedDuring = transcript;
    // The cancel notice appears only after the answer, so it is cut from the end. For the joined
    // row this leaves the in-use notice and "<elk>: one".
    if (answer == AnswerCancel)
        expectedDuring.chop(QByteArray(joined ? "Your NICK is unchanged.\r\n" : "You haven't JOINED.\r\n").size());
    // Likewise, the disconnect notice appears only once the second step has called Disconnect.
    if (answer == DisconnectThenNick)
        expectedDuring.chop(QByteArray("You are DISCONNECTED\r\n").size());
    Script script({
        [&] {
        if (!OpenPrompt())
            return false;
        // The refusal forgot the socket's nick, not the one on display.
        nickShownAtPrompt = Bytes(c.view.m_strNick);
        nickDisplayAtPrompt = c.NickDisplay()->text().toUtf8();
        return s.peer.Write(during);
        },
        [&] {
        // Handled while the prompt is still open, each line once.
        if (!s.peer.IsConsumed(c.SocketFd()) || c.Transcript() != expectedDuring)
            return false;
        // Recorded here and checked after the script, because QVERIFY leaves its function with a
        // bare return, which a step that returns bool cannot use.
        bOpenWhenHandled = OpenPrompt() != nullptr;
        if (answer == DisconnectThenNick)
        {
            // Takes the connection away while the handling of ERROR 1 is still waiting for the
            // prompt's answer further down the call stack.
            c.doc->Disconnect();
            bDisconnected = true;
        }
        return true;
    },
                  [&] {
        QDialog* pDialog = OpenPrompt();
        // With the prompt already gone the script ends instead of waiting for it; the checks after
        // the script decide whether that was right.
        if (!pDialog)
            return true;
        if (answer == AnswerCancel)
        {
            ButtonOf(pDialog, "CANCEL")->click();
        }
        else if (answer == AnswerEmpty)
        {
            QTest::keyClick(pDialog->findChild<QLineEdit*>(), Qt::Key_Return);
        }
        else
        {
            QTest::keyClicks(pDialog->findChild<QLineEdit*>(), "hawk");
            ButtonOf(pDialog, "OK")->click();
        }
        return true;
    },
        });
    // The prompt's modal loop runs inside the event processing of this wait, so the condition is
    // looked at again only after that loop has ended.
    QTRY_VERIFY_WITH_TIMEOUT(script.Finished() && !OpenPrompt(), 60000);
    QVERIFY(bOpenWhenHandled);
    QCOMPARE(nickShownAtPrompt, nickBefore);
    QCOMPARE(nickDisplayAtPrompt, nickBefore);
    // Confirms that the disconnect branch ran in exactly the rows that ask for it.
    QCOMPARE(bDisconnected, answer == DisconnectThenNick);
    SpinEventLoop();
    QCOMPARE(c.Transcript(), transcript);
    QCOMPARE(Bytes(c.doc->m_strRequestedNick), requested);
    if (bDisconnected)
    {
        QVERIFY(!c.Socket());
        char ch;
        // recv gives -1 while the connection is open and idle, and 0 once the other end has closed
        // it; the macro repeats the call until then. MSG_DONTWAIT keeps it from blocking the
        // thread that also runs the client.
        QTRY_COMPARE(::recv(s.peer.Connection(), &ch, 1, MSG_DONTWAIT), ssize_t(0));  // nothing, then the end
    }
    else
    {
        // ERROR 1 forgot the nick; only a JOIN of ours while the prompt was open set it again.
        QCOMPARE(c.Socket()->GetNick(), CString(during.startsWith("JOIN owl") ? "owl" : ""));
        QCOMPARE(s.Sent(), sent);
    }
}

void TestChatDocument::refusalsWhilePromptIsOpen_data()
{
    QTest::addColumn<bool>("joined");
    QTest::addColumn<int>("refusals");  // ERROR 1 lines written while the prompt is open
    QTest::newRow("joined: one more refusal, the answer goes as NICK") << true << 1;
    QTest::newRow("joined: a thousand refusals") << true << 1000;
    QTest::newRow("not joined: a thousand refusals, the answer goes as JOIN") << false << 1000;
}

void TestChatDocument::refusalsWhilePromptIsOpen()
{
    // Refusals that arrive while the prompt is open show their notice and open no
    // prompt over it: the open prompt answers for all of them, once. The next
    // refusal after it closed opens a prompt again.
    QFETCH(bool, joined);
    QFETCH(int, refusals);
    Session s;
    QVERIFY(s.Connect());
    ChatClient& c = s.client;
    c.doc->m_strRequestedNick = "owl";
    c.Socket()->SetJoined(joined ? 1 : 0);
    c.Socket()->SetNick(joined ? "owl" : "");
    // Must exist before ERROR 1 is handled, or the first prompt would be missed.
    PromptCount prompts;
    QVERIFY(s.peer.Write("ERROR 1\r\n"));
    const QByteArray inUse("Nick in use! please try again\r\n");
    // One notice for the refusal that opened the prompt plus one for each that follows: 1000
    // refusals give 1001 notices.
    const QByteArray flood = inUse.repeated(1 + refusals);

    // Becomes null when the dialog is destroyed, so a new dialog at the same address cannot pass
    // for the first one.
    QPointer<QDialog> pFirst;
    bool bSameWhenHandled = false;
    int nShownAfterFlood = 0;
    Script script({
        [&] {
        if (!(pFirst = OpenPrompt()))
            return false;
        return s.peer.Write(QByteArray("ERROR 1\r\n").repeated(refusals));
        },
        [&] {
        // Waits for the complete flood before answering, so every refusal in it meets an open
        // prompt.
        if (!s.peer.IsConsumed(c.SocketFd()) || c.Transcript() != flood)
            return false;
        QDialog* pTop = OpenPrompt();
        bSameWhenHandled = pFirst && pTop == pFirst;
        // Taken before the answer, because the later refusal raises the count to 2.
        nShownAfterFlood = prompts.shown;
        QTest::keyClicks(pTop->findChild<QLineEdit*>(), "hawk");
        ButtonOf(pTop, "OK")->click();
        return true;
    },
                  [&] {
        // Prompts left under the answered one (there should be none) are cancelled.
        if (QDialog* pLeft = OpenPrompt())
        {
            ButtonOf(pLeft, "CANCEL")->click();
            return false;
        }
        // The script moves on to this step without returning to the event loop, so the refusal is
        // written while the first prompt's modal loop is still unwinding. It must open a new
        // prompt all the same.
        return s.peer.Write("ERROR 1\r\n");
    },
        [&] {
        QDialog* pDialog = OpenPrompt();
        if (!pDialog)
            return false;
        // Cancelled, so that exactly one nick is sent in the whole test and the second prompt
        // leaves its own notice.
        ButtonOf(pDialog, "CANCEL")->click();
        return true;
        },
        });
    QTRY_VERIFY_WITH_TIMEOUT(script.Finished() && !OpenPrompt(), 60000);
    SpinEventLoop();
    QVERIFY(bSameWhenHandled);
    QCOMPARE(nShownAfterFlood, 1);
    // One prompt for the whole flood and one for the refusal after it, never both at once.
    QCOMPARE(prompts.shown, 2);
    QCOMPARE(prompts.mostOpen, 1);
    // The flood's notices, then one for the last refusal, then the cancel notice. With one refusal
    // that makes three in-use notices.
    QCOMPARE(c.Transcript(), flood + inUse + (joined ? "Your NICK is unchanged.\r\n" : "You haven't JOINED.\r\n"));
    // A single command, however many refusals the prompt answered for.
    QCOMPARE(s.Sent(), QByteArray(joined ? "NICK hawk\r\n" : "JOIN hawk\r\n"));
    // Still the nick given to the first prompt; cancelling the second does not undo it.
    QCOMPARE(Bytes(c.doc->m_strRequestedNick), QByteArray("hawk"));
}

void TestChatDocument::documentDeletedWhilePromptIsOpen()
{
    // The prompt outlives the document and its socket; more lines were waiting.
    Session s;
    QVERIFY(s.Connect());
    ChatClient& c = s.client;
    // The line behind ERROR 1 shows that reading goes on while the prompt waits, before anything
    // is deleted.
    QVERIFY(s.peer.Write("ERROR 1\r\nSAY elk one\r\n"));
    bool bDeleted = false;
    Script script({
        [&] {
        if (!OpenPrompt())
            return false;
        return s.peer.Write("SAY elk two\r\n");
        },
        [&] {
        // Proves that lines still reach the form under the open prompt, so their absence later is
        // due to the deletion.
        if (!c.Transcript().endsWith("<elk>: two\r\n"))
            return false;
        // Written in the same step as the deletion, with no turn of the event loop between them,
        // so it is still unread when the document goes.
        s.peer.Write("SAY elk three\r\n");
        // The view has to let go of the document first, or it would keep a pointer to a deleted
        // object.
        c.view.SetDocument(nullptr);
        // Deletes the document while its own handling of ERROR 1 is suspended under the prompt.
        // When the prompt closes, that code resumes and must not touch the document or the socket.
        c.doc.reset();
        bDeleted = true;
        return true;
    },
                  [&] {
        // The test accepts a prompt that is still open as well as one that closed with the
        // document; if it is open, its answer must have no effect.
        if (QDialog* pDialog = OpenPrompt())
        {
            QTest::keyClicks(pDialog->findChild<QLineEdit*>(), "hawk");
            ButtonOf(pDialog, "OK")->click();
        }
        return true;
    },
        });
    QTRY_VERIFY_WITH_TIMEOUT(script.Finished() && !OpenPrompt(), 60000);
    QVERIFY(bDeleted);
    SpinEventLoop();
    // Neither "three" nor any notice about the answer may follow.
    QCOMPARE(c.Transcript(), QByteArray("Nick in use! please try again\r\n<elk>: one\r\n<elk>: two\r\n"));
}

// ---------------------------------------------------------------- connections

void TestChatDocument::connectSucceedsQuietlyAndResetsFlags()
{
    LoopbackPeer peer;
    ChatClient c(peer.Port());
    // Both flags start at 1, so the zeros below can only come from ConnectToServer.
    c.doc->m_bWelcomed = 1;
    c.doc->m_bServerDown = 1;
    c.doc->ConnectToServer();
    QVERIFY(c.Socket());
    QVERIFY(peer.Connection() >= 0);
    QCOMPARE(c.doc->m_bWelcomed, 0);
    QCOMPARE(c.doc->m_bServerDown, 0);
    QCOMPARE(c.Socket()->IsJoined(), FALSE);
    QCOMPARE(c.Socket()->m_pDoc, c.doc.get());
    SpinEventLoop();
    // The notice "You are CONNECTED" belongs to the server's WELCOME; an accepted connection alone
    // shows nothing.
    QCOMPARE(c.Transcript(), QByteArray());
}

void TestChatDocument::connectFailures_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("closedPort");
    QTest::newRow("closed port") << QByteArray("127.0.0.1") << true;
    // The .invalid top-level domain is reserved and never resolves, so the lookup fails on any
    // properly configured machine.
    QTest::newRow("unresolvable host") << QByteArray("no-such-host.invalid") << false;
}

void TestChatDocument::connectFailures()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, closedPort);
    // Listening on every address: a failed lookup must not end up here.
    LoopbackPeer peer(QHostAddress::AnyIPv4);
    quint16 port = peer.Port();
    if (closedPort)
    {
        // Lives only for this block. It is there to obtain a port number that was free a moment
        // ago and has no listener once the block ends.
        LoopbackPeer closed;
        port = closed.Port();
    }
    ChatClient c(port, host.constData());
    c.doc->ConnectToServer();
    QVERIFY(!c.Socket());
    SpinEventLoop();
    QCOMPARE(c.Transcript(), QByteArray());
    // The peer listens on the port used by the lookup row, so a failed lookup that fell back to
    // some local address would be counted here.
    QCOMPARE(peer.ConnectionCount(), 0);
    c.doc->RequestUserList();  // no connection: nothing to send, nothing happens
    // Without a connection there is nothing to end, so no disconnect notice may appear.
    c.doc->Disconnect();
    QCOMPARE(c.Transcript(), QByteArray());
}

void TestChatDocument::secondConnectReplacesTheFirst()
{
    Session s;
    QVERIFY(s.Connect());
    // Called without a Disconnect in between: the document itself has to drop the old socket.
    s.client.doc->ConnectToServer();
    QVERIFY(s.client.Socket());
    // Connections are numbered in the order they were accepted: 0 is the first, 1 its replacement.
    QVERIFY(s.peer.Connection(1) >= 0);
    // The first connection was closed: its peer reads the end of the stream.
    char c;
    QTRY_COMPARE(::recv(s.peer.Connection(0), &c, 1, MSG_DONTWAIT), ssize_t(0));
    QVERIFY(s.peer.Write("SAY owl new\r\n", 1));
    // The whole transcript is this one line, so replacing the connection gave no disconnect
    // notice.
    QTRY_COMPARE(s.client.Transcript(), QByteArray("<owl>: new\r\n"));
}

void TestChatDocument::disconnectNoticeOnce()
{
    Session s;
    QVERIFY(s.Connect());
    s.client.doc->Disconnect();
    QVERIFY(!s.client.Socket());
    // The socket is already gone, so the second call must not add a second notice.
    s.client.doc->Disconnect();
    QCOMPARE(s.client.Transcript(), QByteArray("You are DISCONNECTED\r\n"));
    QCOMPARE(s.client.ShownTranscript(), QString("You are DISCONNECTED\n"));
    char c;
    QTRY_COMPARE(::recv(s.peer.Connection(), &c, 1, MSG_DONTWAIT), ssize_t(0));
    // Anything still queued for the closed socket would come through now and could repeat the
    // notice.
    SpinEventLoop();
    QCOMPARE(s.client.Transcript(), QByteArray("You are DISCONNECTED\r\n"));
}

void TestChatDocument::sendingAfterPeerResetIsHarmless()
{
    Session s;
    QVERIFY(s.Connect());
    // On POSIX systems, sending on a reset connection can raise SIGPIPE, which ends the process by
    // default. Getting through both loops is therefore part of the test.
    s.peer.Reset();
    // Right after the reset, before the client has noticed it, and after.
    for (int i = 0; i < 50; ++i)
        s.client.doc->RequestUserList();
    // One notice, although many of the sends before it may have failed.
    QTRY_COMPARE(s.client.Transcript(), QByteArray("You are DISCONNECTED\r\n"));
    for (int i = 0; i < 50; ++i)
        s.client.doc->RequestUserList();
    // Losing the peer leaves the socket object in place, unlike Disconnect, which removes it.
    // Sending through it reports FALSE.
    QVERIFY(s.client.Socket());
    QCOMPARE(s.client.Socket()->SendLine("LIST \r\n"), FALSE);
}

void TestChatDocument::deletedDocumentGetsNoNotifications()
{
    Session s;
    QVERIFY(s.Connect());
    // Lines and the end of the connection wait, unread, when the document goes.
    QVERIFY(s.peer.Write("SAY owl one\r\nSAY owl two\r\n"));
    // No event loop has run since the write, so the client has seen neither the lines nor the end
    // of the stream.
    s.peer.Close();
    s.client.view.SetDocument(nullptr);
    // Notifications for the socket may already be due; the events processed next must not reach
    // the deleted document.
    s.client.doc.reset();
    SpinEventLoop();
    QCOMPARE(s.client.Transcript(), QByteArray());
}

// ---------------------------------------------------------------- attention

void TestChatDocument::attentionForWhispersAndMentions_data()
{
    QTest::addColumn<QByteArray>("nick");  // the confirmed nick; empty: not joined
    QTest::addColumn<QByteArray>("line");
    // An active window needs no marking, so rows with true expect none even for a whisper.
    QTest::addColumn<bool>("active");  // the chat window is the active window
    QTest::addColumn<bool>("marked");

    QTest::newRow("whisper") << QByteArray("owl") << QByteArray("WHISPER elk psst") << false << true;
    QTest::newRow("whisper, window active") << QByteArray("owl") << QByteArray("WHISPER elk psst") << true << false;
    QTest::newRow("nick as a word") << QByteArray("owl") << QByteArray("SAY elk hi owl how are you") << false << true;
    QTest::newRow("nick with a colon") << QByteArray("owl") << QByteArray("SAY elk owl: look") << false << true;
    // The nick is found in any case, and punctuation such as the exclamation mark ends the word.
    QTest::newRow("nick in other case") << QByteArray("owl") << QByteArray("SAY elk OWL!") << false << true;
    QTest::newRow("nick alone") << QByteArray("owl") << QByteArray("SAY elk owl") << false << true;
    QTest::newRow("nick as a word, window active")
        << QByteArray("owl") << QByteArray("SAY elk hi owl") << true << false;
    QTest::newRow("a word holding the nick") << QByteArray("owl") << QByteArray("SAY elk an owlet") << false << false;
    QTest::newRow("a word ending in the nick") << QByteArray("owl") << QByteArray("SAY elk a bowl") << false << false;
    // An underscore belongs to a word, so "owl_2" is a different name and not a mention of owl.
    QTest::newRow("another nick holding it")
        << QByteArray("owl") << QByteArray("SAY elk owl_2 is here") << false << false;
    QTest::newRow("no nick at all") << QByteArray("owl") << QByteArray("SAY elk hello all") << false << false;
    // The speaker is the user, so the nick in the text does not count.
    QTest::newRow("the user's own line") << QByteArray("owl") << QByteArray("SAY owl owl here") << false << false;
    QTest::newRow("not joined") << QByteArray() << QByteArray("SAY elk hi owl") << false << false;
    // Only the text of a SAY is searched for the nick; a JOIN that names it marks nothing.
    QTest::newRow("nick named elsewhere in the line")
        << QByteArray("owl") << QByteArray("JOIN owl has joined") << false << false;
    QTest::newRow("nick with a dot, as written") << QByteArray("o.l") << QByteArray("SAY elk hi o.l") << false << true;
    // The dot stands for itself. If the nick were used as a regular expression unescaped, "o.l"
    // would match "oxl" and mark the window.
    QTest::newRow("nick with a dot, not a pattern")
        << QByteArray("o.l") << QByteArray("SAY elk hi oxl") << false << false;
}

void TestChatDocument::attentionForWhispersAndMentions()
{
    QFETCH(QByteArray, nick);
    QFETCH(QByteArray, line);
    QFETCH(bool, active);
    QFETCH(bool, marked);

    Session s;
    QVERIFY(s.Connect());
    ChatClient& c = s.client;
    // A known title, compared again at the end: marking must not be done by changing the window
    // title.
    c.host.setWindowTitle(QStringLiteral("hat "));
    c.doc->m_strRequestedNick = CString(nick.toStdString());
    c.Socket()->SetJoined(nick.isEmpty() ? 0 : 1);
    c.Socket()->SetNick(CString(nick.toStdString()));

    QWidget elsewhere;  // another window the user is in
    QWidget* pActive = active ? &c.host : &elsewhere;
    if (!active)
        elsewhere.show();
    // Activation is asynchronous, so the line may only be delivered after the wait below;
    // otherwise the chat window could still count as active.
    pActive->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(pActive));

    // A list rather than a flag, so that marking the same window twice for one line would fail.
    QList<QWidget*> markedWindows;
    AfxSetAttentionObserver([&](QWidget* pWindow) { markedWindows << pWindow; });
    // Kept in a variable and checked later: a failing QVERIFY here would return at once and leave
    // the observer pointing at a local list that no longer exists.
    const bool bDelivered = s.Deliver(line + "\r\n");
    AfxSetAttentionObserver(nullptr);
    QVERIFY(bDelivered);

    QCOMPARE(markedWindows, marked ? QList<QWidget*>{&c.host} : QList<QWidget*>());
    QCOMPARE(c.host.windowTitle(), QStringLiteral("hat "));
}

// Supplies main, with a QApplication because widgets are in use. The .moc include below it is
// needed since the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestChatDocument)
#include "test_chat_document.moc"
