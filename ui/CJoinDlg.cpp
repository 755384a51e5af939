#include "ui/CJoinDlg.h"

#include "framework/dialogs/DataExchange.h"
#include "res/resource.h"
#include "ui/NickRule.h"

#include <QWidget>

namespace {
const MessageMapEntry<CJoinDlg> kMessageMap[] = {
    {IDC_DLG_OK, BN_CLICKED, &CJoinDlg::OnDlgOk},
    {IDC_DLG_CANCEL, BN_CLICKED, &CJoinDlg::OnDlgCancel},
    {IDC_JOIN_NICK, EN_CHANGE, &CJoinDlg::OnChangeJoinNick},
};
}  // namespace

CJoinDlg::CJoinDlg(CWnd* pParent)
    : CDialog(IDD_JOIN, pParent)
{}

BOOL CJoinDlg::OnCmdMsg(UINT nID, int nCode)
{
    return RouteMessage(this, kMessageMap, nID, nCode) || CDialog::OnCmdMsg(nID, nCode);
}

void CJoinDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_JOIN_NICK, m_editNick);
    DDX_Text(pDX, IDC_JOIN_NICK, m_strNick);
    DDV_MaxChars(pDX, m_strNick, kMaxNickChars);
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
    ApplyNickBlankRule(this, m_strNick);
}
