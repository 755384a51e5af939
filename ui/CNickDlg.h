// Asks for a new nick while connected.
#pragma once

#include "framework/dialogs/CDialog.h"

class CNickDlg : public CDialog
{
public:
    explicit CNickDlg(CWnd* pParent = nullptr);

    BOOL OnCmdMsg(UINT nID, int nCode) override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    void OnDlgCancel();
    void OnDlgOk();
    // A blank anywhere in the field empties it and shows the nick rules.
    void OnUpdateNewNick();

    CString m_strNick;
};
