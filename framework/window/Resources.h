// The application's resources: dialog templates, strings and pictures by id.
// The resource module fills one table at start-up; the framework only reads it.
#pragma once

#include "framework/core/Afx.h"
#include "framework/core/CString.h"
#include "framework/window/DialogTemplate.h"

#include <QPixmap>

class CResourceTable
{
public:
    virtual ~CResourceTable() = default;
    virtual const DialogTemplate* FindDialog(int id) const = 0;
    virtual CString LoadString(UINT id) const = 0;  // empty when missing
    virtual QPixmap LoadBitmap(int id) const = 0;   // null when missing
};

// Installs the table the framework reads from (not owned).
void AfxSetResourceTable(const CResourceTable* pTable);
const CResourceTable* AfxGetResourceTable();

const DialogTemplate* AfxFindDialogTemplate(int id);
CString AfxLoadString(UINT id);
QPixmap AfxLoadBitmap(int id);
// The application title, used as the caption of every message box.
CString AfxGetAppTitle();
