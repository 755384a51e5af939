// The Connect, Change Nick, Join and rules dialogs, driven like a user would:
// keys and clicks on real widgets inside each dialog's own modal loop.
#include "framework/window/Resources.h"
#include "res/DrovikResources.h"
#include "res/resource.h"
#include "tests/dialogs/ModalWatch.h"
#include "ui/CConnectDlg.h"
#include "ui/CHelpDlg.h"
#include "ui/CJoinDlg.h"
#include "ui/CNickDlg.h"

#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <memory>

namespace {

constexpr int kLeftOpen = -99;  // what a showing returns when an action failed to end it

// Gives null when the control is missing, is not a line edit, or the dialog is not showing. The
// callers use the result unchecked, so call it from a ModalWatch action with the id of a text
// field.
QLineEdit* Field(CDialog& dlg, int nID)
{
    return qobject_cast<QLineEdit*>(dlg.GetDlgItem(nID));
}
QPushButton* Button(CDialog& dlg, int nID)
{
    return qobject_cast<QPushButton*>(dlg.GetDlgItem(nID));
}

// Converts by length and not up to a terminator, so a NUL inside the string would show up in a
// comparison instead of cutting it short.
QString Text(const CString& s)
{
    return QString::fromUtf8(s.GetString(), s.GetLength());
}

// Replaces a field's text by typing, as a user would.
void Retype(QLineEdit* pField, const QString& text)
{
    // The old text is selected and deleted with a key before the new text is typed. With an empty
    // text nothing is typed and the field ends up empty, which is how a row clears the server
    // name. A field that is already empty has no selection and gets no Delete key.
    pField->setFocus();
    pField->selectAll();
    if (pField->hasSelectedText())
        QTest::keyClick(pField, Qt::Key_Delete);
    QTest::keyClicks(pField, text);
}

void Paste(QLineEdit* pField, const QString& text)
{
    // Goes through the real clipboard and Ctrl+V, so the field handles the text as a paste and not
    // as a value set by the program. The previous clipboard text is replaced.
    QGuiApplication::clipboard()->setText(text);
    QTest::keyClick(pField, Qt::Key_V, Qt::ControlModifier);
}

// A key that types one character, possibly outside the Basic Multilingual Plane.
void TypeCharacter(QLineEdit* pField, const QString& character)
{
    // The key event carries its text as a string, because a character outside the BMP is a pair of
    // UTF-16 units and must reach the field as one event, not as two halves.
    QTest::sendKeyEvent(QTest::Click, pField, Qt::Key_unknown, character, Qt::NoModifier);
}

// Ends a showing the way a user would; a showing still open afterwards is ended
// with kLeftOpen so that the test fails instead of waiting.
void Perform(CDialog& dlg, const QString& action)
{
    // Call it while the dialog is showing, from the action of its watch; outside a showing there
    // is no window to send anything to.
    QWidget* pTop = dlg.GetSafeHwnd();
    // The button gets the focus first, since Space and Enter act on the focused control. The two
    // keys go through the same helper, so their rows differ in the key alone.
    auto pressOn = [](QPushButton* pButton, Qt::Key key) {
        pButton->setFocus();
        QTest::keyClick(pButton, key);
    };
    // The names are matched by text with the rows of the data functions. A misspelt name matches
    // no branch, leaves the window open and so ends in kLeftOpen, which no row expects.
    if (action == "OK")
        QTest::mouseClick(Button(dlg, IDC_DLG_OK), Qt::LeftButton);
    else if (action == "CANCEL")
        QTest::mouseClick(Button(dlg, IDC_DLG_CANCEL), Qt::LeftButton);
    else if (action == "Enter")
        QTest::keyClick(pTop->focusWidget(), Qt::Key_Return);
    else if (action == "keypad Enter")
        QTest::keyClick(pTop->focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
    else if (action == "Esc")
        QTest::keyClick(pTop->focusWidget(), Qt::Key_Escape);
    else if (action == "Space on OK")
        pressOn(Button(dlg, IDC_DLG_OK), Qt::Key_Space);
    else if (action == "Enter on OK")
        pressOn(Button(dlg, IDC_DLG_OK), Qt::Key_Return);
    else if (action == "Enter on CANCEL")
        pressOn(Button(dlg, IDC_DLG_CANCEL), Qt::Key_Return);
    else if (action == "window close")
        pTop->windowHandle()->close();
    // The window is looked at after the action, so its object has to outlive the end of the
    // showing until DoModal unwinds. An action that worked has hidden it by now and its own result
    // stays in place.
    if (pTop->isVisible())
        dlg.EndDialog(kLeftOpen);
}

// Reads the caption from the same template the window is built from, so a watch follows a changed
// caption by itself. The id must belong to an existing template, because the result of the lookup
// is used directly.
QString Caption(int nIDTemplate)
{
    return QString::fromUtf8(AfxFindDialogTemplate(nIDTemplate)->caption);
}

// The two nick dialogs behave alike in the field; these reach either.
std::unique_ptr<CDialog> MakeNickDialog(int nIDTemplate)
{
    // An id other than IDD_JOIN gives the Change Nick dialog. NickFieldId makes the same choice,
    // so the two have to be kept in step when another nick dialog is added.
    if (nIDTemplate == IDD_JOIN)
        return std::make_unique<CJoinDlg>();
    return std::make_unique<CNickDlg>();
}
int NickFieldId(int nIDTemplate)
{
    return nIDTemplate == IDD_JOIN ? IDC_JOIN_NICK : IDC_NEW_NICK;
}
// Returns a reference into the dialog, so it shows the member as it is at the time of reading,
// during a showing as well. A dialog of another type makes the reference cast throw std::bad_cast.
CString& NickMember(CDialog& dlg)
{
    if (auto* pJoin = dynamic_cast<CJoinDlg*>(&dlg))
        return pJoin->m_strNick;
    return dynamic_cast<CNickDlg&>(dlg).m_strNick;
}

// Pixels lit brightly in all three channels: painted text, and the odd star.
int BrightPixels(const QImage& image, const QRect& rect)
{
    int n = 0;
    // Clipping to the picture keeps the loops on valid pixels. A rectangle wholly outside it
    // becomes empty and gives 0, so a check for few bright pixels passes there while a check for
    // many fails.
    const QRect r = rect.intersected(image.rect());
    // QRect::bottom() and right() are the last row and column inside the rectangle, hence the <=
    // in both loops.
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
        {
            const QColor c = image.pixelColor(x, y);
            // The comparison adds 1 or 0. A pixel counts from 201 upwards in all three channels:
            // (255, 255, 201) counts, (255, 255, 200) does not.
            n += c.red() > 200 && c.green() > 200 && c.blue() > 200;
        }
    return n;
}

// Works from the template alone, so the position of a control can be compared with a picture
// without showing the dialog. An unknown id gives a null rectangle.
QRect ControlRect(int nIDTemplate, int nID)
{
    for (const ControlTemplate& ct : AfxFindDialogTemplate(nIDTemplate)->controls)
        if (ct.id == nID)
            return DluRectToPixels(ct.x, ct.y, ct.cx, ct.cy);
    return QRect();
}

}  // namespace

class TestDialogs : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { InstallDrovikResources(); }

    void portField_data();
    void portField();
    void connectOpensWithItsMembers();
    void correctedPortAfterRefusal_data();
    void correctedPortAfterRefusal();
    void connectResults_data();
    void connectResults();
    void nickResults_data();
    void nickResults();
    void joinResults_data();
    void joinResults();
    void rulesResults_data();
    void rulesResults();
    void blankInNick_data();
    void blankInNick();
    void nickLimit_data();
    void nickLimit();
    void pasteOverSelectionKeepsItsStart_data();
    void pasteOverSelectionKeepsItsStart();
    void accessibleNames();
    void paintedLabelsSitBesideTheirFields_data();
    void paintedLabelsSitBesideTheirFields();
    void rulesTextIsAboveOk();
    void screenshots();
};

// ---------------------------------------------------------------- Connect

void TestDialogs::portField_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("refusal");  // the message; empty when accepted
    // For a text that is not a number this is 9999, the value a new dialog starts with, which
    // shows that the failed read left the member alone. For a number out of range it is the number
    // that was read.
    QTest::addColumn<uint>("port");        // the member afterwards
    const QString range = "Please enter an integer between 1 and 65000.";
    const QString notNumber = "Please enter a positive integer.";
    // The length is chosen for the 31-character limit: 29 zeros and "801" make 32 characters, of
    // which the first 31 end in "80", so the port is 80 and not 801.
    const QString zeros29(29, QLatin1Char('0'));
    // Places a letter on either side of the same limit. "80", 28 blanks and one more blank fill 31
    // characters, so an x after them is unread and the port is 80. Without the extra blank the x
    // is the 31st character and the text is refused.
    const QString blanks(28, QLatin1Char(' '));

    QTest::newRow("65000, the highest") << "65000"
                                        << "" << 65000u;
    QTest::newRow("1, the lowest") << "1"
                                   << "" << 1u;
    QTest::newRow("blanks and tabs around") << " \t 80\t  "
                                            << "" << 80u;
    QTest::newRow("plus sign") << "+80"
                               << "" << 80u;
    QTest::newRow("plus sign after blanks") << "  +80 "
                                            << "" << 80u;
    QTest::newRow("leading zeros") << "0080"
                                   << "" << 80u;
    QTest::newRow("32nd character unread") << zeros29 + "801"
                                           << "" << 80u;
    QTest::newRow("garbage past 31 characters unread") << "80" + blanks + " x"
                                                       << "" << 80u;

    // A number out of range is read into the member, then refused by the range check.
    QTest::newRow("65001") << "65001" << range << 65001u;
    // Zero written with digits alone is read as a number and meets the range message, while "+0"
    // and "-0" among the rows below are refused as not being numbers, although "+80" is accepted.
    QTest::newRow("0") << "0" << range << 0u;
    QTest::newRow("00") << " 00" << range << 0u;
    QTest::newRow("eleven nines read as the 32-bit maximum") << "99999999999" << range << 4294967295u;
    // The value is held at the 32-bit maximum and does not wrap. Wrapping would turn 4294967296
    // into 0, which the range check refuses with the same message, so the member is what tells the
    // two apart.
    QTest::newRow("2^32") << "4294967296" << range << 4294967295u;

    // Not a number: the member keeps its value.
    QTest::newRow("minus one") << "-1" << notNumber << 9999u;
    QTest::newRow("minus zero") << "-0" << notNumber << 9999u;
    QTest::newRow("letters") << "http" << notNumber << 9999u;
    QTest::newRow("two numbers") << "80 81" << notNumber << 9999u;
    QTest::newRow("trailing letter") << "80a" << notNumber << 9999u;
    QTest::newRow("hexadecimal") << "0x50" << notNumber << 9999u;
    QTest::newRow("empty") << "" << notNumber << 9999u;
    QTest::newRow("blanks only") << " \t " << notNumber << 9999u;
    QTest::newRow("plus sign alone") << "+" << notNumber << 9999u;
    QTest::newRow("zero not written as 0") << "+0" << notNumber << 9999u;
    QTest::newRow("blank after the sign") << "+ 80" << notNumber << 9999u;
    QTest::newRow("full-width digits") << QString::fromUtf8("\xef\xbc\x98\xef\xbc\x90") << notNumber << 9999u;
    QTest::newRow("31st character read") << "80" + blanks + "x" << notNumber << 9999u;
}

// Each text is tried with both triggers on a fresh dialog, so the first run cannot leave a changed
// member or a selection for the second. Refused runs are ended with Esc, accepted ones have closed
// by themselves.
void TestDialogs::portField()
{
    QFETCH(QString, text);
    QFETCH(QString, refusal);
    QFETCH(uint, port);

    // Both ways of confirming pull the same way: Enter (OnOK) and the OK button.
    for (const QString& trigger : {QStringLiteral("Enter"), QStringLiteral("OK")})
    {
        CConnectDlg dlg;
        // Closes a refusal from inside its own loop. Without it the click or key press below would
        // not return, as the message box would wait for its OK button.
        MessageBoxes boxes;
        bool openAfter = false, focusOnPort = false;
        QString selected, shown;
        ModalWatch watch("Connect", [&](QWidget* pTop) {
            QLineEdit* pPort = Field(dlg, IDC_PORT);
            pPort->setFocus();
            pPort->selectAll();
            // The selected default is replaced in one step, and an empty text clears the field.
            // Tabs occur in some rows; as key presses they would move the focus instead of
            // reaching the field.
            pPort->insert(text);
            if (trigger == "Enter")
                QTest::keyClick(pPort, Qt::Key_Return);
            else
                QTest::mouseClick(Button(dlg, IDC_DLG_OK), Qt::LeftButton);
            // By the time the key press or click returns, the message box has been shown and
            // closed. This therefore sees the state after the refusal: the window still open, the
            // focus back on the port and its text selected.
            openAfter = pTop->isVisible();
            focusOnPort = pTop->focusWidget() == pPort;
            selected = pPort->selectedText();
            shown = pPort->text();
            if (openAfter)
                Perform(dlg, "Esc");
        });
        const int result = dlg.DoModal();
        // Passed as the message of the checks, so that a failure names the trigger that was in
        // use.
        const QByteArray how = trigger.toUtf8();
        if (refusal.isEmpty())
        {
            QVERIFY2(result == IDOK, how);
            QVERIFY2(boxes.shown.isEmpty(), how);
        }
        else
        {
            QVERIFY2(result == IDCANCEL, how);
            QVERIFY2(openAfter, how);
            // Compares the whole list, so a second box for the same refusal would fail as well.
            QCOMPARE(boxes.shown, QStringList{"Drovik|" + refusal});
            QCOMPARE(boxes.icons, QList<QMessageBox::Icon>{QMessageBox::Warning});
            QVERIFY2(focusOnPort, how);
            QCOMPARE(shown, text);
            QCOMPARE(selected, text);  // the whole field, ready to be typed over
        }
        QCOMPARE(dlg.m_nPort, port);
        QCOMPARE(Text(dlg.m_strServer), QString("localhost"));
    }
}

void TestDialogs::connectOpensWithItsMembers()
{
    // A fresh dialog shows the defaults every time; edits thrown away by a cancel
    // do not come back when the same object is shown again.
    for (int round = 0; round < 2; ++round)
    {
        CConnectDlg dlg;
        // The second showing uses the same object. It would open with "elsewhere" and "1" if the
        // cancelled edits had reached the members, while the outer loop covers values carried over
        // from one object to the next.
        for (int showing = 0; showing < 2; ++showing)
        {
            QString server, port;
            bool focusInServer = false;
            ModalWatch watch("Connect", [&](QWidget* pTop) {
                server = Field(dlg, IDC_SERVER)->text();
                port = Field(dlg, IDC_PORT)->text();
                focusInServer = pTop->focusWidget() == Field(dlg, IDC_SERVER);
                Retype(Field(dlg, IDC_SERVER), "elsewhere");
                Retype(Field(dlg, IDC_PORT), "1");
                // The action ends the showing itself, so the inner loop can run DoModal again on
                // the same dialog.
                Perform(dlg, "CANCEL");
            });
            QCOMPARE(dlg.DoModal(), IDCANCEL);
            QCOMPARE(server, QString("localhost"));
            QCOMPARE(port, QString("9999"));
            QVERIFY(focusInServer);
        }
    }
    // The caller's values are what the fields show; the port in decimal.
    CConnectDlg dlg;
    // Set between construction and DoModal, which is where a caller puts its own values.
    // Confirming without an edit must give the port back as 65000, so the text made from the
    // number has to be readable as a number again.
    dlg.m_strServer = "chat.example";
    dlg.m_nPort = 65000;
    QString server, port;
    ModalWatch watch("Connect", [&](QWidget*) {
        server = Field(dlg, IDC_SERVER)->text();
        port = Field(dlg, IDC_PORT)->text();
        Perform(dlg, "OK");
    });
    QCOMPARE(dlg.DoModal(), IDOK);
    QCOMPARE(server, QString("chat.example"));
    QCOMPARE(port, QString("65000"));
    QCOMPARE(dlg.m_nPort, 65000u);
}

void TestDialogs::correctedPortAfterRefusal_data()
{
    QTest::addColumn<QString>("bad");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("out of range") << "70000"
                                  << "Please enter an integer between 1 and 65000.";
    QTest::newRow("not a number") << "80a"
                                  << "Please enter a positive integer.";
}

void TestDialogs::correctedPortAfterRefusal()
{
    QFETCH(QString, bad);
    QFETCH(QString, refusal);
    CConnectDlg dlg;
    MessageBoxes boxes;
    bool openAfterRefusal = false;
    ModalWatch watch("Connect", [&](QWidget* pTop) {
        // The server is changed before the refusal, so the final check also shows that an edit in
        // the other field survives the refused attempt.
        Retype(Field(dlg, IDC_SERVER), "chat.example");
        Retype(Field(dlg, IDC_PORT), bad);
        QTest::mouseClick(Button(dlg, IDC_DLG_OK), Qt::LeftButton);
        // Sampled before the correction is typed, while the dialog still holds the refused text.
        openAfterRefusal = pTop->isVisible();
        // The refused text is selected, so typing replaces it.
        QTest::keyClicks(pTop->focusWidget(), "7000");
        // The correction went to the focused widget without naming the port. Had the focus or the
        // selection been lost, "7000" would have landed elsewhere or been added to the old text,
        // as in "700007000", and a second refusal would appear in the list of boxes.
        Perform(dlg, "OK");
    });
    QCOMPARE(dlg.DoModal(), IDOK);
    QVERIFY(openAfterRefusal);
    QCOMPARE(boxes.shown, QStringList{"Drovik|" + refusal});
    QCOMPARE(dlg.m_nPort, 7000u);
    QCOMPARE(Text(dlg.m_strServer), QString("chat.example"));
}

void TestDialogs::connectResults_data()
{
    QTest::addColumn<QString>("server");  // typed into the field; null leaves it
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("strServer");
    QTest::addColumn<uint>("nPort");
    // A null string, unlike "", tells the test to leave the field as it opened. The row for an
    // empty server uses "" and really clears the field, so the two must not be exchanged.
    const QString keep;
    QTest::newRow("OK takes the new values") << "chat.example"
                                             << "8080"
                                             << "OK" << IDOK << "chat.example" << 8080u;
    QTest::newRow("Enter in a field takes them") << "chat.example"
                                                 << "8080"
                                                 << "Enter" << IDOK << "chat.example" << 8080u;
    QTest::newRow("keypad Enter takes them") << "chat.example"
                                             << "8080"
                                             << "keypad Enter" << IDOK << "chat.example" << 8080u;
    QTest::newRow("Space on OK takes them") << "chat.example"
                                            << "8080"
                                            << "Space on OK" << IDOK << "chat.example" << 8080u;
    QTest::newRow("OK on the defaults") << keep << keep << "OK" << IDOK << "localhost" << 9999u;
    QTest::newRow("Enter on the defaults") << keep << keep << "Enter" << IDOK << "localhost" << 9999u;
    QTest::newRow("OK with an empty server") << "" << keep << "OK" << IDOK << "" << 9999u;
    // Esc, CANCEL and closing the window are expected to discard what was typed: both members keep
    // their defaults although both fields were changed.
    QTest::newRow("Esc keeps the members") << "chat.example"
                                           << "8080"
                                           << "Esc" << IDCANCEL << "localhost" << 9999u;
    QTest::newRow("CANCEL keeps the members") << "chat.example"
                                              << "8080"
                                              << "CANCEL" << IDCANCEL << "localhost" << 9999u;
    QTest::newRow("Enter on CANCEL") << "chat.example"
                                     << "8080"
                                     << "Enter on CANCEL" << IDCANCEL << "localhost" << 9999u;
    QTest::newRow("window close") << "chat.example"
                                  << "8080"
                                  << "window close" << IDCANCEL << "localhost" << 9999u;
    // A cancel must not run the port check. With "x" in the field a check would show a message
    // box, and the test expects the list of boxes to be empty in these rows.
    QTest::newRow("Esc does not check a bad port") << keep << "x"
                                                   << "Esc" << IDCANCEL << "localhost" << 9999u;
    QTest::newRow("CANCEL does not check a bad port") << keep << "x"
                                                      << "CANCEL" << IDCANCEL << "localhost" << 9999u;
}

void TestDialogs::connectResults()
{
    QFETCH(QString, server);
    QFETCH(QString, port);
    QFETCH(QString, action);
    QFETCH(int, result);
    QFETCH(QString, strServer);
    QFETCH(uint, nPort);
    CConnectDlg dlg;
    MessageBoxes boxes;
    ModalWatch watch("Connect", [&](QWidget*) {
        // The test is for null and not for empty, so that an empty text still reaches Retype and
        // clears the field.
        if (!server.isNull())
            Retype(Field(dlg, IDC_SERVER), server);
        if (!port.isNull())
            Retype(Field(dlg, IDC_PORT), port);
        Perform(dlg, action);
    });
    QCOMPARE(dlg.DoModal(), result);
    QCOMPARE(boxes.shown, QStringList());
    QCOMPARE(Text(dlg.m_strServer), strServer);
    QCOMPARE(dlg.m_nPort, nPort);
}

// ---------------------------------------------------------------- Change Nick, Join, rules

namespace {
// Turns the action into a QString, because the type of a streamed value must match its column. The
// order of the values has to stay that of AddNickColumns.
void AddNickRow(const char* name, const QString& typed, const char* action, int result, const QString& member)
{
    QTest::newRow(name) << typed << QString(action) << result << member;
}
void AddNickColumns()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("member");
}

// Types into the field, performs the action and returns the result of DoModal. It serves both nick
// dialogs through the template id, which must belong to the dialog passed in: the id selects the
// caption to wait for and the field to type into.
int RunNickDialog(CDialog& dlg, int nIDTemplate, const QString& typed, const QString& action)
{
    ModalWatch watch(Caption(nIDTemplate), [&](QWidget*) {
        // The text arrives key by key, so the handlers of the field run after each character. An
        // empty text sends no key, which gives the rows with nothing typed.
        QTest::keyClicks(Field(dlg, NickFieldId(nIDTemplate)), typed);
        Perform(dlg, action);
    });
    return dlg.DoModal();
}
}  // namespace

void TestDialogs::nickResults_data()
{
    AddNickColumns();
    // No default button: Enter confirms through the base class, even with nothing typed.
    AddNickRow("OK with a nick", "owl", "OK", IDOK, "owl");
    AddNickRow("OK, empty", "", "OK", IDCANCEL, "");
    AddNickRow("Enter with a nick", "owl", "Enter", IDOK, "owl");
    // Enter goes past the OK button here, so its rule that an empty nick is a cancel does not
    // apply and the result is IDOK with an empty nick. A caller of this dialog has to be ready for
    // that pair.
    AddNickRow("Enter, empty", "", "Enter", IDOK, "");
    AddNickRow("keypad Enter, empty", "", "keypad Enter", IDOK, "");
    AddNickRow("Space on OK with a nick", "owl", "Space on OK", IDOK, "owl");
    AddNickRow("Enter on OK, empty", "", "Enter on OK", IDCANCEL, "");
    // The member follows the field while the user types and is not put back by a cancel. A caller
    // must therefore look at the result of DoModal before using m_strNick, unlike with the Connect
    // dialog, whose members survive a cancel.
    AddNickRow("Esc with a nick", "owl", "Esc", IDCANCEL, "owl");
    AddNickRow("Esc, empty", "", "Esc", IDCANCEL, "");
    AddNickRow("CANCEL with a nick", "owl", "CANCEL", IDCANCEL, "owl");
    AddNickRow("CANCEL, empty", "", "CANCEL", IDCANCEL, "");
    AddNickRow("Enter on CANCEL", "owl", "Enter on CANCEL", IDCANCEL, "owl");
    AddNickRow("window close", "owl", "window close", IDCANCEL, "owl");
}

void TestDialogs::nickResults()
{
    QFETCH(QString, typed);
    QFETCH(QString, action);
    QFETCH(int, result);
    QFETCH(QString, member);
    CNickDlg dlg;
    QCOMPARE(RunNickDialog(dlg, IDD_CHANGE_NICK, typed, action), result);
    QCOMPARE(Text(dlg.m_strNick), member);
}

void TestDialogs::joinResults_data()
{
    AddNickColumns();
    // OK is the default button: Enter presses it, and an empty nick is a cancel.
    AddNickRow("OK with a nick", "owl", "OK", IDOK, "owl");
    AddNickRow("OK, empty", "", "OK", IDCANCEL, "");
    AddNickRow("Enter with a nick", "owl", "Enter", IDOK, "owl");
    // The same input gives IDOK in the Change Nick dialog. Here Enter counts as a click on OK,
    // which treats the empty nick as a cancel.
    AddNickRow("Enter, empty", "", "Enter", IDCANCEL, "");
    AddNickRow("keypad Enter with a nick", "owl", "keypad Enter", IDOK, "owl");
    AddNickRow("Space on OK with a nick", "owl", "Space on OK", IDOK, "owl");
    AddNickRow("Esc with a nick", "owl", "Esc", IDCANCEL, "owl");
    AddNickRow("Esc, empty", "", "Esc", IDCANCEL, "");
    AddNickRow("CANCEL with a nick", "owl", "CANCEL", IDCANCEL, "owl");
    AddNickRow("CANCEL, empty", "", "CANCEL", IDCANCEL, "");
    AddNickRow("Enter on CANCEL", "owl", "Enter on CANCEL", IDCANCEL, "owl");
    AddNickRow("window close", "owl", "window close", IDCANCEL, "owl");
}

void TestDialogs::joinResults()
{
    QFETCH(QString, typed);
    QFETCH(QString, action);
    QFETCH(int, result);
    QFETCH(QString, member);
    CJoinDlg dlg;
    QCOMPARE(RunNickDialog(dlg, IDD_JOIN, typed, action), result);
    QCOMPARE(Text(dlg.m_strNick), member);
}

void TestDialogs::rulesResults_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("result");
    // Confirming the rules gives 0, not IDOK, whichever way the button is pressed. Esc and closing
    // the window give IDCANCEL, so the two endings can still be told apart.
    QTest::newRow("OK") << "OK" << 0;
    QTest::newRow("Enter") << "Enter" << 0;
    QTest::newRow("keypad Enter") << "keypad Enter" << 0;
    QTest::newRow("Space") << "Space on OK" << 0;
    QTest::newRow("Esc") << "Esc" << IDCANCEL;
    QTest::newRow("window close") << "window close" << IDCANCEL;
}

void TestDialogs::rulesResults()
{
    QFETCH(QString, action);
    QFETCH(int, result);
    CHelpDlg dlg;
    bool okHasFocus = false;
    ModalWatch watch("HELP", [&](QWidget* pTop) {
        // Read before the action. The rows that send Enter to the focused widget rely on the OK
        // button having the focus from the start.
        okHasFocus = pTop->focusWidget() == Button(dlg, IDC_DLG_OK);
        Perform(dlg, action);
    });
    QCOMPARE(dlg.DoModal(), result);
    QVERIFY(okHasFocus);
}

void TestDialogs::blankInNick_data()
{
    QTest::addColumn<int>("dialog");
    QTest::addColumn<QString>("how");
    // Two dialogs with ten ways of entering white space give 20 rows, and the caption in the row
    // name keeps the names distinct. The texts are matched literally in the test, so a new one
    // needs a branch there.
    for (int dialog : {IDD_CHANGE_NICK, IDD_JOIN})
    {
        for (const char* how : {"typed first", "typed in the middle", "typed last", "pasted with text", "pasted alone",
                                "typed over a selection", "pasted with CR LF", "pasted with a lone LF",
                                "pasted with a lone CR", "pasted ending in CR LF"})
            QTest::newRow(qPrintable(Caption(dialog) + ": " + how)) << dialog << QString(how);
    }
}

// Follows white space from the field to the rules dialog and back. The key or paste that brings it
// in opens the rules inside the nick dialog's loop, watchRules closes them, and the call returns
// to the action, which then checks that the field is empty and still usable.
void TestDialogs::blankInNick()
{
    QFETCH(int, dialog);
    QFETCH(QString, how);
    std::unique_ptr<CDialog> pDlg = MakeNickDialog(dialog);
    CDialog& dlg = *pDlg;
    QString fieldAfter, memberAfter, rulesCaption;
    bool rulesOwned = false;
    QPoint rulesCentre, ownerCentre;
    // Starts at -1, so the later comparison with 0 also fails if no branch matched the row and the
    // counter was not read.
    int rulesBeforeBlank = -1;

    // Made before the nick dialog is shown, because the rules open while the action of the other
    // watch is still running. It has to be active at that time, or the key press would wait for
    // somebody to close the rules.
    ModalWatch watchRules("HELP", [&](QWidget* pRules) {
        rulesCaption = pRules->windowTitle();
        rulesOwned = pRules->parentWidget() == dlg.GetSafeHwnd();
        // Both positions are taken while the two windows are on screen; after DoModal neither can
        // be asked.
        rulesCentre = pRules->geometry().center();
        ownerCentre = dlg.GetSafeHwnd()->geometry().center();
        QTest::mouseClick(pRules->findChild<QPushButton*>(), Qt::LeftButton);
    });
    ModalWatch watch(Caption(dialog), [&](QWidget*) {
        QLineEdit* pField = Field(dlg, NickFieldId(dialog));
        if (how == "typed first")
        {
            // Taken immediately before the white space goes in. Together with the final count of 1
            // it shows that the white space opened the rules, and not the letters typed ahead of
            // it.
            rulesBeforeBlank = watchRules.Count();
            QTest::keyClicks(pField, " ");
        }
        else if (how == "typed in the middle")
        {
            QTest::keyClicks(pField, "abc");
            // Moves the cursor between b and c, so the blank arrives inside the text and not at
            // its end.
            QTest::keyClick(pField, Qt::Key_Left);
            rulesBeforeBlank = watchRules.Count();
            QTest::keyClicks(pField, " ");
        }
        else if (how == "typed last")
        {
            QTest::keyClicks(pField, "abc");
            rulesBeforeBlank = watchRules.Count();
            QTest::keyClicks(pField, " ");
        }
        else if (how == "pasted with text")
        {
            QTest::keyClicks(pField, "ab");
            rulesBeforeBlank = watchRules.Count();
            // The field holds "ab" and would become "abc d". Since the blank breaks the rule, the
            // whole text is expected to go, the part typed earlier included.
            Paste(pField, "c d");
        }
        else if (how == "pasted alone")
        {
            rulesBeforeBlank = watchRules.Count();
            Paste(pField, " ");
        }
        else if (how.startsWith("pasted with") || how == "pasted ending in CR LF")
        {
            // A line break is white space: the same rule as for a blank.
            const QString breaks = how.endsWith("LF") && how.contains("CR") ? "\r\n" : how.endsWith("LF") ? "\n" : "\r";
            // The ending of the name selects the break: "CR LF" gives both characters, "lone LF"
            // and "lone CR" one. The row ending in a break pastes "ab" and CR LF with nothing
            // after it, so a trailing break counts as well.
            rulesBeforeBlank = watchRules.Count();
            Paste(pField, how == "pasted ending in CR LF" ? "ab" + breaks : "ab" + breaks + "LIST");
        }
        else if (how == "typed over a selection")
        {
            QTest::keyClicks(pField, "abcdefghij");
            // Selects "de" in a field that already holds ten characters. The blank replaces the
            // selection, so the result would be nine characters long and the length limit cannot
            // be what stops it.
            pField->setSelection(3, 2);
            rulesBeforeBlank = watchRules.Count();
            QTest::keyClicks(pField, " ");
        }
        // Read before the new nick is typed: at this moment the field and the member must both be
        // empty, so clearing the field has to reach the member too.
        fieldAfter = pField->text();
        memberAfter = Text(NickMember(dlg));
        // The field still takes a nick afterwards.
        QTest::keyClicks(pField, "owl");
        Perform(dlg, "OK");
    });
    QCOMPARE(dlg.DoModal(), IDOK);
    QCOMPARE(rulesBeforeBlank, 0);
    // One dialog for each entry of white space, even where a paste holds two such characters, as
    // with CR LF.
    QCOMPARE(watchRules.Count(), 1);
    QCOMPARE(rulesCaption, QString("HELP"));
    QVERIFY(rulesOwned);
    QVERIFY((rulesCentre - ownerCentre).manhattanLength() <= 2);
    QCOMPARE(fieldAfter, QString());
    QCOMPARE(memberAfter, QString());
    QCOMPARE(Text(NickMember(dlg)), QString("owl"));
}

void TestDialogs::nickLimit_data()
{
    QTest::addColumn<int>("dialog");
    QTest::addColumn<QString>("typed");      // typed key by key
    // Decides where the paste starts. With "abcdefgh" and the cursor at the start, pasting "xyz"
    // gives "xyabcdefgh": two characters fit, and they go in front of the old text.
    QTest::addColumn<bool>("home");          // cursor to the start before what follows
    QTest::addColumn<QString>("pasted");     // null: no paste
    QTest::addColumn<QString>("character");  // one more character typed; null: none
    QTest::addColumn<QString>("shown");
    const QString none;
    // Shows that the limit counts characters and not UTF-16 units. After "abcdefgh" two of three
    // such characters are kept, which is 10 characters in 12 units.
    const QString grin = QString::fromUtf8("\xf0\x9f\x98\x80");  // outside the BMP: two UTF-16 units
    // One UTF-16 unit but two bytes in UTF-8. Pasted after nine characters it is accepted as the
    // tenth, so the limit does not count bytes either, and the character following it is cut off.
    const QString e = QString::fromUtf8("\xc3\xa9");
    for (int dialog : {IDD_CHANGE_NICK, IDD_JOIN})
    {
        // Returns the address of the new row so that a line below can stream its values with
        // *row(...). Some control-character literals are split in pieces because a hex escape
        // takes in the hex digits after it: "\x01d" would be one character, \x1d. Of those pasted,
        // \x01 and \x1b are dropped while \x7f stays.
        auto row = [dialog](const char* name) { return &QTest::newRow(qPrintable(Caption(dialog) + ": " + name)); };
        *row("eleventh typed character refused") << dialog << "abcdefghijk" << false << none << none << "abcdefghij";
        *row("paste cut at ten") << dialog << "" << false << "abcdefghijklmn" << none << "abcdefghij";
        *row("paste cut to the room left") << dialog << "abcdefgh" << false << "xyz" << none << "abcdefghxy";
        *row("paste at the start cut") << dialog << "abcdefgh" << true << "xyz" << none << "xyabcdefgh";
        *row("paste into a full field refused") << dialog << "abcdefghij" << false << "x" << none << "abcdefghij";
        *row("characters outside the BMP count once")
            << dialog << "abcdefgh" << false << grin + grin + grin << none << "abcdefgh" + grin + grin;
        *row("paste ends on a whole character at the limit")
            << dialog << "abcdefghi" << false << grin + "z" << none << "abcdefghi" + grin;
        *row("paste cut before a character past the limit")
            << dialog << "abcdefghi" << false << e + grin << none << "abcdefghi" + e;
        *row("character outside the BMP typed as the tenth")
            << dialog << "abcdefghi" << false << none << grin << "abcdefghi" + grin;
        *row("character outside the BMP typed as the eleventh refused")
            << dialog << "abcdefghij" << false << none << grin << "abcdefghij";
        // Control characters are not taken; a tab is an ordinary character.
        *row("control characters pasted are dropped") << dialog << "ab" << false
                                                      << QString("c\x01"
                                                                 "d\x1b\x7f"
                                                                 "e")
                                                      << none
                                                      << QString("abcd\x7f"
                                                                 "e");
        *row("a tab pasted stays") << dialog << "ab" << false << QString("c\td") << none << QString("abc\td");
        *row("a NUL pasted is dropped") << dialog << "ab" << false << QString(QChar(0)) + "c" << none << "abc";
        *row("a control character typed is refused") << dialog << "ab" << false << none << QString("\x02") << "ab";
        *row("control characters do not count against the limit")
            << dialog << "abcdefgh" << false << QString("\x01\x02xyz") << none << "abcdefghxy";
    }
}

void TestDialogs::nickLimit()
{
    QFETCH(int, dialog);
    QFETCH(QString, typed);
    QFETCH(bool, home);
    QFETCH(QString, pasted);
    QFETCH(QString, character);
    QFETCH(QString, shown);
    std::unique_ptr<CDialog> pDlg = MakeNickDialog(dialog);
    CDialog& dlg = *pDlg;
    QString fieldAfter;
    ModalWatch watch(Caption(dialog), [&](QWidget*) {
        QLineEdit* pField = Field(dlg, NickFieldId(dialog));
        QTest::keyClicks(pField, typed);
        // The cursor is moved after typing and before the paste, so the room left is that of a
        // field already partly filled.
        if (home)
            QTest::keyClick(pField, Qt::Key_Home);
        // Null means that the step is skipped. A row may use the paste, the single character or
        // neither, but the order is fixed: typed text, cursor, paste, character.
        if (!pasted.isNull())
            Paste(pField, pasted);
        if (!character.isNull())
            TypeCharacter(pField, character);
        // Taken before OK is pressed, since the field cannot be reached after the showing.
        fieldAfter = pField->text();
        Perform(dlg, "OK");
    });
    QCOMPARE(dlg.DoModal(), IDOK);
    QCOMPARE(fieldAfter, shown);
    // Compares UTF-8 bytes, so the member must hold the same characters as the field, with none
    // cut in half.
    QCOMPARE(QByteArray::fromStdString(NickMember(dlg).str()), shown.toUtf8());
}

// Text pasted over a selection is cut from its own start, also when it begins or
// ends like the text it replaces.
void TestDialogs::pasteOverSelectionKeepsItsStart_data()
{
    QTest::addColumn<int>("dialog");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("selStart");
    QTest::addColumn<int>("selLength");  // -1: everything
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("shown");
    // In the first rows "ap" is replaced by sixteen characters and the first ten stay. Working out
    // the insertion by comparing the old text with the new would take the shared a and p for
    // unchanged text and give "abcdefghip". In the middle rows four of eight characters are
    // replaced, so six of the pasted seven fit between "ab" and "gh".
    for (int dialog : {IDD_CHANGE_NICK, IDD_JOIN})
    {
        auto row = [dialog](const char* name) { return &QTest::newRow(qPrintable(Caption(dialog) + ": " + name)); };
        *row("whole field, paste shares both ends") << dialog << "ap" << 0 << -1 << "abcdefghijklmnop"
                                                    << "abcdefghij";
        *row("middle, paste shares both ends") << dialog << "abcdefgh" << 2 << 4 << "cxxxxxf"
                                               << "abcxxxxxgh";
        *row("whole field, paste fits") << dialog << "abc" << 0 << -1 << "abXc"
                                        << "abXc";
    }
}

void TestDialogs::pasteOverSelectionKeepsItsStart()
{
    QFETCH(int, dialog);
    QFETCH(QString, typed);
    QFETCH(int, selStart);
    QFETCH(int, selLength);
    QFETCH(QString, pasted);
    QFETCH(QString, shown);
    std::unique_ptr<CDialog> pDlg = MakeNickDialog(dialog);
    CDialog& dlg = *pDlg;
    QString fieldAfter;
    ModalWatch watch(Caption(dialog), [&](QWidget*) {
        QLineEdit* pField = Field(dlg, NickFieldId(dialog));
        QTest::keyClicks(pField, typed);
        // A negative length selects the whole field and the start is ignored. Otherwise the
        // selection counts from selStart, so 2 and 4 select "cdef" in "abcdefgh".
        if (selLength < 0)
            pField->selectAll();
        else
            pField->setSelection(selStart, selLength);
        Paste(pField, pasted);
        fieldAfter = pField->text();
        Perform(dlg, "OK");
    });
    QCOMPARE(dlg.DoModal(), IDOK);
    QCOMPARE(fieldAfter, shown);
    QCOMPARE(QByteArray::fromStdString(NickMember(dlg).str()), shown.toUtf8());
}

// ---------------------------------------------------------------- what the dialogs show

void TestDialogs::accessibleNames()
{
    QStringList names;
    {
        CConnectDlg dlg;
        ModalWatch watch("Connect", [&](QWidget*) {
            names << Field(dlg, IDC_SERVER)->accessibleName() << Field(dlg, IDC_PORT)->accessibleName();
            Perform(dlg, "Esc");
        });
        dlg.DoModal();
    }
    // The order matters: the names are collected into one list and compared with the expected
    // texts by position, Join before Change Nick.
    for (int dialog : {IDD_JOIN, IDD_CHANGE_NICK})
    {
        std::unique_ptr<CDialog> pDlg = MakeNickDialog(dialog);
        ModalWatch watch(Caption(dialog), [&](QWidget*) {
            names << Field(*pDlg, NickFieldId(dialog))->accessibleName();
            Perform(*pDlg, "Esc");
        });
        pDlg->DoModal();
    }
    QCOMPARE(names, (QStringList{"Server's address", "Port number", "Enter your nick", "Enter your new nick"}));

    CHelpDlg dlg;
    QString description;
    bool pictureShown = false;
    ModalWatch watch("HELP", [&](QWidget* pTop) {
        // Finds the rules picture as the label that has a pixmap. The rules are painted into that
        // picture, so a screen reader depends on the description, which must repeat them as text.
        for (QLabel* pLabel : pTop->findChildren<QLabel*>())
        {
            if (!pLabel->pixmap().isNull())
            {
                pictureShown = true;
                description = pLabel->accessibleDescription();
            }
        }
        Perform(dlg, "Esc");
    });
    dlg.DoModal();
    QVERIFY(pictureShown);
    QVERIFY2(description.contains("Nick name rules") && description.contains("Maximum 10 signs"),
             qPrintable(description));
}

void TestDialogs::paintedLabelsSitBesideTheirFields_data()
{
    QTest::addColumn<int>("dialog");
    // The picture and the field have to belong to the same dialog, since the test measures one
    // against the position of the other.
    QTest::addColumn<int>("picture");
    QTest::addColumn<int>("field");
    QTest::newRow("Server's address") << IDD_CONNECT << IDB_CONNECT_BACKGROUND << IDC_SERVER;
    QTest::newRow("Port number") << IDD_CONNECT << IDB_CONNECT_BACKGROUND << IDC_PORT;
    QTest::newRow("Enter your new nick") << IDD_CHANGE_NICK << IDB_CHANGE_NICK_BACKGROUND << IDC_NEW_NICK;
    QTest::newRow("Enter your nick") << IDD_JOIN << IDB_JOIN_BACKGROUND << IDC_JOIN_NICK;
}

// Compares a painted label with a control placed by the template. No dialog is shown: the picture
// is loaded directly and its top left corner is taken as the corner of the dialog, so both use the
// same pixel coordinates.
void TestDialogs::paintedLabelsSitBesideTheirFields()
{
    QFETCH(int, dialog);
    QFETCH(int, picture);
    QFETCH(int, field);
    const QImage image = AfxLoadBitmap(picture).toImage();
    QVERIFY(!image.isNull());
    const QRect rect = ControlRect(dialog, field);
    // Text fills the band to the left of the field, level with it; stars alone
    // light well under one pixel in a hundred.
    const QRect label(rect.left() - 80, rect.top(), 72, rect.height());
    // The band runs from 80 to 9 pixels left of the field. For a field 20 pixels high it has 72 *
    // 20 = 1440 pixels, so more than 96 of them must be bright.
    QVERIFY2(BrightPixels(image, label) > label.width() * label.height() / 15,
             qPrintable(QString::number(BrightPixels(image, label))));
    // It ends just before the field: a narrow gap, then the field.
    QVERIFY(BrightPixels(image, QRect(rect.left() - 5, rect.top(), 5, rect.height())) <= 2);
    // The 5 columns next to the field may hold two bright pixels at most, room for a star, while
    // the 8 columns from 16 to 9 pixels before it must hold more than four. The end of the text is
    // thereby fixed to a narrow zone.
    QVERIFY(BrightPixels(image, QRect(rect.left() - 16, rect.top(), 8, rect.height())) > 4);
    // Nothing of it above or below the field's rows.
    const QRect above(label.left(), rect.top() - rect.height(), label.width(), rect.height());
    // bottom() is the last row of the field itself, so the band below starts one row further down.
    // The two bands touch the field's rows without sharing any with them.
    const QRect below(label.left(), rect.bottom() + 1, label.width(), rect.height());
    // A quarter of the share asked of the label: 24 pixels for a band of 1440. Text that had
    // slipped up or down by part of its height would exceed it on one side.
    QVERIFY(BrightPixels(image, above) < label.width() * label.height() / 60);
    QVERIFY(BrightPixels(image, below) < label.width() * label.height() / 60);
}

void TestDialogs::rulesTextIsAboveOk()
{
    const QImage image = AfxLoadBitmap(IDB_NICK_RULES).toImage();
    QVERIFY(!image.isNull());
    const QRect ok = ControlRect(IDD_NICK_HELP, IDC_DLG_OK);
    // The picture is examined over the width and height of the dialog, converted from the
    // template's units, so parts that lie outside the window do not count.
    const int width = DluToPixelsX(AfxFindDialogTemplate(IDD_NICK_HELP)->cx);
    // Rows carrying text: far brighter than a row of stars.
    int lastTextRow = -1, textRows = 0;
    for (int y = 0; y < DluToPixelsY(AfxFindDialogTemplate(IDD_NICK_HELP)->cy); ++y)
    {
        if (BrightPixels(image, QRect(0, y, width, 1)) > 12)
        {
            // Overwritten by each further row that qualifies, so after the loop it holds the
            // lowest one.
            lastTextRow = y;
            ++textRows;
        }
    }
    // Without this the next check would mean nothing: a picture with no text leaves lastTextRow at
    // -1, which is above any button.
    QVERIFY(textRows > 20);
    QVERIFY2(lastTextRow < ok.top(), qPrintable(QString::number(lastTextRow)));
}

void TestDialogs::screenshots()
{
    // Renders the four dialogs for review when DROVIK_SCREENSHOT_DIR names a folder.
    const QByteArray dir = qgetenv("DROVIK_SCREENSHOT_DIR");
    if (dir.isEmpty())
        QSKIP("set DROVIK_SCREENSHOT_DIR to render the dialogs");
    // Creates missing parent folders too. A folder that could not be made shows up later as a
    // failed save.
    QDir().mkpath(QString::fromLocal8Bit(dir));
    // Shows one dialog, saves its picture and cancels it. It returns the outcome instead of
    // checking it, because QVERIFY contains a plain return and cannot be used in a lambda that
    // returns a value.
    auto shoot = [&](CDialog& dlg, int nIDTemplate, const QString& file, const QString& nick) {
        bool saved = false;
        ModalWatch watch(Caption(nIDTemplate), [&](QWidget* pTop) {
            // The nick goes to whichever widget has the focus on opening, so the picture shows a
            // filled field. An empty nick leaves the dialog as it opened.
            if (!nick.isEmpty())
                QTest::keyClicks(pTop->focusWidget(), nick);
            // Grabbed before the Esc key, while the window and its controls still exist.
            saved = pTop->grab().save(QString::fromLocal8Bit(dir) + "/" + file);
            Perform(dlg, "Esc");
        });
        dlg.DoModal();
        return saved;
    };
    CConnectDlg connect;
    QVERIFY(shoot(connect, IDD_CONNECT, "connect.png", QString()));
    CNickDlg nick;
    QVERIFY(shoot(nick, IDD_CHANGE_NICK, "change_nick.png", "owl"));
    CJoinDlg join;
    QVERIFY(shoot(join, IDD_JOIN, "join.png", "owl"));
    CHelpDlg rules;
    QVERIFY(shoot(rules, IDD_NICK_HELP, "nick_rules.png", QString()));
}

// As the test class is declared in this .cpp, the moc include below is what brings in its
// meta-object code, through which Qt Test finds the slots.
QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
