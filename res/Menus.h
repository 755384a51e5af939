// The main frame's menu bar, accelerator table and icons, as data.
#pragma once

#include "framework/docview/CFrameWnd.h"

const MenuTemplate* FindDrovikMenu(int id);
const AcceleratorTable* FindDrovikAccelerators(int id);
// The icon stored under id in its 16 and 32 pixel sizes; null when there is none.
QIcon LoadDrovikIcon(int id);
// What a frame built under id loads: its menu, accelerators and icon.
FrameResources DrovikFrameResources(int id);
