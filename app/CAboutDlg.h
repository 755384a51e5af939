// The About box: the logo, the author line and OK.
#pragma once

#include "framework/dialogs/CDialog.h"

class CAboutDlg : public CDialog
{
public:
    CAboutDlg();

    void DoDataExchange(CDataExchange* pDX) override;
};
