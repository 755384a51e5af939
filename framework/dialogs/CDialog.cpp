#include "framework/dialogs/CDialog.h"

#include "framework/window/Resources.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPointer>

namespace {

// The window of a dialog. Every way of closing it that Qt knows of (Esc, the
// window manager's close, reject()) becomes an IDCANCEL command, so that the
// dialog's own table decides; Qt's own Enter handling is switched off because
// the dialog manager in CWnd owns Enter.
class CDialogWindow : public QDialog
{
public:
    CDialogWindow(CDialog* pDlg, QWidget* pOwner, Qt::WindowFlags flags)
        : QDialog(pOwner, flags)
        , m_pDlg(pDlg)
    {}

    void reject() override { m_pDlg->OnCmdMsg(IDCANCEL, BN_CLICKED); }
    void accept() override { m_pDlg->OnCmdMsg(IDOK, BN_CLICKED); }

protected:
    void keyPressEvent(QKeyEvent* pEvent) override { QWidget::keyPressEvent(pEvent); }

    void closeEvent(QCloseEvent* pEvent) override
    {
        if (!isVisible())
        {
            pEvent->accept();
            return;
        }
        QPointer<QDialog> guard(this);
        m_pDlg->OnCmdMsg(IDCANCEL, BN_CLICKED);
        // A dialog whose cancel handler chose to stay open stays open.
        if (guard && isVisible())
            pEvent->ignore();
        else
            pEvent->accept();
    }

private:
    CDialog* m_pDlg;
};

const MessageMapEntry<CDialog> kMessageMap[] = {
    {IDOK, BN_CLICKED, &CDialog::OnOK},
    {IDCANCEL, BN_CLICKED, &CDialog::OnCancel},
};

}  // namespace

CDialog::CDialog(int nIDTemplate, CWnd* pParentWnd)
    : m_nIDTemplate(nIDTemplate)
    , m_pParentWnd(pParentWnd)
{}

CDialog::~CDialog() = default;

QWidget* CDialog::OwnerWindow() const
{
    if (m_pParentWnd && m_pParentWnd->GetSafeHwnd())
        return m_pParentWnd->GetSafeHwnd()->window();
    return AfxGetDefaultOwner();
}

int CDialog::DoModal()
{
    const DialogTemplate* pTemplate = AfxFindDialogTemplate(m_nIDTemplate);
    if (!pTemplate)
        return -1;

    // Without a system menu the caption carries no close box.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (pTemplate->style & WS_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    // Parented to its owner, Qt centres the dialog over it when it is shown.
    auto* pDialog = new CDialogWindow(this, OwnerWindow(), flags);
    pDialog->setObjectName(QStringLiteral("dialog%1").arg(m_nIDTemplate));
    pDialog->setWindowTitle(QString::fromUtf8(pTemplate->caption));
    QFont font = QApplication::font();
    font.setPointSize(8);
    pDialog->setFont(font);
    pDialog->setFixedSize(DluToPixelsX(pTemplate->cx), DluToPixelsY(pTemplate->cy));
    SetWidget(pDialog);
    CreateControls(*pTemplate, pDialog);

    m_nModalResult = -1;
    m_bEnded = false;
    // Focus set before the window shows becomes its focus when it does.
    if (OnInitDialog() && !TabStops().empty())
        TabStops().front()->setFocus(Qt::TabFocusReason);
    if (!m_bEnded && GetSafeHwnd())
        pDialog->exec();
    // Gone without an answer (its owner was destroyed, say): a cancel.
    if (!m_bEnded)
        m_nModalResult = IDCANCEL;
    DestroyWindow();
    return m_nModalResult;
}

void CDialog::EndDialog(int nResult)
{
    m_nModalResult = nResult;
    m_bEnded = true;
    if (auto* pDialog = qobject_cast<QDialog*>(GetSafeHwnd()); pDialog && pDialog->isVisible())
        pDialog->done(nResult);
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

BOOL CDialog::OnCmdMsg(UINT nID, int nCode)
{
    return RouteMessage(this, kMessageMap, nID, nCode) || CWnd::OnCmdMsg(nID, nCode);
}
