// Resource and control ids.
#pragma once

// Dialog templates
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDD_CHAT_FORM = 101;
constexpr int IDD_CONNECT = 135;
constexpr int IDD_CHANGE_NICK = 136;
constexpr int IDD_NICK_HELP = 137;
constexpr int IDD_JOIN = 141;
constexpr int IDD_CERTIFICATE = 146;

// Strings, menu, accelerators and icons
constexpr unsigned IDP_SOCKETS_INIT_FAILED = 104;
// Windows finds a resource by type and id together, so one number can name the menu, the
// accelerator table and the icon at once; two resources of one type still need different numbers.
constexpr int IDR_MAINFRAME = 128;
constexpr int IDI_DOCUMENT = 129;

// Pictures
constexpr int IDB_CHAT_BACKGROUND = 131;
constexpr int IDB_CHANGE_NICK_BACKGROUND = 132;
constexpr int IDB_CONNECT_BACKGROUND = 133;
constexpr int IDB_NICK_RULES = 134;
constexpr int IDB_JOIN_BACKGROUND = 144;
constexpr int IDB_ABOUT_LOGO = 145;

// Controls of the chat form
constexpr int IDC_USER_LIST = 1001;
constexpr int IDC_INPUT = 1002;
constexpr int IDC_CONNECT = 1003;
constexpr int IDC_DISCONNECT = 1004;
constexpr int IDC_HELP_BUTTON = 1005;
constexpr int IDC_WHISPER = 1006;
constexpr int IDC_CHANGE_NICK = 1007;
constexpr int IDC_TRANSCRIPT = 1020;
constexpr int IDC_SAY = 1021;
constexpr int IDC_BYE = 1022;
constexpr int IDC_JOIN = 1023;
constexpr int IDC_NICK_DISPLAY = 1029;

// Controls of the dialogs
constexpr int IDC_DLG_OK = 1008;
// Both control groups share one number range: the chat form holds 1001 to 1007, 1020 to 1023 and
// 1029, while the dialogs use values between and after them, such as 1008 and 1030. Look at both
// groups to find a free id.
constexpr int IDC_NEW_NICK = 1010;
constexpr int IDC_DLG_CANCEL = 1013;
constexpr int IDC_SERVER = 1014;
constexpr int IDC_PORT = 1015;
constexpr int IDC_JOIN_NICK = 1016;
constexpr int IDC_CERT_WARNING = 1030;
constexpr int IDC_CERT_DETAILS = 1031;
constexpr int IDC_CERT_REPLACE = 1032;
constexpr int IDC_CERT_ONCE = 1033;
constexpr int IDC_CERT_ALWAYS = 1034;

// Framework commands
constexpr unsigned ID_FILE_NEW = 57600;
// The numbers in this group are the ones MFC gives the same names. Its built-in command handling
// goes by number, so changing one here would cut that command off.
constexpr unsigned ID_FILE_OPEN = 57601;
constexpr unsigned ID_FILE_SAVE = 57603;
constexpr unsigned ID_EDIT_COPY = 57634;
constexpr unsigned ID_EDIT_CUT = 57635;
constexpr unsigned ID_EDIT_PASTE = 57637;
constexpr unsigned ID_EDIT_UNDO = 57643;
constexpr unsigned ID_APP_ABOUT = 57664;
constexpr unsigned ID_APP_EXIT = 57665;
constexpr unsigned ID_NEXT_PANE = 57680;
constexpr unsigned ID_PREV_PANE = 57681;
