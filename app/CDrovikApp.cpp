/*
 * Brings the program up in two stages, then answers the application's menu commands. The
 * constructor installs the resources and the names first, because InitInstance takes its error
 * text and the frame's resources from them. Commands enter through OnCmdMsg, and those that the
 * table leaves unhandled go on to CWinApp.
 */
#include "app/CDrovikApp.h"

#include "app/CAboutDlg.h"
#include "app/CMainFrame.h"
#include "document/CDrovikDoc.h"
#include "framework/dialogs/MessageBox.h"
#include "framework/docview/CSingleDocTemplate.h"
#include "framework/socket/CAsyncSocket.h"
#include "framework/window/Resources.h"
#include "res/DrovikResources.h"
#include "res/Menus.h"
#include "res/VersionInfo.h"
#include "res/resource.h"
#include "ui/CDrovikView.h"

#include <QGuiApplication>

namespace {
const MessageMapEntry<CDrovikApp> kMessageMap[] = {
    {ID_APP_ABOUT, CN_COMMAND, &CDrovikApp::OnAppAbout},
    {ID_FILE_NEW, CN_COMMAND, &CDrovikApp::OnFileNew},
    {ID_FILE_OPEN, CN_COMMAND, &CDrovikApp::OnFileOpen},
    {ID_APP_EXIT, CN_COMMAND, &CDrovikApp::OnAppExit},
};
}  // namespace

CDrovikApp::CDrovikApp()
{
    InstallDrovikResources();
    QCoreApplication::setApplicationName(QStringLiteral("Drovik"));
    QCoreApplication::setApplicationVersion(DrovikVersionText());
    // Lets the desktop match the window to the installed drovik.desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("drovik"));
}

BOOL CDrovikApp::InitInstance()
{
    // Comes before the document template and the command line, so a failure here leaves no window
    // of the program behind the message box; main then calls ExitInstance and returns
    // EXIT_FAILURE.
    if (!AfxSocketInit())
    {
        AfxMessageBox(AfxLoadString(IDP_SOCKETS_INIT_FAILED), MB_OK | MB_ICONEXCLAMATION);
        return FALSE;
    }
    // Qt's styles draw the controls in 3D already; nothing to switch on.

    SetRegistryKey("Local AppWizard-Generated Applications");
    LoadStdProfileSettings(0);

    AddDocTemplate(CSingleDocTemplate::Make<CDrovikDoc, CMainFrame, CDrovikView>(IDR_MAINFRAME,
                                                                                 DrovikFrameResources(IDR_MAINFRAME)));

    CCommandLineInfo cmdInfo;
    ParseCommandLine(cmdInfo);
    if (!ProcessShellCommand(cmdInfo))
        return FALSE;

    // Nothing above assigns m_pMainWnd directly: this relies on a successful ProcessShellCommand
    // having left it set.
    m_pMainWnd->ShowWindow();
    m_pMainWnd->UpdateWindow();
    return TRUE;
}

BOOL CDrovikApp::OnCmdMsg(UINT nID, int nCode)
{
    return RouteMessage(this, kMessageMap, nID, nCode) || CWinApp::OnCmdMsg(nID, nCode);
}

void CDrovikApp::OnAppAbout()
{
    CAboutDlg aboutDlg;
    aboutDlg.DoModal();
}

void CDrovikApp::OnAppExit()
{
    // Without a main window, or once its widget is gone, the command does nothing.
    if (m_pMainWnd && m_pMainWnd->GetSafeHwnd())
        m_pMainWnd->GetSafeHwnd()->close();
}
