// The modal dialog of the framework: a window built from a template, the dialog
// manager's keys, closing, ownership and the notifications of its fields.
#include "framework/dialogs/CDialog.h"
#include "framework/dialogs/DataExchange.h"
#include "res/DrovikResources.h"
#include "res/resource.h"
#include "tests/dialogs/ModalWatch.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <utility>
#include <vector>

namespace {

using Command = std::pair<int, int>;  // control id, notification code

// A dialog that records every command and notification instead of acting on
// them, so that what the dialog manager sends can be read back.
class CRecordingDlg : public CDialog
{
public:
    using CDialog::CDialog;

    // Returns TRUE without calling the base class, so neither an OK nor a cancel command ends the
    // showing. A test that uses this dialog has to call EndDialog from its ModalWatch action, or
    // DoModal does not return.
    BOOL OnCmdMsg(UINT nID, int nCode) override
    {
        m_commands.emplace_back(static_cast<int>(nID), nCode);
        return TRUE;
    }
    // Runs in both directions, as pDX says: it fills the field from m_strField or reads the field
    // back. A test has to set the id and the string before DoModal if the first load is to show
    // them.
    void DoDataExchange(CDataExchange* pDX) override
    {
        if (m_nFieldId != 0)
            DDX_Text(pDX, m_nFieldId, m_strField);
    }

    // Holds the commands in order of arrival, edit notifications and button clicks alike, so a
    // test may compare the whole list or pick out one notification code.
    std::vector<Command> m_commands;
    // Zero means that no field is exchanged, which leaves DoDataExchange without effect for the
    // tests that look at keys and closing.
    int m_nFieldId = 0;
    CString m_strField;
};

// Ends its showing before it starts.
class CEndsAtOnceDlg : public CDialog
{
public:
    CEndsAtOnceDlg()
        : CDialog(IDD_CONNECT)
    {}
    // The base class runs first, so the dialog is ended after its normal set-up and before DoModal
    // has shown anything. The value 5 is neither IDOK nor IDCANCEL, so a result of 5 can be traced
    // to this call.
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        EndDialog(5);
        return TRUE;
    }
};

// For a top-level window geometry() is in screen coordinates, so the centres of two windows can be
// compared directly. The centre is rounded to whole pixels, which is why the callers allow a small
// distance.
QPoint Centre(const QWidget* pWidget)
{
    return pWidget->geometry().center();
}

}  // namespace

class TestCDialog : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this slot once before the test functions, so the resources are installed
    // before the first template is looked up.
    void initTestCase() { InstallDrovikResources(); }

    void missingTemplateGivesMinusOne();
    void windowFromTemplate_data();
    void windowFromTemplate();
    void dialogManagerKeys_data();
    void dialogManagerKeys();
    void windowCloseIsCancel_data();
    void windowCloseIsCancel();
    void cancelHandlerMayKeepTheDialogOpen();
    void endDialogValueIsReturned();
    void endedDuringInitIsNeverShown();
    void ownedDialogIsCentredOverItsOwner();
    void parentlessDialogBelongsToTheMainWindow_data();
    void parentlessDialogBelongsToTheMainWindow();
    void notificationsComeFromUserEditsOnly();
};

// No ModalWatch is set up, because DoModal has to return by itself when there is no template for
// the id. Afterwards there must be neither a window of its own nor a modal window left behind.
void TestCDialog::missingTemplateGivesMinusOne()
{
    CDialog dlg(4242);
    QCOMPARE(dlg.DoModal(), -1);
    QVERIFY(!dlg.GetSafeHwnd());
    QVERIFY(!QApplication::activeModalWidget());
}

void TestCDialog::windowFromTemplate_data()
{
    QTest::addColumn<int>("templateId");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("closeBox");
    QTest::addColumn<int>("firstFocus");
    // Zero stands for a dialog without a default button. The test uses this column to expect one
    // default button or none; it does not compare which button it is.
    QTest::addColumn<int>("defaultButton");
    // Dialog units: x * 6 / 4 and y * 13 / 8, rounded down.
    QTest::newRow("Connect") << IDD_CONNECT << "Connect" << QSize(414, 302) << false << IDC_SERVER << 0;
    // Under the rounding rule above, a height of 186 units would be 186 * 13 / 8 = 302.25 and so
    // 302 pixels, and a width of 276 units would be 276 * 6 / 4 = 414.
    QTest::newRow("Change Nick") << IDD_CHANGE_NICK << "Change Nick" << QSize(402, 216) << false << IDC_NEW_NICK << 0;
    QTest::newRow("rules") << IDD_NICK_HELP << "HELP" << QSize(328, 346) << false << IDC_DLG_OK << 0;
    QTest::newRow("Join") << IDD_JOIN << "Join" << QSize(358, 261) << false << IDC_JOIN_NICK << IDC_DLG_OK;
    QTest::newRow("About, with a system menu")
        << IDD_ABOUTBOX << "About Chat" << QSize(361, 89) << true << IDOK << IDOK;
}

void TestCDialog::windowFromTemplate()
{
    QFETCH(int, templateId);
    QFETCH(QString, caption);
    QFETCH(QSize, size);
    QFETCH(bool, closeBox);
    QFETCH(int, firstFocus);
    QFETCH(int, defaultButton);

    CDialog dlg(templateId);
    QString shownCaption;
    QSize shownSize, minSize, maxSize;
    Qt::WindowFlags flags;
    Qt::WindowModality modality = Qt::NonModal;
    // Both pointers are kept to compare identity after DoModal has returned. The window is gone by
    // then, so code added after the showing must not call into these widgets.
    QWidget* focus = nullptr;
    QWidget* expectedFocus = nullptr;
    QStringList autoDefaults, defaults;
    // Everything is copied out while the window exists, and the checks follow once the loop has
    // ended. A QCOMPARE in here would return from the lambda before the Escape key and leave
    // DoModal waiting.
    ModalWatch watch(caption, [&](QWidget* pTop) {
        shownCaption = pTop->windowTitle();
        shownSize = pTop->size();
        minSize = pTop->minimumSize();
        maxSize = pTop->maximumSize();
        flags = pTop->windowFlags();
        modality = pTop->windowModality();
        focus = pTop->focusWidget();
        // Has to be looked up during the showing: GetDlgItem gives null once the window is gone,
        // as the last check of this test confirms.
        expectedFocus = dlg.GetDlgItem(firstFocus);
        // Qt makes push buttons inside a QDialog auto-default unless told otherwise, and such a
        // button takes over Enter when it gets the focus. The list of auto-default buttons must
        // therefore be empty, while a default button set by the template may appear in the other
        // one.
        for (QPushButton* pButton : pTop->findChildren<QPushButton*>())
        {
            if (pButton->autoDefault())
                autoDefaults << pButton->text();
            if (pButton->isDefault())
                defaults << pButton->text();
        }
        QTest::keyClick(pTop->focusWidget(), Qt::Key_Escape);
    });
    QCOMPARE(dlg.DoModal(), IDCANCEL);
    QCOMPARE(watch.Count(), 1);
    QCOMPARE(shownCaption, caption);
    QCOMPARE(shownSize, size);
    // Equal minimum and maximum sizes are what makes the window impossible to resize.
    QCOMPARE(minSize, size);
    QCOMPARE(maxSize, size);
    QCOMPARE(modality, Qt::ApplicationModal);
    // The close box and the system menu go together: a template with a system menu must have both
    // hints, one without it must have neither.
    QCOMPARE(bool(flags & Qt::WindowCloseButtonHint), closeBox);
    QCOMPARE(bool(flags & Qt::WindowSystemMenuHint), closeBox);
    QVERIFY(flags & Qt::WindowTitleHint);
    QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QVERIFY(expectedFocus);
    QCOMPARE(focus, expectedFocus);
    QCOMPARE(autoDefaults, QStringList());
    QCOMPARE(defaults.size(), defaultButton != 0 ? 1 : 0);
    // The window is gone with its showing.
    QVERIFY(!dlg.GetSafeHwnd());
    QVERIFY(!dlg.GetDlgItem(firstFocus));
}

void TestCDialog::dialogManagerKeys_data()
{
    QTest::addColumn<int>("templateId");
    QTest::addColumn<int>("focusId");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QList<int>>("clicks");  // the BN_CLICKED commands sent, in order
    // Keys and modifiers travel as int because the columns are declared as int; Qt Test requires
    // the type streamed into a row to match the column type.
    const int none = Qt::NoModifier;
    // The OK button of this dialog carries IDC_DLG_OK, yet the expected command is IDOK. Without a
    // default button Enter is not turned into a click on that button but sent as the standard id.
    QTest::newRow("Enter in a field, no default button: IDOK")
        << IDD_CONNECT << IDC_SERVER << int(Qt::Key_Return) << none << QList<int>{IDOK};
    QTest::newRow("keypad Enter in a field: IDOK")
        << IDD_CONNECT << IDC_PORT << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << QList<int>{IDOK};
    QTest::newRow("Enter in a field presses the default button")
        << IDD_JOIN << IDC_JOIN_NICK << int(Qt::Key_Return) << none << QList<int>{IDC_DLG_OK};
    QTest::newRow("Enter presses the focused button")
        << IDD_CONNECT << IDC_DLG_CANCEL << int(Qt::Key_Return) << none << QList<int>{IDC_DLG_CANCEL};
    QTest::newRow("Enter presses the focused button, not the default")
        << IDD_JOIN << IDC_DLG_CANCEL << int(Qt::Key_Return) << none << QList<int>{IDC_DLG_CANCEL};
    QTest::newRow("Enter on the default button")
        << IDD_ABOUTBOX << IDOK << int(Qt::Key_Return) << none << QList<int>{IDOK};
    QTest::newRow("Space presses the focused button")
        << IDD_CONNECT << IDC_DLG_OK << int(Qt::Key_Space) << none << QList<int>{IDC_DLG_OK};
    QTest::newRow("Space in a field is a character")
        << IDD_CONNECT << IDC_SERVER << int(Qt::Key_Space) << none << QList<int>{};
    QTest::newRow("Esc in a field: IDCANCEL")
        << IDD_CONNECT << IDC_PORT << int(Qt::Key_Escape) << none << QList<int>{IDCANCEL};
    QTest::newRow("Esc on a button: IDCANCEL")
        << IDD_JOIN << IDC_DLG_OK << int(Qt::Key_Escape) << none << QList<int>{IDCANCEL};
    QTest::newRow("Esc on the rules: IDCANCEL")
        << IDD_NICK_HELP << IDC_DLG_OK << int(Qt::Key_Escape) << none << QList<int>{IDCANCEL};
}

// Sends one key to one focused control and reads back which clicks the dialog manager made of it.
// The dialog swallows them, so the showing ends with 77, a value that belongs to the test and to
// no key.
void TestCDialog::dialogManagerKeys()
{
    QFETCH(int, templateId);
    QFETCH(int, focusId);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QList<int>, clicks);

    CRecordingDlg dlg(templateId);
    bool stillOpen = false;
    // The watch looks for the caption stored in the template, so a row needs just the template id.
    // The text is UTF-8, hence the conversion.
    ModalWatch watch(QString::fromUtf8(AfxFindDialogTemplate(templateId)->caption), [&](QWidget* pTop) {
        QWidget* pFocus = dlg.GetDlgItem(focusId);
        pFocus->setFocus();
        QTest::keyClick(pFocus, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // Must be read before EndDialog, since that call ends the showing whatever the key did.
        stillOpen = pTop->isVisible();
        dlg.EndDialog(77);
    });
    QCOMPARE(dlg.DoModal(), 77);
    QVERIFY(stillOpen);  // the recording dialog acts on nothing
    QList<int> sent;
    // Edit notifications are left out. Space typed into the server field changes its text and may
    // add notifications to m_commands, yet the expected list of clicks for that row is empty.
    for (const Command& command : dlg.m_commands)
        if (command.second == BN_CLICKED)
            sent << command.first;
    QCOMPARE(sent, clicks);
}

void TestCDialog::windowCloseIsCancel_data()
{
    QTest::addColumn<int>("templateId");
    QTest::newRow("no system menu") << IDD_JOIN;
    QTest::newRow("system menu") << IDD_ABOUTBOX;
}

void TestCDialog::windowCloseIsCancel()
{
    QFETCH(int, templateId);
    CDialog dlg(templateId);
    // The action closes the QWindow behind the widget, the path a close from the window manager
    // takes, and not the widget itself. DoModal must turn that into IDCANCEL with a system menu
    // and without one.
    ModalWatch watch(QString::fromUtf8(AfxFindDialogTemplate(templateId)->caption),
                     [](QWidget* pTop) { pTop->windowHandle()->close(); });
    QCOMPARE(dlg.DoModal(), IDCANCEL);
    QCOMPARE(watch.Count(), 1);
}

void TestCDialog::cancelHandlerMayKeepTheDialogOpen()
{
    // The window manager's close asks the dialog; a dialog that does not end stays.
    CRecordingDlg dlg(IDD_ABOUTBOX);
    bool openAfterClose = false;
    ModalWatch watch(QStringLiteral("About Chat"), [&](QWidget* pTop) {
        // The recording dialog swallows the IDCANCEL that the close produces, so the window has to
        // remain visible until EndDialog(3) ends it. The single entry in m_commands shows that the
        // close asked once.
        pTop->windowHandle()->close();
        openAfterClose = pTop->isVisible();
        dlg.EndDialog(3);
    });
    QCOMPARE(dlg.DoModal(), 3);
    QVERIFY(openAfterClose);
    QCOMPARE(dlg.m_commands, (std::vector<Command>{{IDCANCEL, BN_CLICKED}}));
}

void TestCDialog::endDialogValueIsReturned()
{
    // The default button of the About box has the id IDOK, so the base class ends
    // with IDOK after an (empty) exchange; any other value passes through as given.
    {
        // The two blocks keep the objects apart: each dialog and its watch are destroyed before
        // the next pair is made. The negative value in the second block shows that the result is
        // not limited to command ids.
        CDialog dlg(IDD_ABOUTBOX);
        ModalWatch watch(QStringLiteral("About Chat"),
                         [](QWidget* pTop) { QTest::mouseClick(pTop->findChild<QPushButton*>(), Qt::LeftButton); });
        QCOMPARE(dlg.DoModal(), IDOK);
    }
    {
        CDialog dlg(IDD_JOIN);
        ModalWatch watch(QStringLiteral("Join"), [&dlg](QWidget*) { dlg.EndDialog(-7); });
        QCOMPARE(dlg.DoModal(), -7);
    }
}

void TestCDialog::endedDuringInitIsNeverShown()
{
    CEndsAtOnceDlg dlg;
    // This action is a way out and not part of the expected course. If the dialog were shown after
    // all, it would be ended with IDCANCEL, and the test would fail on the result 5 instead of
    // waiting.
    ModalWatch watch(QStringLiteral("Connect"), [&dlg](QWidget*) { dlg.EndDialog(IDCANCEL); });
    QCOMPARE(dlg.DoModal(), 5);
    QCOMPARE(watch.Count(), 0);
}

// Opens dialogs from inside the action of another one, so up to two modal loops are nested. The
// results are stored in locals of the test and checked after the outermost DoModal has returned.
void TestCDialog::ownedDialogIsCentredOverItsOwner()
{
    CDialog outer(IDD_CONNECT);
    bool ownedByGivenParent = false, ownedByActiveWindow = false, outerActive = false;
    QPoint outerCentre, innerCentre;
    int innerResults[2] = {0, 0};
    ModalWatch watchOuter(QStringLiteral("Connect"), [&](QWidget* pTop) {
        outerCentre = Centre(pTop);
        {
            // The inner dialog and its watch live in a block of their own. Both inner showings
            // have the caption HELP, so the first watch must be gone before the second dialog
            // opens, or two watches would act on it.
            CDialog inner(IDD_NICK_HELP, &outer);
            ModalWatch watchInner(QStringLiteral("HELP"), [&](QWidget* pHelp) {
                ownedByGivenParent = pHelp->parentWidget() == pTop;
                innerCentre = Centre(pHelp);
                QTest::keyClick(pHelp->focusWidget(), Qt::Key_Escape);
            });
            innerResults[0] = inner.DoModal();
        }
        // Without a parent, the window active at DoModal time owns the dialog.
        pTop->activateWindow();
        // Activation is carried out by the window system and may arrive later, so the test waits
        // for it for up to 20 seconds. The outcome is stored, because a failed check here would
        // leave the outer window open.
        outerActive = QTest::qWaitFor([pTop] { return QApplication::activeWindow() == pTop; }, 20000);
        {
            CDialog inner(IDD_NICK_HELP);
            ModalWatch watchInner(QStringLiteral("HELP"), [&](QWidget* pHelp) {
                ownedByActiveWindow = pHelp->parentWidget() == pTop;
                QTest::keyClick(pHelp->focusWidget(), Qt::Key_Escape);
            });
            innerResults[1] = inner.DoModal();
        }
        QTest::keyClick(pTop->focusWidget(), Qt::Key_Escape);
    });
    QCOMPARE(outer.DoModal(), IDCANCEL);
    QCOMPARE(innerResults[0], IDCANCEL);
    QCOMPARE(innerResults[1], IDCANCEL);
    QVERIFY(ownedByGivenParent);
    QVERIFY(outerActive);
    QVERIFY(ownedByActiveWindow);
    // Two pixels of Manhattan distance leave room for rounding: a centre that is off by one in x
    // and by one in y gives 1 + 1 = 2 and passes.
    QVERIFY2((innerCentre - outerCentre).manhattanLength() <= 2,
             qPrintable(QStringLiteral("inner centre %1,%2; owner centre %3,%4")
                            .arg(innerCentre.x())
                            .arg(innerCentre.y())
                            .arg(outerCentre.x())
                            .arg(outerCentre.y())));
}

void TestCDialog::parentlessDialogBelongsToTheMainWindow_data()
{
    QTest::addColumn<bool>("otherWindowActive");  // false: no window of ours is active
    QTest::newRow("application inactive") << false;
    QTest::newRow("another window active") << true;
}

void TestCDialog::parentlessDialogBelongsToTheMainWindow()
{
    // Owned by the main window, or by the topmost modal dialog it owns; never by
    // whichever window happens to be active, and also with none active.
    QFETCH(bool, otherWindowActive);
    QWidget mainWindow;
    mainWindow.setWindowTitle(QStringLiteral("main"));
    mainWindow.setGeometry(40, 60, 900, 700);
    mainWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
    // From here on a dialog without a parent argument is expected to take this window as its
    // owner, even while another one is active.
    AfxSetMainWindow(&mainWindow);
    QWidget other;
    other.setWindowTitle(QStringLiteral("other"));
    other.setGeometry(700, 500, 200, 150);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    if (otherWindowActive)
    {
        other.activateWindow();
        QVERIFY(QTest::qWaitFor([&] { return QApplication::activeWindow() == &other; }, 20000));
    }
    else
    {
        // Produces the state in which the application has no active window, as when the user works
        // in another program.
        QApplication::setActiveWindow(nullptr);
        QVERIFY(!QApplication::activeWindow());
    }

    QWidget* pOuterParent = nullptr;
    QWidget* pInnerParent = nullptr;
    QWindow* pOuterTransient = nullptr;
    bool bInnerTransientForOuter = false;
    QWidget* pOuterSeen = nullptr;
    QPoint outerCentre;
    int innerResult = 0;
    ModalWatch watchOuter(QStringLiteral("Connect"), [&](QWidget* pTop) {
        pOuterSeen = pTop;
        pOuterParent = pTop->parentWidget();
        // The transient parent is the relation the window system sees, separate from the QWidget
        // parent. Both are recorded, since stacking above the owner depends on the former.
        pOuterTransient = pTop->windowHandle()->transientParent();
        outerCentre = Centre(pTop);
        // Restores the condition of the row before the second dialog opens, because showing the
        // first dialog may have made it the active window.
        if (otherWindowActive)
            other.activateWindow();
        else
            QApplication::setActiveWindow(nullptr);
        {
            CDialog inner(IDD_NICK_HELP);
            ModalWatch watchInner(QStringLiteral("HELP"), [&](QWidget* pHelp) {
                pInnerParent = pHelp->parentWidget();
                bInnerTransientForOuter = pHelp->windowHandle()->transientParent() == pTop->windowHandle();
                QTest::keyClick(pHelp->focusWidget(), Qt::Key_Escape);
            });
            innerResult = inner.DoModal();
        }
        QTest::keyClick(pTop->focusWidget(), Qt::Key_Escape);
    });
    CDialog outer(IDD_CONNECT);
    const int outerResult = outer.DoModal();
    // Done before the checks below: a failing QCOMPARE returns from the function at once, and the
    // framework would then keep the address of a local window that no longer exists.
    AfxSetMainWindow(nullptr);
    QCOMPARE(outerResult, IDCANCEL);
    QCOMPARE(innerResult, IDCANCEL);
    QCOMPARE(pOuterParent, &mainWindow);
    QCOMPARE(pOuterTransient, mainWindow.windowHandle());
    QVERIFY2((outerCentre - Centre(&mainWindow)).manhattanLength() <= 2,
             qPrintable(QStringLiteral("dialog centre %1,%2").arg(outerCentre.x()).arg(outerCentre.y())));
    // The dialog opened while the first was showing belongs to the first.
    QVERIFY(pOuterSeen);
    // The inner dialog was made without a parent while the outer one was showing, so its owner
    // must be the outer dialog and not the main window.
    QCOMPARE(pInnerParent, pOuterSeen);
    QVERIFY(bInnerTransientForOuter);
}

void TestCDialog::notificationsComeFromUserEditsOnly()
{
    CRecordingDlg dlg(IDD_JOIN);
    // Set before DoModal, so that the initial exchange already writes "abc" into the field; that
    // load must not be reported as an edit.
    dlg.m_nFieldId = IDC_JOIN_NICK;
    dlg.m_strField = "abc";
    QString loaded, reloaded;
    std::vector<Command> afterExchange, afterTyping;
    ModalWatch watch(QStringLiteral("Join"), [&](QWidget*) {
        auto* pField = qobject_cast<QLineEdit*>(dlg.GetDlgItem(IDC_JOIN_NICK));
        loaded = pField->text();
        dlg.m_strField = "xyz";
        // FALSE moves data from the member to the control, so the field changes from "abc" to
        // "xyz" without the user touching it.
        dlg.UpdateData(FALSE);
        reloaded = pField->text();
        // Copies the list before the key press, so that notifications caused by the exchange
        // cannot be confused with those caused by typing. The later copy must hold EN_UPDATE
        // followed by EN_CHANGE for one typed character.
        afterExchange = dlg.m_commands;
        QTest::keyClick(pField, Qt::Key_Q);
        afterTyping = dlg.m_commands;
        dlg.EndDialog(IDCANCEL);
    });
    QCOMPARE(dlg.DoModal(), IDCANCEL);
    QCOMPARE(loaded, QString("abc"));
    QCOMPARE(reloaded, QString("xyz"));
    QVERIFY(afterExchange.empty());  // neither the first load nor the refresh
    QCOMPARE(afterTyping, (std::vector<Command>{{IDC_JOIN_NICK, EN_UPDATE}, {IDC_JOIN_NICK, EN_CHANGE}}));
}

// The moc include that follows has to stay: the test class with its Q_OBJECT macro is declared in
// a .cpp, so its meta-object code must be compiled as part of it.
QTEST_MAIN(TestCDialog)
#include "test_cdialog.moc"
