#include "framework/docview/CDocument.h"

#include "framework/dialogs/MessageBox.h"

#include "framework/core/TextCodec.h"
#include "framework/docview/CArchive.h"
#include "framework/window/Resources.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

void ReportFileError(const char* pszWhat, const CString& strPathName, const QFile& file)
{
    AfxMessageBox(CString(pszWhat) + " " + strPathName + ".\n" + FromQString(file.errorString()),
                  MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace

BOOL CDocument::OnNewDocument()
{
    DeleteContents();
    m_strPathName.Empty();
    SetModifiedFlag(FALSE);
    return TRUE;
}

BOOL CDocument::OnOpenDocument(const CString& strPathName)
{
    QFile file(ToQString(strPathName));
    if (!file.open(QIODevice::ReadOnly))
    {
        ReportFileError("Cannot open", strPathName, file);
        return FALSE;
    }
    DeleteContents();
    CArchive ar(&file, CArchive::load);
    Serialize(ar);
    SetModifiedFlag(FALSE);
    return TRUE;
}

BOOL CDocument::OnSaveDocument(const CString& strPathName)
{
    QFile file(ToQString(strPathName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    {
        ReportFileError("Cannot save", strPathName, file);
        return FALSE;
    }
    bool bWritten;
    {
        CArchive ar(&file, CArchive::store);
        Serialize(ar);
        bWritten = !ar.HasFailed();
    }
    if (!bWritten || !file.flush())
    {
        ReportFileError("Cannot save", strPathName, file);
        return FALSE;
    }
    SetModifiedFlag(FALSE);
    return TRUE;
}

BOOL CDocument::DoSave(const CString& strPathName)
{
    if (!OnSaveDocument(strPathName))
        return FALSE;
    SetPathName(strPathName);
    return TRUE;
}

void CDocument::SetPathName(const CString& strPathName)
{
    m_strPathName = strPathName;
    m_strTitle = FromQString(QFileInfo(ToQString(strPathName)).fileName());
}

void CDocument::AddView(CView* pView)
{
    if (std::find(m_viewList.begin(), m_viewList.end(), pView) == m_viewList.end())
        m_viewList.push_back(pView);
}

void CDocument::RemoveView(CView* pView)
{
    m_viewList.erase(std::remove(m_viewList.begin(), m_viewList.end(), pView), m_viewList.end());
}

// A position is the address of a slot in the view list; null past the end.
POSITION CDocument::GetFirstViewPosition() const
{
    return m_viewList.empty() ? nullptr : static_cast<POSITION>(&m_viewList.front());
}

CView* CDocument::GetNextView(POSITION& rPosition) const
{
    auto* pSlot = static_cast<CView* const*>(rPosition);
    if (!pSlot)
        return nullptr;
    CView* pView = *pSlot;
    ++pSlot;
    rPosition = pSlot == m_viewList.data() + m_viewList.size() ? nullptr : static_cast<POSITION>(pSlot);
    return pView;
}
