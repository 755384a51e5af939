// The Drovik application: starts the socket layer, the profile and the one chat
// window, and handles the application's commands.
#pragma once

#include "framework/docview/CWinApp.h"

class CDrovikApp : public CWinApp
{
public:
    // Installs the resources and names the application and its version.
    CDrovikApp();

    // FALSE when the program cannot start; the reason was shown in a message box.
    BOOL InitInstance() override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;

    void OnAppAbout();
    // Closes the main window without a question; nothing is sent to the server.
    void OnAppExit();
};
