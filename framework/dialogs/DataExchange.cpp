#include "framework/dialogs/DataExchange.h"

#include "framework/controls/CControl.h"
#include "framework/controls/CLineEditWidget.h"
#include "framework/controls/CTextField.h"
#include "framework/controls/transcript/CTranscriptView.h"
#include "framework/dialogs/MessageBox.h"

#include <cstdint>
#include <string>

namespace {

// The edit control behind a widget, or null; runs on every refresh, so the two
// kinds made here are recognised without a cross-cast.
CTextField* AsTextField(QWidget* pWidget)
{
    if (auto* pText = qobject_cast<CTranscriptView*>(pWidget))
        return pText;
    if (auto* pLine = qobject_cast<CLineEditWidget*>(pWidget))
        return pLine;
    return dynamic_cast<CTextField*>(pWidget);
}

}  // namespace

void DDX_Control(CDataExchange* pDX, int nIDC, CControl& rControl)
{
    if (pDX->Failed())
        return;
    if (!rControl.IsAttached())
        rControl.Attach(pDX->PrepareCtrl(nIDC));
}

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value)
{
    if (pDX->Failed())
        return;
    auto* pField = AsTextField(pDX->PrepareEditCtrl(nIDC));
    if (!pField)
        return;
    if (pDX->m_bSaveAndValidate)
        pField->PullInto(value);
    else
        pField->Refresh(value);
}

namespace {

bool IsBlankOrTab(char c)
{
    return c == ' ' || c == '\t';
}

// Reads an unsigned decimal from the field's text; false when the text is not one.
bool ParseUInt(const std::string& text, UINT& result)
{
    // Only the first 31 characters are read (a stray byte counts as one).
    size_t end = 0;
    for (int chars = 0; end < text.size() && chars < 31; ++chars)
    {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
    }
    size_t i = 0;
    while (i < end && IsBlankOrTab(text[i]))
        ++i;
    const size_t first = i;
    if (i < end && text[i] == '-')
        return false;
    if (i < end && text[i] == '+')
        ++i;
    const size_t digits = i;
    uint64_t value = 0;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        if (value <= UINT32_MAX)  // past 32 bits it only has to stay past them
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (i == digits)
        return false;
    // A zero has to be written as one: "+0" is not taken for a number.
    if (value == 0 && text[first] != '0')
        return false;
    while (i < end && IsBlankOrTab(text[i]))
        ++i;
    if (i != end)
        return false;
    result = value > UINT32_MAX ? UINT32_MAX : static_cast<UINT>(value);
    return true;
}

}  // namespace

void DDX_Text(CDataExchange* pDX, int nIDC, UINT& value)
{
    if (pDX->Failed())
        return;
    auto* pField = dynamic_cast<CTextField*>(pDX->PrepareEditCtrl(nIDC));
    if (!pField)
        return;
    if (!pDX->m_bSaveAndValidate)
    {
        pField->Refresh(CString(std::to_string(value)));
        return;
    }
    UINT parsed = 0;
    if (!ParseUInt(pField->Pull().str(), parsed))
    {
        AfxMessageBox("Please enter a positive integer.", MB_OK | MB_ICONEXCLAMATION);
        pDX->Fail();
        return;
    }
    value = parsed;
}

void DDV_MinMaxUInt(CDataExchange* pDX, UINT value, UINT minVal, UINT maxVal)
{
    if (pDX->Failed() || !pDX->m_bSaveAndValidate)
        return;
    if (value < minVal || value > maxVal)
    {
        AfxMessageBox(CString("Please enter an integer between ") + std::to_string(minVal).c_str() + " and " +
                          std::to_string(maxVal).c_str() + ".",
                      MB_OK | MB_ICONEXCLAMATION);
        pDX->Fail();
    }
}

void DDV_MaxChars(CDataExchange* pDX, const CString& value, int nChars)
{
    if (pDX->Failed())
        return;
    if (!pDX->m_bSaveAndValidate)
    {
        // Loading the field sets its limit for typing and pasting.
        if (auto* pField = dynamic_cast<CTextField*>(pDX->m_pDlgWnd->GetDlgItem(pDX->LastControl())))
            pField->SetLimitText(nChars);
        return;
    }
    if (value.GetCharCount() > nChars)
    {
        AfxMessageBox(CString("Please enter no more than ") + std::to_string(nChars).c_str() + " characters.",
                      MB_OK | MB_ICONEXCLAMATION);
        pDX->Fail();
    }
}
