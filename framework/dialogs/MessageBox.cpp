#include "framework/dialogs/MessageBox.h"

#include "framework/core/TextCodec.h"
#include "framework/window/CWnd.h"
#include "framework/window/Resources.h"

#include <QMessageBox>

int AfxMessageBox(const CString& text, UINT nType)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    if ((nType & 0xF0u) == MB_ICONEXCLAMATION)
        icon = QMessageBox::Warning;
    else if ((nType & 0xF0u) == MB_ICONINFORMATION)
        icon = QMessageBox::Information;
    QMessageBox box(icon, ToQString(AfxGetAppTitle()), ToQString(text), QMessageBox::Ok, AfxGetDefaultOwner());
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return IDOK;
}
