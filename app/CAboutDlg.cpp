#include "app/CAboutDlg.h"

#include "res/resource.h"

// Without an owner the dialog belongs to the window that is active when it opens.
CAboutDlg::CAboutDlg()
    : CDialog(IDD_ABOUTBOX)
{}

// The box shows fixed text only: nothing to exchange.
void CAboutDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
}
