/*
 * Forwards resource lookups to one installed table and answers with a null template, an empty
 * string or a null pixmap while none is set.
 */
#include "framework/window/Resources.h"

#include "framework/core/TextCodec.h"

namespace {
const CResourceTable* g_pResources = nullptr;
}

void AfxSetResourceTable(const CResourceTable* pTable)
{
    // Only the pointer is kept, so the table must outlive the lookups.
    g_pResources = pTable;
}
const CResourceTable* AfxGetResourceTable()
{
    return g_pResources;
}

const DialogTemplate* AfxFindDialogTemplate(int id)
{
    return g_pResources ? g_pResources->FindDialog(id) : nullptr;
}

CString AfxLoadString(UINT id)
{
    return g_pResources ? g_pResources->LoadString(id) : CString();
}

QPixmap AfxLoadBitmap(int id)
{
    return g_pResources ? g_pResources->LoadBitmap(id) : QPixmap();
}

CString AfxGetAppTitle()
{
    CString title = AfxLoadString(AFX_IDS_APP_TITLE);
    return title.IsEmpty() ? CString("Drovik") : title;
}
