// The main window: a fixed-size frame around the chat form.
#pragma once

#include "framework/docview/CFrameWnd.h"

class CMainFrame : public CFrameWnd
{
public:
    // A caption with the system menu and the minimise box; no maximise box and no
    // sizing border, since the form has one size.
    BOOL PreCreateWindow(CREATESTRUCT& cs) override;
    int OnCreate(const CREATESTRUCT& cs) override;

protected:
    BOOL OnFrameCmdMsg(UINT nID, int nCode) override;
};
