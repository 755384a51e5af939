/*
 * Asks for attention on behalf of a widget by marking its top-level window, with or without a
 * desktop notification. The shorter overload alone decides whether a mark is due; the longer one
 * notifies only after it returned TRUE.
 */
#include "framework/desktop/Attention.h"

#include "framework/core/TextCodec.h"
#include "framework/desktop/CDesktopNotifier.h"

#include <QApplication>
#include <QWidget>

namespace {
std::function<void(QWidget*)>& Observer()
{
    // Built on the first call, so it exists whichever function needs it first.
    static std::function<void(QWidget*)> fn;
    return fn;
}
}  // namespace

BOOL AfxRequestAttention(QWidget* pWidget)
{
    if (!pWidget)
        return FALSE;
    QWidget* pWindow = pWidget->window();
    // A minimised window is marked even if it still reports itself active.
    if (pWindow->isActiveWindow() && !(pWindow->windowState() & Qt::WindowMinimized))
        return FALSE;
    // Until the user comes back to the window; the title is left as it is.
    QApplication::alert(pWindow, 0);
    if (Observer())
        Observer()(pWindow);
    return TRUE;
}

BOOL AfxRequestAttention(QWidget* pWidget, const CString& strFrom, const CString& strText)
{
    if (!AfxRequestAttention(pWidget))
        return FALSE;
    CDesktopNotifier::Of(pWidget->window())->Notify(ToDisplayText(strFrom), ToDisplayText(strText));
    return TRUE;
}

void AfxSetAttentionObserver(std::function<void(QWidget*)> fnObserver)
{
    Observer() = std::move(fnObserver);
}
