#include "framework/docview/CFrameWnd.h"
#include "framework/controls/transcript/CTranscriptView.h"

#include "framework/core/TextCodec.h"
#include "framework/docview/CDocument.h"
#include "framework/docview/CView.h"
#include "framework/docview/CWinApp.h"
#include "framework/window/Resources.h"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>

namespace {

// Sees every key press of the application before its receiver does, so that a key
// in the frame's table becomes a command even where a text field has a use of its
// own for it (Ctrl+C, Ctrl+V). Keys meant for other windows, modal dialogs among
// them, pass untouched.
class CAcceleratorFilter : public QObject
{
public:
    CAcceleratorFilter(CFrameWnd* pFrame, QWidget* pWindow)
        : QObject(pWindow)
        , m_pFrame(pFrame)
        , m_pWindow(pWindow)
    {
        qApp->installEventFilter(this);
    }

    bool eventFilter(QObject* pWatched, QEvent* pEvent) override
    {
        if (pEvent->type() != QEvent::KeyPress || !pWatched->isWidgetType())
            return false;
        if (static_cast<QWidget*>(pWatched)->window() != m_pWindow || QApplication::activeModalWidget())
            return false;
        return m_pFrame->TranslateAccelerator(static_cast<QKeyEvent*>(pEvent));
    }

private:
    CFrameWnd* m_pFrame;
    QWidget* m_pWindow;
};

// The Qt key of a virtual key; 0 for keys no table here uses.
int QtKeyOf(UINT vk)
{
    if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9'))
        return static_cast<int>(vk);  // Qt's codes for letters and digits are ASCII
    if (vk >= VK_F1 && vk <= VK_F12)
        return Qt::Key_F1 + static_cast<int>(vk - VK_F1);
    switch (vk)
    {
    case VK_BACK:
        return Qt::Key_Backspace;
    case VK_INSERT:
        return Qt::Key_Insert;
    case VK_DELETE:
        return Qt::Key_Delete;
    default:
        return 0;
    }
}

bool IsReadOnly(QWidget* pField)
{
    if (auto* pLine = qobject_cast<QLineEdit*>(pField))
        return pLine->isReadOnly();
    if (auto* pText = qobject_cast<CTranscriptView*>(pField))
        return pText->isReadOnly();
    return true;
}

}  // namespace

CFrameWnd::CFrameWnd() = default;

// The view goes before the window it lives in (members before the base).
CFrameWnd::~CFrameWnd() = default;

BOOL CFrameWnd::PreCreateWindow(CREATESTRUCT& cs)
{
    (void)cs;
    return TRUE;
}

int CFrameWnd::OnCreate(const CREATESTRUCT& cs)
{
    (void)cs;
    return m_pClient ? 0 : -1;
}

BOOL CFrameWnd::LoadFrame(UINT nIDResource, const FrameResources& resources, CWinApp* pApp)
{
    CREATESTRUCT cs;
    if (!PreCreateWindow(cs))
        return FALSE;
    m_nStyle = cs.style;
    m_pApp = pApp;

    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if ((cs.style & WS_CAPTION) == WS_CAPTION)
        flags |= Qt::WindowTitleHint;
    if (cs.style & WS_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (cs.style & WS_MINIMIZEBOX)
        flags |= Qt::WindowMinimizeButtonHint;
    if (cs.style & WS_MAXIMIZEBOX)
        flags |= Qt::WindowMaximizeButtonHint;
    auto* pWindow = new QMainWindow(nullptr, flags);
    SetWidget(pWindow);

    // The title is the first line of the frame's string; it never names the document.
    const CString strTitle = AfxLoadString(nIDResource);
    const int nLineEnd = strTitle.Find('\n');
    pWindow->setWindowTitle(ToQString(nLineEnd < 0 ? strTitle : strTitle.Left(nLineEnd)));
    pWindow->setWindowIcon(resources.icon);

    // The client area has a sunken edge around the view.
    auto* pClientFrame = new QFrame(pWindow);
    pClientFrame->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    m_pClient = pClientFrame;
    m_pClient->setObjectName(QStringLiteral("client"));
    auto* pClientLayout = new QVBoxLayout(m_pClient);
    pClientLayout->setContentsMargins(0, 0, 0, 0);
    pClientLayout->setSpacing(0);
    pWindow->setCentralWidget(m_pClient);
    // Without a sizing border the window is exactly as large as its contents.
    if (!(cs.style & WS_THICKFRAME))
        pWindow->layout()->setSizeConstraint(QLayout::SetFixedSize);

    if (resources.pMenu)
        BuildMenu(*resources.pMenu);
    if (resources.pAccelerators)
    {
        m_accelerators = resources.pAccelerators->entries;
        new CAcceleratorFilter(this, pWindow);
    }

    if (OnCreate(cs) == -1)
    {
        m_pClient = nullptr;
        SetWidget(nullptr);
        delete pWindow;
        return FALSE;
    }
    return TRUE;
}

void CFrameWnd::BuildMenu(const MenuTemplate& menu)
{
    auto* pWindow = static_cast<QMainWindow*>(GetSafeHwnd());
    QMenuBar* pBar = pWindow->menuBar();
    for (const PopupMenuTemplate& popup : menu.popups)
    {
        QMenu* pMenu = pBar->addMenu(QString::fromUtf8(popup.text));
        // Separators show where the resource puts them, first or last included,
        // as a line that can be seen (the style alone draws none at the top).
        pMenu->setSeparatorsCollapsible(false);
        pMenu->setStyleSheet(QStringLiteral("QMenu::separator { height: 1px; margin: 3px 6px;"
                                            " background: palette(mid); }"));
        for (const MenuItemTemplate& item : popup.items)
        {
            if (!item.text)
            {
                pMenu->addSeparator();
                continue;
            }
            QAction* pAction = pMenu->addAction(QString::fromUtf8(item.text));
            pAction->setData(item.nID);
            const UINT nID = item.nID;
            QObject::connect(pAction, &QAction::triggered, pWindow, [this, nID] { OnCmdMsg(nID, CN_COMMAND); });
        }
    }
}

void CFrameWnd::SetActiveView(std::unique_ptr<CView> pView)
{
    m_pView = std::move(pView);
    if (m_pView && m_pClient && m_pView->GetSafeHwnd())
        m_pClient->layout()->addWidget(m_pView->GetSafeHwnd());
}

CDocument* CFrameWnd::GetActiveDocument() const
{
    return m_pView ? m_pView->GetDocument() : nullptr;
}

void CFrameWnd::ShowWindow()
{
    if (QWidget* pWindow = GetSafeHwnd())
        pWindow->show();
}

void CFrameWnd::UpdateWindow()
{
    if (QWidget* pWindow = GetSafeHwnd())
        pWindow->update();
}

BOOL CFrameWnd::OnCmdMsg(UINT nID, int nCode)
{
    if (m_pView && m_pView->OnCmdMsg(nID, nCode))
        return TRUE;
    if (CDocument* pDoc = GetActiveDocument(); pDoc && pDoc->OnCmdMsg(nID, nCode))
        return TRUE;
    if (OnFrameCmdMsg(nID, nCode))
        return TRUE;
    return m_pApp ? m_pApp->OnCmdMsg(nID, nCode) : FALSE;
}

BOOL CFrameWnd::OnFrameCmdMsg(UINT nID, int nCode)
{
    (void)nID;
    (void)nCode;
    return FALSE;
}

BOOL CFrameWnd::TranslateAccelerator(const QKeyEvent* pEvent)
{
    const Qt::KeyboardModifiers mods = pEvent->modifiers() & ~Qt::KeypadModifier;
    for (const AcceleratorEntry& entry : m_accelerators)
    {
        Qt::KeyboardModifiers wanted;
        if (entry.fVirt & FSHIFT)
            wanted |= Qt::ShiftModifier;
        if (entry.fVirt & FCONTROL)
            wanted |= Qt::ControlModifier;
        if (entry.fVirt & FALT)
            wanted |= Qt::AltModifier;
        if (pEvent->key() == QtKeyOf(entry.key) && mods == wanted)
        {
            OnCmdMsg(entry.cmd, CN_COMMAND);
            return TRUE;
        }
    }
    return FALSE;
}

// ---------------------------------------------------------------- commands

void CFrameWnd::OnFileSave()
{
    CDocument* pDoc = GetActiveDocument();
    if (!pDoc || !m_pApp)
        return;
    CString strName = pDoc->GetPathName().IsEmpty() ? pDoc->GetTitle() : pDoc->GetPathName();
    if (m_pApp->DoPromptFileName(strName, FALSE))
        pDoc->DoSave(strName);
}

// The edit commands act on the field with the keyboard focus in this window and
// leave other widgets alone; those that change text leave read-only fields alone.
QWidget* CFrameWnd::GetFocusedField() const
{
    return GetSafeHwnd() ? GetSafeHwnd()->focusWidget() : nullptr;
}

namespace {
template <class Action>
void EditField(QWidget* pFocus, bool bChangesText, Action action)
{
    if (bChangesText && IsReadOnly(pFocus))
        return;
    if (auto* pLine = qobject_cast<QLineEdit*>(pFocus))
        action(pLine);
}
}  // namespace

void CFrameWnd::OnEditCopy()
{
    // The transcript only shows text: copying is all it takes.
    if (auto* pText = qobject_cast<CTranscriptView*>(GetFocusedField()))
        pText->copy();
    else
        EditField(GetFocusedField(), false, [](auto* pField) { pField->copy(); });
}
void CFrameWnd::OnEditCut()
{
    EditField(GetFocusedField(), true, [](auto* pField) { pField->cut(); });
}
void CFrameWnd::OnEditPaste()
{
    EditField(GetFocusedField(), true, [](auto* pField) { pField->paste(); });
}
void CFrameWnd::OnEditUndo()
{
    EditField(GetFocusedField(), true, [](auto* pField) { pField->undo(); });
}
