/*
 * Passes list box calls on to the widget behind the control, which holds the entries. Each call
 * goes through a checked cast of m_pWidget, so with no widget, or one of another kind, adding and
 * clearing do nothing and the queries answer -1, 0 or an empty string.
 */
#include "framework/controls/CListBox.h"

#include "framework/controls/CListBoxWidget.h"

#include <utility>

int CListBox::AddString(const CString& item)
{
    auto* pList = qobject_cast<CListBoxWidget*>(m_pWidget.data());
    return pList ? pList->AddString(item) : -1;
}

void CListBox::AddStrings(std::string text, char chSeparator)
{
    if (auto* pList = qobject_cast<CListBoxWidget*>(m_pWidget.data()))
        pList->AddStrings(std::move(text), chSeparator);
}

void CListBox::ResetContent()
{
    if (auto* pList = qobject_cast<CListBoxWidget*>(m_pWidget.data()))
        pList->ResetContent();
}

int CListBox::GetCount() const
{
    auto* pList = qobject_cast<CListBoxWidget*>(m_pWidget.data());
    return pList ? pList->count() : 0;
}

int CListBox::GetCurSel() const
{
    auto* pList = qobject_cast<CListBoxWidget*>(m_pWidget.data());
    return pList ? pList->currentRow() : -1;
}

// With 3 entries, -1 to 2 are accepted and anything else leaves the selection as it was. -1 clears
// the selection, so its result equals that of a refusal.
int CListBox::SetCurSel(int nIndex)
{
    auto* pList = qobject_cast<CListBoxWidget*>(m_pWidget.data());
    if (!pList || nIndex < -1 || nIndex >= pList->count())
        return -1;
    pList->setCurrentRow(nIndex);
    return nIndex;
}

void CListBox::GetText(int nIndex, CString& rString) const
{
    auto* pList = qobject_cast<CListBoxWidget*>(m_pWidget.data());
    rString = pList ? pList->GetItemBytes(nIndex) : CString();
}
