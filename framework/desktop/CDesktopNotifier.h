// Desktop notifications through the freedesktop notification service on the
// session bus (org.freedesktop.Notifications).
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <map>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

// Shows a notification per sender for a window: lines from one sender within a
// few seconds update one notification, and the service is called at most once a
// second whatever arrives. Clicking a notification brings the window to the front.
// Without a session bus or a notification service nothing happens, and nothing
// is logged.
class CDesktopNotifier : public QObject
{
    Q_OBJECT
public:
    // The notifier of pWindow (a top-level window), made on first use.
    static CDesktopNotifier* Of(QWidget* pWindow);

    explicit CDesktopNotifier(QWidget* pWindow);

    void Notify(const QString& strSender, const QString& strText);

    // What a notification shows: the body escaped for servers that read markup,
    // control characters made visible, cut at kMaxBodyChars with "…".
    static QString MakeBody(const QStringList& lines, bool bMarkup);
    static constexpr int kMaxBodyChars = 200;
    static constexpr int kMergeMs = 5000;        // lines this close update one notification
    static constexpr int kMinIntervalMs = 1000;  // between two calls to the service

private slots:
    void OnActionInvoked(uint nId, const QString& strAction);
    void OnClosed(uint nId, uint nReason);

private:
    struct Sender
    {
        uint nId = 0;       // the notification shown for this sender, 0: none
        QStringList lines;  // the newest lines, shown together
        QElapsedTimer lastLine;
        bool bWaiting = false;   // a call for this sender is waiting its turn
        bool bInFlight = false;  // a call was made, its id not known yet
    };

    void SendNext();
    void Send(const QString& strSender);
    void Connect();
    QString IconName() const;

    QPointer<QWidget> m_pWindow;
    std::map<QString, Sender> m_senders;
    std::deque<QString> m_waiting;  // senders whose notification waits for its turn
    QElapsedTimer m_lastCall;
    QTimer m_turn;
    bool m_bConnected = false;
    bool m_bAvailable = true;  // false after the service was found missing
    bool m_bMarkup = true;     // the service reads markup in the body
    QDBusServiceWatcher* m_pWatcher = nullptr;
};
