// A document: the data of the application, shown by its views.
#pragma once

#include "framework/window/CWnd.h"

#include <vector>

class CArchive;
class CDocTemplate;
class CView;

using POSITION = const void*;

class CDocument : public CCmdTarget
{
public:
    ~CDocument() override = default;

    virtual BOOL OnNewDocument();
    // Reads the file through Serialize; a file that cannot be opened is reported
    // in a message box and leaves the document as it was.
    virtual BOOL OnOpenDocument(const CString& strPathName);
    // Writes the file (created or emptied first) through Serialize; failures are
    // reported in a message box.
    virtual BOOL OnSaveDocument(const CString& strPathName);
    virtual void Serialize(CArchive& ar) { (void)ar; }
    // Saves under strPathName, which the document then carries; FALSE on failure.
    BOOL DoSave(const CString& strPathName);

    void AddView(CView* pView);
    void RemoveView(CView* pView);
    POSITION GetFirstViewPosition() const;
    CView* GetNextView(POSITION& rPosition) const;

    const CString& GetPathName() const { return m_strPathName; }
    // The document is then titled with the file's name.
    void SetPathName(const CString& strPathName);
    const CString& GetTitle() const { return m_strTitle; }
    void SetTitle(const CString& strTitle) { m_strTitle = strTitle; }
    // The template that made this document; null for one made otherwise.
    CDocTemplate* GetDocTemplate() const { return m_pDocTemplate; }
    void SetDocTemplate(CDocTemplate* pTemplate) { m_pDocTemplate = pTemplate; }
    BOOL IsModified() const { return m_bModified; }
    void SetModifiedFlag(BOOL bModified = TRUE) { m_bModified = bModified; }

protected:
    virtual void DeleteContents() {}

private:
    std::vector<CView*> m_viewList;
    CString m_strPathName;
    CString m_strTitle;
    BOOL m_bModified = FALSE;
    CDocTemplate* m_pDocTemplate = nullptr;
};
