#include "ui/CJoinDlg.h"

#include "res/resource.h"
#include "ui/CHelpDlg.h"

#include <QWidget>

namespace {
const MessageMapEntry<CJoinDlg> kMessageMap[] = {
    {IDC_DLG_OK, BN_CLICKED, &CJoinDlg::OnDlgOk},
    {IDC_DLG_CANCEL, BN_CLICKED, &CJoinDlg::OnDlgCancel},
    {IDC_JOIN_NICK, EN_CHANGE, &CJoinDlg::OnChangeJoinNick},
};
}  // namespace

CJoinDlg::CJoinDlg(CWnd* pParent) : CDialog(IDD_JOIN, pParent) {}

BOOL CJoinDlg::OnCmdMsg(UINT nID, int nCode)
{
    return RouteMessage(this, kMessageMap, nID, nCode) || CDialog::OnCmdMsg(nID, nCode);
}

void CJoinDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_JOIN_NICK, m_editNick);
    DDX_Text(pDX, IDC_JOIN_NICK, m_strNick);
    DDV_MaxChars(pDX, m_strNick, 10);
}

BOOL CJoinDlg::OnInitDialog()
{
    const BOOL bFocusFirst = CDialog::OnInitDialog();
    // The label is painted into the picture; screen readers get this instead.
    if (QWidget* pNick = m_editNick.GetSafeHwnd())
        pNick->setAccessibleName(QStringLiteral("Enter your nick"));
    return bFocusFirst;
}

void CJoinDlg::OnDlgOk()
{
    // The field was pulled on every edit; without a nick there is nothing to join with.
    EndDialog(m_strNick.GetLength() > 0 ? IDOK : IDCANCEL);
}

void CJoinDlg::OnDlgCancel()
{
    EndDialog(IDCANCEL);
}

void CJoinDlg::OnChangeJoinNick()
{
    // Emptying the field below notifies nobody (it is our own exchange), so the
    // loop ends on the next pull, which finds the field empty.
    for (;;) {
        if (!UpdateData(TRUE))
            return;
        if (m_strNick.FindOneOf(" ") < 0)
            return;
        m_strNick = "";
        UpdateData(FALSE);
        CHelpDlg dlgHelp(this);
        dlgHelp.DoModal();
    }
}
