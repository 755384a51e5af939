#include "ui/CNickDlg.h"

#include "framework/dialogs/DataExchange.h"
#include "res/resource.h"
#include "ui/NickRule.h"

#include <QWidget>

namespace {
const MessageMapEntry<CNickDlg> kMessageMap[] = {
    {IDC_DLG_CANCEL, BN_CLICKED, &CNickDlg::OnDlgCancel},
    {IDC_DLG_OK, BN_CLICKED, &CNickDlg::OnDlgOk},
    {IDC_NEW_NICK, EN_UPDATE, &CNickDlg::OnUpdateNewNick},
};
}  // namespace

CNickDlg::CNickDlg(CWnd* pParent)
    : CDialog(IDD_CHANGE_NICK, pParent)
{}

BOOL CNickDlg::OnCmdMsg(UINT nID, int nCode)
{
    return RouteMessage(this, kMessageMap, nID, nCode) || CDialog::OnCmdMsg(nID, nCode);
}

void CNickDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_NEW_NICK, m_strNick);
    DDV_MaxChars(pDX, m_strNick, kMaxNickChars);
}

BOOL CNickDlg::OnInitDialog()
{
    const BOOL bFocusFirst = CDialog::OnInitDialog();
    // The label is painted into the picture; screen readers get this instead.
    if (QWidget* pNick = GetDlgItem(IDC_NEW_NICK))
        pNick->setAccessibleName(QStringLiteral("Enter your new nick"));
    return bFocusFirst;
}

void CNickDlg::OnDlgCancel()
{
    EndDialog(IDCANCEL);
}

void CNickDlg::OnDlgOk()
{
    // The field was pulled on every edit; an empty nick changes nothing.
    EndDialog(m_strNick.IsEmpty() ? IDCANCEL : IDOK);
}

void CNickDlg::OnUpdateNewNick()
{
    ApplyNickBlankRule(this, m_strNick);
}
