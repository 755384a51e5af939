// A nick that belongs to its person, end to end: chat windows with profiles of
// their own against the real drovik-server over TLS. The first profile's key
// takes the nick; another profile and a plain client cannot take it while it is
// owned; the first profile gets it again. Runs once the server keeps nicks for
// keys (it then says --nick-ownership in its --help).
#include "res/DrovikResources.h"
#include "tests/commands/ChatClient.h"
#include "tests/server/LineClient.h"
#include "tests/server/ServerProcess.h"
#include "tests/tls/TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {
using EKind = CTestCertificates::EKind;
constexpr int kWait = 30000;

bool WaitForTail(CChatClient& client, const QByteArray& tail)
{
    return QTest::qWaitFor([&] { return client.Transcript().endsWith(tail); }, kWait);
}

bool ServerKeepsNicksForKeys()
{
    QProcess help;
    help.start(QStringLiteral(DROVIK_SERVER_PATH), {QStringLiteral("--help")});
    return help.waitForFinished(kWait) && help.readAllStandardOutput().contains("--nick-ownership");
}

// A window with its own profile, connected over TLS and welcomed.
bool ConnectWindow(CChatClient& client, const QString& strProfile, quint16 nPort)
{
    client.doc.SetProfilePath(strProfile);
    client.Connect(QStringLiteral("tls://localhost"), nPort);
    return WaitForTail(client, "You are CONNECTED\r\n");
}
}  // namespace

class TestOwnedNick : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void ownerKeepsItsNick();

private:
    CTestCertificates m_certs;
};

void TestOwnedNick::initTestCase()
{
    if (!ServerKeepsNicksForKeys())
        QSKIP("this drovik-server does not keep nicks for keys yet");
    InstallDrovikResources();
    QVERIFY2(m_certs.Create(), qPrintable(m_certs.GetErrorString()));
    qputenv("SSL_CERT_FILE", m_certs.AuthorityFile().toLocal8Bit());
}

void TestOwnedNick::ownerKeepsItsNick()
{
    CServerProcess server;
    QVERIFY2(server.Start({"--tls-port", "0", "--tls-cert", m_certs.ChainFile(EKind::Server), "--tls-key",
                           m_certs.KeyFile(EKind::Server), "--nick-ownership", "1h"}),
             qPrintable(server.GetErrorString()));
    const quint16 nTlsPort = server.GetTlsPort();
    QTemporaryDir mine, theirs;
    const QString strMine = mine.path() + "/Drovik.conf";
    const QString strTheirs = theirs.path() + "/Drovik.conf";
    // Sees the room as the server has it.
    CLineClient probe;
    QVERIFY(probe.ConnectWelcomed(server.GetAddress(), server.GetPort()));

    {
        CChatClient owner;
        QVERIFY(ConnectWindow(owner, strMine, nTlsPort));
        owner.Join("maren");
        QVERIFY(WaitForTail(owner, "You JOINED the discussion\r\n"));
        QVERIFY(probe.WaitForList("LIST maren"));
        owner.Button(IDC_DISCONNECT)->click();
        QVERIFY(owner.Transcript().endsWith("You are DISCONNECTED\r\n"));
    }
    QVERIFY(probe.WaitForList("LIST"));  // nobody holds the nick now
    const QString strKey = mine.path() + "/Drovik.keys/localhost_" + QString::number(nTlsPort) + ".pem";
    struct stat info
    {};
    QVERIFY(::stat(QFile::encodeName(strKey).constData(), &info) == 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));

    {
        // Somebody else's profile: the nick is in use, and the prompt comes back.
        CChatClient other;
        QVERIFY(ConnectWindow(other, strTheirs, nTlsPort));
        ModalWatch prompt(QStringLiteral("Change Nick"),
                          [](QWidget* pDialog) { QTest::keyClick(pDialog, Qt::Key_Escape); });
        other.Join("maren");
        QVERIFY(QTest::qWaitFor([&] { return prompt.Count() == 1; }, kWait));
        // The prompt was cancelled at once, which says so after the refusal.
        QVERIFY2(other.Transcript().endsWith("Nick in use! please try again\r\nYou haven't JOINED.\r\n"),
                 other.Transcript().constData());
        QVERIFY(!other.IsJoined());
        QVERIFY(QFile::exists(theirs.path() + "/Drovik.keys/localhost_" + QString::number(nTlsPort) + ".pem"));
    }
    // A plain connection has no key at all.
    probe.SendLine("JOIN maren");
    const QList<QByteArray> answer = probe.ReadThrough("ERROR");
    QVERIFY2(!answer.isEmpty() && answer.last().startsWith("ERROR 1"), answer.join('|').constData());

    CChatClient again;
    QVERIFY(ConnectWindow(again, strMine, nTlsPort));
    again.Join("maren");
    QVERIFY(WaitForTail(again, "You JOINED the discussion\r\n"));
    QCOMPARE(again.NickShown(), QByteArray("maren"));
    QCOMPARE(server.Stop(), 0);
}

QTEST_MAIN(TestOwnedNick)
#include "test_owned_nick.moc"
