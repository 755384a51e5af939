// Asking the window system for the user's attention.
#pragma once

#include "framework/Afx.h"

#include <functional>

class QWidget;

// Marks pWidget's window as wanting the user's attention (the window system's
// urgency hint, as QApplication::alert gives it) unless that window is the active
// one. TRUE when the mark was asked for.
BOOL AfxRequestAttention(QWidget* pWidget);
// Tests watch the marks asked for: fnObserver is called with each window marked,
// after the window system was asked (an empty function: nobody watches).
void AfxSetAttentionObserver(std::function<void(QWidget* pWindow)> fnObserver);
