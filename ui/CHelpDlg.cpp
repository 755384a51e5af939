#include "ui/CHelpDlg.h"

#include "res/resource.h"

#include <QLabel>
#include <QWidget>

namespace {
const MessageMapEntry<CHelpDlg> kMessageMap[] = {
    {IDC_DLG_OK, BN_CLICKED, &CHelpDlg::OnDlgOk},
};

// What the picture says, for those who cannot see it.
const char kRulesText[] = "Nick name rules:\nNO WHITE SIGNS at the begining\nMaximum 10 signs";
}  // namespace

CHelpDlg::CHelpDlg(CWnd* pParent)
    : CDialog(IDD_NICK_HELP, pParent)
{}

BOOL CHelpDlg::OnCmdMsg(UINT nID, int nCode)
{
    return RouteMessage(this, kMessageMap, nID, nCode) || CDialog::OnCmdMsg(nID, nCode);
}

BOOL CHelpDlg::OnInitDialog()
{
    const BOOL bFocusFirst = CDialog::OnInitDialog();
    // The picture is the template's only static and has no id.
    if (QWidget* pDialog = GetSafeHwnd())
    {
        for (QLabel* pLabel : pDialog->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        {
            if (!pLabel->pixmap().isNull())
                pLabel->setAccessibleDescription(QString::fromUtf8(kRulesText));
        }
    }
    return bFocusFirst;
}

void CHelpDlg::OnDlgOk()
{
    EndDialog(0);
}
