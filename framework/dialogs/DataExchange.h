// Data exchange between a window's members and its controls, run from the
// window's DoDataExchange: each call moves one value one way, as the pass says.
#pragma once

#include "framework/core/Afx.h"
#include "framework/core/CString.h"
#include "framework/window/CWnd.h"

class CControl;

void DDX_Control(CDataExchange* pDX, int nIDC, CControl& rControl);
void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);
// An unsigned decimal: blanks and tabs around it and a plus sign are allowed, a
// value past 32 bits reads as 4294967295; only the first 31 characters are read.
void DDX_Text(CDataExchange* pDX, int nIDC, UINT& value);
void DDV_MaxChars(CDataExchange* pDX, const CString& value, int nChars);
void DDV_MinMaxUInt(CDataExchange* pDX, UINT value, UINT minVal, UINT maxVal);
