/*
 * Holds the frame's menu and accelerator table as constants and finds them, and the icons, by
 * resource id. DrovikFrameResources gathers the three for one id; a part that does not exist under
 * that id stays null.
 */
#include "res/Menus.h"

#include "res/resource.h"

namespace {

const MenuTemplate kMainMenu{IDR_MAINFRAME,
                             {
                                 {"&File", {{nullptr, 0}, {"E&xit", ID_APP_EXIT}}},
                                 {"&Help", {{"&About Drovik...", ID_APP_ABOUT}}},
                             }};

// With FVIRTKEY the key is a virtual key code, not a character. For letters that code is the
// capital's ASCII value, so 'C' means the C key whether or not Caps Lock is on.
constexpr uint8_t kCtrl = FVIRTKEY | FCONTROL;
constexpr uint8_t kShift = FVIRTKEY | FSHIFT;
constexpr uint8_t kAlt = FVIRTKEY | FALT;

// Both the old (Insert, Delete, Backspace) and the letter forms of the edit keys.
const AcceleratorTable kMainAccelerators{IDR_MAINFRAME,
                                         {
                                             {kCtrl, 'C', ID_EDIT_COPY},
                                             {kCtrl, 'N', ID_FILE_NEW},
                                             {kCtrl, 'O', ID_FILE_OPEN},
                                             {kCtrl, 'S', ID_FILE_SAVE},
                                             {kCtrl, 'V', ID_EDIT_PASTE},
                                             {kAlt, VK_BACK, ID_EDIT_UNDO},
                                             {kShift, VK_DELETE, ID_EDIT_CUT},
                                             {FVIRTKEY, VK_F6, ID_NEXT_PANE},
                                             {kShift, VK_F6, ID_PREV_PANE},
                                             {kCtrl, VK_INSERT, ID_EDIT_COPY},
                                             {kShift, VK_INSERT, ID_EDIT_PASTE},
                                             {kCtrl, 'X', ID_EDIT_CUT},
                                             {kCtrl, 'Z', ID_EDIT_UNDO},
                                         }};

}  // namespace

// The pointer is to a constant of this program: the caller does not own it.
const MenuTemplate* FindDrovikMenu(int id)
{
    return id == kMainMenu.id ? &kMainMenu : nullptr;
}

const AcceleratorTable* FindDrovikAccelerators(int id)
{
    return id == kMainAccelerators.id ? &kMainAccelerators : nullptr;
}

QIcon LoadDrovikIcon(int id)
{
    // The two ids that have icon files; without this test another id would give an icon naming
    // files that do not exist.
    if (id != IDR_MAINFRAME && id != IDI_DOCUMENT)
        return QIcon();
    QIcon icon;
    // Id 128 takes "128-16.png" and "128-32.png"; a further size needs a file of that name among
    // the pictures.
    for (int size : {16, 32})
        icon.addFile(QStringLiteral(":/pictures/%1-%2.png").arg(id).arg(size), QSize(size, size));
    return icon;
}

FrameResources DrovikFrameResources(int id)
{
    FrameResources resources;
    // Under IDI_DOCUMENT this and the accelerators are null, and only the icon is filled in.
    resources.pMenu = FindDrovikMenu(id);
    resources.pAccelerators = FindDrovikAccelerators(id);
    resources.icon = LoadDrovikIcon(id);
    return resources;
}
