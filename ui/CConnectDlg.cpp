/*
 * Runs the form that collects a server address and port, and closes with IDOK only once both have
 * been read and accepted. DoDataExchange ties the controls to the public members, which the caller
 * reads after DoModal.
 */
#include "ui/CConnectDlg.h"

#include "framework/dialogs/DataExchange.h"
#include "res/resource.h"

#include <QWidget>

namespace {
const MessageMapEntry<CConnectDlg> kMessageMap[] = {
    {IDC_DLG_OK, BN_CLICKED, &CConnectDlg::OnDlgOk},
    {IDC_DLG_CANCEL, BN_CLICKED, &CConnectDlg::OnDlgCancel},
};
}  // namespace

CConnectDlg::CConnectDlg(CWnd* pParent)
    : CDialog(IDD_CONNECT, pParent)
{}

BOOL CConnectDlg::OnCmdMsg(UINT nID, int nCode)
{
    return RouteMessage(this, kMessageMap, nID, nCode) || CDialog::OnCmdMsg(nID, nCode);
}

void CConnectDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_PORT, m_editPort);
    DDX_Control(pDX, IDC_SERVER, m_editServer);
    DDX_Text(pDX, IDC_SERVER, m_strServer);
    DDX_Text(pDX, IDC_PORT, m_nPort);
    // Stands after the DDX_Text for the port, so that it checks the value just read: 1 and 65000
    // pass, 0 does not.
    DDV_MinMaxUInt(pDX, m_nPort, 1, 65000);
}

BOOL CConnectDlg::OnInitDialog()
{
    const BOOL bFocusFirst = CDialog::OnInitDialog();
    // The labels are painted into the picture; screen readers get these instead.
    if (QWidget* pServer = m_editServer.GetSafeHwnd())
        pServer->setAccessibleName(QStringLiteral("Server's address"));
    if (QWidget* pPort = m_editPort.GetSafeHwnd())
        pPort->setAccessibleName(QStringLiteral("Port number"));
    return bFocusFirst;
}

void CConnectDlg::OnDlgOk()
{
    // A failed exchange or range check keeps the dialog open for correction.
    if (UpdateData(TRUE))
        EndDialog(IDOK);
}

void CConnectDlg::OnDlgCancel()
{
    EndDialog(IDCANCEL);
}
