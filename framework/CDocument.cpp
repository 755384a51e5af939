/*
 * Resets a document and keeps the ordered list of views that show it. A walk starts at
 * GetFirstViewPosition and repeats GetNextView until the position is null; the list must not
 * change meanwhile, since a position points into its storage.
 */
#include "framework/CDocument.h"

#include <algorithm>

BOOL CDocument::OnNewDocument()
{
    DeleteContents();
    m_strPathName.Empty();
    SetModifiedFlag(FALSE);
    return TRUE;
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
    // With two views, the first call moves the position to slot 1 and the second makes it null.
    rPosition = pSlot == m_viewList.data() + m_viewList.size() ? nullptr : static_cast<POSITION>(pSlot);
    return pView;
}
