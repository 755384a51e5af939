// Windows built from dialog templates, command routing and data exchange.
#pragma once

#include "framework/core/Afx.h"
#include "framework/core/CString.h"
#include "framework/window/DialogTemplate.h"

#include <QPointer>
#include <QWidget>

#include <cstddef>
#include <map>
#include <vector>

class CDataExchange;
class QKeyEvent;

// Something that takes commands and control notifications.
class CCmdTarget
{
public:
    virtual ~CCmdTarget() = default;
    // Routes a command (a control id with its notification code); TRUE when handled.
    virtual BOOL OnCmdMsg(UINT nID, int nCode)
    {
        (void)nID;
        (void)nCode;
        return FALSE;
    }
};

// One row of a class's message map: which handler a control's notification runs.
template <class T>
struct MessageMapEntry
{
    UINT nID;
    int nCode;
    void (T::*pfn)();
};

template <class T, size_t N>
BOOL RouteMessage(T* pTarget, const MessageMapEntry<T> (&map)[N], UINT nID, int nCode)
{
    for (const MessageMapEntry<T>& entry : map)
    {
        if (entry.nID == nID && entry.nCode == nCode)
        {
            (pTarget->*entry.pfn)();
            return TRUE;
        }
    }
    return FALSE;
}

class CWnd : public CCmdTarget
{
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    QWidget* GetSafeHwnd() const { return m_pWidget; }
    QWidget* GetDlgItem(int nID) const;
    // A check box's state: BST_CHECKED or BST_UNCHECKED (also for any other control).
    UINT IsDlgButtonChecked(int nID) const;
    void CheckDlgButton(int nID, UINT nCheck);

    // FALSE: load the controls from the members; TRUE: pull and validate them.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    virtual void DoDataExchange(CDataExchange* pDX) { (void)pDX; }
    bool IsInDataExchange() const { return m_nExchangeDepth > 0; }

    // Called by the controls; dropped while this window's own data exchange runs.
    void OnControlNotify(UINT nID, int nCode);
    // The dialog manager's keys (Enter, Esc) sent to pFocus; true when consumed.
    bool HandleDialogKey(QKeyEvent* pEvent, QWidget* pFocus);

    int GetDefaultButtonId() const { return m_nDefaultButton; }

protected:
    // Creates the template's controls, in template order, as children of pParent.
    void CreateControls(const DialogTemplate& dlgTemplate, QWidget* pParent);
    // Owns pWidget from now on (deleted with this object unless Qt deleted it first).
    void SetWidget(QWidget* pWidget) { m_pWidget = pWidget; }
    // Deletes the window and forgets its controls, so that it can be built again.
    void DestroyWindow();
    const std::vector<QWidget*>& TabStops() const { return m_tabStops; }

private:
    QPointer<QWidget> m_pWidget;
    std::map<int, QWidget*> m_controls;
    std::vector<QWidget*> m_tabStops;
    int m_nDefaultButton = 0;
    int m_nExchangeDepth = 0;
};

// The state of one UpdateData pass.
class CDataExchange
{
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate)
        , m_pDlgWnd(pDlgWnd)
    {}

    const BOOL m_bSaveAndValidate;
    CWnd* const m_pDlgWnd;

    QWidget* PrepareCtrl(int nIDC);
    QWidget* PrepareEditCtrl(int nIDC);
    // Ends the exchange: the last prepared field gets the focus with its text selected.
    void Fail();
    bool Failed() const { return m_bFailed; }
    int LastControl() const { return m_idLastControl; }

private:
    int m_idLastControl = 0;
    bool m_bFailed = false;
};

// The application's main window, once a frame has become it.
void AfxSetMainWindow(QWidget* pWindow);
QWidget* AfxGetMainWindow();
// Who owns a window opened without a parent: the main window, or the topmost
// modal dialog that the main window owns (directly or through other dialogs),
// whether or not the application is active. Without a main window (a form
// hosted on its own), the active window.
QWidget* AfxGetDefaultOwner();
