/*
 * Answers the framework's lookups of dialogs, strings and pictures by number, from one constant
 * table.
 */
#include "res/DrovikResources.h"

#include "res/Templates.h"
#include "res/resource.h"

void InstallDrovikResources()
{
    // Registers the compiled-in pictures, which the ":/pictures/" paths of LoadBitmap need.
    Q_INIT_RESOURCE(pictures);
    // Static, because the framework is handed its address.
    static const CDrovikResources resources;
    AfxSetResourceTable(&resources);
}

const DialogTemplate* CDrovikResources::FindDialog(int id) const
{
    return FindDrovikDialog(id);
}

CString CDrovikResources::LoadString(UINT id) const
{
    switch (id)
    {
    case IDP_SOCKETS_INIT_FAILED:
        return "Windows sockets initialization failed.";
    case static_cast<UINT>(IDR_MAINFRAME):
        return "hat \n\nDrovik\n\n\nDrovik.Document\nDrovik Document";
    case AFX_IDS_APP_TITLE:
        return "Drovik";
    default:
        return CString();
    }
}

QPixmap CDrovikResources::LoadBitmap(int id) const
{
    // Id 131 asks for ":/pictures/131.bmp"; an id without a file gives a null pixmap.
    return QPixmap(QStringLiteral(":/pictures/%1.bmp").arg(id));
}
