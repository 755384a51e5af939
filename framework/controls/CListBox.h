// A list box of a window.
#pragma once

#include "framework/controls/CControl.h"
#include "framework/core/CString.h"

#include <string>

class CListBox : public CControl
{
public:
    int AddString(const CString& item);  // returns the index where it went
    // Adds every non-empty piece of text between separators as AddString one
    // by one would, sorting a sorted list once.
    void AddStrings(std::string text, char chSeparator);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;  // -1 when nothing is selected
    int SetCurSel(int nIndex);
    void GetText(int nIndex, CString& rString) const;
};
