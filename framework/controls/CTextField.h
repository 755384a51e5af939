// What the data exchange needs of an edit control. The edit controls keep the
// exact bytes last written, so that a pull of an unedited field gives back the
// very bytes the program put there, and the last exchanged value, so that a
// refresh writes a field only when its member really changed.
#pragma once

#include "framework/core/CString.h"

class CTextField
{
public:
    virtual ~CTextField() = default;
    // Shows value unless it equals the value of the last exchange.
    virtual void Refresh(const CString& value) = 0;
    // The field's text; the exact bytes last written while the user has not edited it.
    virtual CString Pull() = 0;
    // Pulls into the member that was refreshed from: a field that does not keep
    // the bytes itself can take them from there.
    virtual void PullInto(CString& value) { value = Pull(); }
    virtual void SetLimitText(int nChars) = 0;
    virtual void SelectAll() = 0;
};
