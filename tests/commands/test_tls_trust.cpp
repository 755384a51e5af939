// Secure connections from the chat window: the question about a certificate that
// did not pass the check, every answer to it, a certificate that changed after
// "Always trust", and what the transcript says when a secure connection fails.
#include "framework/CTlsSession.h"
#include "net/CTrustedCertificates.h"
#include "res/DrovikResources.h"
#include "tests/commands/ChatClient.h"
#include "tests/net/TlsPeer.h"
#include "tests/tls/TestCertificates.h"

#include <QCheckBox>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

namespace {
using EKind = CTestCertificates::EKind;
constexpr int kWait = 30000;
const QString kCaption = QStringLiteral("Server certificate");
const QByteArray kCouldNotConnect = "Couldn't connect to server.......  TRY AGAIN!\r\n";
const QByteArray kNotTrusted = "The server's certificate was not trusted, so the connection was closed.\r\n";

// What the question showed, and how it was answered.
struct Shown
{
    QString warning;
    QString details;
    bool onceEnabled = false;
    bool alwaysEnabled = false;
    bool replaceVisible = false;
    QString focus;
};

QPushButton* ButtonOf(QWidget* pDialog, const QString& text)
{
    for (QPushButton* pButton : pDialog->findChildren<QPushButton*>())
        if (pButton->text() == text)
            return pButton;
    return nullptr;
}

// Answers the certificate question with answer: a button's text, "Return",
// "Escape", or "tick, " before a button's text to tick the box first.
std::unique_ptr<ModalWatch> Answer(const QString& answer, QList<Shown>& shown)
{
    return std::make_unique<ModalWatch>(kCaption, [answer, &shown](QWidget* pDialog) {
        Shown s;
        const QList<QLabel*> labels = pDialog->findChildren<QLabel*>();
        for (QLabel* pLabel : labels) {
            if (pLabel->text().contains("SHA-256"))
                s.details = pLabel->text();
            else if (!pLabel->text().isEmpty())
                s.warning = pLabel->text();
        }
        s.onceEnabled = ButtonOf(pDialog, "Connect once")->isEnabled();
        s.alwaysEnabled = ButtonOf(pDialog, "Always trust")->isEnabled();
        QCheckBox* pReplace = pDialog->findChild<QCheckBox*>();
        s.replaceVisible = pReplace && pReplace->isVisible();
        if (auto* pFocus = qobject_cast<QPushButton*>(pDialog->focusWidget()))
            s.focus = pFocus->text();
        shown << s;
        QString button = answer;
        if (button.startsWith("tick, ")) {
            button = button.mid(6);
            QTest::mouseClick(pReplace, Qt::LeftButton, {}, QPoint(5, pReplace->height() / 2));
        }
        if (button == "Return" || button == "Escape") {
            QTest::keyClick(pDialog->focusWidget() ? pDialog->focusWidget() : pDialog,
                            button == "Return" ? Qt::Key_Return : Qt::Key_Escape);
        } else {
            QTest::mouseClick(ButtonOf(pDialog, button), Qt::LeftButton);
        }
        // A click on a button that is off changes nothing: the way out is Cancel.
        if (pDialog->isVisible())
            QTest::keyClick(pDialog, Qt::Key_Escape);
    });
}

bool WaitForTail(CChatClient& client, const QByteArray& tail)
{
    return QTest::qWaitFor([&] { return client.Transcript().endsWith(tail); }, kWait);
}

// A TLS chat server stand-in: greets, then takes everything the client sends
// until it leaves.
void ServeChat(TlsPeer& peer, QList<QByteArray>& heard, int nConnections)
{
    peer.Serve(
        [&heard](SSL* pSsl, int) {
            TlsPeer::WriteAll(pSsl, "WELCOME\r\n");
            heard << TlsPeer::ReadUpTo(pSsl, 1 << 20);
        },
        nConnections);
}
}  // namespace

class TestTlsTrust : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void everyAnswerToTheQuestion_data();
    void everyAnswerToTheQuestion();
    void changedCertificate_data();
    void changedCertificate();
    void failuresSayWhy_data();
    void failuresSayWhy();
    void trustedByAuthorityAsksNothing();

private:
    QString Profile() const { return m_profileDir.path() + "/Drovik.conf"; }
    CTestCertificates m_certs;
    QTemporaryDir m_profileDir;
};

void TestTlsTrust::initTestCase()
{
    InstallDrovikResources();
    QVERIFY2(m_certs.Create(), qPrintable(m_certs.GetErrorString()));
    // The test authority is unknown to the system: its certificates are questioned.
    qunsetenv("SSL_CERT_FILE");
}

void TestTlsTrust::init()
{
    QFile::remove(Profile());
    QFile file(Profile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[Settings]\n");
}

void TestTlsTrust::everyAnswerToTheQuestion_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("kept");  // the fingerprint is in the profile afterwards
    QTest::newRow("Connect once") << "Connect once" << true << false;
    QTest::newRow("Always trust") << "Always trust" << true << true;
    QTest::newRow("Cancel") << "Cancel" << false << false;
    QTest::newRow("Return cancels") << "Return" << false << false;
    QTest::newRow("Escape cancels") << "Escape" << false << false;
}

void TestTlsTrust::everyAnswerToTheQuestion()
{
    QFETCH(QString, answer);
    QFETCH(bool, connected);
    QFETCH(bool, kept);
    TlsPeer peer(m_certs.ChainFile(EKind::Server), m_certs.KeyFile(EKind::Server));
    QVERIFY(peer.IsReady());
    QList<QByteArray> heard;
    ServeChat(peer, heard, connected ? 2 : 1);

    QList<Shown> shown;
    CChatClient client;
    client.doc.SetProfilePath(Profile());
    {
        auto watch = Answer(answer, shown);
        client.Connect("tls://localhost", peer.Port());
    }
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].warning.startsWith("The identity of the server at localhost port " +
                                         QString::number(peer.Port()) + " could not be confirmed"),
             qPrintable(shown[0].warning));
    QVERIFY(shown[0].warning.contains("comes from an authority this computer does not know"));
    QVERIFY2(shown[0].details.contains(QRegularExpression("^Subject: [^\n]*CN = localhost\n")), qPrintable(shown[0].details));
    QVERIFY(shown[0].details.contains("Issuer: "));
    QVERIFY(shown[0].details.contains(QRegularExpression("Valid from \\d{4}-\\d\\d-\\d\\d .* until \\d{4}-")));
    QVERIFY(shown[0].details.contains(QRegularExpression("SHA-256 fingerprint:\n([0-9A-F]{2}:){15}[0-9A-F]{2}\n")));
    QVERIFY(shown[0].onceEnabled && shown[0].alwaysEnabled && !shown[0].replaceVisible);
    QCOMPARE(shown[0].focus, QString("Cancel"));

    const CString strKept = CTrustedCertificates(Profile()).Find("localhost", peer.Port());
    QCOMPARE(!strKept.IsEmpty(), kept);
    {
        // The profile keeps what it held.
        QFile file(Profile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("[Settings]"));
    }
    if (!connected) {
        // Reported exactly as any failed connection, after one line that says why.
        QVERIFY(!client.Socket());
        QCOMPARE(client.Transcript(), kNotTrusted + kCouldNotConnect);
        client.Button(IDC_DISCONNECT)->click();  // nothing to end: the peer has moved on
        peer.Wait();
        QCOMPARE(heard.value(0), QByteArray());  // not a byte went to the server
        return;
    }
    QVERIFY(WaitForTail(client, "You are CONNECTED\r\n"));
    QVERIFY(client.Transcript().startsWith(
        "The connection is encrypted with TLS 1.3; the server's certificate is made out to localhost "
        "(trusted by your choice, not by an authority).\r\n"));

    // The next connection to the same server and port asks again only after "Connect once".
    client.Button(IDC_DISCONNECT)->click();
    {
        auto watch = Answer("Connect once", shown);
        client.Connect("tls://LOCALHOST", peer.Port());
        QVERIFY(WaitForTail(client, "You are CONNECTED\r\n"));
    }
    QCOMPARE(shown.size(), kept ? 1 : 2);
    client.Button(IDC_DISCONNECT)->click();
    peer.Wait();
    QVERIFY(heard.value(0).startsWith("LIST \r\n"));
}

void TestTlsTrust::changedCertificate_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("Return refuses") << "Return" << false << false;
    QTest::newRow("Cancel refuses") << "Cancel" << false << false;
    QTest::newRow("Always trust without the tick does nothing") << "Always trust" << false << false;
    QTest::newRow("Connect once without the tick does nothing") << "Connect once" << false << false;
    QTest::newRow("tick, Connect once") << "tick, Connect once" << true << false;
    QTest::newRow("tick, Always trust replaces") << "tick, Always trust" << true << true;
}

void TestTlsTrust::changedCertificate()
{
    QFETCH(QString, answer);
    QFETCH(bool, connected);
    QFETCH(bool, replaced);
    // The user trusted the first certificate for good.
    TlsPeer first(m_certs.ChainFile(EKind::Server), m_certs.KeyFile(EKind::Server));
    QList<QByteArray> heard;
    ServeChat(first, heard, 1);
    QList<Shown> shown;
    CChatClient client;
    client.doc.SetProfilePath(Profile());
    {
        auto watch = Answer("Always trust", shown);
        client.Connect("tls://localhost", first.Port());
        QVERIFY(WaitForTail(client, "You are CONNECTED\r\n"));
    }
    client.Button(IDC_DISCONNECT)->click();
    first.Wait();
    const CString strFirst = CTrustedCertificates(Profile()).Find("localhost", first.Port());
    QVERIFY(!strFirst.IsEmpty());

    // The same server and port now shows another certificate.
    TlsPeer second(m_certs.ChainFile(EKind::ServerRenewed), m_certs.KeyFile(EKind::ServerRenewed));
    QVERIFY(second.IsReady());
    // Another port is another server: move the trust over to the second listener's.
    QVERIFY(CTrustedCertificates(Profile()).Remember("localhost", second.Port(), strFirst));
    ServeChat(second, heard, 1);
    const QByteArray before = client.Transcript();
    {
        auto watch = Answer(answer, shown);
        client.Connect("tls://localhost", second.Port());
    }
    QCOMPARE(shown.size(), 2);
    const Shown& s = shown[1];
    QVERIFY2(s.warning.startsWith("WARNING: the certificate of the server at localhost port " +
                                  QString::number(second.Port()) + " has CHANGED"),
             qPrintable(s.warning));
    QVERIFY(s.warning.contains("someone may be in the middle"));
    QVERIFY(s.details.contains("Trusted until now:\n" + QString::fromLatin1(strFirst.GetString()).left(47)));
    QVERIFY(s.replaceVisible);
    QVERIFY(!s.onceEnabled && !s.alwaysEnabled);  // refused unless the user ticks the box
    QCOMPARE(s.focus, QString("Cancel"));

    const CString strNow = CTrustedCertificates(Profile()).Find("localhost", second.Port());
    QCOMPARE(strNow == strFirst, !replaced);
    if (connected) {
        QVERIFY(WaitForTail(client, "You are CONNECTED\r\n"));
        client.Button(IDC_DISCONNECT)->click();
    } else {
        QVERIFY(!client.Socket());
        QCOMPARE(client.Transcript().mid(before.size()), kNotTrusted + kCouldNotConnect);
    }
    second.Wait();
}

void TestTlsTrust::failuresSayWhy_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("asked");  // a piece of the question, or empty: none
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("plain server on the port")
        << "plain" << "tls://localhost" << QString()
        << QByteArray("The server on this port does not speak TLS; it may be a plain chat server "
                      "(then connect without tls://).\r\n");
    QTest::newRow("nothing listening") << "none" << "tls://localhost" << QString()
                                       << QByteArray("Nothing is listening at localhost port ");
    QTest::newRow("expired") << "expired" << "tls://localhost" << "Its certificate expired on 2020-" << kNotTrusted;
    QTest::newRow("wrong name") << "other" << "tls://localhost"
                                << "Its certificate is made out for other.example, not for localhost." << kNotTrusted;
    QTest::newRow("self-signed") << "self" << "tls://127.0.0.1"
                                 << "Its certificate is signed by itself: nobody vouches for it." << kNotTrusted;
}

void TestTlsTrust::failuresSayWhy()
{
    QFETCH(QString, server);
    QFETCH(QString, address);
    QFETCH(QString, asked);
    QFETCH(QByteArray, line);
    const EKind eKind = server == "expired" ? EKind::Expired
                        : server == "other" ? EKind::OtherName
                        : server == "self"  ? EKind::SelfSigned
                                            : EKind::Server;
    auto pPeer = std::make_unique<TlsPeer>(
        eKind == EKind::SelfSigned ? m_certs.CertificateFile(eKind) : m_certs.ChainFile(eKind), m_certs.KeyFile(eKind));
    const quint16 nPort = pPeer->Port();
    QList<QByteArray> heard;
    if (server == "none")
        pPeer.reset();
    else if (server == "plain")
        pPeer->ServePlain([](int fd) {
            ::send(fd, "WELCOME\r\n", 9, MSG_NOSIGNAL);
            char buf[512];
            ::recv(fd, buf, sizeof buf, 0);
        });
    else
        ServeChat(*pPeer, heard, 1);

    QList<Shown> shown;
    CChatClient client;
    client.doc.SetProfilePath(Profile());
    {
        auto watch = Answer("Cancel", shown);
        client.Connect(address, nPort);
    }
    QCOMPARE(shown.size(), asked.isEmpty() ? 0 : 1);
    if (!asked.isEmpty())
        QVERIFY2(shown[0].warning.contains(asked), qPrintable(shown[0].warning));
    QVERIFY(!client.Socket());
    QVERIFY2(client.Transcript().startsWith(line), client.Transcript().constData());
    QVERIFY(client.Transcript().endsWith(kCouldNotConnect));
    QCOMPARE(client.Transcript().count("\r\n"), 2);  // one line more than a plain failure
    if (pPeer)
        pPeer->Wait();
}

void TestTlsTrust::trustedByAuthorityAsksNothing()
{
    qputenv("SSL_CERT_FILE", m_certs.AuthorityFile().toLocal8Bit());
    TlsPeer peer(m_certs.ChainFile(EKind::Server), m_certs.KeyFile(EKind::Server), "::1");
    QList<QByteArray> heard;
    ServeChat(peer, heard, 1);
    QList<Shown> shown;
    CChatClient client;
    client.doc.SetProfilePath(Profile());
    {
        auto watch = Answer("Cancel", shown);
        client.Connect("tls://::1", peer.Port());
        QVERIFY(WaitForTail(client, "You are CONNECTED\r\n"));
    }
    qunsetenv("SSL_CERT_FILE");
    QCOMPARE(shown.size(), 0);
    QCOMPARE(client.Transcript(),
             QByteArray("The connection is encrypted with TLS 1.3; the server's certificate is made out to "
                        "localhost.\r\nYou are CONNECTED\r\n"));
    client.Button(IDC_DISCONNECT)->click();
    peer.Wait();
    QVERIFY(CTrustedCertificates(Profile()).Find("::1", peer.Port()).IsEmpty());
}

QTEST_MAIN(TestTlsTrust)
#include "test_tls_trust.moc"
