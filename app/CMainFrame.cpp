/*
 * Narrows the frame's style before the window exists and routes the save and edit commands, whose
 * handlers are inherited, through a table ahead of CFrameWnd.
 */
#include "app/CMainFrame.h"

#include "res/resource.h"

namespace {
// F6 and Shift+F6 (next and previous pane) have no handler: the window has one pane.
const MessageMapEntry<CMainFrame> kMessageMap[] = {
    {ID_FILE_SAVE, CN_COMMAND, &CMainFrame::OnFileSave}, {ID_EDIT_COPY, CN_COMMAND, &CMainFrame::OnEditCopy},
    {ID_EDIT_CUT, CN_COMMAND, &CMainFrame::OnEditCut},   {ID_EDIT_PASTE, CN_COMMAND, &CMainFrame::OnEditPaste},
    {ID_EDIT_UNDO, CN_COMMAND, &CMainFrame::OnEditUndo},
};
}  // namespace

BOOL CMainFrame::PreCreateWindow(CREATESTRUCT& cs)
{
    if (!CFrameWnd::PreCreateWindow(cs))
        return FALSE;
    // Assigned whole and after the base call, so it replaces whatever style the base class left in
    // cs.
    cs.style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    return TRUE;
}

int CMainFrame::OnCreate(const CREATESTRUCT& cs)
{
    if (CFrameWnd::OnCreate(cs) == -1)
        return -1;
    return 0;
}

BOOL CMainFrame::OnFrameCmdMsg(UINT nID, int nCode)
{
    // The base class sees a command only when RouteMessage returns false.
    return RouteMessage(this, kMessageMap, nID, nCode) || CFrameWnd::OnFrameCmdMsg(nID, nCode);
}
