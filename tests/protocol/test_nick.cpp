// The nick rule: the form of a nick on the wire, which nicks a user may take,
// and which two are one.
#include "protocol/Nick.h"

#include <QTest>

#include <string>
#include <string_view>

namespace {
// What a beside() row expects of its two nicks. Refused is settled by IsAllowed on the first nick
// alone; the other two need both nicks allowed and are told apart by whether their keys are equal.
enum EOutcome
{
    Refused,   // the nick cannot be taken at all
    SameNick,  // taken, but it is the other nick: one key for both
    Distinct,  // both can be held at once
};

// A u8 literal is char8_t in C++20 and does not convert to const char*, hence the cast. The length
// is found by the terminating NUL, so a literal with a NUL inside would be cut there.
QByteArray Utf8(const char8_t* psz)
{
    return QByteArray(reinterpret_cast<const char*>(psz));
}
}  // namespace
// QTest stores column values by metatype, so addColumn<EOutcome> and QFETCH need this. It must
// stand at global scope, after the enum and before its first use as a column.
Q_DECLARE_METATYPE(EOutcome)

class TestNick : public QObject
{
    Q_OBJECT
private slots:
    // QTest runs this slot before the test functions, and a failure here keeps them from running.
    // Without the look-alike data the key comparisons would mean nothing.
    void initTestCase();
    // QTest pairs slots by name: wireForm_data() fills the table, then wireForm() runs once for
    // each row. Renaming one of a pair without the other breaks the link.
    void wireForm_data();
    void wireForm();
    void beside_data();
    void beside();
    void allowed_data();
    void allowed();
};

void TestNick::initTestCase()
{
    std::string strError;
    QVERIFY2(Nick::LookAlikeDataLoaded(strError), strError.c_str());
}

// The form of a nick on the wire, which every stored or relayed nick has;
// what a user may take is narrower (allowed, below).
void TestNick::wireForm_data()
{
    QTest::addColumn<QByteArray>("nick");
    QTest::addColumn<bool>("valid");

    QTest::newRow("plain") << QByteArray("bob") << true;
    QTest::newRow("letters, digits, underscore") << QByteArray("BoB_42") << true;
    QTest::newRow("capital E acute") << QByteArray("\xC3\x89MILE") << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("ten characters") << QByteArray("abcdefghij") << true;
    QTest::newRow("eleven characters") << QByteArray("abcdefghijk") << false;
    // The limit of ten counts characters, not bytes: this nick is 10 x 2 = 20 bytes long and still
    // valid.
    QTest::newRow("ten two-byte characters, twenty bytes") << QByteArray("\xC3\xA9").repeated(10) << true;
    QTest::newRow("eleven two-byte characters") << QByteArray("\xC3\xA9").repeated(11) << false;
    QTest::newRow("a four-byte character") << QByteArray("\xF0\x9F\x98\x80") << true;
    QTest::newRow("a blank") << QByteArray("a b") << false;
    QTest::newRow("a tab") << QByteArray("a\tb") << false;
    // The size is given because the constructor would otherwise stop at the NUL and test plain
    // "a", which is valid.
    QTest::newRow("a NUL") << QByteArray("a\0b", 3) << false;
    QTest::newRow("DEL") << QByteArray("a\x7F") << false;
    // C2 85 is well-formed UTF-8 for U+0085, so it is refused for being a control, not for its
    // encoding.
    QTest::newRow("a C1 control") << QByteArray("a\xC2\x85") << false;
    // The wire form lets this blank through; beside_data() shows IsAllowed refusing the same
    // character after "admin".
    QTest::newRow("a no-break space has the wire's form") << QByteArray("a\xC2\xA0") << true;
    QTest::newRow("a cut sequence") << QByteArray("ab\xC3") << false;
    // The literal is split because a hex escape takes every hex digit that follows: "\x80a" would
    // read the letter as part of the number.
    QTest::newRow("a stray continuation byte") << QByteArray("\x80"
                                                             "a")
                                               << false;
    // C0 AF would decode to 2F, a slash, which has a one-byte form; UTF-8 admits only the shortest
    // one.
    QTest::newRow("an overlong slash") << QByteArray("\xC0\xAF") << false;
    QTest::newRow("a surrogate") << QByteArray("\xED\xA0\x80") << false;
    // These bytes would decode to 0x110000, one past the last code point.
    QTest::newRow("past U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
}

void TestNick::wireForm()
{
    QFETCH(QByteArray, nick);
    QFETCH(bool, valid);

    // The view carries its own length, so the NUL row reaches IsValid with all three bytes.
    const std::string_view view(nick.constData(), size_t(nick.size()));
    QCOMPARE(Nick::IsValid(view), valid);
}

// Each row gives a nick, the one it is set beside, and the outcome. The second must be allowed in
// itself, even in a Refused row, as beside() checks that first.
void TestNick::beside_data()
{
    QTest::addColumn<QByteArray>("nick");
    QTest::addColumn<QByteArray>("other");
    QTest::addColumn<EOutcome>("outcome");

    const QByteArray admin("admin");
    // Look-alikes of a nick in use.
    QTest::newRow("Cyrillic a") << Utf8(u8"\u0430dmin") << admin << SameNick;
    QTest::newRow("Cyrillic capital A, Latin capitals") << Utf8(u8"\u0410DMIN") << admin << SameNick;
    QTest::newRow("Cyrillic i") << Utf8(u8"adm\u0456n") << admin << SameNick;
    QTest::newRow("full-width letters") << Utf8(u8"\uFF41\uFF44\uFF4D\uFF49\uFF4E") << admin << SameNick;
    QTest::newRow("full-width capitals") << Utf8(u8"\uFF21\uFF24\uFF2D\uFF29\uFF2E") << admin << SameNick;
    QTest::newRow("mathematical bold") << Utf8(u8"\U0001D41A\U0001D41D\U0001D426\U0001D422\U0001D427") << admin
                                       << SameNick;
    QTest::newRow("ASCII capitals") << QByteArray("ADMIN") << admin << SameNick;
    QTest::newRow("ASCII mixed case, digits") << QByteArray("BoB_42") << QByteArray("bob_42") << SameNick;
    QTest::newRow("capitals of other scripts") << Utf8(u8"\u00C9MILE") << Utf8(u8"\u00E9mile") << SameNick;
    // Six characters against five: the key must match a sequence to a single letter, so comparing
    // nicks character by character would not do.
    QTest::newRow("rn for m") << QByteArray("adrnin") << admin << SameNick;
    // From here on the nick is refused outright; dropping the invisible character and keying the
    // rest would give SameNick instead.
    QTest::newRow("zero-width space inside") << Utf8(u8"ad\u200Bmin") << admin << Refused;
    QTest::newRow("zero-width joiner inside") << Utf8(u8"ad\u200Dmin") << admin << Refused;
    QTest::newRow("word joiner after") << Utf8(u8"admin\u2060") << admin << Refused;
    QTest::newRow("soft hyphen inside") << Utf8(u8"ad\u00ADmin") << admin << Refused;
    QTest::newRow("no-break space after") << Utf8(u8"admin\u00A0") << admin << Refused;
    QTest::newRow("ideographic space after") << Utf8(u8"admin\u3000") << admin << Refused;
    // The override makes the letters display in reverse, so "nimda" is read as "admin".
    QTest::newRow("right-to-left override") << Utf8(u8"\u202Enimda") << admin << Refused;
    QTest::newRow("bidi isolates around") << Utf8(u8"\u2066admin\u2069") << admin << Refused;
    QTest::newRow("line separator after") << Utf8(u8"admin\u2028") << admin << Refused;
    QTest::newRow("paragraph separator after") << Utf8(u8"admin\u2029") << admin << Refused;
    QTest::newRow("variation selector after") << Utf8(u8"admin\uFE0F") << admin << Refused;
    QTest::newRow("tag letter after") << Utf8(u8"admin\U000E0061") << admin << Refused;
    QTest::newRow("braille blank, whole nick") << Utf8(u8"\u2800") << admin << Refused;
    QTest::newRow("Hangul filler, whole nick") << Utf8(u8"\u3164") << admin << Refused;
    QTest::newRow("halfwidth Hangul filler, whole nick") << Utf8(u8"\uFFA0") << admin << Refused;
    QTest::newRow("Hangul choseong filler, whole nick") << Utf8(u8"\u115F") << admin << Refused;
    QTest::newRow("Hangul jungseong filler after") << Utf8(u8"admin\u1160") << admin << Refused;
    QTest::newRow("combining mark first") << Utf8(u8"\u0301admin") << admin << Refused;

    // Ordinary nicks that now are one: the look-alike data holds these pairs
    // on purpose, as a reader can mistake one for the other.
    QTest::newRow("digit one and small L") << QByteArray("adm1n") << QByteArray("admln") << SameNick;
    // Zero has to share a key with small o as well as capital O, since the other nick is in small
    // letters.
    QTest::newRow("digit zero and capital O") << QByteArray("B0B") << QByteArray("bob") << SameNick;
    QTest::newRow("sharp s and ss") << Utf8(u8"stra\u00DFe") << QByteArray("STRASSE") << SameNick;
    QTest::newRow("capital I and small i") << QByteArray("Ian") << QByteArray("ian") << SameNick;

    // Ordinary nicks that stay apart.
    QTest::newRow("small i and small L") << admin << QByteArray("admln") << Distinct;
    QTest::newRow("one letter more") << admin << QByteArray("admins") << Distinct;
    QTest::newRow("accent kept") << QByteArray("jose") << Utf8(u8"jos\u00E9") << Distinct;
    QTest::newRow("e and o") << QByteArray("bob") << QByteArray("beb") << Distinct;
    // The first and last letters look Latin, but those between do not; some look-alikes are not
    // enough to make two nicks one.
    QTest::newRow("Cyrillic name and Latin name")
        << Utf8(u8"\u0410\u043B\u0438\u0441\u0430") << QByteArray("alisa") << Distinct;
    QTest::newRow("two kanji") << Utf8(u8"\u65E5\u672C") << Utf8(u8"\u672C\u65E5") << Distinct;
}

void TestNick::beside()
{
    QFETCH(QByteArray, nick);
    QFETCH(QByteArray, other);
    QFETCH(EOutcome, outcome);

    const std::string strNick = nick.toStdString();
    const std::string strOther = other.toStdString();
    // Makes sure a row tests its first nick against one that can really be held.
    QVERIFY(Nick::IsAllowed(strOther));
    if (outcome == Refused)
    {
        QVERIFY(!Nick::IsAllowed(strNick));
        // No key is asked for a refused nick, so these rows say nothing about what Key returns for
        // one.
        return;
    }
    QVERIFY(Nick::IsAllowed(strNick));
    const std::string strKey = Nick::Key(strNick);
    // Two empty keys would compare equal and let a SameNick row pass for nothing.
    QVERIFY(!strKey.empty());
    // One comparison serves both outcomes: the keys must be equal for SameNick and must differ for
    // Distinct.
    QCOMPARE(strKey == Nick::Key(strOther), outcome == SameNick);
    // Every ASCII letter case of a nick is the same nick, as before.
    if (outcome == SameNick)
    {
        // Here strKey is the key of both nicks, so either may be recased: "BoB_42" becomes
        // "BOB_42" and must still give it. The conversion works on bytes, not decoded characters;
        // capitals of other scripts have their own row in the table.
        QCOMPARE(Nick::Key(nick.toUpper().toStdString()), strKey);
        QCOMPARE(Nick::Key(other.toLower().toStdString()), strKey);
    }
}

void TestNick::allowed_data()
{
    QTest::addColumn<QByteArray>("nick");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("letters and digits") << QByteArray("owl42") << true;
    QTest::newRow("punctuation") << QByteArray("[o_o]-!") << true;
    QTest::newRow("one character") << QByteArray("x") << true;
    QTest::newRow("ten characters") << QByteArray("abcdefghij") << true;
    // Ten characters in 30 bytes pass, while the row with eleven in 33 bytes below fails, so the
    // count is again of characters.
    QTest::newRow("ten characters of three bytes")
        << Utf8(u8"\uFF41\uFF42\uFF43\uFF44\uFF45\uFF46\uFF47\uFF48\uFF49\uFF4A") << true;
    // A mark is accepted once it has a letter to sit on; beside_data() refuses the same U+0301 at
    // the start.
    QTest::newRow("combining mark after its letter") << Utf8(u8"jose\u0301") << true;
    QTest::newRow("Cyrillic") << Utf8(u8"\u0410\u043B\u0438\u0441\u0430") << true;
    QTest::newRow("Arabic, right to left without override") << Utf8(u8"\u0639\u0644\u064A") << true;
    QTest::newRow("Hebrew") << Utf8(u8"\u05D3\u05D5\u05D3") << true;
    QTest::newRow("kanji") << Utf8(u8"\u65E5\u672C\u8A9E") << true;
    QTest::newRow("emoji") << Utf8(u8"\U0001F98A") << true;

    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("eleven characters") << QByteArray("abcdefghijk") << false;
    QTest::newRow("eleven characters of three bytes")
        << Utf8(u8"\uFF41\uFF42\uFF43\uFF44\uFF45\uFF46\uFF47\uFF48\uFF49\uFF4A\uFF4B") << false;
    QTest::newRow("ASCII blank") << QByteArray("a b") << false;
    QTest::newRow("tab") << QByteArray("a\tb") << false;
    QTest::newRow("escape") << QByteArray("a\x1b[2Jb") << false;
    QTest::newRow("delete") << QByteArray("a\x7f") << false;
    QTest::newRow("next line, C1") << Utf8(u8"a\u0085") << false;
    // No split literal is needed here, as the "i" after the escape is not a hex digit.
    QTest::newRow("stray continuation byte") << QByteArray("adm\x80in") << false;
    QTest::newRow("byte FF") << QByteArray("adm\xffin") << false;
    QTest::newRow("overlong slash") << QByteArray("a\xc0\xaf") << false;
    QTest::newRow("surrogate in UTF-8") << QByteArray("a\xed\xa0\x80") << false;
    QTest::newRow("cut sequence at the end") << QByteArray("a\xe3\x80") << false;
    // Well-formed UTF-8 from here on, so these rows test the choice of characters rather than the
    // decoding.
    QTest::newRow("private use") << Utf8(u8"a\uE000") << false;
    QTest::newRow("unassigned") << Utf8(u8"a\u0378") << false;
    QTest::newRow("noncharacter") << Utf8(u8"a\uFFFF") << false;
    QTest::newRow("byte order mark") << Utf8(u8"\uFEFFadmin") << false;
    QTest::newRow("Mongolian vowel separator") << Utf8(u8"a\u180Eb") << false;
    QTest::newRow("null notehead") << Utf8(u8"\U0001D159") << false;
    QTest::newRow("em space") << Utf8(u8"a\u2003b") << false;
    // The compatibility form of this character is a blank followed by U+0301.
    QTest::newRow("spacing acute accent") << Utf8(u8"jose\u00B4") << false;
    // One character on the wire, but its compatibility form is a whole phrase with blanks in it.
    QTest::newRow("Arabic phrase ligature") << Utf8(u8"\uFDFA") << false;
    QTest::newRow("combining grapheme joiner") << Utf8(u8"a\u034Fb") << false;
    QTest::newRow("Khmer inherent vowel") << Utf8(u8"\u1780\u17B4") << false;
}

void TestNick::allowed()
{
    QFETCH(QByteArray, nick);
    QFETCH(bool, allowed);

    QCOMPARE(Nick::IsAllowed(nick.toStdString()), allowed);
    // What may be taken is always a nick of the wire's form.
    if (allowed)
        QVERIFY(Nick::IsValid(nick.toStdString()));
}

// No application object is created, so the tests cannot rely on one. The include below is needed
// because a Q_OBJECT class is declared in this .cpp.
QTEST_APPLESS_MAIN(TestNick)
#include "test_nick.moc"
