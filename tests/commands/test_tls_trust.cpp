// Secure connections from the chat window to the real drovik-server over TLS: the
// question about a certificate that did not pass the check, every answer to it, a
// certificate that changed after "Always trust" (the server renewed it and was
// told with SIGHUP), and what the transcript says when a secure connection fails.
#include "framework/socket/CTlsSession.h"
#include "net/CTrustedCertificates.h"
#include "res/DrovikResources.h"
#include "tests/commands/ChatClient.h"
#include "tests/server/ServerProcess.h"
#include "tests/tls/TestCertificates.h"

#include <QCheckBox>
#include <QLabel>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

namespace {
using EKind = CTestCertificates::EKind;
constexpr int kWait = 30000;
const QString kCaption = QStringLiteral("Server certificate");
// A refused certificate leaves two lines in the transcript: kNotTrusted first, then this one,
// which ends every failed connection tested here.
const QByteArray kCouldNotConnect = "Couldn't connect to server.......  TRY AGAIN!\r\n";
const QByteArray kNotTrusted = "The server's certificate was not trusted, so the connection was closed.\r\n";

// What the question showed, and how it was answered.
struct Shown
{
    // Text of the last non-empty label that does not mention SHA-256.
    QString warning;
    // Text of the label with the certificate's data, recognised by "SHA-256".
    QString details;
    // The button states are read before the dialog is answered, so ticking the box does not show
    // up in them.
    bool onceEnabled = false;
    bool alwaysEnabled = false;
    bool replaceVisible = false;
    // Text of the focused button; empty if the focus is not on a push button.
    QString focus;
};

// Compares the whole text, so a name passed in has to be spelled exactly as the dialog shows it.
// Returns null if no button matches.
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
    // The watch lives as long as the returned pointer, so the caller's block decides how long
    // questions are answered. answer is copied because the callback runs after this function has
    // returned; shown is held by reference and must outlive the watch.
    return std::make_unique<ModalWatch>(kCaption, [answer, &shown](QWidget* pDialog) {
        Shown s;
        const QList<QLabel*> labels = pDialog->findChildren<QLabel*>();
        for (QLabel* pLabel : labels)
        {
            if (pLabel->text().contains("SHA-256"))
                s.details = pLabel->text();
            else if (!pLabel->text().isEmpty())
                s.warning = pLabel->text();
        }
        // Read before any key or click, so the record describes the dialog as it opened.
        s.onceEnabled = ButtonOf(pDialog, "Connect once")->isEnabled();
        s.alwaysEnabled = ButtonOf(pDialog, "Always trust")->isEnabled();
        QCheckBox* pReplace = pDialog->findChild<QCheckBox*>();
        s.replaceVisible = pReplace && pReplace->isVisible();
        if (auto* pFocus = qobject_cast<QPushButton*>(pDialog->focusWidget()))
            s.focus = pFocus->text();
        // One entry is added per question, which lets the tests count the questions by the size of
        // the list.
        shown << s;
        QString button = answer;
        if (button.startsWith("tick, "))
        {
            // "tick, " is six characters long, so "tick, Connect once" leaves "Connect once".
            button = button.mid(6);
            // Aims at the left edge, where the box itself is. The centre of a wide check box can
            // lie beyond its text, where a click does not toggle it.
            QTest::mouseClick(pReplace, Qt::LeftButton, {}, QPoint(5, pReplace->height() / 2));
        }
        if (button == "Return" || button == "Escape")
        {
            // The key goes to whatever has the focus, as it would for a user, so Return shows what
            // the dialog does by default.
            QTest::keyClick(pDialog->focusWidget() ? pDialog->focusWidget() : pDialog,
                            button == "Return" ? Qt::Key_Return : Qt::Key_Escape);
        }
        else
        {
            QTest::mouseClick(ButtonOf(pDialog, button), Qt::LeftButton);
        }
        // A click on a button that is off changes nothing: the way out is Cancel.
        if (pDialog->isVisible())
            QTest::keyClick(pDialog, Qt::Key_Escape);
    });
}

// Runs the event loop until the transcript ends with tail. "You are CONNECTED" does not match an
// ending of "You are DISCONNECTED", so a client can wait for its welcome right after a disconnect.
bool WaitForTail(CChatClient& client, const QByteArray& tail)
{
    return QTest::qWaitFor([&] { return client.Transcript().endsWith(tail); }, kWait);
}

// The real server with a TLS listener beside its plain one.
bool StartTls(CServerProcess& server, const QString& strCert, const QString& strKey)
{
    // Port 0 lets the system choose a free port; the tests ask GetTlsPort() for the number.
    const bool bOk = server.Start({"--tls-port", "0", "--tls-cert", strCert, "--tls-key", strKey});
    // Printed here because the callers' QVERIFY would show no more than the failed expression.
    if (!bOk)
        qWarning("%s", qPrintable(server.GetErrorString()));
    return bOk;
}

bool CopyOver(const QString& strFrom, const QString& strTo)
{
    // QFile::copy does not overwrite an existing file, so the old one has to go first. The result
    // is ignored because on the first copy there is nothing to remove.
    QFile::remove(strTo);
    return QFile::copy(strFrom, strTo);
}
}  // namespace

class TestTlsTrust : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    // Qt Test runs this before every test function and every data row.
    void init();
    void everyAnswerToTheQuestion_data();
    void everyAnswerToTheQuestion();
    void changedCertificate_data();
    void changedCertificate();
    void failuresSayWhy_data();
    void failuresSayWhy();
    void trustedByAuthorityAsksNothing();

private:
    // One path for all tests, which is why init() writes the file afresh.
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
    // Drops fingerprints kept by the row before, which would otherwise suppress the question. The
    // section written below serves as a marker: a test checks that it survives when a fingerprint
    // is stored.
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
    // Connecting and remembering are separate: "Connect once" connects and leaves nothing in the
    // profile.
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
    CServerProcess server;
    QVERIFY(StartTls(server, m_certs.ChainFile(EKind::Server), m_certs.KeyFile(EKind::Server)));
    const quint16 nPort = server.GetTlsPort();

    QList<Shown> shown;
    CChatClient client;
    client.doc.SetProfilePath(Profile());
    {
        // The question has to be asked and answered inside Connect, because the watch is gone
        // after this block and the result is read without a wait.
        auto watch = Answer(answer, shown);
        client.Connect("tls://localhost", nPort);
    }
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].warning.startsWith("The identity of the server at localhost port " + QString::number(nPort) +
                                         " could not be confirmed"),
             qPrintable(shown[0].warning));
    QVERIFY(shown[0].warning.contains("comes from an authority this computer does not know"));
    QVERIFY2(shown[0].details.contains(QRegularExpression("^Subject: [^\n]*CN = localhost\n")),
             qPrintable(shown[0].details));
    QVERIFY(shown[0].details.contains(QRegularExpression("\nIssuer: [^\n]*CN = Drovik Test Authority\n")));
    QVERIFY(shown[0].details.contains(QRegularExpression("Valid from \\d{4}-\\d\\d-\\d\\d .* until \\d{4}-")));
    // Sixteen hex pairs with fifteen colons, then a line break: the 32 bytes of a SHA-256 value
    // are shown on two lines, and this matches the first.
    QVERIFY(shown[0].details.contains(QRegularExpression("SHA-256 fingerprint:\n([0-9A-F]{2}:){15}[0-9A-F]{2}\n")));
    QVERIFY(shown[0].onceEnabled && shown[0].alwaysEnabled && !shown[0].replaceVisible);
    // The focus on Cancel is what makes a hasty Return refuse.
    QCOMPARE(shown[0].focus, QString("Cancel"));

    // Built anew from the path, so the answer comes from the profile and not from an object the
    // client holds.
    const CString strKept = CTrustedCertificates(Profile()).Find("localhost", nPort);
    QCOMPARE(!strKept.IsEmpty(), kept);
    {
        // The profile keeps what it held.
        QFile file(Profile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("[Settings]"));
    }
    if (!connected)
    {
        // Reported exactly as any failed connection, after one line that says why.
        QVERIFY(!client.Socket());
        // The whole transcript is compared, so an additional line would fail the test.
        QCOMPARE(client.Transcript(), kNotTrusted + kCouldNotConnect);
        QCOMPARE(server.Stop(), 0);
        return;
    }
    QVERIFY(WaitForTail(client, "You are CONNECTED\r\n"));
    // The line about the encryption has to come before the welcome, and it says that the user
    // vouched for the certificate, not an authority.
    QVERIFY(client.Transcript().startsWith(
        "The connection is encrypted with TLS 1.3; the server's certificate is made out to localhost "
        "(trusted by your choice, not by an authority).\r\n"));
    client.Join("alice");
    QVERIFY(WaitForTail(client, "You JOINED the discussion\r\n"));

    // The next connection to the same server and port asks again only after "Connect once".
    client.Button(IDC_DISCONNECT)->click();
    {
        // Needed for the rows where nothing was kept. After "Always trust" no question comes up
        // and the watch stays idle.
        auto watch = Answer("Connect once", shown);
        // Written in capitals on purpose: the entry kept for "localhost" has to be found whatever
        // the case of the name.
        client.Connect("tls://LOCALHOST", nPort);
        QVERIFY(WaitForTail(client, "You are CONNECTED\r\n"));
    }
    // With a kept fingerprint the count stays at 1; otherwise the second connection adds another
    // question.
    QCOMPARE(shown.size(), kept ? 1 : 2);
    client.Button(IDC_DISCONNECT)->click();
    QCOMPARE(server.Stop(), 0);
}

void TestTlsTrust::changedCertificate_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("Return refuses") << "Return" << false << false;
    QTest::newRow("Cancel refuses") << "Cancel" << false << false;
    // Without the tick both connect buttons are off, so the click has no effect and the Escape at
    // the end of Answer's callback cancels.
    QTest::newRow("Always trust without the tick does nothing") << "Always trust" << false << false;
    QTest::newRow("Connect once without the tick does nothing") << "Connect once" << false << false;
    // Ticking the box and connecting once accepts the new certificate for this connection, while
    // the profile keeps the old fingerprint.
    QTest::newRow("tick, Connect once") << "tick, Connect once" << true << false;
    QTest::newRow("tick, Always trust replaces") << "tick, Always trust" << true << true;
}

void TestTlsTrust::changedCertificate()
{
    QFETCH(QString, answer);
    QFETCH(bool, connected);
    QFETCH(bool, replaced);
    QTemporaryDir dir;
    // The server gets copies at paths of the test's own, so their content can be swapped under the
    // same names while it runs.
    const QString strCert = dir.filePath("cert.pem");
    const QString strKey = dir.filePath("key.pem");
    QVERIFY(CopyOver(m_certs.ChainFile(EKind::Server), strCert));
    QVERIFY(CopyOver(m_certs.KeyFile(EKind::Server), strKey));
    CServerProcess server;
    QVERIFY(StartTls(server, strCert, strKey));
    // Fingerprints are looked up by host and port. The server keeps running through the change, so
    // its port, and with it the kept entry, still applies.
    const quint16 nPort = server.GetTlsPort();

    // The user trusted the first certificate for good.
    QList<Shown> shown;
    CChatClient client;
    client.doc.SetProfilePath(Profile());
    {
        auto watch = Answer("Always trust", shown);
        client.Connect("tls://localhost", nPort);
        QVERIFY(WaitForTail(client, "You are CONNECTED\r\n"));
    }
    client.Button(IDC_DISCONNECT)->click();
    const CString strFirst = CTrustedCertificates(Profile()).Find("localhost", nPort);
    QVERIFY(!strFirst.IsEmpty());

    // The server gets another certificate.
    QVERIFY(CopyOver(m_certs.ChainFile(EKind::ServerRenewed), strCert));
    // The key belongs to the certificate, so both files are replaced before the signal asks for a
    // reload.
    QVERIFY(CopyOver(m_certs.KeyFile(EKind::ServerRenewed), strKey));
    QVERIFY(server.Signal(SIGHUP));
    // A signal is handled at some later moment. Connecting before the reload could meet the old
    // certificate, which matches the profile and raises no question.
    QVERIFY(QTest::qWaitFor([&] { return server.GetStandardError().contains("TLS certificate reloaded"); }, kWait));

    // The transcript goes on from the first connection; its length here lets the check below look
    // at the new part alone.
    const QByteArray before = client.Transcript();
    {
        auto watch = Answer(answer, shown);
        client.Connect("tls://localhost", nPort);
    }
    // The first question was the one answered with "Always trust", the second is about the change.
    QCOMPARE(shown.size(), 2);
    const Shown& s = shown[1];
    QVERIFY2(s.warning.startsWith("WARNING: the certificate of the server at localhost port " + QString::number(nPort) +
                                  " has CHANGED"),
             qPrintable(s.warning));
    QVERIFY(s.warning.contains("someone may be in the middle"));
    // 47 characters are sixteen hex pairs and fifteen colons (32 + 15), the part of the
    // fingerprint that stands on its first line in the dialog.
    QVERIFY(s.details.contains("SHA-256 fingerprint of the certificate trusted until now:\n" +
                               QString::fromLatin1(strFirst.GetString()).left(47)));
    QVERIFY(s.replaceVisible);
    QVERIFY(!s.onceEnabled && !s.alwaysEnabled);  // refused unless the user ticks the box
    QCOMPARE(s.focus, QString("Cancel"));

    const CString strNow = CTrustedCertificates(Profile()).Find("localhost", nPort);
    // The old fingerprint must still be there unless the row replaces it. For "tick, Connect once"
    // replaced is false, so both have to be equal although the connection was made.
    QCOMPARE(strNow == strFirst, !replaced);
    if (connected)
    {
        QVERIFY(WaitForTail(client, "You are CONNECTED\r\n"));
        client.Button(IDC_DISCONNECT)->click();
    }
    else
    {
        QVERIFY(!client.Socket());
        QCOMPARE(client.Transcript().mid(before.size()), kNotTrusted + kCouldNotConnect);
    }
    QCOMPARE(server.Stop(), 0);
}

void TestTlsTrust::failuresSayWhy_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("asked");  // a piece of the question, or empty: none
    // How the transcript has to begin.
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("plain server on the port")
        << "plain"
        << "tls://localhost" << QString()
        << QByteArray("The server on this port does not speak TLS; it may be a plain chat server "
                      "(then connect without tls://).\r\n");
    // The expected text stops before the port, which is not known until the test runs.
    QTest::newRow("nothing listening") << "none"
                                       << "tls://localhost" << QString()
                                       << QByteArray("Nothing is listening at localhost port ");
    // Stops after the year, so the test does not depend on the exact day.
    QTest::newRow("expired") << "expired"
                             << "tls://localhost"
                             << "Its certificate expired on 2020-" << kNotTrusted;
    QTest::newRow("wrong name") << "other"
                                << "tls://localhost"
                                << "Its certificate is made out for other.example, not for localhost." << kNotTrusted;
    QTest::newRow("self-signed") << "self"
                                 << "tls://127.0.0.1"
                                 << "Its certificate is signed by itself: nobody vouches for it." << kNotTrusted;
}

void TestTlsTrust::failuresSayWhy()
{
    QFETCH(QString, server);
    QFETCH(QString, address);
    QFETCH(QString, asked);
    QFETCH(QByteArray, line);
    // "plain" and "none" fall through to the ordinary certificate: in those rows the client does
    // not reach the TLS listener at all.
    const EKind eKind = server == "expired" ? EKind::Expired
                        : server == "other" ? EKind::OtherName
                        : server == "self"  ? EKind::SelfSigned
                                            : EKind::Server;
    CServerProcess process;
    // The self-signed certificate is passed as a single file, the others with their chain.
    QVERIFY(StartTls(process, eKind == EKind::SelfSigned ? m_certs.CertificateFile(eKind) : m_certs.ChainFile(eKind),
                     m_certs.KeyFile(eKind)));
    quint16 nPort = process.GetTlsPort();
    if (server == "plain")
    {
        nPort = process.GetPort();  // the plain listener greets at once
    }
    else if (server == "none")
    {
        // Listening for a moment gets a port number from the system. The listener is destroyed at
        // the end of this block, which leaves a port where nothing answers.
        QTcpServer gone;
        QVERIFY(gone.listen(QHostAddress::LocalHost));
        nPort = gone.serverPort();
    }

    QList<Shown> shown;
    CChatClient client;
    client.doc.SetProfilePath(Profile());
    {
        // In the rows that expect no question the watch should stay idle; if one came up it would
        // be recorded and cancelled, and the count below would fail.
        auto watch = Answer("Cancel", shown);
        client.Connect(address, nPort);
    }
    QCOMPARE(shown.size(), asked.isEmpty() ? 0 : 1);
    if (!asked.isEmpty())
        QVERIFY2(shown[0].warning.contains(asked), qPrintable(shown[0].warning));
    QVERIFY(!client.Socket());
    QVERIFY2(client.Transcript().startsWith(line), client.Transcript().constData());
    QVERIFY(client.Transcript().endsWith(kCouldNotConnect));
    // Together with the checks of the beginning and the end, this leaves room for the reason and
    // the general line and nothing else.
    QCOMPARE(client.Transcript().count("\r\n"), 2);  // one line more than a plain failure
    QCOMPARE(process.Stop(), 0);
}

void TestTlsTrust::trustedByAuthorityAsksNothing()
{
    // Reverses what initTestCase set up: the test authority now counts as known.
    qputenv("SSL_CERT_FILE", m_certs.AuthorityFile().toLocal8Bit());
    CServerProcess server;
    QVERIFY(StartTls(server, m_certs.ChainFile(EKind::Server), m_certs.KeyFile(EKind::Server)));
    QList<Shown> shown;
    CChatClient client;
    client.doc.SetProfilePath(Profile());
    {
        // No question is expected. Should one open all the same, it is recorded and cancelled
        // instead of holding up the test in a modal dialog.
        auto watch = Answer("Cancel", shown);
        // Connects by address, while the transcript names the certificate's owner, localhost; this
        // must pass without a question too.
        client.Connect("tls://127.0.0.1", server.GetTlsPort());
        QVERIFY(WaitForTail(client, "You are CONNECTED\r\n"));
    }
    // Set back before the checks, so that the other tests find the authority unknown again.
    qunsetenv("SSL_CERT_FILE");
    QCOMPARE(shown.size(), 0);
    // Compared in full: the remark "trusted by your choice" must be missing here.
    QCOMPARE(client.Transcript(),
             QByteArray("The connection is encrypted with TLS 1.3; the server's certificate is made out to "
                        "localhost.\r\nYou are CONNECTED\r\n"));
    client.Button(IDC_DISCONNECT)->click();
    // A certificate vouched for by an authority leaves no fingerprint in the profile.
    QVERIFY(CTrustedCertificates(Profile()).Find("127.0.0.1", server.GetTlsPort()).IsEmpty());
    QCOMPARE(server.Stop(), 0);
}

QTEST_MAIN(TestTlsTrust)
#include "test_tls_trust.moc"
