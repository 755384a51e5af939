/*
 * Turns a dialog template into Qt widgets, sends their notifications and the dialog keys to
 * OnCmdMsg, and finds an owner for new windows. CreateControls fills the id map, the tab stops and
 * the default button id; GetDlgItem, HandleDialogKey and CDataExchange look controls up there
 * until DestroyWindow empties it. Control notifications pass through OnControlNotify, which
 * UpdateData silences while DoDataExchange runs. The owner functions at the end keep one main
 * window and search the open modal dialogs below it.
 */
#include "framework/window/CWnd.h"

#include "framework/controls/CLineEditWidget.h"
#include "framework/controls/CListBoxWidget.h"
#include "framework/controls/CTextField.h"
#include "framework/controls/transcript/CTranscriptView.h"
#include "framework/window/Resources.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include <cstdint>
#include <string>
#include <utility>

namespace {

// Sends the dialog manager's keys to the window before the focused control sees them.
class CDialogKeyFilter : public QObject
{
public:
    // Qt deletes the filter together with pParent. pWnd is not owned and must stay alive as long
    // as the filtered widgets can receive keys.
    CDialogKeyFilter(CWnd* pWnd, QObject* pParent)
        : QObject(pParent)
        , m_pWnd(pWnd)
    {}

    bool eventFilter(QObject* pWatched, QEvent* pEvent) override
    {
        // True stops the key here; false lets the control have it. A key the control then ignores
        // travels up to its parent, which carries the same filter, so it can be examined again
        // with the parent as pFocus.
        if (pEvent->type() == QEvent::KeyPress)
            return m_pWnd->HandleDialogKey(static_cast<QKeyEvent*>(pEvent), qobject_cast<QWidget*>(pWatched));
        return QObject::eventFilter(pWatched, pEvent);
    }

private:
    CWnd* m_pWnd;
};

}  // namespace

CWnd::~CWnd()
{
    // The QPointer reads null once Qt has destroyed the widget, so nothing is deleted twice.
    delete m_pWidget.data();
}

void CWnd::DestroyWindow()
{
    // The members are emptied before the delete, so code that runs during the widget's destruction
    // finds no control through GetDlgItem instead of a dying one.
    QWidget* pWidget = m_pWidget.data();
    m_pWidget = nullptr;
    m_controls.clear();
    m_tabStops.clear();
    m_nDefaultButton = 0;
    delete pWidget;
}

QWidget* CWnd::GetDlgItem(int nID) const
{
    auto it = m_controls.find(nID);
    return it == m_controls.end() ? nullptr : it->second;
}

UINT CWnd::IsDlgButtonChecked(int nID) const
{
    // qobject_cast passes null through, so an unknown id ends as BST_UNCHECKED too.
    const auto* pCheck = qobject_cast<const QCheckBox*>(GetDlgItem(nID));
    return pCheck && pCheck->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

void CWnd::CheckDlgButton(int nID, UINT nCheck)
{
    // setChecked() does not emit clicked(), the signal CreateControls connects, so setting the box
    // from code sends no BN_CLICKED. Values other than BST_CHECKED clear it.
    if (auto* pCheck = qobject_cast<QCheckBox*>(GetDlgItem(nID)))
        pCheck->setChecked(nCheck == BST_CHECKED);
}

void CWnd::CreateControls(const DialogTemplate& dlgTemplate, QWidget* pParent)
{
    auto* pFilter = new CDialogKeyFilter(this, pParent);
    pParent->installEventFilter(pFilter);
    for (const ControlTemplate& ct : dlgTemplate.controls)
    {
        QWidget* pControl = nullptr;
        const bool bTabStop = (ct.style & WS_TABSTOP) != 0;
        switch (ct.cls)
        {
        case ControlClass::Static:
            // The low bits hold one style number, not separate flags, so they are masked and
            // compared as a whole.
            if ((ct.style & 0x1Fu) == SS_BITMAP)
            {
                auto* pLabel = new QLabel(pParent);
                pLabel->setPixmap(AfxLoadBitmap(ct.bitmapId));
                pLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                pControl = pLabel;
            }
            else
            {
                auto* pLabel = new QLabel(QString::fromUtf8(ct.text), pParent);
                // Without this QLabel guesses the format and would render a caption that looks
                // like markup as rich text.
                pLabel->setTextFormat(Qt::PlainText);
                pLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                pControl = pLabel;
            }
            pControl->setFocusPolicy(Qt::NoFocus);
            break;
        case ControlClass::Button:
        {
            if ((ct.style & 0xFu) == BS_AUTOCHECKBOX)
            {
                auto* pCheck = new QCheckBox(QString::fromUtf8(ct.text), pParent);
                const UINT id = static_cast<UINT>(ct.id);
                QObject::connect(pCheck, &QCheckBox::clicked, pCheck, [this, id] { OnControlNotify(id, BN_CLICKED); });
                pControl = pCheck;
                break;
            }
            auto* pButton = new QPushButton(QString::fromUtf8(ct.text), pParent);
            // Inside a QDialog, Qt would otherwise let push buttons become the default on their
            // own and compete with HandleDialogKey for Enter.
            pButton->setAutoDefault(false);
            const bool bDefault = (ct.style & 0xFu) == BS_DEFPUSHBUTTON;
            pButton->setDefault(bDefault);  // drawn as the default; Enter is ours to route
            // With several default buttons the last one wins. Zero means none, so a default button
            // needs a nonzero id.
            if (bDefault)
                m_nDefaultButton = ct.id;
            const UINT id = static_cast<UINT>(ct.id);
            QObject::connect(pButton, &QPushButton::clicked, pButton, [this, id] { OnControlNotify(id, BN_CLICKED); });
            pControl = pButton;
            break;
        }
        case ControlClass::Edit:
        {
            const bool bReadOnly = (ct.style & ES_READONLY) != 0;
            if (ct.style & ES_MULTILINE)
            {
                auto* pEdit = new CTranscriptView(bReadOnly, pParent);
                pEdit->setVerticalScrollBarPolicy((ct.style & WS_VSCROLL) ? Qt::ScrollBarAlwaysOn
                                                                          : Qt::ScrollBarAlwaysOff);
                pEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                pControl = pEdit;
            }
            else
            {
                auto* pEdit = new CLineEditWidget(bReadOnly, pParent);
                const UINT id = static_cast<UINT>(ct.id);
                QObject::connect(pEdit, &CLineEditWidget::ControlNotify, pEdit,
                                 [this, id](int nCode) { OnControlNotify(id, nCode); });
                if (ct.style & ES_CENTER)
                    pEdit->setAlignment(Qt::AlignCenter);
                pControl = pEdit;
            }
            if (!(ct.style & WS_BORDER))
                pControl->setStyleSheet(QStringLiteral("border: none"));
            break;
        }
        case ControlClass::ListBox:
        {
            auto* pList = new CListBoxWidget((ct.style & LBS_SORT) != 0, pParent);
            pList->setVerticalScrollBarPolicy((ct.style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
            // Only the scroll bars the template asks for: an entry wider than
            // the list is cut at its edge.
            pList->setHorizontalScrollBarPolicy((ct.style & WS_HSCROLL) ? Qt::ScrollBarAsNeeded
                                                                        : Qt::ScrollBarAlwaysOff);
            pControl = pList;
            break;
        }
        }
        // Edges are converted, not sizes, so neighbours that touch in dialog units also touch in
        // pixels. With x = 7 and cx = 7 the left edge is 42 / 4 = 10 and the right edge 84 / 4 =
        // 21, a width of 11, where cx alone would give 10.
        pControl->setGeometry(DluRectToPixels(ct.x, ct.y, ct.cx, ct.cy));
        if (ct.cls != ControlClass::Static)
            pControl->setFocusPolicy(bTabStop ? Qt::StrongFocus : Qt::ClickFocus);
        pControl->installEventFilter(pFilter);
        // Controls with id -1 cannot be found by GetDlgItem; of two controls sharing an id, the
        // later one is found.
        if (ct.id != -1)
            m_controls[ct.id] = pControl;
        if (bTabStop && ct.cls != ControlClass::Static)
            m_tabStops.push_back(pControl);
    }
    // Tab order is template order; fields without a tab stop are reached by the mouse.
    for (size_t i = 1; i < m_tabStops.size(); ++i)
        QWidget::setTabOrder(m_tabStops[i - 1], m_tabStops[i]);
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    // A counter rather than a flag: an UpdateData nested in DoDataExchange must not switch
    // notifications back on before the outer pass ends.
    ++m_nExchangeDepth;
    DoDataExchange(&dx);
    --m_nExchangeDepth;
    return dx.Failed() ? FALSE : TRUE;
}

void CWnd::OnControlNotify(UINT nID, int nCode)
{
    // Filling a field can make it report a change; a handler run at that point would see members
    // and controls only partly exchanged.
    if (m_nExchangeDepth > 0)
        return;
    OnCmdMsg(nID, nCode);
}

bool CWnd::HandleDialogKey(QKeyEvent* pEvent, QWidget* pFocus)
{
    const int key = pEvent->key();
    // Enter on the numeric keypad carries KeypadModifier and must count as plain Enter.
    // Combinations such as Shift+Enter are left to the control.
    const Qt::KeyboardModifiers mods = pEvent->modifiers() & ~Qt::KeypadModifier;
    if (mods != Qt::NoModifier)
        return false;
    if (key == Qt::Key_Escape)
    {
        // Sent straight to OnCmdMsg, so it works without a cancel button and is not dropped during
        // a data exchange.
        OnCmdMsg(IDCANCEL, BN_CLICKED);
        return true;
    }
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return false;
    if (qobject_cast<CTranscriptView*>(pFocus))
        return false;  // a multi-line field takes its own Enter
    // A focused button takes Enter ahead of the default one. The default button itself falls
    // through to the next branch, and so does a check box, which is no QPushButton.
    if (auto* pButton = qobject_cast<QPushButton*>(pFocus); pButton && GetDlgItem(m_nDefaultButton) != pButton)
    {
        if (pButton->isEnabled())
            pButton->click();
        return true;
    }
    // A disabled default button still swallows Enter; otherwise the IDOK below would get past it.
    if (m_nDefaultButton != 0)
    {
        if (auto* pDefault = qobject_cast<QPushButton*>(GetDlgItem(m_nDefaultButton));
            pDefault && pDefault->isEnabled())
            pDefault->click();
        return true;
    }
    OnCmdMsg(IDOK, BN_CLICKED);
    return true;
}

// ---------------------------------------------------------------- data exchange

QWidget* CDataExchange::PrepareCtrl(int nIDC)
{
    // Remembered even when no such control exists; Fail() looks the id up again.
    m_idLastControl = nIDC;
    return m_pDlgWnd->GetDlgItem(nIDC);
}

QWidget* CDataExchange::PrepareEditCtrl(int nIDC)
{
    return PrepareCtrl(nIDC);
}

void CDataExchange::Fail()
{
    // Set before the lookup, so UpdateData returns FALSE even if the control is missing.
    m_bFailed = true;
    QWidget* pControl = m_pDlgWnd->GetDlgItem(m_idLastControl);
    if (!pControl)
        return;
    pControl->setFocus(Qt::OtherFocusReason);
    if (auto* pField = dynamic_cast<CTextField*>(pControl))
        pField->SelectAll();
}

// ---------------------------------------------------------------- owners

namespace {
QPointer<QWidget>& MainWindow()
{
    // The QPointer turns null when the main window is destroyed, so callers never get a dangling
    // pointer.
    static QPointer<QWidget> s_pMain;
    return s_pMain;
}

// True when pWindow is pMain or a window owned by it, directly or through others.
bool IsOwnedBy(QWidget* pWindow, QWidget* pMain)
{
    // Each step goes from a window to the top-level window of its parent: a message box opened
    // from a field of a dialog leads to that dialog, then to the dialog's owner.
    for (QWidget* p = pWindow; p; p = p->parentWidget() ? p->parentWidget()->window() : nullptr)
        if (p == pMain)
            return true;
    return false;
}
}  // namespace

void AfxSetMainWindow(QWidget* pWindow)
{
    // Stored as a top-level window, because the owner searches compare it with window() results.
    MainWindow() = pWindow ? pWindow->window() : nullptr;
}

QWidget* AfxGetMainWindow()
{
    return MainWindow().data();
}

QWidget* AfxGetDefaultOwner()
{
    QWidget* pMain = AfxGetMainWindow();
    if (!pMain)
        return QApplication::activeWindow();
    // Normally the last modal window shown is the topmost one of the main window's.
    if (QWidget* pModal = QApplication::activeModalWidget(); pModal && pModal->isVisible() && IsOwnedBy(pModal, pMain))
        return pModal;
    // Otherwise follow the chain of open modal dialogs down from the main window.
    QWidget* pOwner = pMain;
    // Each pass goes down one level and the search ends when a pass finds nothing. With a dialog
    // on the main window and a message box on the dialog, the passes find the dialog, the box,
    // then nothing, and the box is returned.
    for (bool bDeeper = true; bDeeper;)
    {
        bDeeper = false;
        for (QWidget* pWindow : QApplication::topLevelWidgets())
        {
            if (pWindow != pOwner && pWindow->isVisible() && pWindow->isModal() && pWindow->parentWidget() &&
                pWindow->parentWidget()->window() == pOwner)
            {
                pOwner = pWindow;
                bDeeper = true;
                break;
            }
        }
    }
    return pOwner;
}
