/*
 * Checks the chat form through its real widgets: layout, user list, transcript, nick, typed input
 * and links. The tests build a Form, which puts a view with a new document on a window, then act
 * through the view's members and calls or through key events and read the widgets back.
 * UpdateData(FALSE) carries the members to the controls, and UpdateData(TRUE) carries the controls
 * back and can refuse. The transcript is read through ShownTranscript(), which flushes it first,
 * because appended lines need not be in the widget yet.
 */
#include "document/CDrovikDoc.h"
#include "framework/controls/CListBoxWidget.h"
#include "framework/controls/transcript/CTranscriptView.h"
#include "framework/window/DialogTemplate.h"
#include "res/DrovikResources.h"
#include "res/resource.h"
#include "tests/framework/OpenerScript.h"
#include "ui/CDrovikView.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>

#include <memory>

namespace {

// A chat form on a plain top-level window, as the main frame will host it.
struct Form
{
    // The order of these members matters: they are destroyed from the last to the first, so the
    // document goes before the view, and the view before the window that hosts it.
    QWidget host;
    CDrovikView view;
    CDrovikDoc doc;

    Form()
    {
        // The view needs its window and its document before the first update, and the host is
        // shown last, when the form has its contents and size.
        view.Create(&host);
        view.SetDocument(&doc);
        doc.OnNewDocument();
        view.OnInitialUpdate();
        host.show();
    }
    // Takes the document away from the view while both still exist, as doc is destroyed before
    // view.
    ~Form() { view.SetDocument(nullptr); }
    // Like the accessors below, gives null when the control is missing or of another class. Each
    // call looks the control up anew.
    CTranscriptView* Transcript() { return qobject_cast<CTranscriptView*>(view.GetDlgItem(IDC_TRANSCRIPT)); }
    QLineEdit* Input() { return qobject_cast<QLineEdit*>(view.GetDlgItem(IDC_INPUT)); }
    QLineEdit* NickDisplay() { return qobject_cast<QLineEdit*>(view.GetDlgItem(IDC_NICK_DISPLAY)); }
    CListBoxWidget* Users() { return qobject_cast<CListBoxWidget*>(view.GetDlgItem(IDC_USER_LIST)); }
    QString ShownTranscript()
    {
        // Without the flush a test could read the text before the latest lines are in it.
        Transcript()->Flush();
        return Transcript()->toPlainText();
    }
    QStringList ShownUsers()
    {
        // These are the texts as shown, in list order; the bytes behind an entry come from
        // GetItemBytes().
        QStringList names;
        for (int i = 0; i < Users()->count(); ++i)
            names << Users()->text(i);
        return names;
    }
};

// Closes the next message box and hands back its text.
std::shared_ptr<QString> CloseNextMessageBox()
{
    // Shared because the text is filled in later: the caller and the timer's function each keep it
    // alive. It stays empty until a box has been closed.
    auto text = std::make_shared<QString>();
    // Has no parent and deletes itself after the first box. Until a box appears it goes on
    // looking.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, text] {
        // A modal box runs an event loop of its own and holds up the code that opened it, so only
        // a timer started beforehand can close it. Call this function before the step that brings
        // up the box.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        {
            *text = box->windowTitle() + QLatin1Char('|') + box->text();
            box->accept();
            // Deleted later and not at once, since this code runs inside the timer's own signal.
            timer->deleteLater();
        }
    });
    timer->start(10);
    return text;
}

}  // namespace

class TestChatForm : public QObject
{
    Q_OBJECT
private slots:
    // Runs once before the tests, so the resources are in place when the first Form is built.
    void initTestCase() { InstallDrovikResources(); }

    void freshFormIsEmpty();
    void controlGeometry_data();
    void controlGeometry();
    void formSizeAndTabOrder();
    void accessibleNames();
    void fillUserList_data();
    void fillUserList();
    void userListStaysSorted();
    void listAtOnceKeepsTheOrderOfOneByOne_data();
    void listAtOnceKeepsTheOrderOfOneByOne();
    void longNickGetsNoHorizontalScrollBar();
    void nickDisplayShowsTheStartOfALongNick();
    void cutNickShowsWholeInATip_data();
    void cutNickShowsWholeInATip();
    void refreshAndPullRoundTrip();
    void pullFailsOnOverlongNick();
    void typedInputSurvivesRefresh();
    void controlCharactersDoNotBreakLines();
    void transcriptFollowsTheEndUnlessScrolledUp();
    void transcriptDropsItsOldestLinesPastItsLimit();
    void secondInitialUpdateKeepsTheForm();
    void enterInInputPressesSay();
    void keyboardReachesAndOpensLinks();
    void linkThatCannotOpenIsToldInTheTranscript_data();
    void linkThatCannotOpenIsToldInTheTranscript();
    void screenshot();
};

void TestChatForm::freshFormIsEmpty()
{
    Form form;
    // QCOMPARE takes a null and an empty QString as equal, so QString() stands for "no text" here.
    QCOMPARE(form.ShownTranscript(), QString());
    QCOMPARE(form.Input()->text(), QString());
    QCOMPARE(form.NickDisplay()->text(), QString());
    QCOMPARE(form.Users()->count(), 0);
    QVERIFY(form.Transcript()->isReadOnly());
    QVERIFY(form.NickDisplay()->isReadOnly());
    QVERIFY(!form.Input()->isReadOnly());
}

void TestChatForm::controlGeometry_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QRect>("pixels");
    // Dialog units: x * 6 / 4 and y * 13 / 8, edges rounded down.
    QTest::newRow("CONNECT") << IDC_CONNECT << QRect(547, 29, 90, 23);
    QTest::newRow("DISCONNECT") << IDC_DISCONNECT << QRect(547, 74, 90, 23);
    QTest::newRow("JOIN") << IDC_JOIN << QRect(547, 118, 90, 23);
    QTest::newRow("BYE") << IDC_BYE << QRect(547, 165, 90, 23);
    QTest::newRow("HELP") << IDC_HELP_BUTTON << QRect(547, 211, 90, 23);
    QTest::newRow("CHANGE NICK") << IDC_CHANGE_NICK << QRect(547, 378, 90, 23);
    QTest::newRow("SAY") << IDC_SAY << QRect(547, 422, 90, 23);
    QTest::newRow("WHISPER") << IDC_WHISPER << QRect(417, 422, 90, 23);
    QTest::newRow("user list") << IDC_USER_LIST << QRect(417, 30, 90, 371);
    // The edges are rounded, not the width. Edges at 25 and 264 units, for instance, give 37.5 and
    // 396 pixels, thus 37 to 396 and a width of 359, while 239 units taken alone would be 358.5.
    QTest::newRow("input") << IDC_INPUT << QRect(37, 422, 359, 23);
    QTest::newRow("transcript") << IDC_TRANSCRIPT << QRect(37, 30, 359, 371);
    QTest::newRow("nick display") << IDC_NICK_DISPLAY << QRect(547, 336, 90, 21);
}

void TestChatForm::controlGeometry()
{
    QFETCH(int, id);
    QFETCH(QRect, pixels);
    Form form;
    // GetDlgItem() is checked before use, so an id without a control fails its own row and does
    // not crash the run.
    QWidget* control = form.view.GetDlgItem(id);
    QVERIFY(control);
    QCOMPARE(control->geometry(), pixels);
}

void TestChatForm::formSizeAndTabOrder()
{
    Form form;
    // The host has no size set by the test, so the equal sizes show that the window takes the size
    // of the form.
    QCOMPARE(form.view.GetSafeHwnd()->size(), QSize(721, 474));
    QCOMPARE(form.host.size(), QSize(721, 474));
    // Buttons are tab stops in template order; the fields are reached by the mouse.
    const int order[] = {IDC_CONNECT,     IDC_DISCONNECT,  IDC_JOIN, IDC_BYE,
                         IDC_HELP_BUTTON, IDC_CHANGE_NICK, IDC_SAY,  IDC_WHISPER};
    // Compares neighbours only, 7 pairs for 8 buttons. nextInFocusChain() steps through every
    // widget, so another control created between two buttons breaks this even when the buttons
    // keep their order.
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        QCOMPARE(form.view.GetDlgItem(order[i])->nextInFocusChain(), form.view.GetDlgItem(order[i + 1]));
    QCOMPARE(form.Input()->focusPolicy(), Qt::ClickFocus);
    QCOMPARE(form.Users()->focusPolicy(), Qt::ClickFocus);
    QCOMPARE(qobject_cast<QPushButton*>(form.view.GetDlgItem(IDC_CONNECT))->text(), QString("CONNECT"));
    // SAY is the default button by being set so, not by the autoDefault property, through which a
    // button becomes the default of a dialog when it gets the focus.
    QVERIFY(qobject_cast<QPushButton*>(form.view.GetDlgItem(IDC_SAY))->isDefault());
    QVERIFY(!qobject_cast<QPushButton*>(form.view.GetDlgItem(IDC_SAY))->autoDefault());
}

void TestChatForm::accessibleNames()
{
    Form form;
    QCOMPARE(form.Transcript()->accessibleName(), QString("Transcript"));
    QCOMPARE(form.Users()->accessibleName(), QString("Users"));
    QCOMPARE(form.Input()->accessibleName(), QString("Message"));
    QCOMPARE(form.NickDisplay()->accessibleName(), QString("Nick"));
    // A button's accessible name is its caption; the fields have no caption and need the names
    // checked above.
    QCOMPARE(form.view.GetDlgItem(IDC_CHANGE_NICK)->accessibleName(), QString("CHANGE NICK"));
}

void TestChatForm::fillUserList_data()
{
    QTest::addColumn<QByteArray>("names");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("three names") << QByteArray("owl elk fox") << QStringList{"elk", "fox", "owl"};
    QTest::newRow("one name") << QByteArray("owl ") << QStringList{"owl"};
    // A single blank separates nothing from nothing, so no empty entry may appear.
    QTest::newRow("nobody") << QByteArray(" ") << QStringList{};
    QTest::newRow("two blanks in a row") << QByteArray("owl  elk") << QStringList{"elk", "owl"};
    QTest::newRow("blanks at both ends") << QByteArray(" owl elk ") << QStringList{"elk", "owl"};
    // Only blanks separate names. The tab stays inside the first one and is shown as the visible
    // sign U+2409.
    QTest::newRow("tab belongs to the name") << QByteArray("a\tb c") << QStringList{QString("a\u2409b"), "c"};
}

void TestChatForm::fillUserList()
{
    QFETCH(QByteArray, names);
    QFETCH(QStringList, shown);
    Form form;
    // The list is filled with other names first, so the checks also fail if the second call adds
    // to the list and does not replace it.
    CString strNames("old1 old2");
    form.view.FillUserList(strNames);
    // The length is passed explicitly, so the bytes are taken by count and not up to a first zero
    // byte.
    strNames = CString(names.constData(), static_cast<int>(names.size()));
    form.view.FillUserList(strNames);
    QCOMPARE(form.ShownUsers(), shown);
    QCOMPARE(form.view.m_lbUsers.GetCount(), static_cast<int>(shown.size()));
}

void TestChatForm::userListStaysSorted()
{
    Form form;
    CString names("zed Bob amy carl");
    form.view.FillUserList(names);
    // Plain byte order would put "Bob" first, as capitals come before small letters in ASCII.
    QCOMPARE(form.ShownUsers(), (QStringList{"amy", "Bob", "carl", "zed"}));
    // The selection reads back the name's own bytes.
    form.view.m_lbUsers.SetCurSel(1);
    CString selected;
    // Goes through the selected row and not through the text shown, so it checks the entry's
    // stored bytes.
    form.view.m_lbUsers.GetText(form.view.m_lbUsers.GetCurSel(), selected);
    QCOMPARE(QByteArray::fromStdString(selected.str()), QByteArray("Bob"));
}

void TestChatForm::listAtOnceKeepsTheOrderOfOneByOne_data()
{
    QTest::addColumn<QByteArray>("names");
    QTest::newRow("letter case, then case-sensitive") << QByteArray("b B a A ab Ab aB AB abc a_ A_ a0");
    QTest::newRow("equal names keep their order") << QByteArray("owl owl Owl owl OWL owl");
    // Names that agree in their first 16 letters can be told apart only by a comparison that goes
    // on to their end.
    QTest::newRow("long names alike in their first 16 letters")
        << QByteArray("abcdefghijklmnopZ abcdefghijklmnopa ABCDEFGHIJKLMNOPa abcdefghijklmnop abcdefghijklmnopq");
    QTest::newRow("prefixes and punctuation") << QByteArray("ab a abc ~x !x [x _x ^x `x {x 9 10 Z z");
    // A \x escape takes in every hexadecimal digit that follows it. "\xa9" before "lan" ends where
    // it should, but before a letter from a to f the literal would have to be split.
    QTest::newRow("non-ASCII and ASCII mixed")
        << QByteArray("\xc3\xa9lan elan Elan \xc3\x89lan zed \xc3\x9f ss SS \xe2\x82\xac \xf0\x9f\x98\x80 a");
    QTest::newRow("control characters and bytes that are no UTF-8") << QByteArray("a\tb a\x01 A\x7f \xff\xfe b\x80 a");
}

void TestChatForm::listAtOnceKeepsTheOrderOfOneByOne()
{
    // Filling the list at once gives exactly the order that adding the names one
    // by one gives: the shown texts and the bytes each entry hands back.
    QFETCH(QByteArray, names);
    Form form;
    CString strNames(names.constData(), static_cast<int>(names.size()));
    form.view.FillUserList(strNames);
    QVERIFY(strNames.IsEmpty());  // used up

    // The reference: the same names go in through AddString(), one at a time, and the form's list
    // must come out equal to it.
    CListBoxWidget oneByOne(true, nullptr);
    // split() would keep empty parts, but the rows have single blanks only, so both lists get the
    // same names.
    for (const QByteArray& name : names.split(' '))
        oneByOne.AddString(CString(name.constData(), static_cast<int>(name.size())));

    CListBoxWidget* pList = form.Users();
    QCOMPARE(pList->count(), oneByOne.count());
    for (int i = 0; i < oneByOne.count(); ++i)
    {
        QCOMPARE(pList->text(i), oneByOne.text(i));
        // Bytes are compared too, since names with different bytes can look alike, such as those
        // that are no valid UTF-8.
        QCOMPARE(QByteArray::fromStdString(pList->GetItemBytes(i).str()),
                 QByteArray::fromStdString(oneByOne.GetItemBytes(i).str()));
    }
    // A second batch into a list that has entries: old and new ties keep the
    // order in which they were added too.
    pList->AddStrings(names.toStdString(), ' ');
    // The reference is not cleared, so every name now stands in both lists at least twice and the
    // ties are put to the test again.
    for (const QByteArray& name : names.split(' '))
        oneByOne.AddString(CString(name.constData(), static_cast<int>(name.size())));
    QCOMPARE(pList->count(), oneByOne.count());
    for (int i = 0; i < oneByOne.count(); ++i)
    {
        QCOMPARE(pList->text(i), oneByOne.text(i));
        QCOMPARE(QByteArray::fromStdString(pList->GetItemBytes(i).str()),
                 QByteArray::fromStdString(oneByOne.GetItemBytes(i).str()));
    }
    // And the order is the list box's: by letters regardless of case, then by case.
    for (int i = 1; i < pList->count(); ++i)
    {
        // Two names fit when the first is smaller regardless of case, or equal in that and not
        // greater by case. "Ab" before "ab" gives 0, then a negative value, as "A" sorts before
        // "a". Equality has to be allowed because of the repeated names.
        const int folded = QString::compare(pList->text(i - 1), pList->text(i), Qt::CaseInsensitive);
        QVERIFY(folded < 0 || (folded == 0 && QString::compare(pList->text(i - 1), pList->text(i)) <= 0));
    }
}

void TestChatForm::longNickGetsNoHorizontalScrollBar()
{
    // The list has a vertical scroll bar only: a wide name is cut at the edge.
    Form form;
    CString names("WWWWWWWWWW MMMMMMMMMM owl");
    form.view.FillUserList(names);
    // Lets pending layout work run before the viewport and the scroll bars are looked at.
    QCoreApplication::processEvents();
    CListBoxWidget* pList = form.Users();
    // Makes sure that the name really is wider than the list with the font in use; otherwise the
    // checks below would prove nothing.
    QVERIFY(pList->fontMetrics().horizontalAdvance(QStringLiteral("WWWWWWWWWW")) > pList->viewport()->width());
    QCOMPARE(pList->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!pList->horizontalScrollBar()->isVisible());
    QCOMPARE(pList->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
}

void TestChatForm::nickDisplayShowsTheStartOfALongNick()
{
    // A nick wider than the display is shown from its first letter, as a
    // single-line field shows a text that is set.
    Form form;
    form.view.m_strNick = "WWWWWWWWWW";
    form.view.UpdateData(FALSE);
    QLineEdit* pNick = form.NickDisplay();
    // A condition for the test to mean something: with a narrower font the whole nick would fit.
    QVERIFY(pNick->fontMetrics().horizontalAdvance(pNick->text()) > pNick->width());
    // QLineEdit puts the cursor at the end when a text is set and scrolls to it, so the view has
    // to move it back to the start.
    QCOMPARE(pNick->cursorPosition(), 0);
    // The first letter is drawn at the field's left: a W starts a few pixels in.
    const QImage picture = pNick->grab().toImage();
    // Leaves out two pixels on each side, so that a dark frame is not taken for the first letter.
    const QRect contents = pNick->rect().adjusted(2, 2, -2, -2);
    int firstInk = -1;
    // Goes through the columns from the left and ends at the first one with a dark pixel. The
    // break leaves only the inner loop; the test of firstInk ends the outer one. A lightness below
    // 100 counts as ink, which supposes dark text on a light ground.
    for (int x = contents.left(); x < contents.right() && firstInk < 0; ++x)
        for (int y = contents.top(); y < contents.bottom(); ++y)
            if (picture.pixelColor(x, y).lightness() < 100)
            {
                firstInk = x;
                break;
            }
    QVERIFY2(firstInk >= 0 && firstInk < 10, qPrintable(QString::number(firstInk)));
    // Cutting the nick on screen must not shorten the member.
    QCOMPARE(QByteArray::fromStdString(form.view.m_strNick.str()), QByteArray("WWWWWWWWWW"));
}

// The text of the tip on show, as the user reads it; empty when none is shown.
QString ShownTip()
{
    if (!QToolTip::isVisible())
        return QString();
    // A tip's text may be HTML. Rendering it gives what the user reads, so "&lt;u&gt;W" comes back
    // as "<u>W".
    QTextDocument document;
    document.setHtml(QToolTip::text());
    return document.toPlainText();
}

void TestChatForm::cutNickShowsWholeInATip_data()
{
    QTest::addColumn<bool>("inList");
    QTest::addColumn<QByteArray>("nick");
    QTest::addColumn<bool>("cut");
    // The last column tells whether the nick is wider than its place; a tip is expected exactly
    // then.
    QTest::newRow("wide nick in the list") << true << QByteArray("WWWWWWWWWW") << true;
    QTest::newRow("short nick in the list") << true << QByteArray("owl") << false;
    // If the tip took the nick as markup, the "<u>" would vanish and only the seven letters would
    // be left.
    QTest::newRow("markup in the list stays text") << true << QByteArray("<u>WWWWWWW") << true;
    QTest::newRow("wide nick on display") << false << QByteArray("WWWWWWWWWW") << true;
    QTest::newRow("short nick on display") << false << QByteArray("owl") << false;
    QTest::newRow("markup on display stays text") << false << QByteArray("<u>WWWWWWW") << true;
}

void TestChatForm::cutNickShowsWholeInATip()
{
    QFETCH(bool, inList);
    QFETCH(QByteArray, nick);
    QFETCH(bool, cut);
    Form form;
    // Tips and positions need a window that is really on the screen.
    QVERIFY(QTest::qWaitForWindowExposed(&form.host));
    QWidget* pointed = nullptr;
    QPoint at;
    if (inList)
    {
        // Neighbours are added so that the tip has to come from the row pointed at and not from a
        // list with a single entry.
        CString names(("aa " + nick + " zz").constData());
        form.view.FillUserList(names);
        QCoreApplication::processEvents();
        CListBoxWidget* list = form.Users();
        // The row is looked up because sorting decides it: "owl" lands between "aa" and "zz", but
        // "<u>" comes before both.
        const int row = form.ShownUsers().indexOf(QString::fromUtf8(nick));
        QVERIFY(row >= 0);
        pointed = list->viewport();
        at = list->visualRect(list->model()->index(row, 0)).center();
        // Moves the point near the left edge, so that it lies on the name and inside the viewport
        // however wide the entry is.
        at.setX(10);
        // Confirms that the row's expectation holds with the font in use before the tip is judged
        // by it.
        QCOMPARE(list->fontMetrics().horizontalAdvance(QString::fromUtf8(nick)) > list->viewport()->width(), cut);
        // A screen reader must get the whole nick even when the list cuts it.
        QCOMPARE(QAccessible::queryAccessibleInterface(list)->child(row)->text(QAccessible::Name),
                 QString::fromUtf8(nick));
    }
    else
    {
        form.view.m_strNick = nick.constData();
        form.view.UpdateData(FALSE);
        pointed = form.NickDisplay();
        at = QPoint(10, pointed->height() / 2);
        QCOMPARE(form.NickDisplay()->fontMetrics().horizontalAdvance(QString::fromUtf8(nick)) > pointed->width(), cut);
        QCOMPARE(form.NickDisplay()->accessibleName(), QString("Nick"));
    }
    // Sent straight to the widget in place of a resting mouse, so there is no hover delay to wait
    // for. In the list it goes to the viewport, the widget that is under the mouse there.
    QHelpEvent help(QEvent::ToolTip, at, pointed->mapToGlobal(at));
    QApplication::sendEvent(pointed, &help);
    QCOMPARE(ShownTip(), cut ? QString::fromUtf8(nick) : QString());
    // A tip left open would be read by the next row as its own.
    QToolTip::hideText();
}

void TestChatForm::refreshAndPullRoundTrip()
{
    Form form;
    form.view.m_strTranscript = "one\r\ntwo \xe2\x82\xac\r\n";
    form.view.m_strNick = "owl";
    form.view.m_strInput = "hello";
    form.view.UpdateData(FALSE);
    // The member ends its lines with CR LF, the widget with LF alone, and the three UTF-8 bytes
    // are shown as one character.
    QCOMPARE(form.ShownTranscript(), QString::fromUtf8("one\ntwo \xe2\x82\xac\n"));
    QCOMPARE(form.NickDisplay()->text(), QString("owl"));
    QCOMPARE(form.Input()->text(), QString("hello"));

    form.Input()->setText(QStringLiteral("typed"));
    // The members are emptied first, so that what is found in them afterwards must have been
    // brought back by UpdateData(TRUE).
    form.view.m_strInput.Empty();
    form.view.m_strTranscript.Empty();
    form.view.m_strNick.Empty();
    QVERIFY(form.view.UpdateData(TRUE));
    QCOMPARE(QByteArray::fromStdString(form.view.m_strInput.str()), QByteArray("typed"));
    // The pull has to give the CR LF ends and the UTF-8 bytes back exactly, although the widget
    // holds neither.
    QCOMPARE(QByteArray::fromStdString(form.view.m_strTranscript.str()), QByteArray("one\r\ntwo \xe2\x82\xac\r\n"));
    QCOMPARE(QByteArray::fromStdString(form.view.m_strNick.str()), QByteArray("owl"));
}

void TestChatForm::pullFailsOnOverlongNick()
{
    Form form;
    form.view.m_strNick = "abcdefghijk";  // eleven characters
    form.view.UpdateData(FALSE);
    QCOMPARE(form.NickDisplay()->text(), QString("abcdefghijk"));  // written in full
    // Puts the focus elsewhere, so the later check shows that the refusal moved it to the nick.
    form.Input()->setFocus();

    // Set up before the pull, since UpdateData(TRUE) does not return while its message box is
    // open.
    auto message = CloseNextMessageBox();
    QCOMPARE(form.view.UpdateData(TRUE), FALSE);
    QCOMPARE(*message, QString("Drovik|Please enter no more than 10 characters."));
    // After a refusal the field at fault has the focus and its text is selected.
    QCOMPARE(form.host.focusWidget(), form.NickDisplay());
    QCOMPARE(form.NickDisplay()->selectedText(), QString("abcdefghijk"));

    // Ten characters counted as code points, not bytes: accepted.
    form.view.m_strNick = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80xxxx";
    // Five two-byte letters, one four-byte emoji and four x make 10 code points, but 18 bytes and
    // 11 UTF-16 units, so a limit counted in either of those would refuse this nick.
    form.view.UpdateData(FALSE);
    QVERIFY(form.view.UpdateData(TRUE));
}

void TestChatForm::typedInputSurvivesRefresh()
{
    Form form;
    form.Input()->setFocus();
    // The text exists only in the widget at this point; m_strInput has not been told of it.
    QTest::keyClicks(form.Input(), "half typed");
    form.view.AppendTranscript("<owl>: hi\r\n");
    // The refresh comes while the member is still empty, and must not put that emptiness over what
    // the user is typing.
    form.view.OnInitialUpdate();
    QCOMPARE(form.Input()->text(), QString("half typed"));

    // Once the text was pulled and the member emptied (as after sending), the
    // refresh clears the field.
    QVERIFY(form.view.UpdateData(TRUE));
    // The pull above has to come first: it is what marks the typed text as taken, so that an empty
    // member may now clear the field.
    form.view.m_strInput.Empty();
    form.view.UpdateData(FALSE);
    QCOMPARE(form.Input()->text(), QString());
}

void TestChatForm::controlCharactersDoNotBreakLines()
{
    Form form;
    // Only CR LF ends a line. The single LF, CR and escape character are shown as U+240A, U+240D
    // and U+241B, so a message cannot pass part of itself off as another line.
    form.view.AppendTranscript("<owl>: a\nfake\rline\x1b[2J\r\n");
    form.view.AppendTranscript("next\r\n");
    QCOMPARE(form.ShownTranscript(), QString::fromUtf8("<owl>: a\u240Afake\u240Dline\u241B[2J\nnext\n"));
    QCOMPARE(form.Transcript()->LineCount(), 3);  // two lines and the end
    // The member keeps the bytes.
    QVERIFY(form.view.UpdateData(TRUE));
    QCOMPARE(QByteArray::fromStdString(form.view.m_strTranscript.str()),
             QByteArray("<owl>: a\nfake\rline\x1b[2J\r\nnext\r\n"));
}

void TestChatForm::transcriptFollowsTheEndUnlessScrolledUp()
{
    Form form;
    QScrollBar* bar = form.Transcript()->verticalScrollBar();
    // Far more lines than the form can show, so that there is something to scroll.
    for (int i = 0; i < 200; ++i)
        form.view.AppendTranscript(CString("line ") + std::to_string(i).c_str() + "\r\n");
    // The scroll range is brought up to date from the event loop, hence the waiting form of the
    // check.
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());

    // Away from the end now, as when a user reads back; new lines must leave the position alone.
    bar->setValue(10);
    for (int i = 0; i < 50; ++i)
        form.view.AppendTranscript("more\r\n");
    // Called for its flush; without it the new lines might not have arrived and the check below
    // would pass too early.
    form.ShownTranscript();
    QCOMPARE(bar->value(), 10);

    // Being back at the end is enough to make the transcript follow again.
    bar->setValue(bar->maximum());
    form.view.AppendTranscript("newest\r\n");
    form.ShownTranscript();
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(form.ShownTranscript().endsWith("newest\n"));
}

void TestChatForm::transcriptDropsItsOldestLinesPastItsLimit()
{
    Form form;
    // With lines of 11 bytes, 90 of them make 990 and the 91st would make 1001, past the limit of
    // 1000, so the 100 lines below force at least one cut.
    form.view.SetTranscriptLimit(1000, 600);
    QString expected;
    for (int i = 0; i < 100; ++i)
    {
        const std::string line = "line " + std::to_string(1000 + i) + "\r\n";  // 11 bytes
        form.view.AppendTranscript(line.c_str());
        // Flushing at every seventh line lets cuts fall both on lines already shown and on lines
        // still waiting.
        if (i % 7 == 0)
            form.ShownTranscript();  // shown in several turns, as lines arrive
    }
    const QByteArray kept = QByteArray::fromStdString(form.view.m_strTranscript.str());
    QVERIFY(kept.size() <= 1000);
    // A cut drops the oldest lines but must leave at least the second number of bytes.
    QVERIFY(kept.size() >= 600);
    QVERIFY(kept.startsWith("line "));  // whole lines only
    QVERIFY(kept.endsWith("line 1099\r\n"));
    QString shown = QString::fromLatin1(kept);
    shown.replace("\r\n", "\n");
    // The widget must have dropped exactly the lines that the member dropped.
    QCOMPARE(form.ShownTranscript(), shown);
    // The extra one is the empty line after the last line end.
    QCOMPARE(form.Transcript()->LineCount(), int(kept.count("\r\n")) + 1);
}

void TestChatForm::secondInitialUpdateKeepsTheForm()
{
    Form form;
    form.view.AppendTranscript("hello\r\n");
    form.view.m_strNick = "owl";
    CString names("owl elk");
    form.view.FillUserList(names);
    // m_strNick was set without an UpdateData(FALSE) of its own, yet has to be on display below,
    // so this call must refresh the form and not reset it.
    form.view.OnInitialUpdate();
    QCOMPARE(form.ShownTranscript(), QString("hello\n"));
    QCOMPARE(form.NickDisplay()->text(), QString("owl"));
    QCOMPARE(form.ShownUsers(), (QStringList{"elk", "owl"}));
    // A second update must not size the window again.
    QCOMPARE(form.host.size(), QSize(721, 474));
}

void TestChatForm::enterInInputPressesSay()
{
    Form form;
    int clicks = 0;
    // Counts the signal of the button itself, so it does not matter whether the press leads to a
    // message.
    QObject::connect(qobject_cast<QPushButton*>(form.view.GetDlgItem(IDC_SAY)), &QPushButton::clicked,
                     [&clicks] { ++clicks; });
    form.Input()->setFocus();
    QTest::keyClick(form.Input(), Qt::Key_Return);
    QCOMPARE(clicks, 1);
    // Enter on a focused button presses that button, not SAY.
    QTest::keyClick(form.view.GetDlgItem(IDC_DISCONNECT), Qt::Key_Return);
    QCOMPARE(clicks, 1);
    // The one line comes from the DISCONNECT button; pressing SAY with an empty field has added
    // none.
    QCOMPARE(QByteArray::fromStdString(form.view.m_strTranscript.str()), QByteArray("You are DISCONNECTED.\r\n"));
}

void TestChatForm::keyboardReachesAndOpensLinks()
{
    // Declared before the form, so it is still there while the form is destroyed. It stands in for
    // the program that opens links and reports the addresses it was given.
    OpenerScript opener;
    Form form;
    // Key and focus checks need the active window; focusWidget() gives null without one.
    QVERIFY(QTest::qWaitForWindowActive(&form.host));
    form.view.AppendTranscript("<owl>: https://one.example/\r\n<elk>: and https://two.example/x too\r\n");
    form.Input()->setFocus();
    QTest::keyClicks(form.Input(), "half");
    // Ctrl+L: the newest link, in the transcript; Enter opens it and not SAY.
    QTest::keyClick(form.Input(), Qt::Key_L, Qt::ControlModifier);
    QCOMPARE(QApplication::focusWidget(), form.Transcript());
    QTest::keyClick(form.Transcript(), Qt::Key_Return);
    // The opener runs as a process of its own, so its record appears a little later.
    QTRY_COMPARE(opener.Opened(), QStringList{"https://two.example/x"});
    // Shift+Tab steps back to the older link, and the Enter key of the number pad has to open it
    // as Return does.
    QTest::keyClick(form.Transcript(), Qt::Key_Backtab, Qt::ShiftModifier);
    QTest::keyClick(form.Transcript(), Qt::Key_Enter, Qt::KeypadModifier);
    // The record grows, so the order shows that the newest link was opened first.
    QTRY_COMPARE(opener.Opened(), (QStringList{"https://two.example/x", "https://one.example/"}));
    // Neither the way to the links nor the Enter on them may change or send the half-typed
    // message.
    QCOMPARE(form.Input()->text(), QString("half"));
    // The transcript's text is the text that arrived.
    QCOMPARE(form.ShownTranscript(), QString("<owl>: https://one.example/\n<elk>: and https://two.example/x too\n"));
}

void TestChatForm::linkThatCannotOpenIsToldInTheTranscript_data()
{
    QTest::addColumn<QByteArray>("scriptEnd");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("line");  // what follows the link's line; empty: nothing
    QTest::newRow("browser opens it") << QByteArray("exit 0") << true << QString();
    // The exit code picks the message: 3 is told as no browser set up, 4 in the next row as a
    // browser that could not be started.
    QTest::newRow("no browser set up")
        << QByteArray("echo 'xdg-open: no method available' >&2; exit 3") << true
        << QString("Couldn't open the link https://one.example/a: no web browser is set up.\n");
    QTest::newRow("browser fails") << QByteArray("exit 4") << true
                                   << QString("Couldn't open the link https://one.example/a: the web browser could "
                                              "not be started.\n");
    // The %1 stands for the opener's path, which is known only when the test runs.
    QTest::newRow("no opener") << QByteArray("exit 0") << false
                               << QString("Couldn't open the link https://one.example/a: the program that opens "
                                          "links (%1) is not installed.\n");
}

void TestChatForm::linkThatCannotOpenIsToldInTheTranscript()
{
    QFETCH(QByteArray, scriptEnd);
    QFETCH(bool, installed);
    QFETCH(QString, line);
    OpenerScript opener(scriptEnd);
    // With "-missing" added the path names no program, so the start itself fails and no exit code
    // comes back.
    const QString program = installed ? opener.Program() : opener.Program() + QStringLiteral("-missing");
    // The variable lasts for the whole process, but each row sets it anew, so no row works with
    // the opener of the one before.
    qputenv("DROVIK_LINK_OPENER", QFile::encodeName(program));
    Form form;
    QVERIFY(QTest::qWaitForWindowActive(&form.host));
    form.view.AppendTranscript("<owl>: see https://one.example/a\r\n");
    form.Input()->setFocus();
    QTest::keyClicks(form.Input(), "half");
    QTest::keyClick(form.Input(), Qt::Key_L, Qt::ControlModifier);
    QTest::keyClick(form.Transcript(), Qt::Key_Return);
    // The window goes on at once; the opener's end comes later.
    QTRY_VERIFY(form.Transcript()->findChildren<QProcess*>().isEmpty());
    // arg() is called only when there is a place to fill, as Qt warns about a text without one.
    const QString shown = "<owl>: see https://one.example/a\n" + (line.contains("%1") ? line.arg(program) : line);
    QTRY_COMPARE(form.ShownTranscript(), shown);
    QCoreApplication::processEvents();
    // Compared again after the pending events, so that a message told twice, or one that should
    // not come at all, is noticed.
    QCOMPARE(form.ShownTranscript(), shown);
    QCOMPARE(form.Input()->text(), QString("half"));
}

void TestChatForm::screenshot()
{
    // Renders the form for review when DROVIK_SCREENSHOT_DIR names a folder.
    const QByteArray dir = qgetenv("DROVIK_SCREENSHOT_DIR");
    // Without the variable the test counts as skipped, not as failed.
    if (dir.isEmpty())
        QSKIP("set DROVIK_SCREENSHOT_DIR to render the form");
    Form form;
    form.view.m_strNick = "owl";
    form.view.AppendTranscript("You are CONNECTED\r\nYou JOINED the discussion\r\n<owl>: hello everybody\r\n"
                               "elk has joined\r\n<elk>: hi owl!\r\n!!!<fox>: psst\r\n");
    CString names("owl elk fox");
    form.view.FillUserList(names);
    form.Input()->setText("typing a reply");
    // Flushes the transcript, so that the picture shows all the lines.
    form.ShownTranscript();
    // The folder has to exist already: save() does not create it, and the test then fails. An
    // earlier picture of that name is replaced.
    QVERIFY(form.host.grab().save(QString::fromLocal8Bit(dir) + "/chat_form.png"));
}

// Sets up a full QApplication, which the widgets need.
QTEST_MAIN(TestChatForm)
#include "test_chat_form.moc"
