// A document: the data of the application, shown by its views.
#pragma once

#include "framework/CWnd.h"

#include <vector>

class CArchive;
class CView;

using POSITION = const void*;

class CDocument : public CCmdTarget
{
public:
    ~CDocument() override = default;

    // The base version keeps the title and the attached views; CDrovikDoc calls it first and stops
    // on FALSE.
    virtual BOOL OnNewDocument();
    virtual void Serialize(CArchive& ar) { (void)ar; }

    void AddView(CView* pView);
    void RemoveView(CView* pView);
    POSITION GetFirstViewPosition() const;
    CView* GetNextView(POSITION& rPosition) const;

    const CString& GetPathName() const { return m_strPathName; }
    void SetPathName(const CString& strPathName) { m_strPathName = strPathName; }
    const CString& GetTitle() const { return m_strTitle; }
    void SetTitle(const CString& strTitle) { m_strTitle = strTitle; }
    BOOL IsModified() const { return m_bModified; }
    void SetModifiedFlag(BOOL bModified = TRUE) { m_bModified = bModified; }

protected:
    // Runs at the start of OnNewDocument, so a modified flag set by an override is cleared again
    // right after.
    virtual void DeleteContents() {}

private:
    // Not owned: destroying the document does not delete the views. AddView keeps each pointer
    // here once, in the order added.
    std::vector<CView*> m_viewList;
    CString m_strPathName;
    CString m_strTitle;
    BOOL m_bModified = FALSE;
};
