// The main window: a caption, a menu bar, an icon and an accelerator table around
// one view. Menus and accelerators come from the application's resources as data.
#pragma once

#include "framework/window/CWnd.h"

#include <QIcon>

#include <cstdint>
#include <memory>
#include <vector>

class CDocument;
class CView;
class CWinApp;
class QKeyEvent;

// The notification code of a command from a menu item or an accelerator.
constexpr int CN_COMMAND = 0;

// Frame styles besides the ones in Afx.h.
constexpr uint32_t WS_THICKFRAME = 0x00040000u;  // resizable border
constexpr uint32_t WS_MAXIMIZEBOX = 0x00010000u;
constexpr uint32_t WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;

// Accelerator flags and the virtual keys the tables use (letters and digits are
// their upper-case ASCII codes).
constexpr uint8_t FVIRTKEY = 0x01;
constexpr uint8_t FSHIFT = 0x04;
constexpr uint8_t FCONTROL = 0x08;
constexpr uint8_t FALT = 0x10;
constexpr UINT VK_BACK = 0x08;
constexpr UINT VK_INSERT = 0x2D;
constexpr UINT VK_DELETE = 0x2E;
constexpr UINT VK_F1 = 0x70;
constexpr UINT VK_F6 = 0x75;
constexpr UINT VK_F12 = 0x7B;

struct AcceleratorEntry
{
    uint8_t fVirt;  // FVIRTKEY with FSHIFT, FCONTROL, FALT
    UINT key;       // virtual key
    UINT cmd;       // command id sent with CN_COMMAND
};

struct AcceleratorTable
{
    int id;
    std::vector<AcceleratorEntry> entries;  // the first match wins
};

struct MenuItemTemplate
{
    const char* text;  // null: a separator
    UINT nID;
};

struct PopupMenuTemplate
{
    const char* text;
    std::vector<MenuItemTemplate> items;
};

struct MenuTemplate
{
    int id;
    std::vector<PopupMenuTemplate> popups;  // the menu bar, left to right
};

// What a frame loads from the resources under its id besides its title string.
struct FrameResources
{
    const MenuTemplate* pMenu = nullptr;
    const AcceleratorTable* pAccelerators = nullptr;
    QIcon icon;
};

// The window's wishes before it exists; PreCreateWindow may change them.
struct CREATESTRUCT
{
    uint32_t style = WS_OVERLAPPEDWINDOW;
};

class CFrameWnd : public CWnd
{
public:
    CFrameWnd();
    ~CFrameWnd() override;

    // Builds the window: PreCreateWindow, the title (the first line of string
    // nIDResource), icon, menu and accelerators, then OnCreate. FALSE when any
    // step fails; the frame then has no window.
    BOOL LoadFrame(UINT nIDResource, const FrameResources& resources, CWinApp* pApp);
    virtual BOOL PreCreateWindow(CREATESTRUCT& cs);
    // -1 stops the creation.
    virtual int OnCreate(const CREATESTRUCT& cs);

    // The client area: the parent of the view's window.
    QWidget* GetClientArea() const { return m_pClient; }
    // Takes the view whose window was created in the client area.
    void SetActiveView(std::unique_ptr<CView> pView);
    CView* GetActiveView() const { return m_pView.get(); }
    CDocument* GetActiveDocument() const;
    CWinApp* GetApp() const { return m_pApp; }
    uint32_t GetStyle() const { return m_nStyle; }

    void ShowWindow();
    void UpdateWindow();

    // A command goes to the view, its document, the frame, then the application.
    BOOL OnCmdMsg(UINT nID, int nCode) final;
    // Sends the command of a key in the accelerator table; TRUE when the key is
    // in the table (even if nobody handles its command).
    BOOL TranslateAccelerator(const QKeyEvent* pEvent);

    // Commands a frame's message map can route here.
    void OnFileSave();  // always asks for a name, so no file is replaced unasked
    void OnEditCopy();  // the edit commands act on the focused text field
    void OnEditCut();
    void OnEditPaste();
    void OnEditUndo();
    QWidget* GetFocusedField() const;

protected:
    // The frame's own message map; TRUE when handled.
    virtual BOOL OnFrameCmdMsg(UINT nID, int nCode);

private:
    void BuildMenu(const MenuTemplate& menu);

    std::unique_ptr<CView> m_pView;
    QWidget* m_pClient = nullptr;
    CWinApp* m_pApp = nullptr;
    std::vector<AcceleratorEntry> m_accelerators;
    uint32_t m_nStyle = 0;
};
