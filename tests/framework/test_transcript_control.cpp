// The transcript control follows its member string through appends, drops from
// the front and new values, and always ends up showing exactly that string.
#include "framework/controls/transcript/CTranscriptView.h"
#include "framework/controls/transcript/LinkFinder.h"
#include "framework/core/CString.h"
#include "framework/core/TextCodec.h"
#include "tests/framework/OpenerScript.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QProcess>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <memory>

#include <signal.h>

namespace {

// The control's text as a string, with line ends as '\n'.
QString Shown(CTranscriptView& edit)
{
    return edit.toPlainText();
}

// Positions in these tests count the UTF-16 units of this string, not bytes of the member:
// "one\r\n" is 5 bytes there but 4 characters here, and an emoji of 4 bytes takes two. Byte counts
// given to Delete and positions given to the control therefore differ.
QString Expected(const CString& value)
{
    return ToDisplayText(value, true);
}

// The openers a control has started and not yet cleared away.
QList<QProcess*> Openers(QObject& edit)
{
    // Works because the control is the QObject ancestor of its processes. An empty list means that
    // nothing was started or that all have been cleared away, so a test that wants to prove
    // "nothing was started" first has to wait for earlier openers to go.
    return edit.findChildren<QProcess*>();
}

// A shown transcript control holding text.
struct ShownText
{
    // Has no parent widget, so the struct owns it: destroying the struct destroys the control,
    // which the test with the endless opener relies on.
    CTranscriptView edit{true, nullptr};
    // The control does not see a change made here until the test passes the string to Refresh
    // again.
    CString value;
    explicit ShownText(const char* text)
    {
        edit.resize(400, 300);
        edit.show();
        value = text;
        edit.Refresh(value);
        // Flush brings the text up to date without a turn of the event loop, so a test can ask for
        // positions and links as soon as the constructor is done.
        edit.Flush();
    }
    // A point just right of where the caret at position stands.
    QPoint PointBefore(int position)
    {
        // One pixel to the right keeps the point inside the character that starts at position,
        // close to its left edge, so a press there puts the caret before that character and not
        // after it.
        const QRect at = edit.CursorRect(position);
        return QPoint(at.left() + 1, at.center().y());
    }
    // The middle of a character of the viewport's text.
    QPoint PointAt(int position)
    {
        // Takes the middle between two neighbouring carets: with carets at x 40 and 48 the point
        // is at 44. Both must stand on the same row, so position must not be a line end or the
        // last character of a wrapped row.
        const QRect left = edit.CursorRect(position);
        const QRect right = edit.CursorRect(position + 1);
        return QPoint((left.left() + right.left()) / 2, left.center().y());
    }
};

// Shows 400 numbered lines of 11 bytes each ("line 1000" to "line 1399") in
// a control of 300 by 200 pixels.
void ShowNumberedLines(CTranscriptView& edit, CString& value)
{
    // The string is appended to, so the caller passes an empty one. The equal length of the lines
    // lets tests drop n whole lines with Delete(0, 11 * n), and the numbers make each line
    // recognisable by its text.
    edit.resize(300, 200);
    edit.show();
    for (int i = 0; i < 400; ++i)
        value += CString("line ") + std::to_string(1000 + i).c_str() + "\r\n";
    edit.Refresh(value);
    edit.Flush();
}

}  // namespace

// QTest calls each private slot as a test of its own; a slot with a partner named _data runs once
// for each row of that table. The class has no fields: each test builds its own control and member
// string, so no test depends on what another left in them.
class TestTranscriptControl : public QObject
{
    Q_OBJECT
private slots:
    void followsTheMember_data();
    void followsTheMember();
    void pullGivesBackTheShownBytes();
    void scrolledUpStaysPutWhileLinesComeAndGo();
    void copyOfTheMemberIsANewText();
    void longTextInPiecesThatSplitLinesAndCharacters();

    void findLinks_data();
    void findLinks();
    void linksAreUnderlinedAndKeepTheText();
    void linkFollowsLinesThatGrowAndGo();
    void clickOpensTheLink();
    void openerFailuresAreReported_data();
    void openerFailuresAreReported();
    void openerRunsOnItsOwnAndStopsWithTheControl();
    void copyGivesTheCharactersAsReceived();
    void tabAndEnterOpenLinks();
    void linksAreAccessibleObjects();

    void selectionOverWrappedRowsAndDropsCopiesTheCharacters();
    void scrolledUpStaysOnItsLineWhileOldLinesGo();
    void resizeWrapsAgain();
    void mouseSelects_data();
    void mouseSelects();
    void keysScroll();
    void accessibleTextFollowsDrops();
};

// Each step: 'a' appends its bytes, 'd' drops that many bytes from the front
// (decimal), 's' sets a new value, 'e' empties, 'r' refreshes, 'f' refreshes and
// lets the event loop show it. After every 'f' the control shows the member.
void TestTranscriptControl::followsTheMember_data()
{
    // The column name must be the name that QFETCH uses in the test, and the type must match too;
    // both are checked when the test runs, not when it is compiled.
    QTest::addColumn<QList<QByteArray>>("steps");
    // In the rows, "one\r\n" and "two\r\n" are 5 bytes each and "three\r\n" is 7, which gives the
    // numbers of the 'd' steps.
    QTest::newRow("appends, one refresh each")
        << QList<QByteArray>{"aone\r\n", "f", "atwo\r\n", "f", "athree\r\n", "f"};
    QTest::newRow("several appends, one turn")
        << QList<QByteArray>{"aone\r\n", "r", "atwo\r\n", "r", "athree\r\n", "r", "f"};
    QTest::newRow("whole lines dropped") << QList<QByteArray>{
        "aone\r\ntwo\r\nthree\r\n", "f", "d5", "f", "d5", "f", "afour\r\n", "f"};
    QTest::newRow("drop and append in one refresh")
        << QList<QByteArray>{"aone\r\ntwo\r\n", "f", "d5", "athree\r\n", "f"};
    // The second refresh hands over text that no turn of the event loop has shown yet. Dropping 10
    // bytes then removes the shown line and also "two\r\n", which was still waiting, and leaves
    // "three\r\n".
    QTest::newRow("drop of lines not shown yet")
        << QList<QByteArray>{"aone\r\n", "f", "atwo\r\nthree\r\n", "r", "d10", "f", "afour\r\n", "f"};
    // The last refresh covered 5 bytes, the member has since grown to 17, and 16 go. Nothing the
    // control knew is left, just the final LF, which without its CR does not count as a line end.
    QTest::newRow("drop past everything exchanged")
        << QList<QByteArray>{"aone\r\n", "f", "atwo\r\nthree\r\n", "d16", "f", "afour\r\n", "f"};
    QTest::newRow("drop in the middle of a line")
        << QList<QByteArray>{"aone\r\ntwo\r\n", "f", "d2", "f", "athree\r\n", "f"};
    // Four bytes take "one" and its CR. The LF that used to end a line stays behind as a lone
    // character, so the number of lines falls from 3 to 2.
    QTest::newRow("drop between CR and LF") << QList<QByteArray>{"aone\r\ntwo\r\n", "f", "d4", "f"};
    // A CR at the end of the text is shown on its own until the next byte decides: an LF turns the
    // pair into a line end, while the X after "three\r" leaves it a lone CR inside the line.
    QTest::newRow("line end split over two turns")
        << QList<QByteArray>{"aone\r", "f", "a\ntwo\r\n", "f", "athree\r", "f", "aX\r\n", "f"};
    // The euro sign arrives one byte per turn and the emoji in two halves. What stood for the
    // unfinished character must be replaced, not added to, once the rest is there.
    QTest::newRow("character split over two turns")
        << QList<QByteArray>{"aeuro \xe2", "f", "a\x82", "f", "a\xac\r\n", "f", "a\xf0\x9f", "f", "a\x98\x80\r\n", "f"};
    // Here the rest never comes: "b" follows two bytes of a euro sign, and a second \xc3 follows
    // the first. The broken bytes stay broken, and the second \xc3 still forms a whole character
    // with \xa9.
    QTest::newRow("broken character completed by others")
        << QList<QByteArray>{"aa\xe2\x82", "f", "ab\r\n", "f", "a\xc3", "f", "a\xc3\xa9\r\n", "f"};
    // Lone LF, lone CR, ESC and DEL come first; then the received text itself contains a control
    // symbol and the replacement character, which must pass through like other text.
    QTest::newRow("control characters and symbols")
        << QList<QByteArray>{"aa\nb\rc\x1b\x7f\r\n", "f", "a\xe2\x90\x8a literal \xef\xbf\xbd\r\n", "f"};
    QTest::newRow("new value") << QList<QByteArray>{"aone\r\n", "f", "sother\r\n", "f", "amore\r\n", "f"};
    QTest::newRow("emptied, then new lines") << QList<QByteArray>{"aone\r\ntwo\r\n", "f", "e", "f", "athree\r\n", "f"};
    // The control never gets to see the empty string, since no refresh happens between emptying
    // and refilling.
    QTest::newRow("emptied and refilled in one turn") << QList<QByteArray>{"aone\r\n", "f", "e", "atwo\r\n", "f"};
}

// Plays the steps of one row against a single control and member, so each 'f' checks the result of
// the whole history up to there and not just of the last step.
void TestTranscriptControl::followsTheMember()
{
    QFETCH(QList<QByteArray>, steps);
    CTranscriptView edit(true, nullptr);
    edit.resize(300, 200);
    edit.show();
    CString value;
    edit.Refresh(value);
    for (const QByteArray& step : steps)
    {
        // The first byte is the command and the rest its argument; a step must not be an empty
        // string, because at(0) needs a byte to read.
        const QByteArray arg = step.mid(1);
        switch (step.at(0))
        {
        case 'a':
            value += CString(arg.constData(), int(arg.size()));
            break;
        case 'd':
            value.Delete(0, arg.toInt());
            break;
        case 's':
            value = CString(arg.constData(), int(arg.size()));
            break;
        case 'e':
            value.Empty();
            break;
        case 'r':
            // No turn of the event loop here, so several changes can pile up before the next 'f'.
            edit.Refresh(value);
            break;
        case 'f':
            edit.Refresh(value);
            // Uses the event loop instead of Flush on purpose: it proves that a refresh alone is
            // enough for the text to appear in the next turn.
            QCoreApplication::processEvents();
            QCOMPARE(Shown(edit), Expected(value));
            // The part after the last line end counts as a line even when it is empty:
            // "one\r\ntwo\r\n" has 3 lines. A CR or LF on its own adds none.
            QCOMPARE(edit.LineCount(), int(QByteArray::fromStdString(value.str()).count("\r\n")) + 1);
            break;
        }
    }
}

// PullInto goes the opposite way to Refresh: it writes the control's text back into the member.
// The cases go from a member in step with the control to one whose bytes the control can no longer
// tell.
void TestTranscriptControl::pullGivesBackTheShownBytes()
{
    CTranscriptView edit(true, nullptr);
    CString value("one\r\n\xe2\x82\xac two\r\n");
    edit.Refresh(value);

    // Unchanged since the refresh: the member stays as it is.
    CString pulled = value;
    edit.PullInto(value);
    QCOMPARE(value.str(), pulled.str());

    // Appended without a refresh: the pull gives back what the control holds.
    value += "three\r\n";
    // The pull overwrites what was never refreshed: "three\r\n" is lost, and the member is back at
    // the bytes of the last Refresh.
    edit.PullInto(value);
    QCOMPARE(QByteArray::fromStdString(value.str()), QByteArray("one\r\n\xe2\x82\xac two\r\n"));

    // Replaced without a refresh: the shown text says which bytes it holds.
    value = "other\r\n";
    edit.PullInto(value);
    QCOMPARE(QByteArray::fromStdString(value.str()), QByteArray("one\r\n\xe2\x82\xac two\r\n"));
    // After a pull the two are in step again, so an ordinary append and refresh has to work from
    // there.
    value += "four\r\n";
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(Shown(edit), Expected(value));

    // A shown symbol no longer tells which bytes it was: the member stays, and
    // the control shows it.
    value = "a\x1b\r\n";
    // ESC is shown as the symbol U+241B, and the same symbol could have been received as such, so
    // the shown text cannot be turned back into bytes with certainty.
    edit.Refresh(value);
    value = "b\r\n";
    edit.PullInto(value);
    QCOMPARE(QByteArray::fromStdString(value.str()), QByteArray("b\r\n"));
    // There was no Refresh since the member became "b\r\n", so the pull itself must have made the
    // control take the new value.
    edit.Flush();
    QCOMPARE(Shown(edit), QString("b\n"));
}

// Covers the two scroll states: at the end the view follows new text, anywhere else it must not
// move. Here lines come in while scrolled up; old lines going at the same time is left to
// scrolledUpStaysOnItsLineWhileOldLinesGo.
void TestTranscriptControl::scrolledUpStaysPutWhileLinesComeAndGo()
{
    CTranscriptView edit(true, nullptr);
    CString value;
    ShowNumberedLines(edit, value);
    QScrollBar* bar = edit.verticalScrollBar();
    // The scroll range may need some turns of the event loop, so the test waits for it before it
    // compares values with the maximum.
    QTRY_VERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // At the end: follows appends and drops.
    value.Delete(0, 11 * 10);
    // Ten lines go and one comes in a single refresh, so the maximum shrinks and the bar has to
    // move down with it to stay at the end.
    value += "newest\r\n";
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(bar->value(), bar->maximum());
    // The newest line (or the empty one after its line end) is at the bottom.
    QVERIFY(edit.LineAt(QPoint(5, edit.viewport()->height() - 5)) >= edit.LineCount() - 2);

    // Scrolled up: the first line in view stays the same line while others come.
    bar->setValue(bar->maximum() / 2);
    const QString firstShown = edit.LineText(edit.LineAt(QPoint(5, 5)));
    for (int i = 0; i < 20; ++i)
        value += "more\r\n";
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(edit.LineText(edit.LineAt(QPoint(5, 5))), firstShown);
    QCOMPARE(Shown(edit), Expected(value));
}

void TestTranscriptControl::copyOfTheMemberIsANewText()
{
    // A copy taken, then grown differently and put back: the control must not
    // take it for the text it already shows.
    CTranscriptView edit(true, nullptr);
    CString value("one\r\n");
    // Both texts start with "one\r\n" and grow to 10 bytes, in the same variable. Neither length
    // nor address tells "two" from "TWO", so the control has to notice the change some other way.
    const CString copy = value;
    value += "two\r\n";
    edit.Refresh(value);
    CString other = copy;
    other += "TWO\r\n";
    value = other;
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(Shown(edit), QString("one\nTWO\n"));
    // Moving hands the contents over to the member; the shown text is the same as before, and the
    // append that follows must simply extend it.
    value = std::move(other);
    value += "three\r\n";
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(Shown(edit), QString("one\nTWO\nthree\n"));
}

void TestTranscriptControl::longTextInPiecesThatSplitLinesAndCharacters()
{
    // Far more text than one piece of the control's storage holds, arriving in
    // pieces that end anywhere: inside a line end, inside a character.
    std::string stream;
    // Line bodies are 0 to 88 letters long. Every third line ends in ESC and a CR directly before
    // its own CR LF, giving "\r\r\n", where just the last two bytes are the line end; the others
    // hold characters of three and four bytes.
    for (int i = 0; stream.size() < 600000; ++i)
    {
        stream += "<n" + std::to_string(i % 97) + ">: ";
        stream.append(static_cast<size_t>(i * 7 % 89), 'a' + char(i % 26));
        stream += i % 3 ? " \xe2\x82\xac \xf0\x9f\x98\x80 x" : "\x1b\r";
        stream += "\r\n";
    }
    CTranscriptView edit(true, nullptr);
    edit.resize(300, 200);
    edit.show();
    CString value;
    size_t fed = 0;
    for (int turn = 0; fed < stream.size(); ++turn)
    {
        // The pieces are 997, 3998, 6999, 10000 and 13001 bytes in turn, 34995 for a round of
        // five, so their ends drift through lines and characters. The last piece is whatever
        // remains.
        const size_t n = std::min<size_t>(stream.size() - fed, 997 + size_t(turn % 5) * 3001);
        value += CString(stream.substr(fed, n));
        fed += n;
        edit.Refresh(value);
        // Trimming is considered every fourth turn, which is a different rhythm from the flush
        // below. Drops thus meet text that is already shown as well as text still waiting.
        if (turn % 4 == 3 && value.GetLength() > 200000)
        {
            // The oldest lines go, as the view trims its transcript.
            const int cut = value.Find("\r\n", value.GetLength() - 150000) + 2;
            // The cut lies just behind the first line end found in the last 150000 bytes, so whole
            // lines go and fewer than 150000 bytes stay.
            value.Delete(0, cut);
            edit.Refresh(value);
        }
        // Flushes every third turn, so up to three refreshes and a drop are worked off together;
        // the last turn always flushes, so the end result is compared too.
        if (turn % 3 == 0 || fed == stream.size())
        {
            edit.Flush();
            const std::string& bytes = value.str();
            QCOMPARE(edit.toPlainText(), Expected(value));
            QCOMPARE(edit.LineCount(), int(QByteArray::fromStdString(bytes).count("\r\n")) + 1);
        }
    }
    // Proves that the trimming took place, as 600000 bytes were fed. At most 200000 bytes survive
    // a check untrimmed, and four turns add at most 33998, so the length never exceeds 233998.
    QVERIFY(value.GetLength() < 300000);
    // A line well inside the text, and the text between two positions.
    const QString shown = Expected(value);
    const int line = edit.LineCount() / 2;
    QCOMPARE(edit.LineText(line), shown.section(QLatin1Char('\n'), line, line));
    // Text takes a start and an end position, mid a start and a length: 40000 to 70000 is 30000
    // characters.
    QCOMPARE(edit.Text(40000, 70000), shown.mid(40000, 30000));
}

void TestTranscriptControl::findLinks_data()
{
    // Found links as "start:length:url", separated by blanks.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("links");
    QTest::newRow("http") << "see http://example.com now"
                          << "4:18:http://example.com";
    QTest::newRow("https with path, query, fragment") << "https://example.com/a/b?x=1&y=%20#top"
                                                      << "0:37:https://example.com/a/b?x=1&y=%20#top";
    QTest::newRow("www opens as https") << "at www.example.org."
                                        << "3:15:https://www.example.org";
    QTest::newRow("scheme in capitals") << "HTTPS://EXAMPLE.COM/X"
                                        << "0:21:HTTPS://EXAMPLE.COM/X";
    QTest::newRow("two links") << "http://a.example, https://b.example"
                               << "0:16:http://a.example 18:17:https://b.example";
    QTest::newRow("trailing period, comma, colon, quote")
        << "'http://a.example/x'. http://b.example, http://c.example: "
        << "1:18:http://a.example/x 22:16:http://b.example 40:16:http://c.example";
    // The closing parenthesis after "bar" has its partner inside the address and stays; the next
    // one at position 32 has none there and is left to the sentence.
    QTest::newRow("balanced parentheses stay") << "(see http://en.example/Foo_(bar))"
                                               << "5:27:http://en.example/Foo_(bar)";
    QTest::newRow("closing parenthesis of the sentence goes") << "(http://a.example/x)"
                                                              << "1:18:http://a.example/x";
    QTest::newRow("ends at a blank, angle bracket or quote mark") << "<http://a.example/p> \"http://b.example\""
                                                                  << "1:18:http://a.example/p 22:16:http://b.example";
    QTest::newRow("port, user and IPv6 host") << "http://u@h.example:8080/ http://[::1]:9999/x"
                                              << "0:24:http://u@h.example:8080/ 25:19:http://[::1]:9999/x";
    QTest::newRow("stops at non-ASCII") << "http://a.example/\u00e9t\u00e9"
                                        << "0:17:http://a.example/";
    // The symbol that stands for ESC ends the first address at 16, and a new one may start right
    // behind it at 17, with no blank between them.
    QTest::newRow("stops at a control symbol") << "http://a.example\u241bhttp://b.example"
                                               << "0:16:http://a.example 17:16:http://b.example";
    QTest::newRow("javascript") << "javascript:alert(1)"
                                << "";
    QTest::newRow("file") << "file:///etc/passwd"
                          << "";
    QTest::newRow("data") << "data:text/html,<b>x</b>"
                          << "";
    QTest::newRow("ftp and mailto") << "ftp://a.example mailto:a@b.example"
                                    << "";
    QTest::newRow("scheme without host") << "http:// http:///x https://?q http://.../"
                                         << "";
    QTest::newRow("www without host") << "www. www.. www.-"
                                      << "";
    // An address must not begin in the middle of a word: a letter or a period directly before
    // "http" or "www" rules it out.
    QTest::newRow("glued to a word") << "xhttp://a.example wwww.a.example a.www.b.example"
                                     << "";
    // What counts is the scheme at the start of the address. The 19 characters after "?u=" are
    // ordinary query text, and the parentheses stay because they are balanced.
    QTest::newRow("javascript hidden in a query stays text of the link")
        << "http://a.example/?u=javascript:alert(1)"
        << "0:39:http://a.example/?u=javascript:alert(1)";
    // An invalid escape rejects the whole address; it is not shortened to the part before the
    // percent sign.
    QTest::newRow("bad percent escape") << "http://a.example/%zz"
                                        << "";
    QTest::newRow("no link in plain words") << "the web at the shop"
                                            << "";
}

void TestTranscriptControl::findLinks()
{
    QFETCH(QString, line);
    QFETCH(QString, links);
    QStringList found;
    // The links are joined in the order FindLinks returns them, so the test also fixes that order:
    // from left to right. No links gives an empty string, as the table expects.
    for (const CTextLink& link : FindLinks(line))
        found << QStringLiteral("%1:%2:%3").arg(link.start).arg(link.length).arg(link.url);
    QCOMPARE(found.join(QLatin1Char(' ')), links);
}

void TestTranscriptControl::linksAreUnderlinedAndKeepTheText()
{
    // The address starts at 15, behind "<owl>: look at ", and is 20 characters long. Position 35
    // is the symbol for ESC, so 36 is the comma, clearly outside the link.
    ShownText shown("<owl>: look at http://example.com/x\x1b, fine\r\n");
    QCOMPARE(Shown(shown.edit), QString("<owl>: look at http://example.com/x\u241b, fine\n"));
    QCOMPARE(shown.edit.LinkCount(), 1);
    QCOMPARE(shown.edit.LinkStart(0), 15);
    QCOMPARE(shown.edit.LinkUrl(0), QString("http://example.com/x"));
    QVERIFY(shown.edit.CharFormatAt(15).fontUnderline());
    // Style 0 is Qt::NoBrush: the format sets no colour of its own.
    QVERIFY(!shown.edit.CharFormatAt(15).foreground().style());  // the text's own colour
    QVERIFY(!shown.edit.CharFormatAt(36).fontUnderline());       // after the link
    // Text that follows a link is plain.
    shown.value += "next\r\n";
    shown.edit.Refresh(shown.value);
    shown.edit.Flush();
    // The last character is the line end after "next", so the underline must not have carried over
    // into appended text.
    QVERIFY(!shown.edit.CharFormatAt(shown.edit.CharacterCount() - 1).fontUnderline());
}

void TestTranscriptControl::linkFollowsLinesThatGrowAndGo()
{
    // This line is 22 bytes in the member, which is the count dropped further down, but 21
    // characters in the control.
    ShownText shown("one http://a.example\r\n");
    // A line shown before it was whole: its address is found again whole.
    shown.value += "two https://b.exa";
    // The unfinished address is already a link at this point. The next append must replace its url
    // in place and not leave a short link beside the long one.
    shown.edit.Refresh(shown.value);
    shown.edit.Flush();
    QCOMPARE(shown.edit.LinkCount(), 2);
    QCOMPARE(shown.edit.LinkUrl(1), QString("https://b.exa"));
    shown.value += "mple/path\r\nthree www.c.example\r\n";
    shown.edit.Refresh(shown.value);
    shown.edit.Flush();
    QCOMPARE(shown.edit.LinkCount(), 3);
    QCOMPARE(shown.edit.LinkUrl(1), QString("https://b.example/path"));
    QCOMPARE(shown.edit.LinkUrl(2), QString("https://www.c.example"));
    // The oldest line goes: its link with it, the others keep their addresses.
    shown.value.Delete(0, 22);
    shown.edit.Refresh(shown.value);
    shown.edit.Flush();
    QCOMPARE(shown.edit.LinkCount(), 2);
    // The link stood at 21 + 4 = 25 before the drop. Its start moves with the text, and its index
    // falls from 1 to 0 because the link before it is gone.
    QCOMPARE(shown.edit.LinkStart(0), 4);
    QCOMPARE(shown.edit.LinkUrl(0), QString("https://b.example/path"));
    QCOMPARE(shown.edit.LinkUrl(1), QString("https://www.c.example"));
    // A new text: links start over.
    shown.value = "plain\r\n";
    shown.edit.Refresh(shown.value);
    // Asked without a Flush: the number of links must be right as soon as Refresh has returned.
    QCOMPARE(shown.edit.LinkCount(), 0);
}

void TestTranscriptControl::clickOpensTheLink()
{
    // Has to exist before the click, since the environment variable set in its constructor names
    // the program to start. Without it the test would not reach the script.
    OpenerScript opener;
    ShownText shown("go to https://example.com/page now\r\n");
    QWidget* viewport = shown.edit.viewport();
    // The link covers positions 6 to 29, so 10 and 20 lie inside it, and 2 is the blank after
    // "go".
    const QPoint onLink = shown.PointAt(10);
    const QPoint onText = shown.PointAt(2);

    QTest::mouseMove(viewport, onLink);
    QTRY_COMPARE(viewport->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseMove(viewport, onText);
    QTRY_VERIFY(viewport->cursor().shape() != Qt::PointingHandCursor);

    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, onText);
    // Can be checked at once, without waiting: a click on a link starts its process before the
    // click returns, as the test of the endless opener shows.
    QVERIFY(Openers(shown.edit).isEmpty());
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, onLink);
    QTRY_COMPARE(opener.Opened(), QStringList{"https://example.com/page"});
    // The first opener must be gone before the drag, or the last check could not tell it from one
    // started by the drag.
    QTRY_VERIFY(Openers(shown.edit).isEmpty());
    // A drag that selects part of a link opens nothing.
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, onLink);
    QTest::mouseMove(viewport, shown.PointAt(20));
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, shown.PointAt(20));
    QVERIFY(Openers(shown.edit).isEmpty());
}

void TestTranscriptControl::openerFailuresAreReported_data()
{
    QTest::addColumn<QByteArray>("scriptEnd");
    QTest::addColumn<bool>("installed");
    // An int and not the enum, so that -1 can stand for success.
    QTest::addColumn<int>("failure");  // -1: none
    QTest::newRow("opens") << QByteArray("exit 0") << true << -1;
    // The exit code of the opener selects the failure: 3 means that there is no browser, while
    // another code such as 4 is a plain failure.
    QTest::newRow("no browser") << QByteArray("exit 3") << true << int(CLinkOpener::Failure::NoBrowser);
    QTest::newRow("fails") << QByteArray("exit 4") << true << int(CLinkOpener::Failure::Failed);
    // The shell sends the signal to itself and so ends without an exit code; that counts as a
    // plain failure too.
    QTest::newRow("crashes") << QByteArray("kill -SEGV $$") << true << int(CLinkOpener::Failure::Failed);
    QTest::newRow("not installed") << QByteArray("exit 0") << false << int(CLinkOpener::Failure::NoOpener);
}

void TestTranscriptControl::openerFailuresAreReported()
{
    QFETCH(QByteArray, scriptEnd);
    QFETCH(bool, installed);
    QFETCH(int, failure);
    OpenerScript opener(scriptEnd);
    // A name beside the script in the same temporary directory, where no such file exists, so the
    // start itself fails.
    const QString program = installed ? opener.Program() : opener.Program() + QStringLiteral("-missing");
    // Replaces the value that the constructor of OpenerScript has set, and must come before
    // OpenLink. Its destructor removes the variable in either case.
    qputenv("DROVIK_LINK_OPENER", QFile::encodeName(program));
    ShownText shown("see www.example.com/a?b=c d\r\n");
    // Attached before OpenLink so that it would also catch a signal sent during the call.
    QSignalSpy failed(&shown.edit, &CTranscriptView::LinkOpenFailed);
    shown.edit.OpenLink(0);
    QCOMPARE(failed.count(), 0);  // never from inside the call
    QTRY_VERIFY(Openers(shown.edit).isEmpty());
    // One more turn after the process is gone, so a late or repeated signal would arrive before
    // the count is taken.
    QCoreApplication::processEvents();
    if (failure < 0)
    {
        QCOMPARE(failed.count(), 0);
    }
    else
    {
        QCOMPARE(failed.count(), 1);
        // The arguments of the signal are the url, the kind of failure and the program that was
        // tried. The url ends at the blank, so "d" is not part of it.
        QCOMPARE(failed[0][0].toString(), QString("https://www.example.com/a?b=c"));
        QCOMPARE(int(failed[0][1].value<CLinkOpener::Failure>()), failure);
        QCOMPARE(failed[0][2].toString(), program);
    }
    // Holds for the failing scripts as well: the script writes its argument before it runs its
    // last command. The exact match also shows that '?' and '=' reached it unchanged in one
    // argument.
    if (installed)
        QCOMPARE(opener.Opened(), QStringList{"https://www.example.com/a?b=c"});
}

void TestTranscriptControl::openerRunsOnItsOwnAndStopsWithTheControl()
{
    // An opener that does not end (a browser kept in the foreground): the click
    // returns at once, and the control going stops it.
    OpenerScript opener("exec sleep 60");
    // Kept by pointer so that the test can destroy the control while the opener still runs.
    auto shown = std::make_unique<ShownText>("https://example.com/\r\n");
    QTest::mouseClick(shown->edit.viewport(), Qt::LeftButton, Qt::NoModifier, shown->PointAt(3));
    QCOMPARE(Openers(shown->edit).size(), 1);
    QProcess* process = Openers(shown->edit).first();
    QVERIFY(process->waitForStarted());
    // Noted now because the process object belongs to the control and the pointer dangles after
    // the reset.
    const qint64 pid = process->processId();
    // Waits until the script has done its writing. "exec" then puts sleep in place of the shell
    // under the same process id, so a single process has to be stopped.
    QTRY_COMPARE(opener.Opened(), QStringList{"https://example.com/"});
    QCOMPARE(process->state(), QProcess::Running);
    shown.reset();
    // Signal 0 delivers nothing and just asks whether the process exists. A process that has ended
    // but was not waited for still exists, so -1 means that the control both stopped it and
    // collected it.
    QCOMPARE(::kill(static_cast<pid_t>(pid), 0), -1);
}

void TestTranscriptControl::copyGivesTheCharactersAsReceived()
{
    // A no-break space, a link and text after it: copied as they arrived, as plain text.
    ShownText shown("<owl>:\xc2\xa0see www.example.com/a_(b), ok\r\n<elk>: <b>not bold</b>\r\n");
    shown.edit.selectAll();
    shown.edit.copy();
    const QMimeData* data = QApplication::clipboard()->mimeData();
    QVERIFY(data);
    QCOMPARE(data->text(), QString::fromUtf8("<owl>:\xc2\xa0see www.example.com/a_(b), ok\n<elk>: <b>not bold</b>\n"));
    // With HTML on the clipboard, a program that prefers it could paste "<b>" as formatting
    // instead of as the characters received.
    QVERIFY(!data->hasHtml());
}

void TestTranscriptControl::tabAndEnterOpenLinks()
{
    OpenerScript opener;
    QWidget host;
    // The children are created in the order before, edit, after, which is also their tab order in
    // Qt. The two plain widgets give the focus somewhere to go on either side of the control.
    auto* before = new QWidget(&host);
    before->setFocusPolicy(Qt::StrongFocus);
    auto* edit = new CTranscriptView(true, &host);
    auto* after = new QWidget(&host);
    after->setFocusPolicy(Qt::StrongFocus);
    edit->setGeometry(0, 0, 400, 300);
    host.show();
    CString value("a http://one.example\r\nb https://two.example c\r\n");
    edit->Refresh(value);
    edit->Flush();
    // Keyboard focus requires an active window; without this wait hasFocus would be false whatever
    // the control does.
    QVERIFY(QTest::qWaitForWindowActive(&host));

    edit->FocusLink(edit->LinkCount() - 1);
    QCOMPARE(edit->FocusedLink(), 1);
    QTest::keyClick(edit, Qt::Key_Return);
    QTRY_COMPARE(opener.Opened(), QStringList{"https://two.example"});
    // Shift+Tab moves from link 1 to link 0 inside the control; the next one, from link 0, is
    // passed on to the window.
    QTest::keyClick(edit, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(edit->FocusedLink(), 0);
    QTest::keyClick(edit, Qt::Key_Space);
    // The order is certain here, unlike with two openers at once: the first address was already
    // written before the second key was pressed.
    QTRY_COMPARE(opener.Opened(), (QStringList{"https://two.example", "http://one.example"}));
    // Past the first link, the focus leaves the control as usual.
    QTest::keyClick(edit, Qt::Key_Backtab, Qt::ShiftModifier);
    QVERIFY(!edit->hasFocus());
    // Without a link in focus, Enter opens nothing.
    edit->setFocus();
    edit->clearSelection();
    // Both earlier openers must be cleared away first, or the empty list below would say nothing
    // about the Enter key.
    QTRY_VERIFY(Openers(*edit).isEmpty());
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(Openers(*edit).isEmpty());
}

void TestTranscriptControl::linksAreAccessibleObjects()
{
    OpenerScript opener;
    ShownText shown("a http://one.example\r\nb www.two.example c\r\nno link\r\n");
    // Qt owns and caches the interface, so the test keeps the bare pointer and does not delete it.
    QAccessibleInterface* transcript = QAccessible::queryAccessibleInterface(&shown.edit);
    QVERIFY(transcript);
    QVERIFY(transcript->textInterface());
    QCOMPARE(transcript->textInterface()->text(0, 20), QString("a http://one.example"));
    // The children are the links, not the lines: the third line has no address and adds no child.
    QCOMPARE(transcript->childCount(), 2);
    const QStringList urls{"http://one.example", "https://www.two.example"};
    for (int i = 0; i < 2; ++i)
    {
        QAccessibleInterface* link = transcript->child(i);
        QVERIFY(link);
        QCOMPARE(link->role(), QAccessible::Link);
        QCOMPARE(link->text(QAccessible::Name), urls[i]);
        QCOMPARE(link->parent(), transcript);
        QCOMPARE(transcript->indexOfChild(link), i);
        QVERIFY(link->hyperlinkInterface());
        QCOMPARE(link->hyperlinkInterface()->anchorTarget(), urls[i]);
        const int start = link->hyperlinkInterface()->startIndex();
        QCOMPARE(transcript->textInterface()->text(start, link->hyperlinkInterface()->endIndex()),
                 link->hyperlinkInterface()->anchor());
        QVERIFY(link->actionInterface());
        link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    }
    // Two openers run side by side: either may write first.
    QTRY_COMPARE(opener.Opened().size(), 2);
    QStringList opened = opener.Opened();
    // Sorting makes the comparison independent of which script wrote first. It matches urls
    // because ':' sorts before 's', so "http:" comes ahead of "https:".
    opened.sort();
    QCOMPARE(opened, urls);
    // The first line goes: so does its link object.
    QAccessibleInterface* second = transcript->child(1);
    shown.value.Delete(0, 22);
    shown.edit.Refresh(shown.value);
    QCOMPARE(transcript->childCount(), 1);
    // The object of the surviving link is the same one as before, now at index 0. An assistive
    // program that holds it can go on using it after old lines have gone.
    QCOMPARE(transcript->child(0), second);
    QCOMPARE(second->text(QAccessible::Name), urls[1]);
}

void TestTranscriptControl::selectionOverWrappedRowsAndDropsCopiesTheCharacters()
{
    CTranscriptView edit(true, nullptr);
    edit.resize(160, 300);
    edit.show();
    // The literal is broken after \xa0 because a hex escape takes every hex digit that follows,
    // and the 'b' of "brown" is one. The narrow control makes this line wrap over several rows.
    CString value("first line\r\n<owl>: the quick\xc2\xa0"
                  "brown fox \xe2\x82\xac jumps\tover the \x1b lazy "
                  "dog \xf0\x9f\x98\x80 and runs far away\r\nlast\r\n");
    edit.Refresh(value);
    edit.Flush();
    const QString shown = Expected(value);
    QCOMPARE(edit.toPlainText(), shown);
    const int from = int(shown.indexOf("quick"));
    // Ends behind "la", so the selection runs from one line over a line end into the next, with
    // the wrapped rows between.
    const int to = int(shown.indexOf("last")) + 2;
    // The long line takes several rows here.
    QCOMPARE(edit.LineAt(edit.CursorRect(from).center()), 1);
    QVERIFY(edit.CursorRect(int(shown.indexOf("runs"))).top() > edit.CursorRect(from).top());

    QWidget* viewport = edit.viewport();
    const auto pointBefore = [&](int position) {
        const QRect at = edit.CursorRect(position);
        return QPoint(at.left() + 1, at.center().y());
    };
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, pointBefore(from));
    QTest::mouseMove(viewport, pointBefore(to));
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, pointBefore(to));
    QCOMPARE(edit.selectionStart(), from);
    QCOMPARE(edit.selectionEnd(), to);

    // The first line goes: the selection keeps its characters.
    value.Delete(0, 12);
    // The 12 bytes dropped are 10 letters and CR LF, which are 11 characters in the control; hence
    // the selection starts 11 lower afterwards.
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(edit.toPlainText(), Expected(value));
    QCOMPARE(edit.selectionStart(), from - 11);
    edit.setFocus();
    QTest::keyClick(&edit, Qt::Key_C, Qt::ControlModifier);
    const QMimeData* data = QApplication::clipboard()->mimeData();
    QVERIFY(data);
    // Compared with the text as it was before the drop: the same characters are copied although
    // their positions have changed. No line ends appear where the line was wrapped.
    QCOMPARE(data->text(), shown.mid(from, to - from));
    QVERIFY(data->text().contains(QString::fromUtf8("\xc2\xa0"
                                                    "brown")));
    QVERIFY(data->text().contains(QString::fromUtf8("\xf0\x9f\x98\x80")));
    // ESC is copied as the symbol shown, not as the control character.
    QVERIFY(data->text().contains(u'\u241b'));
    QVERIFY(!data->hasHtml());
}

void TestTranscriptControl::scrolledUpStaysOnItsLineWhileOldLinesGo()
{
    CTranscriptView edit(true, nullptr);
    CString value;
    ShowNumberedLines(edit, value);
    QScrollBar* bar = edit.verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    bar->setValue(200);
    const QString firstShown = edit.LineText(edit.LineAt(QPoint(5, 5)));
    QCOMPARE(firstShown, QString("line 1200"));

    // Lines go from the front and come at the end, in several turns.
    for (int turn = 0; turn < 3; ++turn)
    {
        value.Delete(0, 11 * 30);
        for (int i = 0; i < 30; ++i)
            value += "more\r\n";
        edit.Refresh(value);
        edit.Flush();
        QCOMPARE(edit.LineText(edit.LineAt(QPoint(5, 5))), firstShown);
    }
    // Three turns took 30 lines each from the front, so the same line now has the number 110.
    QCOMPARE(bar->value(), 200 - 90);
    QCOMPARE(edit.toPlainText(), Expected(value));
    // The line in view goes too: the view shows the oldest line left.
    value.Delete(0, 11 * 150);
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(bar->value(), 0);
    QCOMPARE(edit.LineText(edit.LineAt(QPoint(5, 5))), QString("line 1240"));
}

void TestTranscriptControl::resizeWrapsAgain()
{
    CTranscriptView edit(true, nullptr);
    edit.resize(200, 150);
    edit.show();
    CString value;
    for (int i = 0; i < 30; ++i)
        value += "short\r\n";
    for (int i = 0; i < 40; ++i)
        value += CString("word") + std::to_string(i).c_str() + " ";
    value += "end\r\n";
    edit.Refresh(value);
    edit.Flush();
    // The last line is the empty one after the final line end, so the long line is the one before
    // it: number 30 of 32, counted from 0.
    const int lastLine = edit.LineCount() - 2;
    const int lineStart = edit.CharacterCount() - int(edit.LineText(lastLine).size()) - 1;
    const int lineEnd = edit.CharacterCount() - 1;
    // Every row of the long line stays within the viewport; the line ends at the bottom.
    const auto rowsOfLongLine = [&] {
        // Counts the different top edges of the carets, one per row. A missing rectangle or one
        // beyond the right edge makes the result -1, so a clipped or invisible part cannot pass
        // for a low count.
        QSet<int> tops;
        for (int at = lineStart; at <= lineEnd; ++at)
        {
            const QRect rect = edit.CursorRect(at);
            if (rect.isNull() || rect.right() > edit.viewport()->width())
                return -1;
            tops.insert(rect.top());
        }
        return int(tops.size());
    };
    QTRY_VERIFY(rowsOfLongLine() > 3);
    const int narrowRows = rowsOfLongLine();
    QVERIFY(edit.LineAt(QPoint(5, edit.viewport()->height() - 5)) >= lastLine);

    edit.resize(600, 150);
    // The check for more than 0 is needed because -1 would also be less than narrowRows. It waits,
    // as the new wrapping may take some turns of the event loop.
    QTRY_VERIFY(rowsOfLongLine() > 0 && rowsOfLongLine() < narrowRows);
    QVERIFY(edit.LineAt(QPoint(5, edit.viewport()->height() - 5)) >= lastLine);
    QCOMPARE(edit.toPlainText(), Expected(value));
}

void TestTranscriptControl::mouseSelects_data()
{
    // Positions in "alpha beta_gamma delta\nsecond line here\n".
    QTest::addColumn<QString>("gesture");
    // For "drag" and "shift" these are caret positions before a character; for the double and
    // triple click they name the character that is hit.
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("selected");
    QTest::newRow("press and drag") << "drag" << 6 << 16 << "beta_gamma";
    // The selection is the same whichever end comes first: 17 to 29 is "delta", the line end and
    // "second", 12 characters.
    QTest::newRow("drag backwards over a line end") << "drag" << 29 << 17 << "delta\nsecond";
    QTest::newRow("double click takes the word") << "double" << 9 << 9 << "beta_gamma";
    QTest::newRow("double click at a word's start") << "double" << 23 << 23 << "second";
    // The whole line is taken, but without its line end.
    QTest::newRow("triple click takes the line") << "triple" << 26 << 26 << "second line here";
    QTest::newRow("shift click extends the selection") << "shift" << 0 << 5 << "alpha";
    QTest::newRow("a click on the selection ends it") << "click on selection" << 3 << 3 << "";
    QTest::newRow("a click selects nothing") << "click" << 3 << 3 << "";
}

void TestTranscriptControl::mouseSelects()
{
    QFETCH(QString, gesture);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QString, selected);
    ShownText shown("alpha beta_gamma delta\r\nsecond line here\r\n");
    QWidget* viewport = shown.edit.viewport();
    if (gesture == "drag")
    {
        QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, shown.PointBefore(from));
        QTest::mouseMove(viewport, shown.PointBefore(to));
        QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, shown.PointBefore(to));
    }
    else if (gesture == "double")
    {
        QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, shown.PointAt(from));
    }
    else if (gesture == "triple")
    {
        QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, shown.PointAt(from));
        // QTest has no triple click: a double click followed at once by a click at the same point
        // is one.
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, shown.PointAt(from));
    }
    else if (gesture == "shift")
    {
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, shown.PointBefore(from));
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, shown.PointBefore(to));
    }
    else if (gesture == "click on selection")
    {
        shown.edit.selectAll();
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, shown.PointBefore(from));
        // The click does more than end the selection: it also puts the caret where it hit.
        QCOMPARE(shown.edit.cursorPosition(), from);
    }
    else
    {
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, shown.PointBefore(from));
    }
    QCOMPARE(shown.edit.selectedText(), selected);
    QCOMPARE(shown.edit.hasSelection(), !selected.isEmpty());
}

void TestTranscriptControl::keysScroll()
{
    CTranscriptView edit(true, nullptr);
    edit.resize(300, 200);
    edit.show();
    CString value;
    for (int i = 0; i < 200; ++i)
        value += CString("line ") + std::to_string(i).c_str() + "\r\n";
    edit.Refresh(value);
    edit.Flush();
    // The lines are short enough not to wrap, so the bar counts lines, and one press of Up or Down
    // is one step.
    QScrollBar* bar = edit.verticalScrollBar();
    // A page: the lines that fit, as counted when the view is painted.
    QTRY_VERIFY(bar->pageStep() > 1);
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    const int page = bar->pageStep();

    QTest::keyClick(&edit, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(edit.LineText(edit.LineAt(QPoint(5, 5))), QString("line 0"));
    QTest::keyClick(&edit, Qt::Key_PageDown);
    QCOMPARE(bar->value(), page);
    QTest::keyClick(&edit, Qt::Key_Down);
    QCOMPARE(bar->value(), page + 1);
    QTest::keyClick(&edit, Qt::Key_Up);
    // Up undoes the single step of Down and PageUp the page, which brings the bar from page + 1
    // back to exactly 0.
    QTest::keyClick(&edit, Qt::Key_PageUp);
    QCOMPARE(bar->value(), 0);
    // Scrolled up, new lines leave the view alone; at the end, it follows them.
    value += "newer\r\n";
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(bar->value(), 0);
    QTest::keyClick(&edit, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(bar->value(), bar->maximum());
    value += "newest\r\n";
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(bar->value(), bar->maximum());
    // The bottom row is the empty line after the last line end; 25 pixels up lies in the row above
    // it.
    QCOMPARE(edit.LineText(edit.LineAt(QPoint(5, edit.viewport()->height() - 25))), QString("newest"));
}

void TestTranscriptControl::accessibleTextFollowsDrops()
{
    ShownText shown("one http://a.example\r\ntwo www.b.example x\r\nthree\r\n");
    QAccessibleInterface* transcript = QAccessible::queryAccessibleInterface(&shown.edit);
    QAccessibleTextInterface* text = transcript->textInterface();
    QVERIFY(text);
    // The interface counts characters of the shown text, with one for each line end, and not bytes
    // of the member.
    QCOMPARE(text->characterCount(), int(Expected(shown.value).size()));
    shown.value.Delete(0, 22);
    shown.edit.Refresh(shown.value);
    shown.edit.Flush();
    QCOMPARE(text->characterCount(), int(QString("two www.b.example x\nthree\n").size()));
    QCOMPARE(text->text(0, 3), QString("two"));
    QCOMPARE(transcript->text(QAccessible::Value), QString("two www.b.example x\nthree\n"));
    QCOMPARE(transcript->childCount(), 1);
    QAccessibleHyperlinkInterface* link = transcript->child(0)->hyperlinkInterface();
    QCOMPARE(link->startIndex(), 4);
    QCOMPARE(text->text(link->startIndex(), link->endIndex()), QString("www.b.example"));
    QCOMPARE(transcript->child(0)->text(QAccessible::Name), QString("https://www.b.example"));
    // Where a character is on the screen, and which character is at a point.
    const QRect rect = text->characterRect(4);
    QVERIFY(rect.isValid());
    QCOMPARE(text->offsetAtPoint(QPoint(rect.left() + 1, rect.center().y())), 4);
    // characterRect, offsetAtPoint and childAt all work in screen coordinates, so the rectangle
    // can be passed on without converting it.
    QCOMPARE(transcript->childAt(rect.center().x(), rect.center().y()), transcript->child(0));
    // The selection, set and read back through the interface.
    text->setSelection(0, 4, 17);
    QCOMPARE(shown.edit.selectedText(), QString("www.b.example"));
    // Set to -1 so that a call that leaves them untouched cannot pass by chance.
    int start = -1, end = -1;
    text->selection(0, &start, &end);
    QCOMPARE(start, 4);
    QCOMPARE(end, 17);
    // The caret stands at the end of a selection set through the interface.
    QCOMPARE(text->cursorPosition(), 17);
}

// Creates the QApplication that the widgets and the clipboard need, then runs the slots. The moc
// file is included below because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestTranscriptControl)
#include "test_transcript_control.moc"
