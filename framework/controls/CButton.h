// A push button of a window.
#pragma once

#include "framework/controls/CControl.h"

class CButton : public CControl
{
public:
    void Click();
};
