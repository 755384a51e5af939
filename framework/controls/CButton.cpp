/*
 * Forwards a click to the attached push button, otherwise does nothing.
 */
#include "framework/controls/CButton.h"

#include <QPushButton>

void CButton::Click()
{
    if (auto* pButton = qobject_cast<QPushButton*>(m_pWidget.data()))
        pButton->click();
}
