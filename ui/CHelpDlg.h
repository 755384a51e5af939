// The nick rules, shown when a nick field is given a blank.
#pragma once

#include "framework/dialogs/CDialog.h"

class CHelpDlg : public CDialog
{
public:
    explicit CHelpDlg(CWnd* pParent = nullptr);

    BOOL OnCmdMsg(UINT nID, int nCode) override;
    BOOL OnInitDialog() override;

    void OnDlgOk();
};
