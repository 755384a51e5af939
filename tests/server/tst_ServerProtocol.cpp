// The chat server's commands, driven over raw TCP against the real process.
#include "tests/server/ServerFixture.h"

#include <QtTest>

#include <memory>
#include <vector>

using Lines = QList<QByteArray>;

// Tests what the server answers on one connection and what the others are sent, comparing exact
// lines in exact order. One server process serves the whole run, so each test builds its room from
// fresh clients and cleanup() drops them before the next row. Expectations rely on two things: an
// answer from the server shows that the sender's earlier lines have been handled, and the clients
// take pending lines before the command under test. Tests with a _data partner run once for each
// row of its table.
class TestServerProtocol : public QObject, public CServerFixture
{
    Q_OBJECT

private slots:
    // Qt Test calls these four by name: the TestCase pair once around the whole run, init() and
    // cleanup() around each test function and around each row of a data-driven one.
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void commandInEachState_data();
    void commandInEachState();
    void nickValidity_data();
    void nickValidity();
    void nickCollision_data();
    void nickCollision();
    void nickFreedWhenHolderGoes_data();
    void nickFreedWhenHolderGoes();
    void joinTwiceRenames();
    void listKeepsJoinOrder();
    void whisperReachesOnlyItsTarget();
    void leavingAndJoiningAmidTalk();
    void textPassedAsItCame_data();
    void textPassedAsItCame();
    void framing_data();
    void framing();

private:
    // Kept out of the private slots section, because Qt Test would run a slot without arguments as
    // a test of its own.
    void SyncAll();
};

// A failure here makes Qt Test skip all the test functions, so none of them needs to check that
// the server is up.
void TestServerProtocol::initTestCase()
{
    QVERIFY2(m_server.Start(), qPrintable(m_server.GetErrorString()));
}

// Expected LIST answers name only the nicks a test joined itself, so a user left over from the row
// before would upset them. A failed wait here stops the row before it starts.
void TestServerProtocol::init()
{
    QVERIFY(WaitIdle());
}

// Runs after failed rows too, since a failed QCOMPARE only returns from the test function.
// Checking the process after each row pins a server crash on the row that caused it, with the
// server's error output as the message.
void TestServerProtocol::cleanup()
{
    QVERIFY(DropClients());
    QVERIFY2(m_server.IsRunning(), m_server.GetStandardError().constData());
}

// The run also fails if stopping the server gives anything but 0, even when all rows passed.
void TestServerProtocol::cleanupTestCase()
{
    QCOMPARE(m_server.Stop(), 0);
}

// Takes whatever each client has been sent so far, in the order of creation.
void TestServerProtocol::SyncAll()
{
    // Call this once the set-up is complete: a client that joined early still holds the JOIN lines
    // of those who came after it, and they would turn up in the next comparison.
    for (const auto& pClient : m_vClients)
        pClient->Sync();
}

void TestServerProtocol::commandInEachState_data()
{
    // "me" runs one line in a state; "peer" is joined, "lurker" is connected but
    // never joins. Each column lists what that connection is sent in answer;
    // listAfter is LIST's answer afterwards.
    QTest::addColumn<QByteArray>("state");
    // Held without a line ending; the test adds CR LF itself.
    QTest::addColumn<QByteArray>("line");
    // Leaves out the answer to the closing LIST, which the test appends from listAfter.
    QTest::addColumn<Lines>("toMe");
    QTest::addColumn<Lines>("toPeer");
    QTest::addColumn<Lines>("toLurker");
    QTest::addColumn<QByteArray>("listAfter");

    const Lines none;
    // LIST gives nicks in join order, and the test joins peer before me, so peer comes first in
    // both lists.
    const QByteArray baPeerOnly = "LIST peer";
    const QByteArray baBoth = "LIST peer me";
    // Returns the row itself, so that the column values can be streamed into it in the order the
    // columns were added.
    auto row = [](const char* pszName) -> QTestData& { return QTest::newRow(pszName); };

    // Not joined yet.
    row("fresh LIST") << QByteArray("fresh") << QByteArray("LIST ") << Lines{"LIST peer"} << none << none << baPeerOnly;
    // Keywords work with or without the blank after them, and in any letter case, as the next row
    // shows.
    row("fresh LIST without blank") << QByteArray("fresh") << QByteArray("LIST") << Lines{"LIST peer"} << none << none
                                    << baPeerOnly;
    row("fresh list lower case") << QByteArray("fresh") << QByteArray("list ") << Lines{"LIST peer"} << none << none
                                 << baPeerOnly;
    // A join is announced to the joiner, to those in the room and to connections that never
    // joined, all with the same line.
    const Lines joinMe{"JOIN me has joined"};
    row("fresh JOIN") << QByteArray("fresh") << QByteArray("JOIN me") << joinMe << joinMe << joinMe << baBoth;
    row("fresh jOiN mixed case") << QByteArray("fresh") << QByteArray("jOiN me") << joinMe << joinMe << joinMe
                                 << baBoth;
    // Error numbers as these rows use them: 0 for an unknown command or an invalid nick, 1 for a
    // nick in use, 2 for a command that needs a joined user, 3 for a whisper target that is not
    // there. They go to the sender alone.
    row("fresh JOIN taken") << QByteArray("fresh") << QByteArray("JOIN Peer") << Lines{"ERROR 1"} << none << none
                            << baPeerOnly;
    row("fresh JOIN empty") << QByteArray("fresh") << QByteArray("JOIN ") << Lines{"ERROR 0"} << none << none
                            << baPeerOnly;
    row("fresh JOIN no field") << QByteArray("fresh") << QByteArray("JOIN") << Lines{"ERROR 0"} << none << none
                               << baPeerOnly;
    row("fresh NICK") << QByteArray("fresh") << QByteArray("NICK me") << Lines{"ERROR 2"} << none << none << baPeerOnly;
    // Being joined is checked before the field is: an empty nick would be ERROR 0 for a joined
    // user, but here it is ERROR 2.
    row("fresh NICK invalid") << QByteArray("fresh") << QByteArray("NICK ") << Lines{"ERROR 2"} << none << none
                              << baPeerOnly;
    row("fresh SAY") << QByteArray("fresh") << QByteArray("SAY hi") << Lines{"ERROR 2"} << none << none << baPeerOnly;
    row("fresh WHISPER") << QByteArray("fresh") << QByteArray("WHISPER peer hi") << Lines{"ERROR 2"} << none << none
                         << baPeerOnly;
    // Same order of checks: ERROR 2 rather than ERROR 3, so someone who has not joined does not
    // learn whether a nick exists.
    row("fresh WHISPER nobody") << QByteArray("fresh") << QByteArray("WHISPER nobody hi") << Lines{"ERROR 2"} << none
                                << none << baPeerOnly;
    row("fresh BYE") << QByteArray("fresh") << QByteArray("BYE me") << Lines{"ERROR 2"} << none << none << baPeerOnly;
    // An empty line is skipped without an answer, not treated as an unknown command.
    row("fresh empty line") << QByteArray("fresh") << QByteArray("") << none << none << none << baPeerOnly;
    row("fresh unknown") << QByteArray("fresh") << QByteArray("HELLO there") << Lines{"ERROR 0"} << none << none
                         << baPeerOnly;
    // The keyword runs up to the first blank or the end of the line, so this is the unknown word
    // "JOINme" and not a JOIN.
    row("fresh keyword glued to text") << QByteArray("fresh") << QByteArray("JOINme") << Lines{"ERROR 0"} << none
                                       << none << baPeerOnly;
    // Blanks in front are not trimmed; the keyword here is empty, yet the line is not, so it gets
    // an error where an empty line gets none.
    row("fresh leading blank") << QByteArray("fresh") << QByteArray(" LIST") << Lines{"ERROR 0"} << none << none
                               << baPeerOnly;
    row("fresh server keyword") << QByteArray("fresh") << QByteArray("WELCOME") << Lines{"ERROR 0"} << none << none
                                << baPeerOnly;

    // Joined as "me".
    row("joined LIST") << QByteArray("joined") << QByteArray("LIST ") << Lines{"LIST peer me"} << none << none
                       << baBoth;
    // A second JOIN is handled as a rename, so the others see a NICK line and the user keeps one
    // entry in the list.
    const Lines renamed{"NICK me again"};
    row("joined JOIN renames") << QByteArray("joined") << QByteArray("JOIN again") << renamed << renamed << renamed
                               << QByteArray("LIST peer again");
    // Renaming to the very same nick is accepted and still announced.
    const Lines same{"NICK me me"};
    row("joined JOIN same nick") << QByteArray("joined") << QByteArray("JOIN me") << same << same << same << baBoth;
    row("joined JOIN taken") << QByteArray("joined") << QByteArray("JOIN PEER") << Lines{"ERROR 1"} << none << none
                             << baBoth;
    row("joined JOIN invalid") << QByteArray("joined") << QByteArray("JOIN a b") << Lines{"ERROR 0"} << none << none
                               << baBoth;
    const Lines nickNew{"NICK me new"};
    row("joined NICK") << QByteArray("joined") << QByteArray("NICK new") << nickNew << nickNew << nickNew
                       << QByteArray("LIST peer new");
    // The user's own nick must be left out of the collision check: "ME" matches the "me" already
    // held, but the holder is the one asking.
    const Lines nickUpper{"NICK me ME"};
    row("joined nick own in upper case") << QByteArray("joined") << QByteArray("nick ME") << nickUpper << nickUpper
                                         << nickUpper << QByteArray("LIST peer ME");
    // The own nick in a look-alike spelling (a Cyrillic e) is still the own nick.
    const Lines nickLookAlike{"NICK me m\xd0\xb5"};
    row("joined NICK own look-alike") << QByteArray("joined") << QByteArray("NICK m\xd0\xb5") << nickLookAlike
                                      << nickLookAlike << nickLookAlike << QByteArray("LIST peer m\xd0\xb5");
    row("joined NICK taken") << QByteArray("joined") << QByteArray("NICK pEEr") << Lines{"ERROR 1"} << none << none
                             << baBoth;
    row("joined NICK empty") << QByteArray("joined") << QByteArray("NICK ") << Lines{"ERROR 0"} << none << none
                             << baBoth;
    row("joined NICK with blank") << QByteArray("joined") << QByteArray("NICK a b") << Lines{"ERROR 0"} << none << none
                                  << baBoth;
    // The speaker gets its own line back, like the others in the room; the lurker, not being
    // joined, gets nothing.
    const Lines said{"SAY me hello there"};
    row("joined SAY") << QByteArray("joined") << QByteArray("SAY hello there") << said << said << none << baBoth;
    // Empty text is relayed, not refused, and the blank after the nick stays, so the expected line
    // ends in one.
    const Lines saidNothing{"SAY me "};
    row("joined SAY empty") << QByteArray("joined") << QByteArray("SAY ") << saidNothing << saidNothing << none
                            << baBoth;
    row("joined SAY no field") << QByteArray("joined") << QByteArray("SAY") << saidNothing << saidNothing << none
                               << baBoth;
    // Exactly one blank after the keyword is taken as the separator. The text is then " two
    // blanks ", and with the blank after the nick the relayed line has two blanks following "me".
    const Lines saidBlanks{"SAY me  two  blanks "};
    row("joined say keeps blanks") << QByteArray("joined") << QByteArray("say  two  blanks ") << saidBlanks
                                   << saidBlanks << none << baBoth;
    // A delivered whisper is not confirmed to the sender, hence nothing in the toMe column.
    row("joined WHISPER") << QByteArray("joined") << QByteArray("WHISPER peer psst") << none << Lines{"WHISPER me psst"}
                          << none << baBoth;
    row("joined WHISPER other case") << QByteArray("joined") << QByteArray("WHISPER PEER psst") << none
                                     << Lines{"WHISPER me psst"} << none << baBoth;
    // The literal is split because a hex escape takes in as many hex digits as follow: written in
    // one piece, the two e's of "eer" would become part of \x80. Other split literals in this file
    // have the same reason.
    row("joined WHISPER look-alike target") << QByteArray("joined")
                                            << QByteArray("WHISPER \xd1\x80"
                                                          "eer psst")
                                            << none << Lines{"WHISPER me psst"} << none << baBoth;
    row("joined WHISPER empty text") << QByteArray("joined") << QByteArray("WHISPER peer") << none
                                     << Lines{"WHISPER me "} << none << baBoth;
    // Here the sender gets a line only because it is also the target.
    row("joined WHISPER self") << QByteArray("joined") << QByteArray("WHISPER me note") << Lines{"WHISPER me note"}
                               << none << none << baBoth;
    row("joined WHISPER nobody") << QByteArray("joined") << QByteArray("WHISPER nobody psst") << Lines{"ERROR 3 nobody"}
                                 << none << none << baBoth;
    // The CR becomes a blank before the target is cut off, so the server sees "nob dy psst": the
    // target is "nob" and the text "dy psst". The error repeats the target as it was read.
    row("joined WHISPER target with CR") << QByteArray("joined") << QByteArray("WHISPER nob\rdy psst")
                                         << Lines{"ERROR 3 nob"} << none << none << baBoth;
    // With the CR turned into a blank the nick is "a b", which is invalid.
    row("joined JOIN with CR") << QByteArray("joined") << QByteArray("JOIN a\rb") << Lines{"ERROR 0"} << none << none
                               << baBoth;
    // The second blank ends the target at once, leaving it empty. The error still has the blank
    // before the missing name.
    row("joined WHISPER empty target") << QByteArray("joined") << QByteArray("WHISPER  psst") << Lines{"ERROR 3 "}
                                       << none << none << baBoth;
    // The leaver is told of its own departure along with the others, and connections that have not
    // joined hear of it too.
    const Lines bye{"BYE me"};
    row("joined BYE") << QByteArray("joined") << QByteArray("BYE me") << bye << bye << bye << baPeerOnly;
    // The field of BYE has no effect: naming peer removes the sender, and peer stays in the list.
    row("joined BYE other name") << QByteArray("joined") << QByteArray("bye peer") << bye << bye << bye << baPeerOnly;
    row("joined BYE no field") << QByteArray("joined") << QByteArray("BYE") << bye << bye << bye << baPeerOnly;
    row("joined empty line") << QByteArray("joined") << QByteArray("") << none << none << none << baBoth;
    row("joined unknown") << QByteArray("joined") << QByteArray("DOWN") << Lines{"ERROR 0"} << none << none << baBoth;

    // Joined as "me", then left with BYE: the connection stays, not joined.
    row("left LIST") << QByteArray("left") << QByteArray("LIST ") << Lines{"LIST peer"} << none << none << baPeerOnly;
    // After BYE the nick is free and the connection may join again, with the same announcement as
    // the first time.
    row("left JOIN again") << QByteArray("left") << QByteArray("JOIN me") << joinMe << joinMe << joinMe << baBoth;
    row("left NICK") << QByteArray("left") << QByteArray("NICK me") << Lines{"ERROR 2"} << none << none << baPeerOnly;
    row("left SAY") << QByteArray("left") << QByteArray("SAY hi") << Lines{"ERROR 2"} << none << none << baPeerOnly;
    row("left WHISPER") << QByteArray("left") << QByteArray("WHISPER peer hi") << Lines{"ERROR 2"} << none << none
                        << baPeerOnly;
    row("left BYE") << QByteArray("left") << QByteArray("BYE me") << Lines{"ERROR 2"} << none << none << baPeerOnly;
}

void TestServerProtocol::commandInEachState()
{
    QFETCH(QByteArray, state);
    QFETCH(QByteArray, line);
    QFETCH(Lines, toMe);
    QFETCH(Lines, toPeer);
    QFETCH(Lines, toLurker);
    QFETCH(QByteArray, listAfter);

    // Peer has to join first, as the expected lists put it before me.
    CLineClient* pPeer = Joined("peer");
    CLineClient* pLurker = NewClient();
    CLineClient* pMe = NewClient();
    // The states build on each other: "joined" sends JOIN only, "left" sends JOIN and then BYE,
    // and "fresh" sends neither.
    if (state != "fresh")
        pMe->SendLine("JOIN me");
    if (state == "left")
        pMe->SendLine("BYE me");
    // The set-up first, so that the others' syncs come after its broadcasts.
    pMe->Sync();
    pPeer->Sync();
    pLurker->Sync();

    // The LIST sent in the same write marks the end of the answers. Without it, a line that gets
    // no answer, such as an empty one, could only be tested by waiting for a timeout.
    pMe->Send(line + "\r\nLIST \r\n");
    // If the tested line is itself a LIST, its answer must not be taken for the end mark. For
    // "joined LIST" toMe holds one LIST line, so nLists is 2 and reading goes on through the
    // second; for "joined SAY" it is 1.
    const int nLists =
        1 + int(std::count_if(toMe.begin(), toMe.end(), [](const QByteArray& ba) { return ba.startsWith("LIST"); }));
    QCOMPARE(pMe->ReadThrough("LIST", nLists), toMe + Lines{listAfter});
    // Peer and lurker are asked only after me has its LIST answer. By then the server has handled
    // the tested line, so whatever it sent them comes ahead of their own sync.
    QCOMPARE(pPeer->Sync(), toPeer);
    QCOMPARE(pLurker->Sync(), toLurker);
}

void TestServerProtocol::nickValidity_data()
{
    QTest::addColumn<QByteArray>("nick");
    QTest::addColumn<bool>("valid");

    // The limit is ten code points, not bytes: ten two-byte letters take 20 bytes and ten
    // four-byte ones 40, and both pass, while eleven of any width fail.
    QTest::newRow("one letter") << QByteArray("a") << true;
    QTest::newRow("ten letters") << QByteArray("abcdefghij") << true;
    QTest::newRow("eleven letters") << QByteArray("abcdefghijk") << false;
    QTest::newRow("punctuation") << QByteArray("[x]_-.!") << true;
    QTest::newRow("ten two-byte code points") << QByteArray("\xc3\xa9").repeated(10) << true;
    QTest::newRow("eleven two-byte code points") << QByteArray("\xc3\xa9").repeated(11) << false;
    QTest::newRow("ten four-byte code points") << QByteArray("\xf0\x9f\x98\x80").repeated(10) << true;
    QTest::newRow("eleven four-byte code points") << QByteArray("\xf0\x9f\x98\x80").repeated(11) << false;
    QTest::newRow("blank inside") << QByteArray("a b") << false;
    QTest::newRow("trailing blank") << QByteArray("ab ") << false;
    QTest::newRow("tab") << QByteArray("a\tb") << false;
    QTest::newRow("CR inside") << QByteArray("a\rb") << false;
    // Only the one CR directly before the LF belongs to the line ending; the extra one stays in
    // the nick and makes it invalid.
    QTest::newRow("extra CR at the end") << QByteArray("ab\r") << false;
    // The length is given because a QByteArray built from a plain C string would stop at the NUL
    // and hold only "a".
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << false;
    QTest::newRow("DEL") << QByteArray("a\x7f") << false;
    QTest::newRow("C1 control U+0085") << QByteArray("a\xc2\x85") << false;
    QTest::newRow("invalid byte FF") << QByteArray("a\xff") << false;
    QTest::newRow("lone continuation byte") << QByteArray("a\x80") << false;
    QTest::newRow("truncated sequence") << QByteArray("ab\xc3") << false;
    // C0 AF is "/" stretched to two bytes and the next row stretches it to three. Both must be
    // refused, since UTF-8 allows only the shortest form.
    QTest::newRow("overlong slash") << QByteArray("a\xc0\xaf") << false;
    QTest::newRow("overlong three bytes") << QByteArray("a\xe0\x80\xaf") << false;
    // Decodes to U+D800, one half of a UTF-16 pair, which is not valid in UTF-8.
    QTest::newRow("surrogate") << QByteArray("a\xed\xa0\x80") << false;
    // Decodes to U+110000, the first value beyond the Unicode range.
    QTest::newRow("past U+10FFFF") << QByteArray("a\xf4\x90\x80\x80") << false;
    // Well-formed, but unseen or seen as a blank.
    QTest::newRow("zero-width space inside") << QByteArray("ad\xe2\x80\x8bmin") << false;
    QTest::newRow("no-break space after") << QByteArray("admin\xc2\xa0") << false;
    QTest::newRow("right-to-left override") << QByteArray("\xe2\x80\xaenimda") << false;
    QTest::newRow("braille blank, whole nick") << QByteArray("\xe2\xa0\x80") << false;
    QTest::newRow("Hangul filler, whole nick") << QByteArray("\xe3\x85\xa4") << false;
    QTest::newRow("line separator after") << QByteArray("admin\xe2\x80\xa8") << false;
    QTest::newRow("byte order mark first") << QByteArray("\xef\xbb\xbf"
                                                         "admin")
                                           << false;
    // U+00B4 is an accent standing on its own and is refused; the next row's U+0301 combines with
    // the letter before it and is allowed.
    QTest::newRow("spacing acute accent") << QByteArray("jose\xc2\xb4") << false;
    QTest::newRow("combining acute after its letter") << QByteArray("jose\xcc\x81") << true;
    QTest::newRow("Cyrillic") << QByteArray("\xd0\x90\xd0\xbb\xd0\xb8\xd1\x81\xd0\xb0") << true;
}

void TestServerProtocol::nickValidity()
{
    QFETCH(QByteArray, nick);
    QFETCH(bool, valid);

    CLineClient* pJoiner = NewClient();
    pJoiner->SendLine("JOIN " + nick);
    QCOMPARE(pJoiner->Sync(), valid ? Lines{"JOIN " + nick + " has joined"} : Lines{"ERROR 0"});
    // With nobody joined the answer is the bare "LIST", without a blank at the end.
    QCOMPARE(pJoiner->GetLastList(), valid ? "LIST " + nick : QByteArray("LIST"));
    if (valid)
    {
        // The joiner must give the nick up, or the rename below would meet ERROR 1 instead of
        // succeeding.
        pJoiner->SendLine("BYE " + nick);
        QCOMPARE(pJoiner->Sync(), Lines{"BYE " + nick});
    }

    // Renaming applies the same rules.
    CLineClient* pRenamer = Joined("start");
    // On a refused rename the user stays joined under the old nick, which is why the list must
    // still show "start".
    pRenamer->SendLine("NICK " + nick);
    QCOMPARE(pRenamer->Sync(), valid ? Lines{"NICK start " + nick} : Lines{"ERROR 0"});
    QCOMPARE(pRenamer->GetLastList(), valid ? "LIST " + nick : QByteArray("LIST start"));
}

void TestServerProtocol::nickCollision_data()
{
    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("tried");
    QTest::addColumn<bool>("taken");

    for (const char* pszCommand : {"JOIN", "NICK"})
    {
        const QByteArray baCommand(pszCommand);
        // Both passes of the loop use the same names, so the command goes in front to tell the
        // rows apart, as in "JOIN same" and "NICK same".
        auto row = [&](const char* pszName) -> QTestData& { return QTest::addRow("%s %s", pszCommand, pszName); };
        row("same") << QByteArray("Bob") << baCommand << QByteArray("Bob") << true;
        row("lower case") << QByteArray("Bob") << baCommand << QByteArray("bob") << true;
        row("upper case") << QByteArray("Bob") << baCommand << QByteArray("BOB") << true;
        row("mixed case") << QByteArray("Bob") << baCommand << QByteArray("bOB") << true;
        // Whole nicks are compared; one that merely begins with a held nick is free.
        row("longer") << QByteArray("Bob") << baCommand << QByteArray("Bobby") << false;
        // An accent makes a different nick, although letter case and look-alike letters do not.
        row("accented letter differs") << QByteArray("Bob") << baCommand
                                       << QByteArray("B\xc3\xb3"
                                                     "b")
                                       << false;
        // Letter case folds in every script: E-acute and e-acute are one nick.
        row("non-ASCII case folded, taken")
            << QByteArray("\xc3\x89va") << baCommand << QByteArray("\xc3\xa9va") << true;
        row("non-ASCII same") << QByteArray("\xc3\x89va") << baCommand << QByteArray("\xc3\x89VA") << true;
        // Nicks that look alike are one nick.
        const QByteArray admin("admin");
        row("Cyrillic a") << admin << baCommand
                          << QByteArray("\xd0\xb0"
                                        "dmin")
                          << true;
        row("full-width letters") << admin << baCommand
                                  << QByteArray("\xef\xbd\x81\xef\xbd\x84\xef\xbd\x8d\xef\xbd\x89\xef\xbd\x8e") << true;
        // Look-alikes need not match one letter for one: the pair "rn" counts as "m", so nicks of
        // different lengths can collide.
        row("rn for m") << admin << baCommand << QByteArray("adrnin") << true;
        row("mathematical bold") << admin << baCommand
                                 << QByteArray("\xf0\x9d\x90\x9a\xf0\x9d\x90\x9d\xf0\x9d\x90\xa6"
                                               "\xf0\x9d\x90\xa2\xf0\x9d\x90\xa7")
                                 << true;
        // Case and look-alikes are folded together: the zero stands for O, which in turn equals
        // the lower-case o of the holder.
        row("digit zero for O") << QByteArray("bob") << baCommand << QByteArray("B0B") << true;
        // The holder's nick stays as typed, Cyrillic a and all.
        row("Latin beside a Cyrillic holder") << QByteArray("\xd0\xb0"
                                                            "dmin")
                                              << baCommand << admin << true;
        // The look-alike matching has its limits: "l" in place of "i" gives a nick of its own.
        row("i and l differ") << admin << baCommand << QByteArray("admln") << false;
    }
}

void TestServerProtocol::nickCollision()
{
    QFETCH(QByteArray, held);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, tried);
    QFETCH(bool, taken);

    CLineClient* pHolder = Joined(held);
    CLineClient* pOther = NewClient();
    // NICK needs a joined user, so the other client first joins under a nick that clashes with
    // none of the rows. Without this the answer would be ERROR 2.
    if (command == "NICK")
        pOther->SendLine("JOIN other");
    // The other client syncs first, so that its JOIN has been handled and announced before the
    // holder clears its pending lines.
    pOther->Sync();
    pHolder->Sync();

    pOther->SendLine(command + ' ' + tried);
    Lines expected{"ERROR 1"};
    if (!taken)
        expected = command == "JOIN" ? Lines{"JOIN " + tried + " has joined"} : Lines{"NICK other " + tried};
    QCOMPARE(pOther->Sync(), expected);
    // The holder keeps its nick either way.
    QCOMPARE(pHolder->Sync(), taken ? Lines() : expected);
    // With "Bob" held, a refused JOIN leaves "LIST Bob" and a refused NICK leaves "LIST Bob
    // other". If "Bobby" is accepted, both commands end in "LIST Bob Bobby", since a rename keeps
    // the place that "other" had.
    QCOMPARE(pHolder->GetLastList(),
             taken ? (command == "JOIN" ? "LIST " + held : "LIST " + held + " other") : "LIST " + held + ' ' + tried);
}

void TestServerProtocol::nickFreedWhenHolderGoes_data()
{
    QTest::addColumn<bool>("byClosing");
    QTest::newRow("BYE") << false;
    QTest::newRow("connection closed") << true;
}

void TestServerProtocol::nickFreedWhenHolderGoes()
{
    QFETCH(bool, byClosing);

    CLineClient* pHolder = Joined("Kim");
    CLineClient* pOther = NewClient();
    if (byClosing)
        pHolder->GetSocket()->disconnectFromHost();
    else
        pHolder->SendLine("BYE Kim");
    // Waiting for the announcement is essential: the holder's departure and the new JOIN travel on
    // different connections, and a JOIN handled first would be refused with ERROR 1. A lost
    // connection is announced as DISCONNECT, a BYE as BYE.
    QCOMPARE(pOther->ReadLine(), byClosing ? QByteArray("DISCONNECT Kim") : QByteArray("BYE Kim"));

    // The new spelling differs in case, so this passes only if the nick is released in the form
    // used for comparing.
    pOther->SendLine("JOIN kim");
    QCOMPARE(pOther->Sync(), Lines{"JOIN kim has joined"});
    QCOMPARE(pOther->GetLastList(), QByteArray("LIST kim"));
}

void TestServerProtocol::joinTwiceRenames()
{
    CLineClient* pA = Joined("first");
    CLineClient* pB = Joined("b");
    SyncAll();

    pA->SendLine("JOIN second");
    QCOMPARE(pA->Sync(), Lines{"NICK first second"});
    QCOMPARE(pB->Sync(), Lines{"NICK first second"});
    // Still one entry, still in its place.
    QCOMPARE(pB->GetLastList(), QByteArray("LIST second b"));

    // The first nick is free again.
    CLineClient* pC = NewClient();
    // Upper case shows that the old nick was dropped from the collision check too, not just
    // replaced in the list.
    pC->SendLine("JOIN FIRST");
    QCOMPARE(pC->Sync(), Lines{"JOIN FIRST has joined"});
    QCOMPARE(pC->GetLastList(), QByteArray("LIST second b FIRST"));
}

void TestServerProtocol::listKeepsJoinOrder()
{
    CLineClient* pA = Joined("zed");
    CLineClient* pB = Joined("amy");
    CLineClient* pC = Joined("mo");
    CLineClient* pLurker = NewClient();
    SyncAll();
    QCOMPARE(pLurker->GetLastList(), QByteArray("LIST zed amy mo"));

    // Leaving and coming back goes to the end; renaming keeps the place.
    pB->SendLine("BYE amy");
    // The rejoin puts amy behind mo, giving zed, mo, amy; the rename of zed to zoe then changes
    // the first entry where it stands.
    pB->SendLine("JOIN amy");
    pB->Sync();
    pA->SendLine("NICK zoe");
    pA->Sync();
    pC->Sync();
    // The lurker must sync again here, as its last list still dates from before these changes.
    pLurker->Sync();
    QCOMPARE(pLurker->GetLastList(), QByteArray("LIST zoe mo amy"));
}

void TestServerProtocol::whisperReachesOnlyItsTarget()
{
    CLineClient* pA = Joined("ann");
    CLineClient* pB = Joined("ben");
    CLineClient* pC = Joined("cat");
    CLineClient* pLurker = NewClient();
    SyncAll();

    pA->SendLine("WHISPER ben for ben only");
    // Ann syncs before the others, so the whisper has been handled by the time they are asked and
    // an empty answer from cat or the lurker means something.
    QCOMPARE(pA->Sync(), Lines());
    QCOMPARE(pB->Sync(), Lines{"WHISPER ann for ben only"});
    QCOMPARE(pC->Sync(), Lines());
    QCOMPARE(pLurker->Sync(), Lines());

    // The target is matched without regard to case, while the line delivered names the sender as
    // joined.
    pB->SendLine("WHISPER ANN back");
    QCOMPARE(pB->Sync(), Lines());
    QCOMPARE(pA->Sync(), Lines{"WHISPER ben back"});
    QCOMPARE(pC->Sync(), Lines());

    // Once gone, a user cannot be whispered to.
    pC->SendLine("BYE cat");
    // Makes sure the server has handled the BYE before ann whispers on another connection; it also
    // takes cat's own copy of the BYE line.
    pC->Sync();
    pA->SendLine("WHISPER cat still there?");
    // The BYE line comes first because cat's departure was announced before ann's whisper was
    // refused.
    QCOMPARE(pA->Sync(), Lines({"BYE cat", "ERROR 3 cat"}));
    QCOMPARE(pC->Sync(), Lines());
}

// One peer leaves and joins again, over and over, while another talks, both
// in one burst each, so that their lines run in the same turns: every peer
// gets exactly what the room said to it at each point, and the leaver its
// own answers right where it sent them. The watcher, joined throughout,
// gives the room's order.
void TestServerProtocol::leavingAndJoiningAmidTalk()
{
    CLineClient* pWatcher = Joined("watch");
    CLineClient* pTalker = Joined("talk");
    CLineClient* pMover = Joined("move");
    CLineClient* pLurker = NewClient();
    SyncAll();

    // Within the line rate's burst, so that nothing is slowed.
    constexpr int kSays = 80;
    // A move is five lines, so the mover sends 70 lines against the talker's 80.
    constexpr int kMoves = 14;
    QByteArray baTalk;
    for (int i = 0; i < kSays; ++i)
        baTalk += "SAY t" + QByteArray::number(i) + "\r\n";
    // Each round starts and ends joined: one line that is heard, BYE, a LIST, a SAY that is
    // refused because the mover is out, and JOIN.
    QByteArray baMove;
    for (int i = 0; i < kMoves; ++i)
        baMove += "SAY m" + QByteArray::number(i) + "\r\nBYE move\r\nLIST\r\nSAY unheard\r\nJOIN move\r\n";
    pTalker->Send(baTalk);
    pMover->Send(baMove);

    // The watcher sees three lines of each round, the heard SAY, the BYE and the JOIN; the LIST
    // answer and the error go to the mover alone. That makes 80 + 3 * 14 = 122 lines.
    QVERIFY(pWatcher->WaitForLines(kSays + 3 * kMoves));
    const Lines room = pWatcher->TakeLines();
    Lines toMover;
    Lines toLurker;
    bool bJoined = true;
    // How the two bursts interleave differs from run to run, so what the others should have
    // received is worked out from the order the watcher saw.
    for (const QByteArray& line : room)
    {
        const bool bSay = line.startsWith("SAY ");
        if (!bSay)
            toLurker += line;
        // While out, the mover misses what is said but still gets the joins and departures. Its
        // own BYE and JOIN lines are therefore always added, whatever bJoined is at that point.
        if (bJoined || !bSay)
            toMover += line;
        if (line == "BYE move")
        {
            bJoined = false;
            // The two answers can be placed right behind the BYE because nothing else reaches the
            // mover while it is out: the talker's lines pass it by and nobody else comes or goes.
            // The list names the two who stayed.
            toMover += Lines{"LIST watch talk", "ERROR 2"};
        }
        else if (line == "JOIN move has joined")
        {
            bJoined = true;
        }
    }
    QVERIFY(pMover->WaitForLines(int(toMover.size())));
    QCOMPARE(pMover->TakeLines(), toMover);
    QVERIFY(pTalker->WaitForLines(int(room.size())));
    QCOMPARE(pTalker->TakeLines(), room);
    // Two lines a round, BYE and JOIN, so 28 in all.
    QVERIFY(pLurker->WaitForLines(int(toLurker.size())));
    QCOMPARE(pLurker->TakeLines(), toLurker);
    // The waits above only ask for enough lines; this last sync shows that no client was sent
    // anything more.
    for (CLineClient* pClient : {pWatcher, pTalker, pMover, pLurker})
        QCOMPARE(pClient->Sync(), Lines());
}

void TestServerProtocol::textPassedAsItCame_data()
{
    // relayed is what the others get in place of text: every byte as it
    // came, except that a CR inside a line becomes a blank, so that a peer
    // that ends lines at CR cannot be made to see a line nobody sent.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("relayed");
    // For text that must come through unchanged, so that input and expectation cannot drift apart.
    auto same = [](const char* pszName, const QByteArray& ba) { QTest::newRow(pszName) << ba << ba; };
    same("plain", QByteArray("hello"));
    same("invalid UTF-8", QByteArray("\xff\xfe half \xc3"));
    same("overlong and surrogate", QByteArray("\xc0\xaf \xed\xa0\x80"));
    same("four-byte UTF-8", QByteArray("smile \xf0\x9f\x98\x80"));
    same("NUL", QByteArray("a\0b", 3));
    same("control characters", QByteArray("\x01\x1b[31m\x7f"));
    same("markup", QByteArray("<b>bold</b> &amp;"));
    same("leading and trailing blanks", QByteArray("  x  "));
    QTest::newRow("CR inside") << QByteArray("a\rb") << QByteArray("a b");
    QTest::newRow("CR forging a line") << QByteArray("hi\rDISCONNECT bob") << QByteArray("hi DISCONNECT bob");
    // Each CR becomes a blank of its own, without merging, and the last one is not swallowed by
    // the line ending that follows it: two blanks, x, one blank.
    QTest::newRow("CRs in a row and at the end") << QByteArray("\r\rx\r") << QByteArray("  x ");
}

void TestServerProtocol::textPassedAsItCame()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, relayed);

    CLineClient* pMe = Joined("me");
    CLineClient* pPeer = Joined("peer");
    SyncAll();

    pMe->SendLine("SAY " + text);
    pMe->SendLine("WHISPER peer " + text);
    // The sender sees only the SAY, as a whisper gives it no answer; the peer gets the text by
    // both routes, in the order sent.
    QCOMPARE(pMe->Sync(), Lines{"SAY me " + relayed});
    QCOMPARE(pPeer->Sync(), Lines({"SAY me " + relayed, "WHISPER me " + relayed}));
}

void TestServerProtocol::framing_data()
{
    // 0 sends the whole script in one write; n > 0 in writes of n bytes; -1
    // splits right after every CR, so CR and LF arrive apart.
    QTest::addColumn<int>("chunk");
    QTest::newRow("pipelined in one write") << 0;
    QTest::newRow("byte by byte") << 1;
    QTest::newRow("in writes of 3 bytes") << 3;
    QTest::newRow("CR and LF apart") << -1;
}

void TestServerProtocol::framing()
{
    QFETCH(int, chunk);

    // The answers must be the same however the bytes are cut up, so this one script covers both
    // line endings, empty lines and each command.
    const QByteArray baScript = "JOIN pipe\r\n"
                                "SAY one\r\n"
                                "nick pipe2\n"  // a bare LF ends a line too
                                "\r\n"
                                "\n"
                                "SAY two  spaced\r\n"
                                "WHISPER pipe2 self\r\n"
                                "LIST\r\n"
                                "BYE x\r\n"
                                "SAY three\r\n";
    // Ten lines give eight answers, as the two empty ones get none. The final ERROR 2 shows that
    // the connection is still served after BYE.
    const Lines expected{"JOIN pipe has joined", "SAY pipe one", "NICK pipe pipe2", "SAY pipe2 two  spaced",
                         "WHISPER pipe2 self",   "LIST pipe2",   "BYE pipe2",       "ERROR 2"};

    CLineClient* pClient = NewClient();
    if (chunk == 0)
    {
        pClient->Send(baScript);
    }
    else
    {
        qsizetype nStart = 0;
        while (nStart < baScript.size())
        {
            // For -1 the piece ends just behind the next CR: first "JOIN pipe" with its CR, then
            // the LF together with "SAY one" and the next CR. When no CR is left, indexOf gives -1
            // and nEnd becomes 0.
            qsizetype nEnd = chunk > 0 ? nStart + chunk : baScript.indexOf('\r', nStart) + 1;
            // Catches both ends of the script: the 0 from a missing CR and a fixed-size piece
            // reaching past the last byte. It also makes nEnd move forward each time, without
            // which the loop would not end.
            if (nEnd <= nStart || nEnd > baScript.size())
                nEnd = baScript.size();
            pClient->Send(baScript.mid(nStart, nEnd - nStart));
            nStart = nEnd;
        }
    }
    QVERIFY(pClient->WaitForLines(int(expected.size())));
    QCOMPARE(pClient->TakeLines(), expected);
    // Nothing may follow the expected lines, for instance a late answer to an empty line.
    QCOMPARE(pClient->Sync(), Lines());
}

// The guiless variant sets up a QCoreApplication, which gives the sockets an event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestServerProtocol)
#include "tst_ServerProtocol.moc"
