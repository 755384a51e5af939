// Asks for the nick to join the discussion with.
#pragma once

#include "framework/controls/CEdit.h"
#include "framework/dialogs/CDialog.h"

class CJoinDlg : public CDialog
{
public:
    explicit CJoinDlg(CWnd* pParent = nullptr);

    BOOL OnCmdMsg(UINT nID, int nCode) override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    void OnDlgOk();
    void OnDlgCancel();
    // A blank anywhere in the field empties it and shows the nick rules.
    void OnChangeJoinNick();

    CEdit m_editNick;
    CString m_strNick;
};
