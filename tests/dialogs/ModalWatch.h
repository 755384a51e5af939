// Drives modal windows from inside their nested event loops: a polling timer hands
// each newly shown modal window with the wanted caption to an action, which acts
// like a user would (keys, clicks) and normally ends the window. Actions record
// what they see; the test asserts after DoModal has returned, so that a failed
// check never leaves a window open.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <utility>

class ModalWatch
{
public:
    ModalWatch(const QString& title, std::function<void(QWidget*)> action)
        : m_pCount(std::make_shared<int>(0))
    {
        m_pTimer = new QTimer;
        QObject::connect(m_pTimer.data(), &QTimer::timeout, m_pTimer.data(),
                         [title, action = std::move(action), count = m_pCount, last = QPointer<QWidget>()]() mutable {
            QWidget* pTop = QApplication::activeModalWidget();
            if (!pTop || pTop == last || !pTop->isVisible() || pTop->windowTitle() != title)
                return;
            last = pTop;  // each showing is acted on once
            ++*count;
            action(pTop);
        });
        m_pTimer->start(10);
    }
    ~ModalWatch() { delete m_pTimer.data(); }
    ModalWatch(const ModalWatch&) = delete;
    ModalWatch& operator=(const ModalWatch&) = delete;

    // How many showings were acted on.
    int Count() const { return *m_pCount; }

private:
    QPointer<QTimer> m_pTimer;
    std::shared_ptr<int> m_pCount;
};

// What the message boxes said, as "caption|text", closed with their OK button.
struct MessageBoxes
{
    QStringList shown;
    QList<QMessageBox::Icon> icons;
    ModalWatch watch{QStringLiteral("Drovik"), [this](QWidget* pTop) {
                         auto* pBox = qobject_cast<QMessageBox*>(pTop);
                         if (!pBox)
                             return;
                         shown << pBox->windowTitle() + QLatin1Char('|') + pBox->text();
                         icons << pBox->icon();
                         pBox->button(QMessageBox::Ok)->click();
                     }};
};
