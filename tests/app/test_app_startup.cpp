// Start-up of the application: the one fixed window with its menu, accelerators and
// icon, the profile, the command line and the start that fails for want of sockets.

#include "AppHarness.h"

#include "framework/docview/CFrameWnd.h"
#include "framework/docview/CWinApp.h"
#include "framework/socket/CAsyncSocket.h"
#include "res/Menus.h"
#include "res/VersionInfo.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

namespace {

// Every file under dir with its bytes.
QMap<QString, QByteArray> Snapshot(const QString& dir)
{
    // Directories are recorded too, as a key ending in a slash with no bytes, so an empty
    // directory still shows up in a comparison. A missing directory gives an empty map, and a file
    // that can't be opened is left out.
    QMap<QString, QByteArray> files;
    QDir root(dir);
    const QStringList entries = root.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& name : entries)
    {
        const QString path = root.filePath(name);
        if (QFileInfo(path).isDir())
        {
            files.insert(name + QLatin1Char('/'), QByteArray());
            // The recursion returns paths relative to the subdirectory, and the loop below puts
            // this directory's name in front: key "b" found inside "a" becomes "a/b".
            const QMap<QString, QByteArray> inner = Snapshot(path);
            for (auto it = inner.begin(); it != inner.end(); ++it)
                files.insert(name + QLatin1Char('/') + it.key(), it.value());
        }
        else
        {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                files.insert(name, file.readAll());
        }
    }
    return files;
}

// Stands in for the real socket start through AfxSetSocketInitHook. Its FALSE is what makes
// InitInstance take the failure path.
BOOL FailingSocketInit()
{
    return FALSE;
}

const char kProfileDir[] = "Local AppWizard-Generated Applications";

}  // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data supplies rows. The tests share one process, and with it the QApplication, the
// XDG_CONFIG_HOME variable and the socket hook, so a test that changes one of the last two relies
// on cleanup() to restore it.
class TestAppStartup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void startUpShowsOneFixedWindowOfTheFormsSize();
    void startUpMakesDocumentFrameAndViewAndConnectsThem();
    void menuBarHoldsFileAndHelp();
    void accelerators_data();
    void accelerators();
    void iconAndVersion();
    void commandLine_data();
    void commandLine();
    void profileIsMadeOnTheFirstStartAndKeptAfterwards_data();
    void profileIsMadeOnTheFirstStartAndKeptAfterwards();
    void socketFailureShowsTheMessageAndStopsBeforeAnyWindow();
    void socketFailureEndsTheProgramWithAnError();
    void helpAndVersionAnswerWithoutADisplay_data();
    void helpAndVersionAnswerWithoutADisplay();
    void fileNameOnTheCommandLineStartsNormally_data();
    void fileNameOnTheCommandLineStartsNormally();

private:
    // Lives as long as the test object, so the directory that XDG_CONFIG_HOME names by default
    // exists for the whole run and is deleted at its end.
    QTemporaryDir m_config;
};

void TestAppStartup::initTestCase()
{
    QVERIFY(m_config.isValid());
    // The profile goes to a scratch directory, never into the user's.
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
    // Tests close their main window while the process goes on to the next test, so closing the
    // last window must not ask the shared QApplication to quit.
    QApplication::setQuitOnLastWindowClosed(false);
}

// Runs after every test and every data row, even when a failed check returned early from the test.
// Resetting the hook and the variable here rather than at the end of a test keeps one failure from
// spreading to the next test.
void TestAppStartup::cleanup()
{
    AfxSetSocketInitHook(nullptr);
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
}

void TestAppStartup::startUpShowsOneFixedWindowOfTheFormsSize()
{
    RunningApp run;
    QVERIFY(run.bStarted);
    QMainWindow* pWindow = run.Window();
    QVERIFY(pWindow);
    QVERIFY(QTest::qWaitForWindowExposed(pWindow));

    // topLevelWidgets() also returns hidden widgets, so only the visible ones are collected.
    // Comparing the whole list then proves that the main window is there and that nothing else is.
    QList<QWidget*> shown;
    for (QWidget* pTop : QApplication::topLevelWidgets())
        if (pTop->isVisible())
            shown << pTop;
    QCOMPARE(shown, QList<QWidget*>{pWindow});
    // The trailing space belongs to the expected title.
    QCOMPARE(pWindow->windowTitle(), QStringLiteral("hat "));

    // The client area is exactly the form, which is 721 x 474 pixels, inside a
    // sunken edge of two pixels.
    const QSize formSize(721, 474);
    auto* pClient = qobject_cast<QFrame*>(pWindow->centralWidget());
    QVERIFY(pClient);
    QCOMPARE(pClient->frameShadow(), QFrame::Sunken);
    QCOMPARE(pClient->frameWidth(), 2);
    QCOMPARE(run.View()->GetFormSize(), formSize);
    // Two pixels of edge on each side add four to both dimensions: 721 x 474 becomes 725 x 478.
    QCOMPARE(pClient->size(), formSize + QSize(4, 4));
    QCOMPARE(run.View()->GetSafeHwnd()->size(), formSize);
    QCOMPARE(run.View()->GetSafeHwnd()->mapTo(pClient, QPoint(0, 0)), QPoint(2, 2));
    // Only the menu bar and the framed form make up the height, so a tool bar or status bar added
    // to the window would fail here.
    QCOMPARE(pWindow->height(), pWindow->menuBar()->height() + formSize.height() + 4);
    // The edge is drawn: dark above and left of the form, light below and right.
    const QImage picture = pClient->grab().toImage();
    // Samples the outermost row at the top and at the bottom, ten pixels in from the left, to stay
    // clear of the corners where dark and light edges meet. The next check does the same for the
    // left and right columns.
    QVERIFY(picture.pixelColor(10, 0).lightness() < picture.pixelColor(10, picture.height() - 1).lightness());
    QVERIFY(picture.pixelColor(0, 10).lightness() < picture.pixelColor(picture.width() - 1, 10).lightness());

    // Fixed size: the window cannot be resized, by the user or by the program.
    QCOMPARE(pWindow->minimumSize(), pWindow->size());
    QCOMPARE(pWindow->maximumSize(), pWindow->size());
    const QSize before = pWindow->size();
    // Qt clamps resize() to the minimum and maximum size. As both equal the current size, the
    // request for 100 x 80 more pixels must change nothing.
    pWindow->resize(before + QSize(100, 80));
    QCOMPARE(pWindow->size(), before);

    const Qt::WindowFlags flags = pWindow->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    // The comparison is exact, so a sizing border or a maximize box added to the style fails as
    // surely as a missing caption.
    QCOMPARE(run.Frame()->GetStyle(), WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
}

void TestAppStartup::startUpMakesDocumentFrameAndViewAndConnectsThem()
{
    RunningApp run;
    QVERIFY(run.bStarted);
    CDrovikDoc* pDoc = run.Doc();
    QVERIFY(pDoc);
    // The links are checked in both directions: the view's document, the document's view, and the
    // view's own m_pChatDoc pointer, which has to name the same object.
    QCOMPARE(run.View()->GetDocument(), pDoc);
    // The document was started after the view was attached: it found its view.
    QCOMPARE(pDoc->m_pView, run.View());
    QCOMPARE(run.View()->m_pChatDoc, pDoc);
    QCOMPARE(pDoc->GetTitle().str(), std::string("Untitled"));
    QVERIFY(pDoc->GetPathName().IsEmpty());
    // Starting the program alone must not give the document a socket.
    QVERIFY(!pDoc->m_pSocket);
    QCOMPARE(run.View()->GetParentFrame(), run.Window());
}

void TestAppStartup::menuBarHoldsFileAndHelp()
{
    RunningApp run;
    QVERIFY(run.bStarted);
    const QList<QAction*> bar = run.Window()->menuBar()->actions();
    QCOMPARE(bar.size(), 2);
    QCOMPARE(bar[0]->text(), QStringLiteral("&File"));
    QCOMPARE(bar[1]->text(), QStringLiteral("&Help"));

    const QList<QAction*> file = bar[0]->menu()->actions();
    // The separator counts as an action, so Exit is at index 1 although it is the only command in
    // the menu.
    QCOMPARE(file.size(), 2);
    QVERIFY(file[0]->isSeparator());
    QCOMPARE(file[1]->text(), QStringLiteral("E&xit"));
    // The action's data carries the command identifier, which ties the menu text to the command it
    // sends.
    QCOMPARE(file[1]->data().toUInt(), ID_APP_EXIT);
    // The leading separator is drawn, as the menu resource has it: a line darker
    // than the menu around it, above Exit.
    QMenu* pFile = bar[0]->menu();
    // QMenu by default hides separators at the start of a menu. With collapsing left on, the
    // separator above Exit would not be drawn and the picture check below would fail.
    QVERIFY(!pFile->separatorsCollapsible());
    // popup() returns at once, whereas exec() would block until the menu closed. The menu has to
    // be on the screen before its geometry and picture are taken.
    pFile->popup(run.Window()->mapToGlobal(QPoint(0, run.Window()->menuBar()->height())));
    QVERIFY(QTest::qWaitForWindowExposed(pFile));
    const QRect separator = pFile->actionGeometry(file[0]);
    QVERIFY(separator.height() > 0);
    QVERIFY(separator.bottom() < pFile->actionGeometry(file[1]).top());
    const QImage menuPicture = pFile->grab().toImage();
    pFile->hide();
    // Each value starts at the opposite end of the range, so the first pixel sampled replaces
    // both.
    int darkest = 255, lightest = 0;
    // The scan goes down the middle of the separator and two pixels beyond it on either side, so
    // that it takes in the menu background as well as the line.
    for (int y = separator.top() - 2; y <= separator.bottom() + 2; ++y)
    {
        const int lightness = menuPicture.pixelColor(separator.center().x(), y).lightness();
        darkest = std::min(darkest, lightness);
        lightest = std::max(lightest, lightness);
    }
    // The line must differ from the background by more than 30 steps of lightness. For example,
    // 160 against 239 passes as 190 < 239, while a flat menu of 239 throughout gives 269 < 239 and
    // fails.
    QVERIFY2(darkest + 30 < lightest, qPrintable(QStringLiteral("%1 %2").arg(darkest).arg(lightest)));

    const QList<QAction*> help = bar[1]->menu()->actions();
    QCOMPARE(help.size(), 1);
    QCOMPARE(help[0]->text(), QStringLiteral("&About Drovik..."));
    QCOMPARE(help[0]->data().toUInt(), ID_APP_ABOUT);

    // Exit closes the window without a question.
    QVERIFY(run.Window()->isVisible());
    // trigger() delivers the command before it returns, so the window's state can be checked
    // straight afterwards without waiting for events.
    file[1]->trigger();
    QVERIFY(!run.Window()->isVisible());
    QVERIFY(!QApplication::activeModalWidget());
}

void TestAppStartup::accelerators_data()
{
    // The index is the entry's place in the accelerator table, so the rows check the order of the
    // table as well as its contents.
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("flags");
    QTest::addColumn<unsigned>("key");
    QTest::addColumn<unsigned>("command");

    // Every combination includes FVIRTKEY because the table's keys are virtual key codes. For
    // letters, the code is that of the capital letter.
    const int ctrl = FVIRTKEY | FCONTROL, shift = FVIRTKEY | FSHIFT, alt = FVIRTKEY | FALT;
    QTest::newRow("Ctrl+C copy") << 0 << ctrl << unsigned('C') << ID_EDIT_COPY;
    // The menus offer only Exit and About, so commands such as this one have an accelerator but no
    // menu item.
    QTest::newRow("Ctrl+N new") << 1 << ctrl << unsigned('N') << ID_FILE_NEW;
    QTest::newRow("Ctrl+O open") << 2 << ctrl << unsigned('O') << ID_FILE_OPEN;
    QTest::newRow("Ctrl+S save") << 3 << ctrl << unsigned('S') << ID_FILE_SAVE;
    QTest::newRow("Ctrl+V paste") << 4 << ctrl << unsigned('V') << ID_EDIT_PASTE;
    QTest::newRow("Alt+Backspace undo") << 5 << alt << VK_BACK << ID_EDIT_UNDO;
    QTest::newRow("Shift+Delete cut") << 6 << shift << VK_DELETE << ID_EDIT_CUT;
    // The cast is needed because Qt Test requires each value to have exactly the type its column
    // was declared with, here int.
    QTest::newRow("F6 next pane") << 7 << int(FVIRTKEY) << VK_F6 << ID_NEXT_PANE;
    QTest::newRow("Shift+F6 previous pane") << 8 << shift << VK_F6 << ID_PREV_PANE;
    QTest::newRow("Ctrl+Insert copy") << 9 << ctrl << VK_INSERT << ID_EDIT_COPY;
    QTest::newRow("Shift+Insert paste") << 10 << shift << VK_INSERT << ID_EDIT_PASTE;
    QTest::newRow("Ctrl+X cut") << 11 << ctrl << unsigned('X') << ID_EDIT_CUT;
    QTest::newRow("Ctrl+Z undo") << 12 << ctrl << unsigned('Z') << ID_EDIT_UNDO;
}

void TestAppStartup::accelerators()
{
    QFETCH(int, index);
    QFETCH(int, flags);
    QFETCH(unsigned, key);
    QFETCH(unsigned, command);
    const AcceleratorTable* pTable = FindDrovikAccelerators(IDR_MAINFRAME);
    QVERIFY(pTable);
    // Thirteen entries match the rows 0 to 12, so an extra entry can't go unnoticed. The check
    // also comes before the indexing below, which would otherwise read past the end of a shorter
    // table.
    QCOMPARE(pTable->entries.size(), size_t(13));
    const AcceleratorEntry& entry = pTable->entries[static_cast<size_t>(index)];
    QCOMPARE(int(entry.fVirt), flags);
    QCOMPARE(entry.key, key);
    QCOMPARE(entry.cmd, command);
}

void TestAppStartup::iconAndVersion()
{
    RunningApp run;
    QVERIFY(run.bStarted);
    const QIcon icon = run.Window()->windowIcon();
    QVERIFY(!icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    QVERIFY(sizes.contains(QSize(16, 16)));
    QVERIFY(sizes.contains(QSize(32, 32)));
    // A white capital C on dark blue: the corner is dark blue, the middle has white.
    const QImage image = icon.pixmap(QSize(32, 32)).toImage();
    const QColor corner = image.pixelColor(1, 1);
    // The margin of 40 demands a clearly blue corner rather than one exact shade; black, grey and
    // white all fail because their red and blue are equal.
    QVERIFY2(corner.blue() > corner.red() + 40, qPrintable(corner.name()));
    bool bWhite = false;
    // Walks along the middle row and stops at the first near-white pixel. The letter's exact
    // position doesn't matter, and the threshold of 200 leaves room for smoothed edges.
    for (int x = 4; x < 28 && !bWhite; ++x)
        bWhite = image.pixelColor(x, 16).lightness() > 200;
    QVERIFY(bWhite);
    // The document icon exists as a resource, though nothing shows it.
    QVERIFY(!LoadDrovikIcon(IDI_DOCUMENT).isNull());

    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.0.0.1"));
    // Looking the strings up by name makes the checks independent of their order. A missing name
    // yields an empty string, which fails the comparison.
    QMap<QString, QString> strings;
    for (const VersionString& s : DrovikVersionInfo().strings)
        strings.insert(QString::fromUtf8(s.name), QString::fromUtf8(s.value));
    QCOMPARE(strings.value("FileDescription"), QStringLiteral("Drovik MFC Application"));
    QCOMPARE(strings.value("InternalName"), QStringLiteral("Drovik"));
    QCOMPARE(strings.value("OriginalFilename"), QStringLiteral("Drovik.EXE"));
    QCOMPARE(strings.value("ProductName"), QStringLiteral("Drovik Application"));
    // This form, with commas and spaces, is separate from the dotted application version checked
    // above; a change of version has to reach both.
    QCOMPARE(strings.value("FileVersion"), QStringLiteral("1, 0, 0, 1"));
}

void TestAppStartup::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QStringList>("unsupported");

    QTest::newRow("nothing") << QStringList() << QString() << QStringList();
    QTest::newRow("a file name") << QStringList{"notes.txt"} << "notes.txt" << QStringList();
    // Arguments that begin with a dash are collected unchanged and in order, and leave the file
    // name empty.
    QTest::newRow("switches") << QStringList{"-Embedding", "--unregister"} << QString()
                              << QStringList{"-Embedding", "--unregister"};
    // The switch does not take the next argument as its value: "a.txt" becomes the file name. Only
    // the first name counts, so "b.txt" appears in neither result.
    QTest::newRow("a switch and a file") << QStringList{"-p", "a.txt", "b.txt"} << "a.txt" << QStringList{"-p"};
}

void TestAppStartup::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, fileName);
    QFETCH(QStringList, unsupported);
    CCommandLineInfo info;
    // The list holds only the arguments, without the program name. ParseArguments is static, so no
    // application object is needed.
    CWinApp::ParseArguments(arguments, info);
    QCOMPARE(QString::fromStdString(info.m_strFileName.str()), fileName);
    QStringList got;
    for (const CString& s : info.m_unsupported)
        got << QString::fromStdString(s.str());
    QCOMPARE(got, unsupported);
}

void TestAppStartup::profileIsMadeOnTheFirstStartAndKeptAfterwards_data()
{
    // A null QString and an empty one mean different things here: QString() leaves the directory
    // out, while "" creates a profile file of zero bytes.
    QTest::addColumn<QString>("existingProfile");  // null: no profile directory at all
    QTest::addColumn<QString>("expectedProfile");

    QTest::newRow("no profile yet") << QString() << "[Settings]\n";
    QTest::newRow("empty profile file") << ""
                                        << "[Settings]\n";
    // The existing text doesn't end in a newline, so one has to be added before the section
    // header. Otherwise the result would be "key=value[Settings]".
    QTest::newRow("profile without the section") << "[Other]\nkey=value"
                                                 << "[Other]\nkey=value\n[Settings]\n";
    QTest::newRow("profile with the section") << "[Settings]\nPreviewPages=0\n"
                                              << "[Settings]\nPreviewPages=0\n";
}

void TestAppStartup::profileIsMadeOnTheFirstStartAndKeptAfterwards()
{
    QFETCH(QString, existingProfile);
    QFETCH(QString, expectedProfile);
    // Each row needs a directory of its own, because the one shared by the other tests may already
    // hold a profile from an earlier start.
    QTemporaryDir config;
    QVERIFY(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    const QString profile = config.path() + "/" + kProfileDir + "/Drovik.conf";
    if (!existingProfile.isNull())
    {
        QVERIFY(QDir().mkpath(QFileInfo(profile).absolutePath()));
        // The file is closed, and its text written out, when this block ends, which is before the
        // application reads it.
        QFile file(profile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(existingProfile.toUtf8());
    }

    {
        // The block destroys the application before the snapshot, so whatever is written on the
        // way out is included in the comparison.
        RunningApp first;
        QVERIFY(first.bStarted);
        QCOMPARE(first.app->GetProfilePath(), profile);
    }
    const QMap<QString, QByteArray> afterFirst = Snapshot(config.path());
    // QMap keeps its keys sorted, so the directory's key comes before that of the file in it. The
    // exact list also rules out stray files beside the profile.
    QCOMPARE(afterFirst.keys(), QStringList({QString(kProfileDir) + "/", QString(kProfileDir) + "/Drovik.conf"}));
    QCOMPARE(QString::fromUtf8(afterFirst.value(QString(kProfileDir) + "/Drovik.conf")), expectedProfile);
    // Snapshot() compares only names and bytes; the time of change can also reveal a profile that
    // was rewritten with the same contents.
    const QDateTime modified = QFileInfo(profile).lastModified();

    {
        RunningApp second;
        QVERIFY(second.bStarted);
    }
    QCOMPARE(Snapshot(config.path()), afterFirst);
    QCOMPARE(QFileInfo(profile).lastModified(), modified);
}

void TestAppStartup::socketFailureShowsTheMessageAndStopsBeforeAnyWindow()
{
    AfxSetSocketInitHook(&FailingSocketInit);
    QTemporaryDir config;
    QVERIFY(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());

    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QList<QWidget*> otherWindows;
    // Must be in place before InitInstance(), which doesn't return until the message box is
    // answered. The box is gone by then, so the lambda copies its properties into the locals above
    // for checking afterwards.
    NextModal<QMessageBox> answer([&](QMessageBox* pBox) {
        caption = pBox->windowTitle();
        text = pBox->text();
        icon = pBox->icon();
        buttons = pBox->standardButtons();
        // A main window counts even when hidden, so this also catches a frame that was created too
        // early but not yet shown.
        for (QWidget* pTop : QApplication::topLevelWidgets())
            if (pTop != pBox && (pTop->isVisible() || qobject_cast<QMainWindow*>(pTop)))
                otherWindows << pTop;
        Press(pBox, QMessageBox::Ok);
    });
    // The application is built directly rather than through RunningApp so that the return value of
    // InitInstance() and the members left behind can be examined.
    CDrovikApp app;
    const BOOL bStarted = app.InitInstance();

    // Checked first, because without a box the captured values would still be the initial ones and
    // the later failures would be misleading.
    QVERIFY(answer.Seen());
    QCOMPARE(bStarted, FALSE);
    QCOMPARE(caption, QStringLiteral("Drovik"));
    QCOMPARE(text, QStringLiteral("Windows sockets initialization failed."));
    QCOMPARE(icon, QMessageBox::Warning);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(otherWindows.isEmpty());
    QVERIFY(!app.m_pMainWnd);
    QVERIFY(!app.GetFirstDocTemplate());
    // Nothing after the socket start ran: not even the profile was made.
    QVERIFY(Snapshot(config.path()).isEmpty());
}

// Runs the built program as a separate process, since the exit code can't be observed from the
// in-process test above.
void TestAppStartup::socketFailureEndsTheProgramWithAnError()
{
    QTemporaryDir config;
    QVERIFY(config.isValid());
    QProcess drovik;
    // Starts from the inherited environment, so that whatever the program needs from it to load
    // and run is still there, and changes only the variables below.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("DROVIK_TEST_SOCKET_INIT_FAIL", "1");
    env.insert("DROVIK_TEST_ANSWER_MESSAGE_BOXES", "1");
    drovik.setProcessEnvironment(env);
    drovik.start(QStringLiteral(DROVIK_BINARY), QStringList());
    // The limit is in milliseconds, so two minutes. A program that can't be started fails here
    // too.
    QVERIFY2(drovik.waitForFinished(120000), "drovik did not end");
    const QString err = QString::fromUtf8(drovik.readAllStandardError());
    // An exit code means something only after a normal exit, so a crash is ruled out before the
    // code is examined.
    QCOMPARE(drovik.exitStatus(), QProcess::NormalExit);
    QVERIFY(drovik.exitCode() != 0);
    // Exactly one message box, captioned with the title, with the exclamation icon
    // and only OK, while no other window was on the screen.
    QCOMPARE(err.count(QStringLiteral("message box:")), 1);
    // The placeholders are filled with the numeric values of Qt's enumerators: Warning is 2 and Ok
    // is 1024, so the line must contain "icon=2 buttons=1024". Exact equality of the button value
    // excludes any second button.
    QVERIFY2(err.contains(QStringLiteral("message box: caption=\"Drovik\" text=\"Windows sockets "
                                         "initialization failed.\" icon=%1 buttons=%2 other-windows=0")
                              .arg(int(QMessageBox::Warning))
                              .arg(int(QMessageBox::Ok))),
             qPrintable(err));
    QVERIFY(Snapshot(config.path()).isEmpty());
}

void TestAppStartup::helpAndVersionAnswerWithoutADisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("output");  // the whole of standard output; empty: see below

    // The compiler joins the adjacent literals into one, so DROVIK_VERSION has to be defined as a
    // string literal.
    const QString strVersion = QStringLiteral("drovik " DROVIK_VERSION "\n");
    QTest::newRow("--version") << QStringList{"--version"} << strVersion;
    QTest::newRow("-v") << QStringList{"-v"} << strVersion;
    // An option is honoured even when a file name stands before it.
    QTest::newRow("--version after a file name") << QStringList{"notes.txt", "--version"} << strVersion;
    QTest::newRow("--help") << QStringList{"--help"} << QString();
    QTest::newRow("-h") << QStringList{"-h"} << QString();
}

void TestAppStartup::helpAndVersionAnswerWithoutADisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, output);
    QTemporaryDir config;
    QVERIFY(config.isValid());
    QProcess drovik;
    // The X11 platform with no display to open: any attempt at a window would fail.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("XDG_CONFIG_HOME", config.path());
    drovik.setProcessEnvironment(env);
    drovik.start(QStringLiteral(DROVIK_BINARY), arguments);
    QVERIFY2(drovik.waitForFinished(60000), "drovik did not end");
    const QString out = QString::fromUtf8(drovik.readAllStandardOutput());
    const QString err = QString::fromUtf8(drovik.readAllStandardError());
    QCOMPARE(drovik.exitStatus(), QProcess::NormalExit);
    QVERIFY2(drovik.exitCode() == 0, qPrintable(err));
    // Only the first line of the help and the two option names are checked, so the descriptions
    // can be reworded without breaking the test.
    if (output.isEmpty())
    {
        QVERIFY2(out.startsWith(QStringLiteral("Usage: drovik [options]\n")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("--help")) && out.contains(QStringLiteral("--version")), qPrintable(out));
    }
    else
    {
        QCOMPARE(out, output);
    }
    // Even a warning from Qt on standard error fails the test, and its text is shown.
    QVERIFY2(err.isEmpty(), qPrintable(err));
    // The answer must come before the profile is made, so the configuration directory stays empty.
    QVERIFY(Snapshot(config.path()).isEmpty());
}

void TestAppStartup::fileNameOnTheCommandLineStartsNormally_data()
{
    QTest::addColumn<QString>("file");  // relative to a scratch folder; empty: no argument
    QTest::addColumn<bool>("exists");
    QTest::newRow("no argument") << QString() << false;
    QTest::newRow("an existing file") << QStringLiteral("notes.txt") << true;
    QTest::newRow("a file that does not exist") << QStringLiteral("missing.txt") << false;
}

void TestAppStartup::fileNameOnTheCommandLineStartsNormally()
{
    QFETCH(QString, file);
    QFETCH(bool, exists);
    QTemporaryDir config, files;
    QVERIFY(config.isValid() && files.isValid());
    // With an empty name this is the scratch folder itself, not a file in it.
    const QString path = files.filePath(file);
    if (exists)
    {
        // The block closes the file, so its contents are on disk before the program starts.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a chat\n");
    }
    QProcess drovik;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("DROVIK_TEST_ANSWER_MESSAGE_BOXES", "1");
    env.insert("DROVIK_TEST_REPORT_START", "1");
    drovik.setProcessEnvironment(env);
    // The program gets the full path, so the result doesn't depend on its working directory.
    drovik.start(QStringLiteral(DROVIK_BINARY), file.isEmpty() ? QStringList() : QStringList{path});
    // Nobody closes the window here: the program has to report its start and end on its own,
    // within the limit.
    QVERIFY2(drovik.waitForFinished(120000), "drovik did not end");
    const QString err = QString::fromUtf8(drovik.readAllStandardError());
    QCOMPARE(drovik.exitStatus(), QProcess::NormalExit);
    QCOMPARE(drovik.exitCode(), 0);
    // The one window, with the chat form, and no message box on the way.
    QCOMPARE(err.count(QStringLiteral("window:")), 1);
    QVERIFY2(err.contains(QStringLiteral("window: title=\"hat \" main=1 form=721x474\n")), qPrintable(err));
    QVERIFY2(!err.contains(QStringLiteral("message box:")), qPrintable(err));
    // The file is neither read into anything nor written: it stays as it was.
    QCOMPARE(QFileInfo::exists(path), exists || file.isEmpty());
    if (exists)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("not a chat\n"));
    }
}

// Supplies main() with a QApplication, which the widgets need. The moc output is included after it
// because the class with Q_OBJECT is defined in a source file rather than a header.
QTEST_MAIN(TestAppStartup)
#include "test_app_startup.moc"
