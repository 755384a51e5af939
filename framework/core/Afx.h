// Basic types and constants of the application framework.
#pragma once

#include <cstdint>

using BOOL = int;
using UINT = unsigned int;
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Dialog results.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Control notification codes.
constexpr int BN_CLICKED = 0;
constexpr int EN_CHANGE = 0x0300;
constexpr int EN_UPDATE = 0x0400;
constexpr int LBN_SELCHANGE = 1;
constexpr int LBN_DBLCLK = 2;

// Window and control styles understood by the template loader.
constexpr uint32_t WS_POPUP = 0x80000000u;
constexpr uint32_t WS_CHILD = 0x40000000u;
constexpr uint32_t WS_VISIBLE = 0x10000000u;
// Two bits, one of them WS_BORDER, so a test for a caption must compare the whole mask: a border
// alone also gives a nonzero result.
constexpr uint32_t WS_CAPTION = 0x00C00000u;
constexpr uint32_t WS_BORDER = 0x00800000u;
constexpr uint32_t WS_VSCROLL = 0x00200000u;
constexpr uint32_t WS_HSCROLL = 0x00100000u;
constexpr uint32_t WS_SYSMENU = 0x00080000u;
constexpr uint32_t WS_GROUP = 0x00020000u;
constexpr uint32_t WS_TABSTOP = 0x00010000u;
// The same bit as WS_GROUP: the meaning depends on whether the style belongs to a control or a
// window frame.
constexpr uint32_t WS_MINIMIZEBOX = 0x00020000u;
// Zero, so masking cannot detect it.
constexpr uint32_t WS_OVERLAPPED = 0x00000000u;
constexpr uint32_t DS_MODALFRAME = 0x80u;
constexpr uint32_t DS_SETFONT = 0x40u;

constexpr uint32_t BS_PUSHBUTTON = 0x0u;
constexpr uint32_t BS_DEFPUSHBUTTON = 0x1u;
// The button kinds are numbers, not independent bits: 0x3 & BS_DEFPUSHBUTTON is nonzero, so
// compare the whole kind.
constexpr uint32_t BS_AUTOCHECKBOX = 0x3u;

// Check box states.
constexpr UINT BST_UNCHECKED = 0x0u;
constexpr UINT BST_CHECKED = 0x1u;

constexpr uint32_t ES_CENTER = 0x1u;
constexpr uint32_t ES_MULTILINE = 0x4u;
constexpr uint32_t ES_AUTOVSCROLL = 0x40u;
constexpr uint32_t ES_AUTOHSCROLL = 0x80u;
constexpr uint32_t ES_READONLY = 0x800u;
constexpr uint32_t ES_WANTRETURN = 0x1000u;

// Low bits are reused per control class: 0x1 is also ES_CENTER and BS_DEFPUSHBUTTON, so the class
// must be known first.
constexpr uint32_t LBS_NOTIFY = 0x1u;
constexpr uint32_t LBS_SORT = 0x2u;
constexpr uint32_t LBS_NOINTEGRALHEIGHT = 0x100u;

constexpr uint32_t SS_LEFT = 0x0u;
constexpr uint32_t SS_BITMAP = 0xEu;

// Message box styles and results.
constexpr UINT MB_OK = 0x0u;
constexpr UINT MB_ICONEXCLAMATION = 0x30u;
constexpr UINT MB_ICONINFORMATION = 0x40u;

// The string table's application title.
constexpr UINT AFX_IDS_APP_TITLE = 57344;
