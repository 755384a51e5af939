/*
 * Checks both directions of the line protocol: what Parse() makes of a received line, and which
 * bytes the ClientLine functions compose for sending. Qt Test runs parse() and clientLines() once
 * per row of the slot with the same name plus _data, and QFETCH finds the columns by name, so
 * names and types must agree in both. Lines given to Parse() carry no CR LF terminator, while
 * composed lines must end in one. The remaining two slots build their messages by hand.
 */
#include "protocol/ServerMessage.h"

#include <QTest>

Q_DECLARE_METATYPE(CString)

class TestServerMessage : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void parseReplacesEveryField();
    void freshMessageIsEmpty();
    void clientLines_data();
    void clientLines();
};

// The rows fix how a line is split: the keyword runs to the first blank, the argument to the
// second, and whatever follows is the text, byte for byte.
void TestServerMessage::parse_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("arg");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("keyword alone") << QByteArray("WELCOME") << int(KIND_WELCOME) << QByteArray() << QByteArray();
    QTest::newRow("list alone") << QByteArray("LIST") << int(KIND_LIST) << QByteArray() << QByteArray();
    QTest::newRow("keyword and one word")
        << QByteArray("BYE owl") << int(KIND_BYE) << QByteArray("owl") << QByteArray();
    QTest::newRow("lower case keyword") << QByteArray("say owl hi there") << int(KIND_SAY) << QByteArray("owl")
                                        << QByteArray("hi there");
    QTest::newRow("mixed case keyword") << QByteArray("WhIsPeR fox psst") << int(KIND_WHISPER) << QByteArray("fox")
                                        << QByteArray("psst");
    // The keyword has to match as a whole; a known keyword at the start of a longer word gives
    // KIND_NONE.
    QTest::newRow("keyword with more letters")
        << QByteArray("WELCOMES") << int(KIND_NONE) << QByteArray() << QByteArray();
    QTest::newRow("keyword with colon") << QByteArray("WELCOME:") << int(KIND_NONE) << QByteArray() << QByteArray();
    // Blanks are not merged. The second one ends an argument of length zero, so "owl hi" is left
    // over as the text.
    QTest::newRow("two blanks after keyword")
        << QByteArray("SAY  owl hi") << int(KIND_SAY) << QByteArray() << QByteArray("owl hi");
    // The blank at the start ends an empty keyword. SAY and owl still land in argument and text,
    // so the split does not depend on a known keyword.
    QTest::newRow("leading blank") << QByteArray(" SAY owl") << int(KIND_NONE) << QByteArray("SAY")
                                   << QByteArray("owl");
    QTest::newRow("blank after argument")
        << QByteArray("LIST owl ") << int(KIND_LIST) << QByteArray("owl") << QByteArray();
    // Just the one blank after owl is used up as separator; the second belongs to the text, as do
    // the two at the end.
    QTest::newRow("inner and trailing blanks kept")
        << QByteArray("SAY owl  a  b  ") << int(KIND_SAY) << QByteArray("owl") << QByteArray(" a  b  ");
    QTest::newRow("empty line") << QByteArray("") << int(KIND_NONE) << QByteArray() << QByteArray();
    // Without a blank before it, "SAY\towl" is the keyword as a whole and matches nothing, which
    // moves "hi" into the argument.
    QTest::newRow("tab is not a separator")
        << QByteArray("SAY\towl hi") << int(KIND_NONE) << QByteArray("hi") << QByteArray();
    QTest::newRow("error 3 with name") << QByteArray("ERROR 3 fox") << int(KIND_ERROR) << QByteArray("3")
                                       << QByteArray("fox");
    QTest::newRow("nick old new") << QByteArray("NICK owl elk") << int(KIND_NICK) << QByteArray("owl")
                                  << QByteArray("elk");
    // Case is ignored for the keyword alone: "join" is recognised, but OwL must come back
    // unchanged.
    QTest::newRow("argument keeps its case")
        << QByteArray("join OwL has joined") << int(KIND_JOIN) << QByteArray("OwL") << QByteArray("has joined");
    QTest::newRow("every keyword: error") << QByteArray("ERROR") << int(KIND_ERROR) << QByteArray() << QByteArray();
    QTest::newRow("every keyword: disconnect")
        << QByteArray("DISCONNECT fox") << int(KIND_DISCONNECT) << QByteArray("fox") << QByteArray();
    QTest::newRow("every keyword: down") << QByteArray("DOWN") << int(KIND_DOWN) << QByteArray() << QByteArray();
    QTest::newRow("non-ascii letters are not folded")
        << QByteArray("s\xc3\xa1y owl x") << int(KIND_NONE) << QByteArray("owl") << QByteArray("x");
    QTest::newRow("control bytes stay in the text")
        << QByteArray("SAY owl a\rb\nc\x1b") << int(KIND_SAY) << QByteArray("owl") << QByteArray("a\rb\nc\x1b");
}

void TestServerMessage::parse()
{
    QFETCH(QByteArray, line);
    QFETCH(int, kind);
    QFETCH(QByteArray, arg);
    QFETCH(QByteArray, text);

    CServerMessage message;
    message.Parse(CString(line.constData(), static_cast<int>(line.size())));
    QCOMPARE(message.GetKind(), kind);
    // A null and an empty QByteArray compare equal, so the QByteArray() of a row matches an empty
    // field. A failing QCOMPARE leaves the slot, so a wrong argument hides the result for the text
    // of that row.
    QCOMPARE(QByteArray::fromStdString(message.GetArg().str()), arg);
    QCOMPARE(QByteArray::fromStdString(message.GetText().str()), text);
}

// DOWN brings neither argument nor text, so anything left over from the SAY line before it would
// show up here.
void TestServerMessage::parseReplacesEveryField()
{
    CServerMessage message;
    message.Parse("SAY owl hi there");
    message.Parse("DOWN");
    QCOMPARE(message.GetKind(), int(KIND_DOWN));
    QVERIFY(message.GetArg().IsEmpty());
    QVERIFY(message.GetText().IsEmpty());
}

void TestServerMessage::freshMessageIsEmpty()
{
    CServerMessage message;
    QCOMPARE(message.GetKind(), int(KIND_NONE));
    QVERIFY(message.GetArg().IsEmpty());
    QVERIFY(message.GetText().IsEmpty());
}

// The lines are composed while the table is being built; clientLines() gets finished bytes and
// calls no ClientLine function itself.
void TestServerMessage::clientLines_data()
{
    QTest::addColumn<QByteArray>("composed");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("list keeps its blank")
        << QByteArray::fromStdString(ClientLine::List().str()) << QByteArray("LIST \r\n");
    QTest::newRow("join") << QByteArray::fromStdString(ClientLine::Join("owl").str()) << QByteArray("JOIN owl\r\n");
    QTest::newRow("nick") << QByteArray::fromStdString(ClientLine::Nick("elk").str()) << QByteArray("NICK elk\r\n");
    QTest::newRow("say") << QByteArray::fromStdString(ClientLine::Say("hi there").str())
                         << QByteArray("SAY hi there\r\n");
    QTest::newRow("say empty") << QByteArray::fromStdString(ClientLine::Say("").str()) << QByteArray("SAY \r\n");
    QTest::newRow("whisper") << QByteArray::fromStdString(ClientLine::Whisper("fox", "psst").str())
                             << QByteArray("WHISPER fox psst\r\n");
    // The empty target still takes its place between two blanks, the form that parse_data()
    // expects to be read as an empty argument.
    QTest::newRow("whisper to nobody") << QByteArray::fromStdString(ClientLine::Whisper("", "psst").str())
                                       << QByteArray("WHISPER  psst\r\n");
    QTest::newRow("bye") << QByteArray::fromStdString(ClientLine::Bye("owl").str()) << QByteArray("BYE owl\r\n");

    // A line break inside a field goes out as one blank: no field ends a line early.
    const auto join = [](const char* nick) { return QByteArray::fromStdString(ClientLine::Join(nick).str()); };
    // CR LF counts as one break and gives one blank, so "ab\r\nLIST" becomes "ab LIST" and not "ab
    // LIST".
    QTest::newRow("join: CR LF in the nick") << join("ab\r\nLIST") << QByteArray("JOIN ab LIST\r\n");
    QTest::newRow("join: nick ends in CR LF") << join("owl\r\n") << QByteArray("JOIN owl \r\n");
    QTest::newRow("nick: lone LF") << QByteArray::fromStdString(ClientLine::Nick("a\nb").str())
                                   << QByteArray("NICK a b\r\n");
    QTest::newRow("say: CR LF then NICK")
        << QByteArray::fromStdString(ClientLine::Say("hi\r\nNICK evil").str()) << QByteArray("SAY hi NICK evil\r\n");
    QTest::newRow("say: lone CR") << QByteArray::fromStdString(ClientLine::Say("a\rb").str())
                                  << QByteArray("SAY a b\r\n");
    // Only CR followed by LF forms a pair. In the other order each byte is a break of its own,
    // hence two blanks.
    QTest::newRow("say: LF CR is two breaks")
        << QByteArray::fromStdString(ClientLine::Say("a\n\rb").str()) << QByteArray("SAY a  b\r\n");
    // The first CR stands alone and the second pairs with the LF: two breaks, two blanks.
    QTest::newRow("say: CR CR LF is two breaks")
        << QByteArray::fromStdString(ClientLine::Say("a\r\r\nb").str()) << QByteArray("SAY a  b\r\n");
    // Two pairs give two blanks, which follow the one that SAY always has: three before the
    // terminator.
    QTest::newRow("say: only breaks") << QByteArray::fromStdString(ClientLine::Say("\r\n\r\n").str())
                                      << QByteArray("SAY   \r\n");
    QTest::newRow("say: tab and other bytes stay")
        << QByteArray::fromStdString(ClientLine::Say("a\tb\x01").str()) << QByteArray("SAY a\tb\x01\r\n");
    // Each field is converted on its own: the target becomes "fox BYE" and the text "ps st ",
    // whose last blank comes from the CR.
    QTest::newRow("whisper: breaks in target and text")
        << QByteArray::fromStdString(ClientLine::Whisper("fox\r\nBYE", "ps\nst\r").str())
        << QByteArray("WHISPER fox BYE ps st \r\n");
    QTest::newRow("bye: CR LF in the nick")
        << QByteArray::fromStdString(ClientLine::Bye("owl\r\nLIST ").str()) << QByteArray("BYE owl LIST \r\n");
}

// Comparing alone would accept a row whose expected bytes themselves held a second line break;
// counting CR and LF checks the table as well.
void TestServerMessage::clientLines()
{
    QFETCH(QByteArray, composed);
    QFETCH(QByteArray, expected);
    QCOMPARE(composed, expected);
    // Exactly one line: its only CR and LF are the terminator.
    QCOMPARE(composed.count('\r'), qsizetype(1));
    QCOMPARE(composed.count('\n'), qsizetype(1));
}

// No application object is created, so cases added here cannot rely on one. The .moc include has
// to stay because the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestServerMessage)
#include "test_server_message.moc"
