// The nick rule: what makes a nick, and the key under which two nicks are one.
#include "protocol/Nick.h"

#include <QtTest>

#include <string>

class TestNick : public QObject
{
    Q_OBJECT

private slots:
    void rule_data();
    void rule();
};

void TestNick::rule_data()
{
    QTest::addColumn<QByteArray>("nick");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("key");

    QTest::newRow("plain") << QByteArray("bob") << true << QByteArray("bob");
    QTest::newRow("ASCII letters fold") << QByteArray("BoB_42") << true << QByteArray("bob_42");
    QTest::newRow("other scripts keep their case")
        << QByteArray("\xC3\x89MILE") << true << QByteArray("\xC3\x89mile");
    QTest::newRow("empty") << QByteArray() << false << QByteArray();
    QTest::newRow("ten characters") << QByteArray("abcdefghij") << true << QByteArray("abcdefghij");
    QTest::newRow("eleven characters") << QByteArray("abcdefghijk") << false << QByteArray("abcdefghijk");
    QTest::newRow("ten two-byte characters, twenty bytes")
        << QByteArray("\xC3\xA9").repeated(10) << true << QByteArray("\xC3\xA9").repeated(10);
    QTest::newRow("eleven two-byte characters")
        << QByteArray("\xC3\xA9").repeated(11) << false << QByteArray("\xC3\xA9").repeated(11);
    QTest::newRow("a four-byte character") << QByteArray("\xF0\x9F\x98\x80") << true
                                           << QByteArray("\xF0\x9F\x98\x80");
    QTest::newRow("a blank") << QByteArray("a b") << false << QByteArray("a b");
    QTest::newRow("a tab") << QByteArray("a\tb") << false << QByteArray("a\tb");
    QTest::newRow("a NUL") << QByteArray("a\0b", 3) << false << QByteArray("a\0b", 3);
    QTest::newRow("DEL") << QByteArray("a\x7F") << false << QByteArray("a\x7F");
    QTest::newRow("a C1 control") << QByteArray("a\xC2\x85") << false << QByteArray("a\xC2\x85");
    QTest::newRow("a no-break space is allowed") << QByteArray("a\xC2\xA0") << true << QByteArray("a\xC2\xA0");
    QTest::newRow("a cut sequence") << QByteArray("ab\xC3") << false << QByteArray("ab\xC3");
    QTest::newRow("a stray continuation byte") << QByteArray("\x80" "a") << false << QByteArray("\x80" "a");
    QTest::newRow("an overlong slash") << QByteArray("\xC0\xAF") << false << QByteArray("\xC0\xAF");
    QTest::newRow("a surrogate") << QByteArray("\xED\xA0\x80") << false << QByteArray("\xED\xA0\x80");
    QTest::newRow("past U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false << QByteArray("\xF4\x90\x80\x80");
}

void TestNick::rule()
{
    QFETCH(QByteArray, nick);
    QFETCH(bool, valid);
    QFETCH(QByteArray, key);

    const std::string_view view(nick.constData(), size_t(nick.size()));
    QCOMPARE(Nick::IsValid(view), valid);
    QCOMPARE(QByteArray::fromStdString(Nick::Key(view)), key);
}

QTEST_GUILESS_MAIN(TestNick)
#include "test_nick.moc"
