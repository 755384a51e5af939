/*
 * Turns lines of text into desktop notifications, grouped by sender and paced by a timer. Notify
 * stores a line with its sender and queues that sender once; SendNext takes senders from the queue
 * at most one per interval, and Send makes the asynchronous D-Bus call. The reply brings the id
 * that later calls use to update the same notification, and that clicks and closings are matched
 * against. A failed call silences everything until a service registers on the bus again.
 */
#include "framework/desktop/CDesktopNotifier.h"

#include "framework/core/TextCodec.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QStandardPaths>
#include <QUrl>
#include <QWidget>
#include <QWindow>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// A burst of many senders keeps only the newest few waiting.
constexpr size_t kMaxWaiting = 8;
// Checked after each new line; only idle senders are dropped, so the map can stay larger while
// many are busy.
constexpr size_t kMaxSenders = 32;
constexpr int kLinesShown = 3;

}  // namespace

CDesktopNotifier* CDesktopNotifier::Of(QWidget* pWindow)
{
    // The notifier is a child of its window and is destroyed with it. Looking at direct children
    // only keeps a window from picking up the notifier of a dialog it owns.
    if (auto* pNotifier = pWindow->findChild<CDesktopNotifier*>(QString(), Qt::FindDirectChildrenOnly))
        return pNotifier;
    return new CDesktopNotifier(pWindow);
}

CDesktopNotifier::CDesktopNotifier(QWidget* pWindow)
    : QObject(pWindow)
    , m_pWindow(pWindow)
{
    m_turn.setSingleShot(true);
    connect(&m_turn, &QTimer::timeout, this, &CDesktopNotifier::SendNext);
}

void CDesktopNotifier::Connect()
{
    if (m_bConnected)
        return;
    // Set before the bus is checked, so a missing session bus is tried once and the signals are
    // never connected twice.
    m_bConnected = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // The empty service name accepts the signal from whichever connection sends it. SLOT names are
    // resolved at run time, so these strings must match the slots' declarations.
    bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(OnActionInvoked(uint, QString)));
    bus.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(OnClosed(uint, uint)));
    // A service that starts later is used from then on, and asked again what it reads.
    const auto askCapabilities = [this] {
        QDBusConnection session = QDBusConnection::sessionBus();
        auto* pWatcher =
            new QDBusPendingCallWatcher(session.asyncCall(QDBusMessage::createMethodCall(
                                            kService, kPath, kInterface, QStringLiteral("GetCapabilities"))),
                                        this);
        connect(pWatcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* pCall) {
            const QDBusPendingReply<QStringList> reply = *pCall;
            // Until a reply arrives, or if it is an error, m_bMarkup keeps its value; it starts as
            // true, so early bodies are escaped.
            if (!reply.isError())
                m_bMarkup = reply.value().contains(QStringLiteral("body-markup"));
            pCall->deleteLater();
        });
    };
    m_pWatcher = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_pWatcher, &QDBusServiceWatcher::serviceRegistered, this, [this, askCapabilities] {
        m_bAvailable = true;
        askCapabilities();
    });
    askCapabilities();
}

void CDesktopNotifier::Notify(const QString& strSender, const QString& strText)
{
    Connect();
    if (!QDBusConnection::sessionBus().isConnected() || !m_bAvailable)
        return;
    Sender& sender = m_senders[strSender];
    // The gap is measured from the sender's previous line, not from the first: lines at 0, 4 and 8
    // seconds all merge, and one at 14 seconds starts afresh. Id 0 makes the service open a new
    // notification; while a call is out, the id is left for its reply to set.
    if (!sender.lastLine.isValid() || sender.lastLine.elapsed() > kMergeMs)
    {
        sender.lines.clear();
        if (!sender.bInFlight)
            sender.nId = 0;
    }
    sender.lines << strText;
    while (sender.lines.size() > kLinesShown)
        sender.lines.removeFirst();
    sender.lastLine.start();
    // A sender already waiting is not queued again; its new line goes out with the call it is
    // waiting for.
    if (!sender.bWaiting)
    {
        sender.bWaiting = true;
        m_waiting.push_back(strSender);
        if (m_waiting.size() > kMaxWaiting)
        {
            // The ninth waiting sender pushes out the oldest. Clearing the flag lets that sender
            // queue again with its next line.
            m_senders[m_waiting.front()].bWaiting = false;
            m_waiting.pop_front();
        }
    }
    if (m_senders.size() > kMaxSenders)
    {
        for (auto it = m_senders.begin(); it != m_senders.end();)
        {
            const Sender& s = it->second;
            // A waiting sender must keep its entry because the queue refers to it by name, and one
            // in flight because its reply stores the id there.
            if (!s.bWaiting && !s.bInFlight && s.lastLine.elapsed() > kMergeMs)
                it = m_senders.erase(it);
            else
                ++it;
        }
    }
    SendNext();
}

void CDesktopNotifier::SendNext()
{
    if (m_waiting.empty() || m_turn.isActive())
        return;
    // Reached from Notify and from the timer. If the last call was 300 ms ago, the timer is set
    // for the remaining 700 ms and the queue is left untouched.
    if (m_lastCall.isValid() && m_lastCall.elapsed() < kMinIntervalMs)
    {
        m_turn.start(static_cast<int>(kMinIntervalMs - m_lastCall.elapsed()));
        return;
    }
    // A copy, since pop_front destroys the string in the queue.
    const QString strSender = m_waiting.front();
    m_waiting.pop_front();
    m_senders[strSender].bWaiting = false;
    m_lastCall.start();
    Send(strSender);
    // Keeps the queue draining one sender per interval even when no further line arrives.
    if (!m_waiting.empty())
        m_turn.start(kMinIntervalMs);
}

QString CDesktopNotifier::IconName() const
{
    // The installed icon by name; otherwise (a build that was not installed) the
    // window's icon, written once to a file the service can read.
    const QString name =
        QGuiApplication::desktopFileName().isEmpty() ? QStringLiteral("drovik") : QGuiApplication::desktopFileName();
    if (QIcon::hasThemeIcon(name) || !m_pWindow)
        return name;
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    const QString path = dir + QStringLiteral("/notification-icon.png");
    if (!QFileInfo::exists(path))
    {
        const QIcon icon = m_pWindow->windowIcon();
        // If there is no icon or the file cannot be written, the plain name is still sent.
        if (icon.isNull() || !QDir().mkpath(dir) || !icon.pixmap(48, 48).save(path))
            return name;
    }
    return QUrl::fromLocalFile(path).toString();
}

void CDesktopNotifier::Send(const QString& strSender)
{
    Sender& sender = m_senders[strSender];
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    if (!QGuiApplication::desktopFileName().isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName());
    // The order and types are those of the service's Notify method: application, id to replace (0
    // for a new one), icon, title, body, actions, hints, timeout. The key "default" is the one
    // OnActionInvoked looks for, and -1 leaves the timeout to the service.
    call << QGuiApplication::applicationDisplayName() << sender.nId << IconName() << strSender
         << MakeBody(sender.lines, m_bMarkup) << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints
         << int(-1);
    sender.bInFlight = true;
    auto* pWatcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(pWatcher, &QDBusPendingCallWatcher::finished, this, [this, strSender](QDBusPendingCallWatcher* pCall) {
        const QDBusPendingReply<uint> reply = *pCall;
        pCall->deleteLater();
        // Looked up again by name when the reply comes; find, unlike operator[], adds no entry if
        // it is gone.
        const auto it = m_senders.find(strSender);
        if (it != m_senders.end())
        {
            it->second.bInFlight = false;
            if (!reply.isError())
                it->second.nId = reply.value();
        }
        if (reply.isError())
        {
            // No service (or a broken one): quiet until one registers.
            m_bAvailable = false;
            // The flags are cleared along with the queue; a sender left marked as waiting would
            // never be queued again. A timer still running then finds nothing to send.
            m_waiting.clear();
            for (auto& [name, s] : m_senders)
            {
                s.bWaiting = false;
                s.lines.clear();
            }
        }
    });
}

QString CDesktopNotifier::MakeBody(const QStringList& lines, bool bMarkup)
{
    QString body = lines.join(QLatin1Char('\n'));
    // Of 250 code points, 199 are kept and the ellipsis makes 200. The cut comes before escaping
    // so that it cannot split an entity such as &amp;, which means the escaped body may be longer
    // than the limit.
    if (CountCodePoints(body) > kMaxBodyChars)
        body = LeftCodePoints(body, kMaxBodyChars - 1) + QChar(0x2026);
    return bMarkup ? body.toHtmlEscaped() : body;
}

void CDesktopNotifier::OnActionInvoked(uint nId, const QString& strAction)
{
    // Id 0 marks senders without a notification, so it must not match any of them.
    if (strAction != QLatin1String("default") || nId == 0 || !m_pWindow)
        return;
    for (const auto& [name, sender] : m_senders)
    {
        // The signal may concern another program's notification; only an id held here raises the
        // window.
        if (sender.nId != nId)
            continue;
        if (m_pWindow->isMinimized())
            m_pWindow->showNormal();
        m_pWindow->raise();
        m_pWindow->activateWindow();
        return;
    }
}

void CDesktopNotifier::OnClosed(uint nId, uint)
{
    for (auto& [name, sender] : m_senders)
        if (sender.nId == nId && nId != 0)
            sender.nId = 0;
}
