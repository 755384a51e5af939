// The keys that identify the user to TLS servers that ask for a certificate: the
// chat window against loopback TLS servers that ask, one key per server and port
// as typed, kept beside the profile where nobody else can read them, the same key
// on every later connection, and a key file that cannot be used never replaced.
#include "framework/socket/CTlsIdentity.h"
#include "net/CClientKeys.h"
#include "res/DrovikResources.h"
#include "tests/commands/ChatClient.h"
#include "tests/net/TlsPeer.h"
#include "tests/tls/TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>
#include <sys/stat.h>

namespace {
using EKind = CTestCertificates::EKind;
constexpr int kWait = 30000;
const QByteArray kCouldNotConnect = "Couldn't connect to server.......  TRY AGAIN!\r\n";

// A loopback TLS server that may ask for a certificate, and what each client showed.
struct CAskingServer
{
    CAskingServer(const CTestCertificates& certs, bool bAsks, bool bTls12 = false)
        : peer(certs.ChainFile(EKind::Server), certs.KeyFile(EKind::Server))
    {
        if (bAsks)
            peer.AskForClientCertificate();
        if (bTls12)
            peer.SetMaxVersion(TLS1_2_VERSION);
    }
    // Serves one connection: takes the handshake, notes what the client showed
    // and hangs up.
    void ServeOne()
    {
        shown = {};
        peer.Serve([this](SSL* pSsl, int) { shown = TlsPeer::ClientCertificateOf(pSsl); });
    }
    TlsPeer peer;
    TlsPeer::ClientCertificate shown;
};

QByteArray ReadAll(const QString& strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteAll(const QString& strPath, const QByteArray& data)
{
    QFile file(strPath);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

unsigned ModeOf(const QString& strPath)
{
    struct stat info
    {};
    return ::stat(QFile::encodeName(strPath).constData(), &info) == 0 ? info.st_mode & 07777 : 0xFFFFu;
}

QByteArray NewKeyPem()
{
    return QByteArray::fromStdString(CTlsIdentity::Generate("someone")->ToPem().str());
}

// Keeps the process's umask for the life of the object, then puts the old one back.
class CUmask
{
public:
    explicit CUmask(mode_t nMask)
        : m_nOld(::umask(nMask))
    {}
    ~CUmask() { ::umask(m_nOld); }

private:
    mode_t m_nOld;
};
}  // namespace

class TestClientKeys : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void oneKeyPerServerKeptForLater();
    void unusableKeyFileIsNeverReplaced_data();
    void unusableKeyFileIsNeverReplaced();
    void noFolderForKeysConnectsWithout();
    void copiedKeyFileMovesTheIdentity();

private:
    // Connects a new window with this profile to address and the server's port;
    // the transcript once the server has hung up.
    QByteArray ConnectOnce(const QString& strProfile, const QString& address, CAskingServer& server);
    QString Profile() const { return m_profileDir.path() + "/Drovik.conf"; }
    QString Keys() const { return m_profileDir.path() + "/Drovik.keys"; }
    CTestCertificates m_certs;
    QTemporaryDir m_profileDir;
};

void TestClientKeys::initTestCase()
{
    InstallDrovikResources();
    QVERIFY2(m_certs.Create(), qPrintable(m_certs.GetErrorString()));
    // The test authority stands in for the system's: no certificate question.
    qputenv("SSL_CERT_FILE", m_certs.AuthorityFile().toLocal8Bit());
}

void TestClientKeys::init()
{
    QDir(Keys()).removeRecursively();
    QFile::remove(Keys());
    QVERIFY(WriteAll(Profile(), "[Settings]\n"));
}

QByteArray TestClientKeys::ConnectOnce(const QString& strProfile, const QString& address, CAskingServer& server)
{
    server.ServeOne();
    CChatClient client;
    client.doc.SetProfilePath(strProfile);
    client.Connect(address, server.peer.Port());
    // Connected and hung up on, or refused at once.
    const bool bEnded = QTest::qWaitFor(
        [&] {
        return client.Transcript().endsWith("You are DISCONNECTED\r\n") ||
               client.Transcript().endsWith(kCouldNotConnect);
        },
        kWait);
    server.peer.Wait();
    return bEnded ? client.Transcript() : QByteArray("(no end) " + client.Transcript());
}

void TestClientKeys::oneKeyPerServerKeptForLater()
{
    // Modes come from the code, not from whatever umask the desktop has.
    const CUmask looseUmask(0);
    CAskingServer first(m_certs, true), second(m_certs, true), older(m_certs, true, true), silent(m_certs, false);
    const QString strFirst = QString::number(first.peer.Port());
    const QString strSecond = QString::number(second.peer.Port());
    const QString strOlder = QString::number(older.peer.Port());
    const QString strSilent = QString::number(silent.peer.Port());

    struct Step
    {
        const char* what;
        QString address;
        CAskingServer* server;
        QString file;  // the key file the connection uses; empty: none is made
        int sameAs;    // the step whose key is shown again; -1: a new key
    };
    const std::vector<Step> steps = {
        {"first connection", "tls://localhost", &first, "localhost_" + strFirst + ".pem", -1},
        {"the same server again", "tls://localhost", &first, "localhost_" + strFirst + ".pem", 0},
        {"the name in capitals", "tls://LocalHost", &first, "localhost_" + strFirst + ".pem", 0},
        {"its address instead of its name", "tls://127.0.0.1", &first, "127.0.0.1_" + strFirst + ".pem", -1},
        {"another port", "tls://localhost", &second, "localhost_" + strSecond + ".pem", -1},
        {"a server of TLS 1.2", "tls://localhost", &older, "localhost_" + strOlder + ".pem", -1},
        {"TLS 1.2 again", "tls://localhost", &older, "localhost_" + strOlder + ".pem", 5},
        {"a server that does not ask", "tls://localhost", &silent, QString(), -1},
    };
    std::vector<QByteArray> shown;
    std::map<QString, QByteArray> kept;  // file name -> its contents when first made
    for (const Step& step : steps)
    {
        const QByteArray transcript = ConnectOnce(Profile(), step.address, *step.server);
        // Nothing is asked and nothing more is said than for any TLS connection.
        QVERIFY2(transcript.startsWith("The connection is encrypted with TLS 1.") &&
                     transcript.endsWith("made out to localhost.\r\nYou are DISCONNECTED\r\n"),
                 qPrintable(step.what + QString(": ") + transcript));
        shown.push_back(step.server->shown.fingerprint);
        if (step.file.isEmpty())
        {
            QVERIFY2(shown.back().isEmpty(), step.what);
            QVERIFY2(!QFile::exists(Keys() + "/localhost_" + strSilent + ".pem"), step.what);
            continue;
        }
        const QString strPath = Keys() + "/" + step.file;
        const QByteArray pem = ReadAll(strPath);
        QVERIFY2(!shown.back().isEmpty(), step.what);
        QCOMPARE(shown.back(), TlsPeer::KeyFingerprintOfPem(pem));
        QCOMPARE(step.server->shown.keyType, EVP_PKEY_ED25519);
        QVERIFY(step.server->shown.selfSigned);
        QCOMPARE(ModeOf(strPath), 0600u);
        QCOMPARE(ModeOf(Keys()), 0700u);
        if (step.sameAs >= 0)
        {
            QVERIFY2(shown.back() == shown[static_cast<size_t>(step.sameAs)], step.what);
            QVERIFY2(pem == kept[step.file], step.what);  // read, never written again
        }
        else
        {
            for (size_t i = 0; i + 1 < shown.size(); ++i)
                QVERIFY2(shown.back() != shown[i], step.what);
            QVERIFY2(!kept.count(step.file), step.what);
            kept[step.file] = pem;
        }
    }
    // One file per server and port, and nothing else: no temporary file is left.
    QStringList expected;
    for (const auto& [name, pem] : kept)
        expected << name;
    QCOMPARE(QDir(Keys()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name), expected);
    // The profile itself holds no key.
    QVERIFY(!ReadAll(Profile()).contains("PRIVATE KEY"));
}

void TestClientKeys::unusableKeyFileIsNeverReplaced_data()
{
    const QByteArray good = NewKeyPem();
    const qsizetype nCertificate = good.indexOf("-----BEGIN CERTIFICATE-----");
    const QByteArray other = NewKeyPem();
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("place");  // what is in the file's place: "file", "folder" or "link"
    QTest::addColumn<QString>("why");
    QTest::newRow("empty") << QByteArray() << "file"
                           << "it holds no private key that can be read";
    QTest::newRow("not a key") << QByteArray("hello\n") << "file"
                               << "it holds no private key that can be read";
    QTest::newRow("cut off in the key") << good.left(40) << "file"
                                        << "it holds no private key that can be read";
    QTest::newRow("the key alone") << good.left(nCertificate) << "file"
                                   << "it holds no certificate that can be read";
    QTest::newRow("cut off in the certificate") << good.left(nCertificate + 100) << "file"
                                                << "it holds no certificate that can be read";
    QTest::newRow("the certificate of another key")
        << good.left(nCertificate) + other.mid(other.indexOf("-----BEGIN CERTIFICATE-----")) << "file"
        << "its certificate is not the one of its private key";
    QTest::newRow("far too large") << QByteArray(CClientKeys::kMaxKeyFile + 1, 'A') << "file"
                                   << "it is far too large to be a key";
    QTest::newRow("a folder") << QByteArray() << "folder"
                              << "it is not a file";
    // The key kept on a stick that is not plugged in: no new key in its place.
    QTest::newRow("a link to nothing") << QByteArray() << "link"
                                       << "it links to a file that is not there";
}

void TestClientKeys::unusableKeyFileIsNeverReplaced()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, place);
    QFETCH(QString, why);
    CAskingServer server(m_certs, true);
    const QString strPath = Keys() + "/localhost_" + QString::number(server.peer.Port()) + ".pem";
    QVERIFY(QDir().mkpath(Keys()));
    if (place == "folder")
        QVERIFY(QDir().mkpath(strPath));
    else if (place == "link")
        QVERIFY(QFile::link(m_profileDir.path() + "/no-such-stick/key.pem", strPath));
    else
        QVERIFY(WriteAll(strPath, contents));

    const QByteArray transcript = ConnectOnce(Profile(), "tls://localhost", server);
    // Said once, with the file and what to do, then as for any failed connection.
    const QByteArray said = "Your key for this server, " + QFile::encodeName(strPath) + ", cannot be used (" +
                            why.toUtf8() +
                            "), so the connection was not made. Put a good copy of that file back, or move it away "
                            "to start afresh with a new key (a nick the old key owns stays out of reach until the "
                            "server lets it go).\r\n";
    QCOMPARE(transcript, said + kCouldNotConnect);
    QCOMPARE(server.peer.Handshakes(), 0);
    QVERIFY(server.shown.fingerprint.isEmpty());
    // The file is as it was, and nothing was put beside it.
    QCOMPARE(QFileInfo(strPath).isDir(), place == "folder");
    QCOMPARE(QFileInfo(strPath).isSymLink(), place == "link");
    if (place == "file")
        QCOMPARE(ReadAll(strPath), contents);
    QCOMPARE(QDir(Keys()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System).size(), 1);

    // Moved away, it makes room for a new key.
    QVERIFY(place == "folder" ? QDir(strPath).removeRecursively()
                              : ::rename(QFile::encodeName(strPath).constData(),
                                         QFile::encodeName(strPath + ".broken").constData()) == 0);
    const QByteArray again = ConnectOnce(Profile(), "tls://localhost", server);
    QVERIFY2(again.endsWith("You are DISCONNECTED\r\n"), again.constData());
    QCOMPARE(server.shown.fingerprint, TlsPeer::KeyFingerprintOfPem(ReadAll(strPath)));
}

void TestClientKeys::noFolderForKeysConnectsWithout()
{
    // Something else has the folder's name: no key can be kept. A key that would
    // be lost with the window is worse than none, so none is shown.
    QVERIFY(WriteAll(Keys(), "not a folder\n"));
    CAskingServer server(m_certs, true);
    const QByteArray transcript = ConnectOnce(Profile(), "tls://localhost", server);
    QVERIFY2(transcript.startsWith("No key could be kept for this server in " + QFile::encodeName(Keys()) +
                                   " (it is not a folder); this connection goes on without one, so the server will "
                                   "not keep your nick for you.\r\nThe connection is encrypted with TLS 1.3"),
             transcript.constData());
    QVERIFY(transcript.endsWith("You are DISCONNECTED\r\n"));
    QCOMPARE(server.peer.Handshakes(), 1);
    QVERIFY(server.shown.fingerprint.isEmpty());
    QCOMPARE(ReadAll(Keys()), QByteArray("not a folder\n"));
}

void TestClientKeys::copiedKeyFileMovesTheIdentity()
{
    CAskingServer server(m_certs, true);
    const QString strName = "/localhost_" + QString::number(server.peer.Port()) + ".pem";
    QVERIFY(ConnectOnce(Profile(), "tls://localhost", server).endsWith("You are DISCONNECTED\r\n"));
    const QByteArray mine = server.shown.fingerprint;
    QVERIFY(!mine.isEmpty());

    // Another computer: a profile of its own, the file copied over by hand with
    // the modes a careless copy gives.
    QTemporaryDir elsewhere;
    const QString strOtherProfile = elsewhere.path() + "/Drovik.conf";
    const QString strOtherKeys = elsewhere.path() + "/Drovik.keys";
    QVERIFY(QDir().mkpath(strOtherKeys));
    QVERIFY(QFile::copy(Keys() + strName, strOtherKeys + strName));
    QVERIFY(::chmod(QFile::encodeName(strOtherKeys + strName).constData(), 0644) == 0);
    QVERIFY(::chmod(QFile::encodeName(strOtherKeys).constData(), 0755) == 0);
    QVERIFY(ConnectOnce(strOtherProfile, "tls://localhost", server).endsWith("You are DISCONNECTED\r\n"));
    QCOMPARE(server.shown.fingerprint, mine);
    QCOMPARE(ModeOf(strOtherKeys + strName), 0600u);
    QCOMPARE(ModeOf(strOtherKeys), 0700u);

    // A third profile without the file is somebody else to the server.
    QTemporaryDir third;
    QVERIFY(ConnectOnce(third.path() + "/Drovik.conf", "tls://localhost", server).endsWith("You are DISCONNECTED\r\n"));
    QVERIFY(!server.shown.fingerprint.isEmpty());
    QVERIFY(server.shown.fingerprint != mine);
}

QTEST_MAIN(TestClientKeys)
#include "test_client_keys.moc"
