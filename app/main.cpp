// Starts Drovik.
//
// --help and --version are answered before any window system is touched, so that
// they work on a machine without a display.
//
// Three environment variables let the test suite drive the real program through
// its start-up and its failure to start:
//   DROVIK_TEST_SOCKET_INIT_FAIL=1      the socket layer refuses to start;
//   DROVIK_TEST_ANSWER_MESSAGE_BOXES=1  every message box is reported on stderr
//                                       (caption, text, icon, other windows on
//                                       screen) and then answered with its
//                                       default button, as a user would;
//   DROVIK_TEST_REPORT_START=1          once the message loop runs, the windows
//                                       on screen are reported on stderr (title,
//                                       size of the chat form) and the program
//                                       ends as File, Exit ends it.

#include "app/CDrovikApp.h"
#include "framework/docview/CFrameWnd.h"
#include "framework/docview/CView.h"
#include "framework/socket/CAsyncSocket.h"
#include "res/VersionInfo.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void AnswerMessageBoxes(QObject* pOwner)
{
    auto* pTimer = new QTimer(pOwner);
    QObject::connect(pTimer, &QTimer::timeout, pOwner, [] {
        auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!pBox || !pBox->isVisible())
            return;
        int nOtherWindows = 0;
        for (QWidget* pWindow : QApplication::topLevelWidgets())
            if (pWindow != pBox && pWindow->isVisible())
                ++nOtherWindows;
        std::fprintf(stderr, "message box: caption=\"%s\" text=\"%s\" icon=%d buttons=%d other-windows=%d\n",
                     pBox->windowTitle().toUtf8().constData(), pBox->text().toUtf8().constData(),
                     static_cast<int>(pBox->icon()), static_cast<int>(pBox->standardButtons()), nOtherWindows);
        std::fflush(stderr);
        if (QAbstractButton* pButton = pBox->defaultButton())
            pButton->click();
        else
            pBox->reject();
    });
    pTimer->start(20);
}

const char kHelp[] = "Usage: drovik [options]\n"
                     "Desktop client for Drovik chat servers.\n"
                     "\n"
                     "Options:\n"
                     "  -h, --help     Displays help on commandline options.\n"
                     "  -v, --version  Displays version information.\n"
                     "\n"
                     "Any other option is reported and ignored; the client starts as usual. Qt's own\n"
                     "options, such as -platform and -display, apply.\n";

// Returns true when the command line asked for help or the version, which have
// then been printed.
bool AnswerInformationOptions(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            std::fputs(kHelp, stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0)
        {
            std::printf("drovik %s\n", DrovikVersionText().toUtf8().constData());
            return true;
        }
    }
    return false;
}

// Reports what a user would see once the program is up, then closes its window.
void ReportStartThenExit(CDrovikApp* pApp)
{
    QTimer::singleShot(0, pApp->m_pMainWnd->GetSafeHwnd(), [pApp] {
        for (QWidget* pWindow : QApplication::topLevelWidgets())
        {
            if (!pWindow->isVisible())
                continue;
            const QWidget* pView =
                pApp->m_pMainWnd->GetActiveView() ? pApp->m_pMainWnd->GetActiveView()->GetSafeHwnd() : nullptr;
            const bool bMain = pWindow == pApp->m_pMainWnd->GetSafeHwnd();
            std::fprintf(stderr, "window: title=\"%s\" main=%d form=%dx%d\n",
                         pWindow->windowTitle().toUtf8().constData(), bMain ? 1 : 0,
                         bMain && pView ? pView->width() : 0, bMain && pView ? pView->height() : 0);
        }
        std::fflush(stderr);
        pApp->OnAppExit();
    });
}

}  // namespace

int main(int argc, char* argv[])
{
    if (AnswerInformationOptions(argc, argv))
        return EXIT_SUCCESS;
    QApplication application(argc, argv);
    if (qEnvironmentVariableIntValue("DROVIK_TEST_SOCKET_INIT_FAIL") == 1)
        AfxSetSocketInitHook([]() -> BOOL { return FALSE; });
    if (qEnvironmentVariableIntValue("DROVIK_TEST_ANSWER_MESSAGE_BOXES") == 1)
        AnswerMessageBoxes(&application);

    CDrovikApp theApp;
    if (!theApp.InitInstance())
    {
        theApp.ExitInstance();
        return EXIT_FAILURE;
    }
    if (qEnvironmentVariableIntValue("DROVIK_TEST_REPORT_START") == 1)
        ReportStartThenExit(&theApp);
    return theApp.Run();
}
