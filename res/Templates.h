// The dialog templates of the application, as data.
#pragma once

#include "framework/window/DialogTemplate.h"

const DialogTemplate* FindDrovikDialog(int id);
