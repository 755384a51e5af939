// Message boxes.
#pragma once

#include "framework/core/Afx.h"
#include "framework/core/CString.h"

// A modal message box captioned with the application title, owned by the window
// AfxGetDefaultOwner names; returns IDOK.
int AfxMessageBox(const CString& text, UINT nType = MB_OK | MB_ICONEXCLAMATION);
