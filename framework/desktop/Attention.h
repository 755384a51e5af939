// Asking the window system for the user's attention.
#pragma once

#include "framework/core/Afx.h"
#include "framework/core/CString.h"

#include <functional>

class QWidget;

// Marks pWidget's window as wanting the user's attention (the window system's
// urgency hint, as QApplication::alert gives it) unless that window is the active
// one. TRUE when the mark was asked for.
BOOL AfxRequestAttention(QWidget* pWidget);
// The same, and a desktop notification of the line (strFrom as its title, strText
// as its text) when the window was marked.
BOOL AfxRequestAttention(QWidget* pWidget, const CString& strFrom, const CString& strText);
// Tests watch the marks asked for: fnObserver is called with each window marked,
// after the window system was asked (an empty function: nobody watches).
void AfxSetAttentionObserver(std::function<void(QWidget* pWindow)> fnObserver);
