// The application's commands as the user gives them: accelerator keys on the chat
// form, the menu, the About box, new/open/save, in the middle of a conversation
// with a loopback peer.

#include "AppHarness.h"

#include "framework/docview/CDocument.h"

#include <QAction>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QListView>
#include <QLocalServer>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace {

// Counts the presses of one key that reach a widget; the accelerators take theirs
// before any widget sees them. (QTest presses the modifier keys as keys of their
// own; those are not counted.)
class KeySpy : public QObject
{
public:
    KeySpy(QWidget* pWidget, int key)
        : m_key(key)
    {
        pWidget->installEventFilter(this);
    }
    int presses = 0;

protected:
    bool eventFilter(QObject*, QEvent* pEvent) override
    {
        if (pEvent->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(pEvent)->key() == m_key)
            ++presses;
        // False lets the event go on to the widget, so watching a key does not change what the key
        // does.
        return false;
    }

private:
    int m_key;
};

// Line ends come back as a single line feed, so a line appended with CR LF is compared with "\n"
// at its end.
QString Shown(CTranscriptView* pTranscript)
{
    QTest::qWait(0);  // the transcript shows appended text on the next loop turn
    return pTranscript->toPlainText();
}

// A chat server played by the test: one accepted loopback connection.
struct Peer
{
    // The accepted socket is a child of the server object, so pSocket needs no delete and lives
    // until the Peer goes or the server deletes it.
    QTcpServer server;
    QTcpSocket* pSocket = nullptr;
    // Bytes read from the client that no Expect has matched yet. They carry over to the next
    // Expect, and the exit test looks at what is left here.
    QByteArray received;

    // Without a port number the system picks a free one; the tests read it back with serverPort()
    // and must listen before the client connects.
    bool Listen() { return server.listen(QHostAddress::LocalHost); }
    bool Accept()
    {
        // Client and peer share this thread. The wait runs the event loop, which lets the client's
        // side of the connection make progress meanwhile.
        if (!QTest::qWaitFor([this] { return server.hasPendingConnections(); }, 30000))
            return false;
        pSocket = server.nextPendingConnection();
        return pSocket != nullptr;
    }
    void Send(const QByteArray& bytes)
    {
        pSocket->write(bytes);
        pSocket->flush();
    }
    // Waits for the next bytes up to and including expected; false when other
    // bytes come first.
    bool Expect(const QByteArray& expected)
    {
        // The wait ends on the number of bytes, not on their content: for two LIST requests of 7
        // bytes each it waits for 14, and the comparison comes after. Wrong bytes of sufficient
        // length therefore fail at once instead of running into the timeout.
        const bool bEnough = QTest::qWaitFor(
            [&] {
            received += pSocket->readAll();
            return received.size() >= expected.size();
            },
            30000);
        if (!bEnough)
            return false;
        if (!received.startsWith(expected))
            return false;
        // Takes off just the matched bytes; what arrived beyond them stays for the next call.
        received.remove(0, expected.size());
        return true;
    }
};

// Ends the dialog as its Open or Save button does.
void Confirm(QFileDialog* pDlg)
{
    // QFileDialog narrows accept() to protected, while QDialog has it public. The call is virtual,
    // so the file dialog's own accept() still runs, with its checks of the chosen name.
    static_cast<QDialog*>(pDlg)->accept();
}

// Fills in the dialog's file name field (without typing, so that no completion
// list pops up), and waits until the dialog takes that name: a name it proposed
// may still be selected in its list, and a selection wins over the field.
void TypeName(QFileDialog* pDlg, const QString& path)
{
    // This name and "listView" below are object names inside Qt's own file dialog; a native dialog
    // of the platform has no such children to find.
    auto* pName = pDlg->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    pName->setFocus(Qt::MouseFocusReason);
    pName->setText(path);
    (void)QTest::qWaitFor(
        [&] {
        if (pDlg->selectedFiles() == QStringList{path})
            return true;
        pDlg->findChild<QListView*>(QStringLiteral("listView"))->clearSelection();
        return false;
        },
        30000);
}

// Meant for a NextModal action, as it needs a dialog that is already showing. Accepting may open a
// further box, such as the question about replacing a file, before this returns.
void Choose(QFileDialog* pDlg, const QString& path)
{
    TypeName(pDlg, path);
    Confirm(pDlg);
}

// Every file below dir, as paths relative to it.
QStringList FilesUnder(const QString& dir)
{
    // Hidden files are listed too, so a dot file left behind does not go unnoticed. The iterator
    // promises no order; that does not matter to the callers, which expect exactly one file.
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next());
    return files;
}

// Relative to the configuration folder, in the form FilesUnder returns.
const QString kProfileFile = QStringLiteral("Local AppWizard-Generated Applications/Drovik.conf");

// Both positions count from 0, and a separator counts as an item: in the File menu the separator
// is item 0 and Exit is item 1. A position past the end is a mistake in the test, since at() does
// not check it in a release build.
QAction* MenuAction(QMainWindow* pWindow, int nMenu, int nItem)
{
    return pWindow->menuBar()->actions().at(nMenu)->menu()->actions().at(nItem);
}

// With the environment variable set, the images go to that folder and stay there, and the folder
// is made if needed. Otherwise they go to the fallback folder, which is removed with its
// QTemporaryDir, so the caller has to keep that object until the images are saved.
QString ScreenshotDir(const QTemporaryDir& fallback)
{
    const QString dir = qEnvironmentVariable("DROVIK_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return fallback.path();
    QDir().mkpath(dir);
    return dir;
}

}  // namespace

// Qt Test runs the private slots in the order declared, initTestCase before the rest, and runs a
// test once per row of the _data slot of the same name. Each test starts a RunningApp of its own,
// so documents and windows do not carry over; the configuration folder and the clipboard are
// shared by all of them.
class TestAppCommands : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void editKeysActOnTheFocusedField_data();
    void editKeysActOnTheFocusedField();
    void aboutBoxEnds_data();
    void aboutBoxEnds();
    void newDocumentKeepsTheConversation();
    void newAndOpenRefreshTheFormAndKeepTypedText_data();
    void newAndOpenRefreshTheFormAndKeepTypedText();
    void openOfAnUnreadableFileChangesNothing();
    void saveWritesTheTranscriptAndAsksBeforeReplacing();
    void exitClosesWithoutSendingAnything();
    void screenshots();

private:
    // Lives as long as the test object, so every application started here keeps its profile in the
    // same folder, and the folder is removed at the end.
    QTemporaryDir m_config;
};

void TestAppCommands::initTestCase()
{
    QVERIFY(m_config.isValid());
    // Set before any test starts an application, so that the profile is looked up in the temporary
    // folder and not in the user's own configuration.
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
    // Tests close the main window and go on running; by default Qt would take the last window
    // closing as a reason to quit.
    QApplication::setQuitOnLastWindowClosed(false);
}

void TestAppCommands::editKeysActOnTheFocusedField_data()
{
    QTest::addColumn<int>("field");     // control id
    QTest::addColumn<QString>("text");  // what the field shows first
    QTest::addColumn<bool>("typed");    // typed by the user, not put there by the program
    QTest::addColumn<int>("selStart");  // -1: no selection, cursor at the end
    QTest::addColumn<int>("selLength");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("expectedText");
    QTest::addColumn<QString>("expectedClipboard");
    QTest::addColumn<bool>("consumed");  // the field never saw the key

    // Qt Test requires a value to have exactly the type its column was declared with. The columns
    // are int, so modifiers are held as int here and keys are converted in each row.
    const int ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier, alt = Qt::AltModifier;
    // The same text the test puts on the clipboard before each key. A row that expects it back
    // says that the key left the clipboard alone.
    const QString before = QStringLiteral("on the clipboard");
    // The selection is a start and a length: 6 and 5 in "hello world" cover "world".
    QTest::newRow("Ctrl+C copies from the transcript")
        << IDC_TRANSCRIPT << "hello world" << false << 6 << 5 << int(Qt::Key_C) << ctrl << "hello world"
        << "world" << true;
    QTest::newRow("Ctrl+Insert copies from the transcript")
        << IDC_TRANSCRIPT << "hello world" << false << 0 << 5 << int(Qt::Key_Insert) << ctrl << "hello world"
        << "hello" << true;
    QTest::newRow("Ctrl+C copies from the nick")
        << IDC_NICK_DISPLAY << "owl" << false << 0 << 3 << int(Qt::Key_C) << ctrl << "owl"
        << "owl" << true;
    QTest::newRow("Ctrl+V pastes into the input")
        << IDC_INPUT << "say " << true << -1 << 0 << int(Qt::Key_V) << ctrl << "say " + before << before << true;
    QTest::newRow("Shift+Insert pastes into the input")
        << IDC_INPUT << "say " << true << -1 << 0 << int(Qt::Key_Insert) << shift << "say " + before << before << true;
    // Start 1 and length 3 in "abcdef" take out "bcd", leaving "aef" in the field and the cut part
    // on the clipboard.
    QTest::newRow("Ctrl+X cuts from the input")
        << IDC_INPUT << "abcdef" << true << 1 << 3 << int(Qt::Key_X) << ctrl << "aef"
        << "bcd" << true;
    QTest::newRow("Shift+Delete cuts from the input")
        << IDC_INPUT << "abcdef" << true << 0 << 2 << int(Qt::Key_Delete) << shift << "cdef"
        << "ab" << true;
    // One undo takes back the whole run of letters, not the last one alone. The text has to be
    // typed for this: QLineEdit clears its undo history when a program sets the text.
    QTest::newRow("Ctrl+Z undoes typing")
        << IDC_INPUT << "typed" << true << -1 << 0 << int(Qt::Key_Z) << ctrl << "" << before << true;
    QTest::newRow("Alt+Backspace undoes typing")
        << IDC_INPUT << "typed" << true << -1 << 0 << int(Qt::Key_Backspace) << alt << "" << before << true;
    // The accelerator takes the key even where its command has nothing it may change, so consumed
    // is true although text and clipboard stay as they were.
    QTest::newRow("Ctrl+V leaves the read-only transcript alone")
        << IDC_TRANSCRIPT << "hello" << false << -1 << 0 << int(Qt::Key_V) << ctrl << "hello" << before << true;
    // The nick is selected here, yet a cut from a read-only field does not even copy it: the
    // clipboard keeps its old text.
    QTest::newRow("Ctrl+X leaves the read-only nick alone")
        << IDC_NICK_DISPLAY << "owl" << false << 0 << 3 << int(Qt::Key_X) << ctrl << "owl" << before << true;
    QTest::newRow("Shift+Insert leaves the read-only nick alone")
        << IDC_NICK_DISPLAY << "owl" << false << -1 << 0 << int(Qt::Key_Insert) << shift << "owl" << before << true;
    QTest::newRow("F6 is taken and does nothing")
        << IDC_INPUT << "ab" << true << -1 << 0 << int(Qt::Key_F6) << 0 << "ab" << before << true;
    QTest::newRow("Shift+F6 is taken and does nothing")
        << IDC_INPUT << "ab" << true << -1 << 0 << int(Qt::Key_F6) << shift << "ab" << before << true;
    // Keys outside the table are the field's own.
    QTest::newRow("Ctrl+Shift+C is not in the table")
        << IDC_INPUT << "ab" << true << 0 << 2 << int(Qt::Key_C) << (ctrl | shift) << "ab" << before << false;
    // A plain C key types a lower-case "c", so "ab" becomes "abc". The row also shows that the spy
    // does count a press that reaches the field.
    QTest::newRow("a letter is typed") << IDC_INPUT << "ab" << true << -1 << 0 << int(Qt::Key_C) << 0 << "abc" << before
                                       << false;
}

void TestAppCommands::editKeysActOnTheFocusedField()
{
    QFETCH(int, field);
    QFETCH(QString, text);
    QFETCH(bool, typed);
    QFETCH(int, selStart);
    QFETCH(int, selLength);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, expectedText);
    QFETCH(QString, expectedClipboard);
    QFETCH(bool, consumed);

    RunningApp run;
    QVERIFY(run.bStarted);
    QClipboard* pClipboard = QGuiApplication::clipboard();
    // Set anew for each row, because the clipboard outlives the application of the row before.
    pClipboard->setText(QStringLiteral("on the clipboard"));
    QWidget* pField = run.View()->GetDlgItem(field);
    QVERIFY(run.Focus(pField));

    if (field == IDC_TRANSCRIPT)
    {
        // Each field gets its text in the way it takes it: the transcript by appending a line, the
        // nick through the view's member, the input from the keyboard. The appended line end shows
        // up as "\n", which is why the expected text gets one as well.
        run.View()->AppendTranscript(CString(text.toStdString()) + "\r\n");
        QCOMPARE(Shown(run.Transcript()), text + "\n");
        expectedText += "\n";
    }
    else if (field == IDC_NICK_DISPLAY)
    {
        run.View()->m_strNick = text.toStdString();
        // Carries the view's members into the controls; setting m_strNick alone would not change
        // what the field shows.
        run.View()->UpdateData(FALSE);
    }
    else if (typed)
    {
        QTest::keyClicks(pField, text);
    }
    const auto fieldText = [&]() -> QString {
        if (auto* pLine = qobject_cast<QLineEdit*>(pField))
            return pLine->text();
        return Shown(run.Transcript());
    };
    // Trimmed on both sides, so that one check serves every field: the transcript ends in a line
    // feed that the row's text does not have.
    QCOMPARE(fieldText().trimmed(), text.trimmed());
    // A start of -1 leaves the cursor where the text ended, which is where the paste rows need it.
    if (selStart >= 0)
    {
        if (auto* pLine = qobject_cast<QLineEdit*>(pField))
        {
            pLine->setSelection(selStart, selLength);
        }
        else
        {
            // The transcript takes an end position where QLineEdit takes a length: 6 and 5 from
            // the row become 6 and 11.
            run.Transcript()->setSelection(selStart, selStart + selLength);
        }
    }

    // Installed after the text was typed, so that only the press under test can be counted.
    KeySpy spy(pField, key);
    QTest::keyClick(pField, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(fieldText(), expectedText);
    QCOMPARE(pClipboard->text(), expectedClipboard);
    // Checks both directions: a consumed key must not reach the field, and any other key must.
    QCOMPARE(spy.presses == 0, consumed);
    QCOMPARE(run.Window()->isVisible(), true);
    QVERIFY(!QApplication::activeModalWidget());
}

void TestAppCommands::aboutBoxEnds_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("OK") << "ok";
    QTest::newRow("Enter") << "enter";
    QTest::newRow("Esc") << "esc";
    QTest::newRow("close box") << "close";
}

void TestAppCommands::aboutBoxEnds()
{
    QFETCH(QString, way);
    RunningApp run;
    QVERIFY(run.bStarted);
    QVERIFY(run.Focus(run.Input()));
    // A marker for Ctrl+N: that command resets the title to "Untitled", so a title still reading
    // "kept" means it has not run.
    run.Doc()->SetTitle("kept");

    QString caption, author, okText;
    QSize logoSize, boxSize;
    bool bModal = false, bOwned = false, bOkDefault = false, bHasClose = false;
    QString docTitleAfterCtrlN;
    // Has to exist before the menu command below, because trigger() returns only after the box has
    // ended. The action only records what it sees; the comparisons follow once the box is gone.
    NextModal<QDialog> about([&](QDialog* pDlg) {
        caption = pDlg->windowTitle();
        bModal = pDlg->isModal();
        bOwned = pDlg->parentWidget() == run.Window();
        bHasClose = pDlg->windowFlags().testFlag(Qt::WindowCloseButtonHint);
        boxSize = pDlg->size();
        for (QLabel* pLabel : pDlg->findChildren<QLabel*>())
        {
            // The label with a picture is the logo, and a label without one gives the author's
            // line. With several text labels the last one found would win.
            if (!pLabel->pixmap().isNull())
                logoSize = pLabel->pixmap().size();
            else
                author = pLabel->text();
        }
        auto* pOk = pDlg->findChild<QPushButton*>();
        okText = pOk->text();
        bOkDefault = pOk->isDefault();
        // Inside a modal dialog the main window's accelerators do not apply.
        QTest::keyClick(pOk, Qt::Key_N, Qt::ControlModifier);
        // Read while the box is still open, so the title shows what the key did inside it.
        docTitleAfterCtrlN = QString::fromStdString(run.Doc()->GetTitle().str());
        if (way == "ok")
            pOk->click();
        else if (way == "enter")
            QTest::keyClick(pOk, Qt::Key_Return);
        else if (way == "esc")
            QTest::keyClick(pOk, Qt::Key_Escape);
        else
            pDlg->close();
    });
    MenuAction(run.Window(), 1, 0)->trigger();  // Help > About Drovik...

    QVERIFY(about.Seen());
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(caption, QStringLiteral("About Chat"));
    QVERIFY(bModal);
    QVERIFY(bOwned);
    QVERIFY(bHasClose);
    QCOMPARE(boxSize, QSize(DluToPixelsX(241), DluToPixelsY(55)));
    QCOMPARE(author, QStringLiteral("By the Drovik team"));
    QVERIFY(!logoSize.isEmpty());
    QCOMPARE(okText, QStringLiteral("OK"));
    QVERIFY(bOkDefault);
    QCOMPARE(docTitleAfterCtrlN, QStringLiteral("kept"));
    // The same key on the main window starts the document afresh.
    QTest::keyClick(run.Input(), Qt::Key_N, Qt::ControlModifier);
    // Gives the check before it its weight: the key does work as soon as the box is gone.
    QCOMPARE(run.Doc()->GetTitle().str(), std::string("Untitled"));
}

void TestAppCommands::newDocumentKeepsTheConversation()
{
    RunningApp run;
    QVERIFY(run.bStarted);
    Peer peer;
    QVERIFY(peer.Listen());
    run.View()->m_strServer = "127.0.0.1";
    run.View()->m_nPort = peer.server.serverPort();
    run.Doc()->ConnectToServer();
    QVERIFY(run.Doc()->m_pSocket);
    QVERIFY(peer.Accept());

    peer.Send("WELCOME\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(Shown(run.Transcript()).contains("You are CONNECTED"), 30000);
    // The client asks for the user list once it is welcomed. The request is taken out of the
    // buffer here, so the next Expect starts at what follows it.
    QVERIFY(peer.Expect("LIST \r\n"));
    // Set by hand, since this test does not ask for a nick through the form. The peer's JOIN for
    // the same nick then makes "me" the client's own, which the nick field shows.
    run.Doc()->m_strRequestedNick = "me";
    // Four lines in one write, so the client has to split what it reads. The LIST line at the end
    // decides which users are shown and in which order.
    peer.Send("JOIN me has joined\r\nJOIN owl has joined\r\nSAY owl hello there\r\nLIST me owl\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(run.ShownUsers(), QStringList({"me", "owl"}), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(run.NickDisplay()->text(), QStringLiteral("me"), 30000);
    QVERIFY(Shown(run.Transcript()).contains("<owl>: hello there"));
    QVERIFY(peer.Expect("LIST \r\nLIST \r\n"));  // asked after each JOIN

    QVERIFY(run.Focus(run.Input()));
    QTest::keyClicks(run.Input(), "half a thought");
    // Transcript, socket and window size are noted now and compared after Ctrl+N, which may change
    // only the document's title.
    const QString transcript = Shown(run.Transcript());
    CChatSocket* pSocket = run.Doc()->m_pSocket;
    const QSize windowSize = run.Window()->size();

    KeySpy spy(run.Input(), Qt::Key_N);
    QTest::keyClick(run.Input(), Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(spy.presses, 0);

    QCOMPARE(run.Doc()->GetTitle().str(), std::string("Untitled"));
    QCOMPARE(Shown(run.Transcript()), transcript);
    QCOMPARE(run.ShownUsers(), QStringList({"me", "owl"}));
    QCOMPARE(run.NickDisplay()->text(), QStringLiteral("me"));
    QCOMPARE(run.Input()->text(), QStringLiteral("half a thought"));
    // The same pointer as before: the connection was not replaced by a new one.
    QCOMPARE(run.Doc()->m_pSocket, pSocket);
    QCOMPARE(run.Doc()->m_bWelcomed, 1);
    QCOMPARE(run.Doc()->m_strRequestedNick.str(), std::string("me"));
    QCOMPARE(run.Window()->size(), windowSize);

    // The connection goes on, and nothing was sent in between.
    peer.Send("SAY owl still here\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(Shown(run.Transcript()).contains("<owl>: still here"), 30000);
    run.Doc()->RequestUserList();
    // Expect compares from the first unread byte, so anything Ctrl+N had sent would stand before
    // this LIST and make it fail.
    QVERIFY(peer.Expect("LIST \r\n"));
}

void TestAppCommands::newAndOpenRefreshTheFormAndKeepTypedText_data()
{
    QTest::addColumn<bool>("open");
    QTest::newRow("Ctrl+N") << false;
    QTest::newRow("Ctrl+O") << true;
}

void TestAppCommands::newAndOpenRefreshTheFormAndKeepTypedText()
{
    QFETCH(bool, open);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A name without a dot: "All Files (*.*)" must still list it.
    const QString path = dir.filePath("conversation");
    {
        // Both files are closed at the end of this block, so their content is on disk before the
        // application can open either.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("anything at all\n");
        QFile other(dir.filePath("other.txt"));
        QVERIFY(other.open(QIODevice::WriteOnly));
    }

    RunningApp run;
    QVERIFY(run.bStarted);
    QVERIFY(run.Focus(run.Input()));
    QTest::keyClicks(run.Input(), "not sent yet");
    // A change of the member alone shows only with the next refresh of the form.
    run.View()->m_strTranscript += "line waiting to be shown\r\n";
    // Makes sure the line is not visible yet; otherwise finding it after the command would not
    // prove that the form was refreshed.
    QVERIFY(!Shown(run.Transcript()).contains("line waiting"));

    QString title;
    QStringList filters;
    // Stays -1 if the dialog's action never runs, which no row count can be.
    int listed = -1;
    NextModal<QFileDialog> dialog([&](QFileDialog* pDlg) {
        title = pDlg->windowTitle();
        filters = pDlg->nameFilters();
        pDlg->setDirectory(dir.path());
        // The model reads the folder in the background, so its rows are waited for. If they never
        // become two, the count found is recorded and the check after the dialog reports it.
        auto* pModel = pDlg->findChild<QFileSystemModel*>();
        (void)QTest::qWaitFor([&] { return pModel->rowCount(pModel->index(dir.path())) == 2; }, 30000);
        listed = pModel->rowCount(pModel->index(dir.path()));
        Choose(pDlg, path);
    });
    // With Ctrl+O this returns only after the dialog has been answered.
    QTest::keyClick(run.Input(), open ? Qt::Key_O : Qt::Key_N, Qt::ControlModifier);

    // Also covers the other row: Ctrl+N must not bring up a file dialog at all.
    QCOMPARE(dialog.Seen(), open);
    if (open)
    {
        QCOMPARE(title, QStringLiteral("Open"));
        QCOMPARE(filters, QStringList{"All Files (*.*)"});
        QCOMPARE(listed, 2);
        QCOMPARE(QString::fromStdString(run.Doc()->GetPathName().str()), path);
        QCOMPARE(run.Doc()->GetTitle().str(), std::string("conversation"));
    }
    else
    {
        QVERIFY(run.Doc()->GetPathName().IsEmpty());
        QCOMPARE(run.Doc()->GetTitle().str(), std::string("Untitled"));
    }
    QVERIFY(Shown(run.Transcript()).contains("line waiting to be shown"));
    // The refresh carried the waiting line to the transcript but did not overwrite the input with
    // the view's older text.
    QCOMPARE(run.Input()->text(), QStringLiteral("not sent yet"));
    QCOMPARE(run.Window()->windowTitle(), QStringLiteral("hat "));
    QCOMPARE(run.View()->GetSafeHwnd()->size(), QSize(721, 474));
    // The file dialog leaves no settings of its own (visited folders) behind.
    QCOMPARE(FilesUnder(m_config.path()), QStringList{kProfileFile});
}

void TestAppCommands::openOfAnUnreadableFileChangesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A socket file exists, but no program can open it for reading (not even root).
    QLocalServer socketFile;
    const QString path = dir.filePath("socket");
    QVERIFY(socketFile.listen(path));
    // Confirms that the name is there, so the error below comes from opening the file and not from
    // a missing one.
    QVERIFY(QFileInfo::exists(path));

    RunningApp run;
    QVERIFY(run.bStarted);
    QVERIFY(run.Focus(run.Input()));
    // A line that only a refresh of the form would show; it must stay hidden when the open fails.
    run.View()->m_strTranscript += "line waiting to be shown\r\n";

    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Both watchers run at the same time, and each reacts to its own window type only: the file
    // dialog goes to the second, and the message box that follows it to this one.
    NextModal<QMessageBox> error([&](QMessageBox* pBox) {
        caption = pBox->windowTitle();
        text = pBox->text();
        icon = pBox->icon();
        Press(pBox, QMessageBox::Ok);
    });
    NextModal<QFileDialog> dialog([&](QFileDialog* pDlg) { Choose(pDlg, path); });
    QTest::keyClick(run.Input(), Qt::Key_O, Qt::ControlModifier);

    QVERIFY(dialog.Seen());
    QVERIFY(error.Seen());
    QCOMPARE(caption, QStringLiteral("Drovik"));
    // Only the start is compared, so the message may go on with a reason after the full stop.
    QVERIFY2(text.startsWith("Cannot open " + path + "."), qPrintable(text));
    QCOMPARE(icon, QMessageBox::Warning);
    QVERIFY(run.Doc()->GetPathName().IsEmpty());
    QCOMPARE(run.Doc()->GetTitle().str(), std::string("Untitled"));
    // After a successful open this line would be visible, as the test before this one shows; here
    // the form was not refreshed.
    QVERIFY(!Shown(run.Transcript()).contains("line waiting"));
}

void TestAppCommands::saveWritesTheTranscriptAndAsksBeforeReplacing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("chat");
    RunningApp run;
    QVERIFY(run.bStarted);
    QVERIFY(run.Focus(run.Input()));
    // Non-ASCII text, and what the server may send that the window shows as
    // symbols: a lone line feed, a tab, a byte that is not UTF-8.
    run.View()->AppendTranscript("a conversation worth keeping\r\n");
    // The literal is broken off before the "e" because a hex escape takes in every hex digit after
    // it: "\x9fe" would be read as one number. The expected bytes below are split before "b" and
    // "c" for the same reason.
    run.View()->AppendTranscript("<owl>: gr\xc3\xbc\xc3\x9f"
                                 "e \xf0\x9f\xa6\x89\r\n");
    run.View()->AppendTranscript("<elk>: a\nb\tc\xff\r\n");
    // The CR LF line ends stay as they are, while the lone line feed, the tab and the stray byte
    // in the last line each become a symbol of three bytes.
    const QByteArray saved("a conversation worth keeping\r\n"
                           "<owl>: gr\xc3\xbc\xc3\x9f"
                           "e \xf0\x9f\xa6\x89\r\n"
                           "<elk>: a\xe2\x90\x8a"
                           "b\xe2\x90\x89"
                           "c\xef\xbf\xbd\r\n");
    // Reads the file afresh at each call. If it cannot be opened, the text returned equals none of
    // the expected contents, so the comparison fails and shows why.
    const auto fileBytes = [&path] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    };

    // First save: the dialog proposes "Untitled"; the chosen file holds the
    // transcript as shown, in UTF-8 with CR LF line ends.
    {
        QString title, proposed;
        QStringList filters;
        NextModal<QFileDialog> dialog([&](QFileDialog* pDlg) {
            title = pDlg->windowTitle();
            filters = pDlg->nameFilters();
            // value(0) gives an empty string when nothing is proposed, where at(0) would not allow
            // an empty list. Only the name is kept, as the folder depends on where the dialog
            // starts.
            proposed = QFileInfo(pDlg->selectedFiles().value(0)).fileName();
            Choose(pDlg, path);
        });
        QTest::keyClick(run.Input(), Qt::Key_S, Qt::ControlModifier);
        QVERIFY(dialog.Seen());
        QCOMPARE(title, QStringLiteral("Save As"));
        QCOMPARE(filters, QStringList{"All Files (*.*)"});
        QCOMPARE(proposed, QStringLiteral("Untitled"));
        QCOMPARE(fileBytes(), saved);
        // replace() changes the array it is called on, so it works on a copy; the untouched bytes
        // are needed again for the second save.
        QCOMPARE(Shown(run.Transcript()).toUtf8(), QByteArray(saved).replace("\r\n", "\n"));
        // The document takes over the saved path, which the dialog then proposes at the next save.
        QCOMPARE(QString::fromStdString(run.Doc()->GetPathName().str()), path);
        QCOMPARE(run.Doc()->GetTitle().str(), std::string("chat"));
    }

    // The file gains content elsewhere; saving again asks first, and No keeps it.
    {
        QFile file(path);
        // WriteOnly empties the file first, so it holds exactly "precious" afterwards.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    // No comes first: the file must still hold "precious" when the second round asks again. After
    // Yes it holds the transcript, and the first answer could no longer be told apart.
    for (const bool bReplace : {false, true})
    {
        QString proposed, question;
        bool bStayedOpen = false;
        // Held outside the action, because it is made while the file dialog is open and still
        // asked afterwards whether the question was seen.
        std::unique_ptr<NextModal<QMessageBox>> ask;
        NextModal<QFileDialog> dialog([&](QFileDialog* pDlg) {
            proposed = pDlg->selectedFiles().value(0);
            // Has to be waiting before Confirm, since the question appears inside that call and
            // blocks it until it is answered.
            ask = std::make_unique<NextModal<QMessageBox>>([&](QMessageBox* pBox) {
                question = pBox->text();
                Press(pBox, bReplace ? QMessageBox::Yes : QMessageBox::No);
            });
            Confirm(pDlg);  // the proposed name
            bStayedOpen = pDlg->isVisible();
            // After No the file dialog is still open. Without reject() its modal loop would go on
            // and the key press below would never return.
            if (bStayedOpen)
                pDlg->reject();
        });
        QTest::keyClick(run.Input(), Qt::Key_S, Qt::ControlModifier);
        QVERIFY(dialog.Seen());
        QVERIFY(ask && ask->Seen());
        QCOMPARE(proposed, path);
        QVERIFY2(question.contains("already exists"), qPrintable(question));
        QCOMPARE(bStayedOpen, !bReplace);
        QCOMPARE(fileBytes(), bReplace ? saved : QByteArray("precious"));
        QCOMPARE(QString::fromStdString(run.Doc()->GetPathName().str()), path);
    }

    // A file that cannot be made is reported; the document keeps its name.
    {
        // The parent folder does not exist, so creating the file fails whatever rights the user
        // has.
        const QString unmakeable = dir.filePath("no such folder/chat");
        QString caption, text;
        NextModal<QMessageBox> error([&](QMessageBox* pBox) {
            caption = pBox->windowTitle();
            text = pBox->text();
            Press(pBox, QMessageBox::Ok);
        });
        NextModal<QFileDialog> dialog([&](QFileDialog* pDlg) { Choose(pDlg, unmakeable); });
        QTest::keyClick(run.Input(), Qt::Key_S, Qt::ControlModifier);
        QVERIFY(dialog.Seen());
        QVERIFY(error.Seen());
        QCOMPARE(caption, QStringLiteral("Drovik"));
        QVERIFY2(text.startsWith("Cannot save " + unmakeable + "."), qPrintable(text));
        QVERIFY(!QFileInfo::exists(unmakeable));
        // Still the path of the last save that worked, not the one that failed.
        QCOMPARE(QString::fromStdString(run.Doc()->GetPathName().str()), path);
    }

    // Cancel writes nothing.
    {
        const QString other = dir.filePath("never");
        NextModal<QFileDialog> dialog([&](QFileDialog* pDlg) {
            // A usable name is filled in first, so it is the cancelling that keeps the file from
            // being written and not an empty name.
            TypeName(pDlg, other);
            pDlg->reject();
        });
        QTest::keyClick(run.Input(), Qt::Key_S, Qt::ControlModifier);
        QVERIFY(dialog.Seen());
        QVERIFY(!QFileInfo::exists(other));
        QCOMPARE(QString::fromStdString(run.Doc()->GetPathName().str()), path);
    }
    // Only the profile is kept in the configuration folder, not the dialog's folders.
    QCOMPARE(FilesUnder(m_config.path()), QStringList{kProfileFile});
}

void TestAppCommands::exitClosesWithoutSendingAnything()
{
    // Held by pointer so that the application can be destroyed in the middle of the test, while
    // the peer is still there to see what happens.
    auto run = std::make_unique<RunningApp>();
    QVERIFY(run->bStarted);
    Peer peer;
    QVERIFY(peer.Listen());
    run->View()->m_strServer = "127.0.0.1";
    run->View()->m_nPort = peer.server.serverPort();
    run->Doc()->ConnectToServer();
    QVERIFY(peer.Accept());
    peer.Send("WELCOME\r\n");
    // Takes out the one request that belongs to connecting; from here on the client should send
    // nothing.
    QVERIFY(peer.Expect("LIST \r\n"));

    MenuAction(run->Window(), 0, 1)->trigger();  // File > Exit
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(!run->Window()->isVisible());
    run.reset();  // the end of the program

    // Waiting for the disconnect also makes the next check final: once the connection has ended,
    // no late bytes can arrive.
    QTRY_COMPARE_WITH_TIMEOUT(peer.pSocket->state(), QAbstractSocket::UnconnectedState, 30000);
    // Joins what Expect left over with what was never read, so a farewell line sent on closing
    // would show up in either place.
    QCOMPARE(peer.received + peer.pSocket->readAll(), QByteArray());
}

void TestAppCommands::screenshots()
{
    QTemporaryDir fallback;
    const QString dir = ScreenshotDir(fallback);
    RunningApp run;
    QVERIFY(run.bStarted);
    QVERIFY(QTest::qWaitForWindowExposed(run.Window()));
    // Nicks of ten wide letters: wider than the user list and the nick display.
    CString names("WWWWWWWWWW MMMMMMMMMM owl elk");
    // The names go in as one string separated by spaces, the same form a LIST line from the server
    // has.
    run.View()->FillUserList(names);
    run.View()->m_strNick = "WWWWWWWWWW";
    run.View()->AppendTranscript("You are CONNECTED\r\nYou JOINED the discussion\r\n<owl>: hello\r\n");
    // Called only for its turn of the event loop, which lets the appended lines appear before the
    // picture is taken.
    Shown(run.Transcript());
    const QPixmap window = run.Window()->grab();
    // A pixmap's size is in device pixels, so this holds at a device pixel ratio of 1.
    QCOMPARE(window.size(), run.Window()->size());
    QVERIFY(window.save(dir + "/main-window.png"));

    // The File menu, open: its leading separator, then Exit.
    QMenu* pFile = run.Window()->menuBar()->actions().at(0)->menu();
    // popup() returns at once, unlike exec(), so the menu can be grabbed from here. Its place is
    // directly below the menu bar.
    pFile->popup(run.Window()->mapToGlobal(QPoint(0, run.Window()->menuBar()->height())));
    QVERIFY(QTest::qWaitForWindowExposed(pFile));
    const QPixmap menu = pFile->grab();
    pFile->hide();
    QVERIFY(menu.save(dir + "/file-menu.png"));

    // Null until the action below fills it. The picture is taken while the box is open and saved
    // after it has closed.
    QPixmap about;
    NextModal<QDialog> box([&](QDialog* pDlg) {
        (void)QTest::qWaitForWindowExposed(pDlg);
        about = pDlg->grab();
        pDlg->close();
    });
    MenuAction(run.Window(), 1, 0)->trigger();
    QVERIFY(box.Seen());
    QVERIFY(!about.isNull());
    QVERIFY(about.save(dir + "/about-box.png"));
}

// Creates the QApplication that the widgets need, then runs the slots. The include after it brings
// in the moc output, which a Q_OBJECT class declared in a .cpp file needs.
QTEST_MAIN(TestAppCommands)
#include "test_app_commands.moc"
