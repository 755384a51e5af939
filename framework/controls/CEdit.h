// An edit field of a window: a single-line field or the transcript.
#pragma once

#include "framework/controls/CControl.h"
#include "framework/core/CString.h"

class CEdit : public CControl
{
public:
    // Limits typing and pasting to nChars characters (code points); 0 lifts the limit.
    void SetLimitText(int nChars);
    void SetSel(int nStart, int nEnd);  // (0, -1) selects everything
    CString GetWindowText() const;
    void ReplaceSel(const CString& text);
};
