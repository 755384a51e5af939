// The transcript control follows its member string through appends, drops from
// the front and new values, and always ends up showing exactly that string.
#include "framework/CString.h"
#include "framework/Controls.h"
#include "framework/TextCodec.h"

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

namespace {

// The control's text as a string, with line ends as '\n'.
QString Shown(CTextEditWidget& edit)
{
    QString text = edit.document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}

QString Expected(const CString& value)
{
    return ToDisplayText(value, true);
}

}  // namespace

class TestTranscriptControl : public QObject
{
    Q_OBJECT
private slots:
    void followsTheMember_data();
    void followsTheMember();
    void pullGivesBackTheShownBytes();
    void scrolledUpStaysPutWhileLinesComeAndGo();
    void copyOfTheMemberIsANewText();
};

// Each step: 'a' appends its bytes, 'd' drops that many bytes from the front
// (decimal), 's' sets a new value, 'e' empties, 'r' refreshes, 'f' refreshes and
// lets the event loop show it. After every 'f' the control shows the member.
void TestTranscriptControl::followsTheMember_data()
{
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::newRow("appends, one refresh each") << QList<QByteArray>{"aone\r\n", "f", "atwo\r\n", "f", "athree\r\n", "f"};
    QTest::newRow("several appends, one turn")
        << QList<QByteArray>{"aone\r\n", "r", "atwo\r\n", "r", "athree\r\n", "r", "f"};
    QTest::newRow("whole lines dropped")
        << QList<QByteArray>{"aone\r\ntwo\r\nthree\r\n", "f", "d5", "f", "d5", "f", "afour\r\n", "f"};
    QTest::newRow("drop and append in one refresh")
        << QList<QByteArray>{"aone\r\ntwo\r\n", "f", "d5", "athree\r\n", "f"};
    QTest::newRow("drop of lines not shown yet")
        << QList<QByteArray>{"aone\r\n", "f", "atwo\r\nthree\r\n", "r", "d10", "f", "afour\r\n", "f"};
    QTest::newRow("drop past everything exchanged")
        << QList<QByteArray>{"aone\r\n", "f", "atwo\r\nthree\r\n", "d16", "f", "afour\r\n", "f"};
    QTest::newRow("drop in the middle of a line")
        << QList<QByteArray>{"aone\r\ntwo\r\n", "f", "d2", "f", "athree\r\n", "f"};
    QTest::newRow("drop between CR and LF") << QList<QByteArray>{"aone\r\ntwo\r\n", "f", "d4", "f"};
    QTest::newRow("line end split over two turns")
        << QList<QByteArray>{"aone\r", "f", "a\ntwo\r\n", "f", "athree\r", "f", "aX\r\n", "f"};
    QTest::newRow("character split over two turns")
        << QList<QByteArray>{"aeuro \xe2", "f", "a\x82", "f", "a\xac\r\n", "f", "a\xf0\x9f", "f", "a\x98\x80\r\n", "f"};
    QTest::newRow("broken character completed by others")
        << QList<QByteArray>{"aa\xe2\x82", "f", "ab\r\n", "f", "a\xc3", "f", "a\xc3\xa9\r\n", "f"};
    QTest::newRow("control characters and symbols")
        << QList<QByteArray>{"aa\nb\rc\x1b\x7f\r\n", "f", "a\xe2\x90\x8a literal \xef\xbf\xbd\r\n", "f"};
    QTest::newRow("new value") << QList<QByteArray>{"aone\r\n", "f", "sother\r\n", "f", "amore\r\n", "f"};
    QTest::newRow("emptied, then new lines")
        << QList<QByteArray>{"aone\r\ntwo\r\n", "f", "e", "f", "athree\r\n", "f"};
    QTest::newRow("emptied and refilled in one turn")
        << QList<QByteArray>{"aone\r\n", "f", "e", "atwo\r\n", "f"};
}

void TestTranscriptControl::followsTheMember()
{
    QFETCH(QList<QByteArray>, steps);
    CTextEditWidget edit(nullptr, 1, true, nullptr);
    edit.resize(300, 200);
    edit.show();
    CString value;
    edit.Refresh(value);
    for (const QByteArray& step : steps) {
        const QByteArray arg = step.mid(1);
        switch (step.at(0)) {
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
            edit.Refresh(value);
            break;
        case 'f':
            edit.Refresh(value);
            QCoreApplication::processEvents();
            QCOMPARE(Shown(edit), Expected(value));
            QCOMPARE(edit.document()->blockCount(), int(QByteArray::fromStdString(value.str()).count("\r\n")) + 1);
            break;
        }
    }
}

void TestTranscriptControl::pullGivesBackTheShownBytes()
{
    CTextEditWidget edit(nullptr, 1, true, nullptr);
    CString value("one\r\n\xe2\x82\xac two\r\n");
    edit.Refresh(value);

    // Unchanged since the refresh: the member stays as it is.
    CString pulled = value;
    edit.PullInto(value);
    QCOMPARE(value.str(), pulled.str());

    // Appended without a refresh: the pull gives back what the control holds.
    value += "three\r\n";
    edit.PullInto(value);
    QCOMPARE(QByteArray::fromStdString(value.str()), QByteArray("one\r\n\xe2\x82\xac two\r\n"));

    // Replaced without a refresh: the shown text says which bytes it holds.
    value = "other\r\n";
    edit.PullInto(value);
    QCOMPARE(QByteArray::fromStdString(value.str()), QByteArray("one\r\n\xe2\x82\xac two\r\n"));
    value += "four\r\n";
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(Shown(edit), Expected(value));

    // A shown symbol no longer tells which bytes it was: the member stays, and
    // the control shows it.
    value = "a\x1b\r\n";
    edit.Refresh(value);
    value = "b\r\n";
    edit.PullInto(value);
    QCOMPARE(QByteArray::fromStdString(value.str()), QByteArray("b\r\n"));
    edit.Flush();
    QCOMPARE(Shown(edit), QString("b\n"));
}

void TestTranscriptControl::scrolledUpStaysPutWhileLinesComeAndGo()
{
    CTextEditWidget edit(nullptr, 1, true, nullptr);
    edit.resize(300, 200);
    edit.show();
    CString value;
    for (int i = 0; i < 400; ++i)
        value += CString("line ") + std::to_string(1000 + i).c_str() + "\r\n";  // 11 bytes
    edit.Refresh(value);
    edit.Flush();
    QScrollBar* bar = edit.verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // At the end: follows appends and drops.
    value.Delete(0, 11 * 10);
    value += "newest\r\n";
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(bar->value(), bar->maximum());
    // The newest line (or the empty one after its line end) is at the bottom.
    QVERIFY(edit.cursorForPosition(QPoint(5, edit.viewport()->height() - 5)).blockNumber() >=
            edit.document()->blockCount() - 2);

    // Scrolled up: the first line in view stays the same line while others come.
    bar->setValue(bar->maximum() / 2);
    const QString firstShown = edit.cursorForPosition(QPoint(5, 5)).block().text();
    for (int i = 0; i < 20; ++i)
        value += "more\r\n";
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(edit.cursorForPosition(QPoint(5, 5)).block().text(), firstShown);
    QCOMPARE(Shown(edit), Expected(value));
}

void TestTranscriptControl::copyOfTheMemberIsANewText()
{
    // A copy taken, then grown differently and put back: the control must not
    // take it for the text it already shows.
    CTextEditWidget edit(nullptr, 1, true, nullptr);
    CString value("one\r\n");
    const CString copy = value;
    value += "two\r\n";
    edit.Refresh(value);
    CString other = copy;
    other += "TWO\r\n";
    value = other;
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(Shown(edit), QString("one\nTWO\n"));
    value = std::move(other);
    value += "three\r\n";
    edit.Refresh(value);
    edit.Flush();
    QCOMPARE(Shown(edit), QString("one\nTWO\nthree\n"));
}

QTEST_MAIN(TestTranscriptControl)
#include "test_transcript_control.moc"
