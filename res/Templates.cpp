/*
 * Describes each dialog of the application as a constant template, a frame with a list of
 * controls, and finds one by its id. Positions and sizes are in dialog units, not pixels. The
 * program that draws the background pictures reads the same templates to place its painted labels,
 * so moving a labelled field here means drawing the pictures again.
 */
#include "res/Templates.h"

#include "framework/core/Afx.h"
#include "res/resource.h"

#include <array>

namespace {
using C = ControlClass;
// Every control in these templates starts from this pair of styles; one without WS_VISIBLE would
// stay hidden until shown by code.
constexpr uint32_t kChild = WS_CHILD | WS_VISIBLE;
// The frame shared by all the dialogs except the chat form, which is a WS_CHILD window and so
// cannot be a WS_POPUP too.
constexpr uint32_t kModal = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT;

// The form inside the main window, hence no caption and no frame. Its background picture is a
// static control at the origin, a little taller than the form (295 units against 292), so no strip
// is left bare. LBS_SORT keeps the user list in alphabetical order, so an entry's index says
// nothing about who came first. The transcript is read-only to the user and is written by code
// alone.
const DialogTemplate kChatForm{
    IDD_CHAT_FORM,
    "",
    0,
    0,
    481,
    292,
    WS_CHILD | DS_SETFONT,
    {
        {C::Static, -1, 0, 0, 481, 295, "", kChild | SS_BITMAP | WS_TABSTOP, IDB_CHAT_BACKGROUND},
        {C::Button, IDC_CONNECT, 365, 18, 60, 14, "CONNECT", kChild | BS_PUSHBUTTON | WS_TABSTOP},
        {C::Button, IDC_DISCONNECT, 365, 46, 60, 14, "DISCONNECT", kChild | BS_PUSHBUTTON | WS_TABSTOP},
        {C::Button, IDC_JOIN, 365, 73, 60, 14, "JOIN", kChild | BS_PUSHBUTTON | WS_TABSTOP},
        {C::Button, IDC_BYE, 365, 102, 60, 14, "BYE", kChild | BS_PUSHBUTTON | WS_TABSTOP},
        {C::Button, IDC_HELP_BUTTON, 365, 130, 60, 14, "HELP", kChild | BS_PUSHBUTTON | WS_TABSTOP},
        {C::Button, IDC_CHANGE_NICK, 365, 233, 60, 14, "CHANGE NICK", kChild | BS_PUSHBUTTON | WS_TABSTOP},
        {C::Button, IDC_SAY, 365, 260, 60, 14, "SAY", kChild | BS_DEFPUSHBUTTON | WS_TABSTOP},
        {C::Button, IDC_WHISPER, 278, 260, 60, 14, "WHISPER", kChild | BS_PUSHBUTTON | WS_TABSTOP},
        {C::ListBox, IDC_USER_LIST, 278, 19, 60, 228, "",
         kChild | WS_BORDER | WS_VSCROLL | LBS_SORT | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT},
        {C::Edit, IDC_INPUT, 25, 260, 239, 14, "", kChild | WS_BORDER | ES_AUTOHSCROLL},
        {C::Edit, IDC_TRANSCRIPT, 25, 19, 239, 228, "",
         kChild | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_WANTRETURN},
        {C::Edit, IDC_NICK_DISPLAY, 365, 207, 60, 13, "",
         kChild | WS_BORDER | ES_READONLY | ES_CENTER | ES_AUTOHSCROLL},
    }};

// The one dialog here with a system menu. Its button has the standard id IDOK, unlike the
// IDC_DLG_OK of the dialogs with a painted background. The two statics share the id -1, so neither
// can be looked up by id.
const DialogTemplate kAboutBox{
    IDD_ABOUTBOX,
    "About Chat",
    0,
    0,
    241,
    55,
    kModal | WS_SYSMENU,
    {
        {C::Static, -1, 7, 9, 82, 35, "", kChild | SS_BITMAP, IDB_ABOUT_LOGO},
        {C::Static, -1, 91, 22, 91, 8, "By the Drovik team", kChild | SS_LEFT | WS_GROUP},
        {C::Button, IDOK, 184, 20, 50, 14, "OK", kChild | BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP},
    }};

// The fields have no label controls: "Server's address:" and "Port number:" are painted into the
// background, ending just left of IDC_SERVER and IDC_PORT. The picture control, 308 by 226 units,
// is larger than the dialog, and the frame cuts off the rest.
const DialogTemplate kConnect{
    IDD_CONNECT,
    "Connect",
    0,
    0,
    276,
    186,
    kModal,
    {
        {C::Static, -1, 0, 0, 308, 226, "", kChild | SS_BITMAP, IDB_CONNECT_BACKGROUND},
        {C::Edit, IDC_SERVER, 150, 54, 64, 14, "", kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL},
        {C::Edit, IDC_PORT, 150, 85, 64, 14, "", kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL},
        {C::Button, IDC_DLG_OK, 150, 114, 64, 14, "OK", kChild | BS_PUSHBUTTON | WS_TABSTOP},
        {C::Button, IDC_DLG_CANCEL, 71, 114, 66, 14, "CANCEL", kChild | BS_PUSHBUTTON | WS_TABSTOP},
    }};

// IDC_DLG_OK and IDC_DLG_CANCEL recur in several dialogs, so a control id is unique only within
// its own template and a lookup needs the dialog id as well.
const DialogTemplate kChangeNick{
    IDD_CHANGE_NICK,
    "Change Nick",
    0,
    0,
    268,
    133,
    kModal,
    {
        {C::Static, -1, 0, 0, 287, 132, "", kChild | SS_BITMAP, IDB_CHANGE_NICK_BACKGROUND},
        {C::Edit, IDC_NEW_NICK, 150, 39, 65, 14, "", kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL},
        {C::Button, IDC_DLG_OK, 150, 74, 65, 14, "OK", kChild | BS_PUSHBUTTON | WS_TABSTOP},
        {C::Button, IDC_DLG_CANCEL, 54, 74, 64, 14, "CANCEL", kChild | BS_PUSHBUTTON | WS_TABSTOP},
    }};

// Its label too is part of the picture, placed from the position of IDC_JOIN_NICK.
const DialogTemplate kJoin{
    IDD_JOIN,
    "Join",
    0,
    0,
    239,
    161,
    kModal,
    {
        {C::Static, -1, 0, 0, 239, 160, "", kChild | SS_BITMAP, IDB_JOIN_BACKGROUND},
        {C::Edit, IDC_JOIN_NICK, 127, 57, 63, 13, "", kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL},
        {C::Button, IDC_DLG_OK, 128, 90, 62, 14, "OK", kChild | BS_DEFPUSHBUTTON | WS_TABSTOP},
        {C::Button, IDC_DLG_CANCEL, 48, 90, 62, 14, "CANCEL", kChild | BS_PUSHBUTTON | WS_TABSTOP},
    }};

// The rules themselves are in the picture. Their lines are spread over the room above the OK
// button, so the button's position also decides where the text is drawn.
const DialogTemplate kNickHelp{IDD_NICK_HELP,
                               "HELP",
                               0,
                               0,
                               219,
                               213,
                               kModal,
                               {
                                   {C::Static, -1, 0, 0, 295, 210, "", kChild | SS_BITMAP, IDB_NICK_RULES},
                                   {C::Button, IDC_DLG_OK, 75, 146, 67, 15, "OK", kChild | BS_PUSHBUTTON | WS_TABSTOP},
                               }};

// The question about a server certificate that did not pass the check. Its texts
// change with every certificate, so its labels are real controls; Cancel is the
// default and gets the focus.
const DialogTemplate kCertificate{
    IDD_CERTIFICATE,
    "Server certificate",
    0,
    0,
    300,
    206,
    kModal,
    {
        {C::Static, IDC_CERT_WARNING, 10, 8, 280, 84, "", kChild | SS_LEFT},
        {C::Static, IDC_CERT_DETAILS, 10, 96, 280, 66, "", kChild | SS_LEFT},
        {C::Button, IDC_CERT_REPLACE, 10, 166, 280, 12, "I know why it changed: let me use the new certificate",
         kChild | BS_AUTOCHECKBOX | WS_TABSTOP},
        {C::Button, IDC_CERT_ONCE, 116, 186, 56, 14, "Connect once", kChild | BS_PUSHBUTTON | WS_TABSTOP},
        {C::Button, IDC_CERT_ALWAYS, 178, 186, 56, 14, "Always trust", kChild | BS_PUSHBUTTON | WS_TABSTOP},
        {C::Button, IDCANCEL, 240, 186, 50, 14, "Cancel", kChild | BS_DEFPUSHBUTTON | WS_TABSTOP},
    }};

// A template can be found only if it is listed here. The count has to match the list: a larger one
// would leave null entries, which the loop in FindDrovikDialog would dereference.
const std::array<const DialogTemplate*, 7> kAll = {&kChatForm, &kAboutBox, &kConnect,    &kChangeNick,
                                                   &kJoin,     &kNickHelp, &kCertificate};
}  // namespace

const DialogTemplate* FindDrovikDialog(int id)
{
    for (const DialogTemplate* pTemplate : kAll)
        if (pTemplate->id == id)
            return pTemplate;
    // An unknown id is an ordinary result, so callers have to expect null.
    return nullptr;
}
