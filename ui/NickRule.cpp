#include "ui/NickRule.h"

#include "framework/dialogs/CDialog.h"
#include "ui/CHelpDlg.h"

void ApplyNickBlankRule(CDialog* pDialog, CString& strNick)
{
    // Emptying the field below notifies nobody (it is the dialog's own exchange),
    // so the loop ends on the next pull, which finds the field empty.
    for (;;)
    {
        if (!pDialog->UpdateData(TRUE))
            return;
        // A line break is white space too, wherever it came from.
        if (strNick.FindOneOf(" \r\n") < 0)
            return;
        strNick = "";
        pDialog->UpdateData(FALSE);
        CHelpDlg dlgHelp(pDialog);
        dlgHelp.DoModal();
    }
}
