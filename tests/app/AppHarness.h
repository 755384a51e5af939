// Starts the whole application in the test process and drives its modal windows.
#pragma once

#include "app/CDrovikApp.h"
#include "document/CDrovikDoc.h"
#include "framework/controls/CListBoxWidget.h"
#include "framework/docview/CFrameWnd.h"
#include "res/resource.h"
#include "ui/CDrovikView.h"

#include "framework/controls/transcript/CTranscriptView.h"
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

// The application as main() starts it, with its parts at hand.
struct RunningApp
{
    std::unique_ptr<CDrovikApp> app = std::make_unique<CDrovikApp>();
    BOOL bStarted = app->InitInstance();

    CFrameWnd* Frame() const { return app->m_pMainWnd; }
    QMainWindow* Window() const { return Frame() ? qobject_cast<QMainWindow*>(Frame()->GetSafeHwnd()) : nullptr; }
    CDrovikView* View() const { return static_cast<CDrovikView*>(Frame()->GetActiveView()); }
    CDrovikDoc* Doc() const { return static_cast<CDrovikDoc*>(Frame()->GetActiveDocument()); }

    CTranscriptView* Transcript() const { return qobject_cast<CTranscriptView*>(View()->GetDlgItem(IDC_TRANSCRIPT)); }
    QLineEdit* Input() const { return qobject_cast<QLineEdit*>(View()->GetDlgItem(IDC_INPUT)); }
    QLineEdit* NickDisplay() const { return qobject_cast<QLineEdit*>(View()->GetDlgItem(IDC_NICK_DISPLAY)); }
    CListBoxWidget* Users() const { return qobject_cast<CListBoxWidget*>(View()->GetDlgItem(IDC_USER_LIST)); }
    QStringList ShownUsers() const
    {
        QStringList names;
        for (int i = 0; i < Users()->count(); ++i)
            names << Users()->text(i);
        return names;
    }

    // Makes the window active and gives pField the keyboard focus, as a click would.
    bool Focus(QWidget* pField) const
    {
        Window()->activateWindow();
        if (!QTest::qWaitForWindowActive(Window(), 30000))
            return false;
        pField->setFocus(Qt::MouseFocusReason);
        return QTest::qWaitFor([pField] { return pField->hasFocus(); }, 30000);
    }
};

// Hands the next modal window of type T that shows to an action, from inside its
// nested event loop; the action acts like a user and normally ends the window.
// Checks go into variables the test compares after the blocking call returned, so
// that a failed check never leaves a window open.
template <class T>
class NextModal
{
public:
    explicit NextModal(std::function<void(T*)> action)
        : m_pSeen(std::make_shared<bool>(false))
    {
        m_pTimer = new QTimer;
        QObject::connect(m_pTimer.data(), &QTimer::timeout, m_pTimer.data(),
                         [timer = m_pTimer.data(), action = std::move(action), seen = m_pSeen] {
            auto* pTop = qobject_cast<T*>(QApplication::activeModalWidget());
            if (!pTop || !pTop->isVisible())
                return;
            timer->stop();  // the action may open the next window
            *seen = true;
            action(pTop);
        });
        m_pTimer->start(10);
    }
    ~NextModal() { delete m_pTimer.data(); }
    NextModal(const NextModal&) = delete;
    NextModal& operator=(const NextModal&) = delete;

    bool Seen() const { return *m_pSeen; }

private:
    QPointer<QTimer> m_pTimer;
    std::shared_ptr<bool> m_pSeen;
};

// Answers a message box with one of its buttons; a box without that button (not
// the one the test expected) is closed, and the test's checks tell what it was.
inline void Press(QMessageBox* pBox, QMessageBox::StandardButton which)
{
    if (QAbstractButton* pButton = pBox->button(which))
        pButton->click();
    else
        pBox->reject();
}
