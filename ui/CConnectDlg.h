// Asks for the server's address and port before connecting.
#pragma once

#include "framework/controls/CEdit.h"
#include "framework/dialogs/CDialog.h"

class CConnectDlg : public CDialog
{
public:
    // The defaults below are set anew for each object, so a dialog created per connection attempt
    // starts from them again.
    explicit CConnectDlg(CWnd* pParent = nullptr);

    BOOL OnCmdMsg(UINT nID, int nCode) override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    void OnDlgOk();
    void OnDlgCancel();

    CEdit m_editPort;
    CEdit m_editServer;
    // CDrovikView::OnButtonConnect takes both values only after IDOK.
    CString m_strServer = "localhost";
    UINT m_nPort = 9999;
};
