/*
 * Routes each call by the attached widget's run-time type; without a match, changes are dropped
 * and the text read is empty.
 */
#include "framework/controls/CEdit.h"

#include "framework/controls/CTextField.h"
#include "framework/controls/transcript/CTranscriptView.h"
#include "framework/core/TextCodec.h"

#include <QLineEdit>

void CEdit::SetLimitText(int nChars)
{
    if (auto* pField = dynamic_cast<CTextField*>(m_pWidget.data()))
        pField->SetLimitText(nChars);
}

void CEdit::SetSel(int nStart, int nEnd)
{
    if (auto* pLine = qobject_cast<QLineEdit*>(m_pWidget.data()))
    {
        // setSelection takes a start and a length, so (2, 5) selects three characters from
        // position 2.
        if (nStart == 0 && nEnd == -1)
            pLine->selectAll();
        else
            pLine->setSelection(nStart, nEnd - nStart);
    }
    else if (auto* pText = qobject_cast<CTranscriptView*>(m_pWidget.data()))
    {
        pText->selectAll();
    }
}

CString CEdit::GetWindowText() const
{
    if (auto* pLine = qobject_cast<QLineEdit*>(m_pWidget.data()))
        return FromQString(pLine->text());
    if (auto* pText = qobject_cast<CTranscriptView*>(m_pWidget.data()))
    {
        // Text still waiting to be shown has to reach the widget first, or toPlainText() would
        // miss it.
        pText->Flush();
        return FromQString(pText->toPlainText());
    }
    return CString();
}

void CEdit::ReplaceSel(const CString& text)
{
    // insert() replaces the selection, or adds at the cursor if there is none.
    if (auto* pLine = qobject_cast<QLineEdit*>(m_pWidget.data()))
        pLine->insert(ToQString(text));
}
