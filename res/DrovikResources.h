// The application's resource table: templates, strings and pictures.
#pragma once

#include "framework/window/Resources.h"

class CDrovikResources : public CResourceTable
{
public:
    const DialogTemplate* FindDialog(int id) const override;
    CString LoadString(UINT id) const override;
    QPixmap LoadBitmap(int id) const override;
};

// Installs the application's resource table in the framework.
void InstallDrovikResources();
