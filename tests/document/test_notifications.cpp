// Desktop notifications for whispers and mentions, seen by a notification service
// on a private session bus that this test starts: what they show, when they are
// not shown, the bound on calls under a flood, the click that brings the window
// back, and a bus with no service at all.
#include "framework/desktop/Attention.h"
#include "framework/desktop/CDesktopNotifier.h"
#include "res/DrovikResources.h"
#include "tests/net/ChatClient.h"
#include "tests/net/LoopbackPeer.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const char* const kBusName = "notification-service";

// A session bus with nothing on it but what the test puts there: no service
// files, so no notification daemon is started on demand.
const char* const kBusConfig = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig>\n"
                               "  <type>session</type>\n"
                               "  <listen>unix:tmpdir=/tmp</listen>\n"
                               "  <auth>EXTERNAL</auth>\n"
                               "  <policy context=\"default\">\n"
                               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                               "    <allow eavesdrop=\"true\"/>\n"
                               "    <allow own=\"*\"/>\n"
                               "  </policy>\n"
                               "</busconfig>\n";

}  // namespace

// The freedesktop notification interface, keeping every call it gets.
class NotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call
    {
        QString app, icon, summary, body;
        uint replaces = 0;
        uint id = 0;
        QStringList actions;
        QVariantMap hints;
        qint64 atMs = 0;
    };
    NotificationService() { m_clock.start(); }
    QList<Call> Calls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    void Clear()
    {
        QMutexLocker lock(&m_mutex);
        m_calls.clear();
    }

public slots:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int)
    {
        QMutexLocker lock(&m_mutex);
        const uint id = replaces ? replaces : m_nextId++;
        m_calls << Call{app, icon, summary, body, replaces, id, actions, hints, m_clock.elapsed()};
        return id;
    }
    QStringList GetCapabilities() { return {"body", "body-markup", "actions"}; }
    void CloseNotification(uint) {}
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion)
    {
        vendor = "test";
        version = "1";
        specVersion = "1.2";
        return "test service";
    }

private:
    // The service runs on a thread of its own, so that the times it notes are
    // those of the calls, not of when the client's thread let it look.
    mutable QMutex m_mutex;
    QList<Call> m_calls;
    QElapsedTimer m_clock;
    uint m_nextId = 100;
};

namespace {

struct Session
{
    LoopbackPeer peer;
    ChatClient client{peer.Port()};
    QWidget elsewhere;  // another window the user is in

    // Connected and joined as owl, with another window active.
    bool Start()
    {
        client.doc->ConnectToServer();
        if (!client.Socket() || peer.Connection() < 0)
            return false;
        client.doc->m_strRequestedNick = "owl";
        client.Socket()->SetJoined(1);
        client.Socket()->SetNick("owl");
        elsewhere.show();
        elsewhere.activateWindow();
        return QTest::qWaitForWindowActive(&elsewhere);
    }
    bool Deliver(const QByteArray& lines) { return peer.Write(lines) && peer.WaitConsumed(client.SocketFd()); }
};

QStringList CapturedMessages;
void CaptureMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    CapturedMessages << text;
}

}  // namespace

class TestNotifications : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { m_service->Clear(); }

    void whisperShowsSenderAndEscapedText();
    void lineNamingTheNickIsShown();
    void noneWhileTheWindowIsActive();
    void floodMakesAtMostOneCallASecond();
    void clickBringsTheWindowBack();
    void noServiceOnTheBus();
    void bodyIsCutAndEscaped_data();
    void bodyIsCutAndEscaped();

private:
    bool RegisterService();
    QProcess m_bus;
    QTemporaryDir m_dir;
    NotificationService* m_service = nullptr;
    QThread m_serviceThread;
};

void TestNotifications::initTestCase()
{
    InstallDrovikResources();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Drovik"));
    QVERIFY(m_dir.isValid());
    const QString config = m_dir.filePath("bus.conf");
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(kBusConfig);
    file.close();
    m_bus.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address=1"});
    QVERIFY2(m_bus.waitForStarted(10000), "dbus-daemon did not start");
    QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), 10000);
    const QByteArray address = m_bus.readLine().trimmed();
    // Before anything in this process opens the session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    QDBusConnection service = QDBusConnection::connectToBus(QString::fromUtf8(address), kBusName);
    QVERIFY(service.isConnected());
    m_service = new NotificationService;
    m_service->moveToThread(&m_serviceThread);
    m_serviceThread.start();
    QVERIFY(service.registerObject(kPath, m_service, QDBusConnection::ExportAllSlots));
    QVERIFY(RegisterService());
}

bool TestNotifications::RegisterService()
{
    if (!QDBusConnection(kBusName).registerService(kService))
        return false;
    QElapsedTimer waited;
    waited.start();
    while (!QDBusConnection::sessionBus().interface()->isServiceRegistered(kService) && waited.elapsed() < 10000)
        QTest::qWait(10);
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(kService);
}

void TestNotifications::cleanupTestCase()
{
    QDBusConnection(kBusName).unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(kBusName);
    QMetaObject::invokeMethod(
        m_service, [this] { delete m_service; }, Qt::BlockingQueuedConnection);
    m_serviceThread.quit();
    m_serviceThread.wait();
    m_bus.terminate();
    m_bus.waitForFinished(10000);
}

void TestNotifications::whisperShowsSenderAndEscapedText()
{
    Session s;
    QVERIFY(s.Start());
    QVERIFY(s.Deliver("WHISPER elk <b>psst</b> & \"more\"\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->Calls().size(), 1, 20000);
    const NotificationService::Call call = m_service->Calls().first();
    QCOMPARE(call.app, QString("Drovik"));
    QVERIFY(!call.icon.isEmpty());
    QCOMPARE(call.summary, QString("elk"));
    QCOMPARE(call.body, QString("&lt;b&gt;psst&lt;/b&gt; &amp; &quot;more&quot;"));
    QCOMPARE(call.replaces, 0u);
    QVERIFY(call.actions.contains("default"));
    // The transcript and the attention mark are as before.
    QVERIFY(s.client.Transcript().endsWith("!!!<elk>: <b>psst</b> & \"more\"\r\n"));
}

void TestNotifications::lineNamingTheNickIsShown()
{
    Session s;
    QVERIFY(s.Start());
    // Not the nick as a word, and the user's own line: nothing. Then a mention.
    QVERIFY(s.Deliver("SAY elk an owlet\r\nSAY owl owl here\r\nSAY fox hi owl, look\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->Calls().size(), 1, 20000);
    QCOMPARE(m_service->Calls().first().summary, QString("fox"));
    QCOMPARE(m_service->Calls().first().body, QString("hi owl, look"));
}

void TestNotifications::noneWhileTheWindowIsActive()
{
    Session s;
    QVERIFY(s.Start());
    s.client.host.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&s.client.host));
    QVERIFY(s.Deliver("WHISPER elk while you look\r\nSAY fox owl: here too\r\n"));
    // Then the user goes elsewhere: the next whisper is the first call the service sees.
    s.elsewhere.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&s.elsewhere));
    QVERIFY(s.Deliver("WHISPER elk now\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->Calls().size(), 1, 20000);
    QCOMPARE(m_service->Calls().first().body, QString("now"));
}

void TestNotifications::floodMakesAtMostOneCallASecond()
{
    Session s;
    QVERIFY(s.Start());
    QByteArray flood;
    for (int i = 0; i < 200; ++i)
        flood += "WHISPER elk line " + QByteArray::number(i) + "\r\n";
    for (const char* other : {"fox", "yak", "emu"})
        for (int i = 0; i < 20; ++i)
            flood += QByteArray("WHISPER ") + other + " word " + QByteArray::number(i) + "\r\n";
    flood += "WHISPER elk and again\r\n";
    QVERIFY(s.Deliver(flood));
    // The first line at once; then, a second apart, one update per sender with
    // its newest lines: elk's notification is updated, not stacked.
    QTRY_COMPARE_WITH_TIMEOUT(m_service->Calls().size(), 5, 20000);
    QStringList summaries;
    const QList<NotificationService::Call> all = m_service->Calls();
    for (const auto& call : all)
        summaries << call.summary;
    QCOMPARE(summaries, (QStringList{"elk", "elk", "fox", "yak", "emu"}));
    QCOMPARE(all[0].body, QString("line 0"));
    QCOMPARE(all[1].body, QString("line 198\nline 199\nand again"));
    QCOMPARE(all[1].replaces, all[0].id);
    QCOMPARE(all[4].body, QString("word 17\nword 18\nword 19"));

    // A second between calls: the service's clock, so allow for delivery on a
    // busy machine; calls that were not held back come within milliseconds.
    for (int i = 1; i < all.size(); ++i)
        QVERIFY2(all[i].atMs - all[i - 1].atMs >= 700,
                 qPrintable(QString("calls %1 ms apart").arg(all[i].atMs - all[i - 1].atMs)));
    QVERIFY(all[4].atMs - all[0].atMs >= 4 * 1000 - 300);
}

void TestNotifications::clickBringsTheWindowBack()
{
    Session s;
    QVERIFY(s.Start());
    QVERIFY(s.Deliver("WHISPER elk come back\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->Calls().size(), 1, 20000);
    QVERIFY(!s.client.host.isActiveWindow());
    // Another application's notification clicked: nothing happens here.
    QDBusMessage other = QDBusMessage::createSignal(kPath, kService, "ActionInvoked");
    other << uint(7) << QString("default");
    QVERIFY(QDBusConnection(kBusName).send(other));
    // The service saw the call before its answer (the id) reached the client:
    // click again until the client knows the notification, as a user would.
    QDBusMessage ours = QDBusMessage::createSignal(kPath, kService, "ActionInvoked");
    ours << m_service->Calls().first().id << QString("default");
    QElapsedTimer waited;
    waited.start();
    while (!s.client.host.isActiveWindow() && waited.elapsed() < 20000)
    {
        QVERIFY(QDBusConnection(kBusName).send(ours));
        (void)QTest::qWaitFor([&] { return s.client.host.isActiveWindow(); }, 500);
    }
    QVERIFY(s.client.host.isActiveWindow());
}

void TestNotifications::noServiceOnTheBus()
{
    QVERIFY(QDBusConnection(kBusName).unregisterService(kService));
    QTRY_VERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(kService));
    {
        Session s;
        QVERIFY(s.Start());
        QList<QWidget*> marked;
        AfxSetAttentionObserver([&](QWidget* pWindow) { marked << pWindow; });
        CapturedMessages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(CaptureMessage);
        bool bDelivered = true;
        for (int i = 0; i < 5; ++i)
        {
            bDelivered = bDelivered && s.Deliver("WHISPER elk anyone " + QByteArray::number(i) + "\r\n");
            QTest::qWait(300);  // lets each failed call come back before the next line
        }
        qInstallMessageHandler(previous);
        AfxSetAttentionObserver(nullptr);
        QVERIFY(bDelivered);
        QCOMPARE(marked.size(), 5);  // the attention mark still works
        QCOMPARE(CapturedMessages, QStringList());
        QVERIFY(s.client.Transcript().endsWith("!!!<elk>: anyone 4\r\n"));
        QCOMPARE(m_service->Calls().size(), 0);

        // A service that comes later is used from then on.
        QVERIFY(RegisterService());
        // Once the client has heard of the new service, whispers reach it again.
        for (int i = 0; i < 20 && m_service->Calls().isEmpty(); ++i)
        {
            QVERIFY(s.Deliver("WHISPER elk there you are\r\n"));
            (void)QTest::qWaitFor([&] { return !m_service->Calls().isEmpty(); }, 1000);
        }
        QVERIFY(!m_service->Calls().isEmpty());
        QVERIFY(m_service->Calls().first().body.startsWith("there you are"));
    }
}

void TestNotifications::bodyIsCutAndEscaped_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("markup");
    QTest::addColumn<QString>("body");
    QTest::newRow("plain") << QStringList{"hello"} << true << "hello";
    QTest::newRow("markup escaped") << QStringList{"<i>a</i> & b"} << true << "&lt;i&gt;a&lt;/i&gt; &amp; b";
    QTest::newRow("service without markup") << QStringList{"<i>a</i> & b"} << false << "<i>a</i> & b";
    QTest::newRow("lines") << QStringList{"one", "two"} << true << "one\ntwo";
    QTest::newRow("long text cut") << QStringList{QString(300, 'x')} << true << QString(199, 'x') + QChar(0x2026);
    QTest::newRow("cut never splits a character")
        << QStringList{QString(198, 'x') + QString::fromUtf8("\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80")}
        << true << QString(198, 'x') + QString::fromUtf8("\xf0\x9f\x98\x80") + QChar(0x2026);
    QTest::newRow("cut before escaping") << QStringList{QString(198, 'x') + "&&&"} << true
                                         << QString(198, 'x') + "&amp;" + QChar(0x2026);
}

void TestNotifications::bodyIsCutAndEscaped()
{
    QFETCH(QStringList, lines);
    QFETCH(bool, markup);
    QFETCH(QString, body);
    QCOMPARE(CDesktopNotifier::MakeBody(lines, markup), body);
}

QTEST_MAIN(TestNotifications)
#include "test_notifications.moc"
