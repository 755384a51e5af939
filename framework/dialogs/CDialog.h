// Modal dialogs built from a template. A dialog object lives on its caller's stack
// for one showing: DoModal builds the window, runs a nested event loop until
// EndDialog, and destroys the window again; the members keep what was exchanged.
#pragma once

#include "framework/window/CWnd.h"

class CDialog : public CWnd
{
public:
    // pParentWnd owns the dialog while it shows; without one, the main window or
    // the topmost modal dialog it owns does (AfxGetDefaultOwner).
    explicit CDialog(int nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // The value given to EndDialog, or -1 when the template cannot be found.
    virtual int DoModal();
    // Closes the dialog; DoModal returns nResult.
    void EndDialog(int nResult);

    // Loads the fields; TRUE puts the focus on the first tab stop.
    virtual BOOL OnInitDialog();
    // Pulls the fields and ends with IDOK when they are all valid.
    virtual void OnOK();
    // Ends with IDCANCEL; the fields are not read.
    virtual void OnCancel();

    // IDOK and IDCANCEL clicks; derived classes route their own table first.
    BOOL OnCmdMsg(UINT nID, int nCode) override;

protected:
    int m_nIDTemplate;
    CWnd* m_pParentWnd;

private:
    QWidget* OwnerWindow() const;

    int m_nModalResult = -1;
    bool m_bEnded = false;
};
