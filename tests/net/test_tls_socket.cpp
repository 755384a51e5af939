// The framework's socket over TLS on loopback: the same notifications, blocking
// waits and close as a plain connection, the certificate check, and what a user is
// told when a secure connection cannot be made.
#include "framework/socket/CSocket.h"
#include "framework/socket/CTlsIdentity.h"
#include "framework/socket/CTlsSession.h"
#include "tests/net/LoopbackPeer.h"
#include "tests/net/TlsPeer.h"
#include "tests/tls/TestCertificates.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <arpa/inet.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using EKind = CTestCertificates::EKind;

// Records its notifications and what it was asked about its certificate; reads
// m_nReadSize bytes per OnReceive so that the level-triggered repetition shows.
class CRecordingSocket : public CSocket
{
public:
    // The default of 255 takes the short greetings of these tests in one call; a test that wants
    // many notifications for the same bytes passes a smaller size.
    explicit CRecordingSocket(int nReadSize = 255)
        : m_nReadSize(nReadSize)
    {}

    // Calls Receive once and returns even when more is waiting, so the rest arrives only if the
    // socket notifies again. A result of zero or less leaves m_received as it was. The call is
    // counted before the read, so a notification that yields no bytes still shows in m_nReceives.
    void OnReceive(int) override
    {
        ++m_nReceives;
        std::vector<char> buf(static_cast<size_t>(m_nReadSize));
        const int n = Receive(buf.data(), m_nReadSize);
        if (n > 0)
            m_received.append(buf.data(), n);
        // OnClose has to be the last notification, so a receive that finds a close already counted
        // breaks that order. The flag is never cleared, and one late call is enough to fail the
        // test that checks it.
        if (m_nCloses > 0)
            m_bReceiveAfterClose = true;
    }
    void OnClose(int) override { ++m_nCloses; }

    int m_nReadSize;
    int m_nReceives = 0;
    int m_nCloses = 0;
    bool m_bReceiveAfterClose = false;
    QByteArray m_received;

    // The answer to an untrusted certificate, and what was asked.
    BOOL m_bTrust = FALSE;
    // Stays 0 when the certificate passes the check, because OnUntrustedCertificate is then not
    // called. Tests use that to tell a clean pass from a problem that was waved through.
    int m_nAsked = 0;
    // A copy, since the reference handed to OnUntrustedCertificate is looked at by the test only
    // after Connect has returned.
    CCertificateInfo m_asked;

    // What is shown when the server asks who this client is: m_strIdentityPem
    // (nothing when empty), or a refusal with m_strRefusal; and what was asked.
    CString m_strIdentityPem;
    CString m_strRefusal;
    int m_nIdentityAsked = 0;
    CString m_strIdentityHost;
    UINT m_nIdentityPort = 0;

protected:
    // Has three outcomes. FALSE with rstrWhy filled ends the connection attempt, TRUE with
    // rpIdentity set shows that identity, and TRUE with rpIdentity untouched goes on without
    // showing one.
    BOOL OnIdentityRequested(const CString& strHost, UINT nPort, std::unique_ptr<CTlsIdentity>& rpIdentity,
                             CString& rstrWhy) override
    {
        ++m_nIdentityAsked;
        m_strIdentityHost = strHost;
        m_nIdentityPort = nPort;
        // The refusal is looked at first, so it wins when both strings are set. The "refuse" rows
        // rely on this, as they fill m_strIdentityPem as well.
        if (!m_strRefusal.IsEmpty())
        {
            rstrWhy = m_strRefusal;
            return FALSE;
        }
        if (!m_strIdentityPem.IsEmpty())
        {
            CString strWhy;
            rpIdentity = CTlsIdentity::FromPem(m_strIdentityPem, strWhy);
        }
        return TRUE;
    }
    BOOL OnUntrustedCertificate(const CCertificateInfo& rInfo) override
    {
        ++m_nAsked;
        m_asked = rInfo;
        return m_bTrust;
    }
};

// Counts its paint events.
class PaintCounter : public QWidget
{
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

// Builds test data in which lost or swapped stretches show. Steps of 7 run through all 26 letters
// before repeating: index 0 gives 'a', 1 gives 'h', 4 gives 28 % 26 = 2, so 'c'. The i / 4096 term
// shifts the sequence by one letter per 4096 bytes: index 4096 gives (28672 + 1) % 26 = 21, so
// 'v', where it would otherwise be 'u'.
QByteArray Pattern(qsizetype nBytes)
{
    QByteArray data(nBytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < nBytes; ++i)
        data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return data;
}

}  // namespace

// Qt Test runs initTestCase once, then init before each test and before each row that a matching
// _data slot supplies. The certificates are made once and shared by all tests, while peers and
// sockets are local to each test. The trusted authority is chosen through an environment variable
// of the whole process, so it carries over from row to row unless it is set again.
class TestTlsSocket : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void connectsByNameAndAddress_data();
    void connectsByNameAndAddress();
    void everyByteArrivesBeforeTheClose_data();
    void everyByteArrivesBeforeTheClose();
    void blockingSendCompletesWhileThePeerIsSlow();
    void handshakeWaitPaintsAndHoldsOtherSockets();
    void certificateProblems_data();
    void certificateProblems();
    void failuresBeforeTheServerSpeaks_data();
    void failuresBeforeTheServerSpeaks();
    void plainAddressStaysPlain();
    void identityWhenTheServerAsks_data();
    void identityWhenTheServerAsks();

private:
    // Declared outside the private slots section, because Qt Test would otherwise treat a slot as
    // a test of its own.
    void TrustAuthority(bool bTrust);
    CTestCertificates m_certs;
};

void TestTlsSocket::initTestCase()
{
    // A failure here makes Qt Test skip the test functions, so none of them has to check that the
    // certificate files exist.
    QVERIFY2(m_certs.Create(), qPrintable(m_certs.GetErrorString()));
}

void TestTlsSocket::init()
{
    // certificateProblems takes the authority away for some rows. Restoring it here keeps those
    // rows from making the next one fail with an unknown issuer.
    TrustAuthority(true);
}

// OpenSSL takes the place of its default trust file from SSL_CERT_FILE. The choice has to be made
// before the Connect it is meant for.
void TestTlsSocket::TrustAuthority(bool bTrust)
{
    // The test authority stands in for the system's; without it the test
    // certificates come from an issuer nobody knows.
    if (bTrust)
        qputenv("SSL_CERT_FILE", m_certs.AuthorityFile().toLocal8Bit());
    else
        qunsetenv("SSL_CERT_FILE");
}

// The address the client is given and the address the peer listens on are separate columns,
// because a name such as localhost cannot serve as the listening address. The spellings of the
// scheme show that its case does not matter.
void TestTlsSocket::connectsByNameAndAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("listen");
    QTest::addColumn<bool>("tls12");  // the server speaks TLS 1.2 at most
    QTest::newRow("name") << "tls://localhost"
                          << "127.0.0.1" << false;
    QTest::newRow("IPv4, scheme in capitals") << "TLS://127.0.0.1"
                                              << "127.0.0.1" << false;
    QTest::newRow("IPv6, scheme mixed") << "Tls://::1"
                                        << "::1" << false;
    QTest::newRow("a server of TLS 1.2") << "tls://localhost"
                                         << "127.0.0.1" << true;
}

void TestTlsSocket::connectsByNameAndAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, listen);
    QFETCH(bool, tls12);
    TlsPeer peer(m_certs.ChainFile(EKind::Server), m_certs.KeyFile(EKind::Server), listen.toLatin1().constData());
    QVERIFY(peer.IsReady());
    if (tls12)
        peer.SetMaxVersion(TLS1_2_VERSION);
    QByteArray heard;
    // The peer speaks first, then waits for exactly the six bytes of "ping\r\n", answers, and ends
    // the connection by returning. That return is what brings the OnClose awaited below.
    peer.Serve([&heard](SSL* pSsl, int) {
        TlsPeer::WriteAll(pSsl, "WELCOME\r\n");
        heard = TlsPeer::ReadUpTo(pSsl, 6);
        TlsPeer::WriteAll(pSsl, "echo " + heard);
    });

    CRecordingSocket socket;
    QVERIFY(socket.Create());
    QCOMPARE(socket.Connect(address.toUtf8().constData(), peer.Port()), TRUE);
    QCOMPARE(socket.IsSecure(), TRUE);
    QCOMPARE(socket.m_nAsked, 0);  // the certificate passed the check
    QVERIFY(socket.GetTlsFailure().IsEmpty());
    QVERIFY(socket.GetTlsVersion() == (tls12 ? "TLS 1.2" : "TLS 1.3"));
    QVERIFY(socket.GetPeerCertificate());
    QVERIFY(socket.GetPeerCertificate()->m_strSubjectName == "localhost");

    QCOMPARE(socket.Send("ping\r\n", 6), 6);
    QTRY_VERIFY(socket.m_nCloses == 1);
    // The handler fills heard while the client goes on, so it may be compared only after Wait.
    peer.Wait();
    QCOMPARE(heard, QByteArray("ping\r\n"));
    // Both messages, 9 and 11 bytes, must be complete and in order by the time of the close,
    // however they were split over notifications.
    QCOMPARE(socket.m_received, QByteArray("WELCOME\r\necho ping\r\n"));
    QVERIFY(!socket.m_bReceiveAfterClose);
}

void TestTlsSocket::everyByteArrivesBeforeTheClose_data()
{
    QTest::addColumn<int>("readSize");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("holdOpen");  // the peer ends only once the client has everything
    // One byte per notification: almost all of every record waits inside the TLS
    // layer, where no readiness of the socket announces it (and while the peer
    // holds the connection open, no end of the stream does either).
    QTest::newRow("1 byte per notification, peer waits") << 1 << 40000 << true;
    // 100000 bytes at 255 a call need at least 393 notifications, although the peer falls silent
    // after its single write.
    QTest::newRow("255 bytes per notification, peer waits") << 255 << 100000 << true;
    // Here the end of the stream can arrive while much is still unread. 3 MiB is 3145728 bytes, so
    // at least 12337 calls of 255 have to come before OnClose.
    QTest::newRow("255 bytes per notification") << 255 << 3 * 1024 * 1024 << false;
    QTest::newRow("64 KiB per notification") << 65536 << 3 * 1024 * 1024 << false;
}

// Checks that the number, order and content of the bytes do not depend on the read size. The rows
// with holdOpen also show that the bytes come without the end of the stream to prompt them: the
// peer keeps the connection until the client has everything and sends one byte back.
void TestTlsSocket::everyByteArrivesBeforeTheClose()
{
    QFETCH(int, readSize);
    QFETCH(int, bytes);
    QFETCH(bool, holdOpen);
    const QByteArray data = Pattern(bytes);
    TlsPeer peer(m_certs.ChainFile(EKind::Server), m_certs.KeyFile(EKind::Server));
    QVERIFY(peer.IsReady());
    peer.Serve([&data, holdOpen](SSL* pSsl, int) {
        if (holdOpen)
        {
            // Whole records at once, then nothing until the client answers.
            TlsPeer::WriteAll(pSsl, data);
            // Blocks until the client's "k" arrives. Returning earlier would end the stream and
            // could hide bytes stuck in the TLS layer.
            TlsPeer::ReadUpTo(pSsl, 1);
            return;
        }
        // Many writes of odd sizes, as a busy server sends, then the end.
        for (qsizetype i = 0; i < data.size(); i += 1000)
            if (!TlsPeer::WriteAll(pSsl, data.mid(i, 1000)))
                return;
    });
    CRecordingSocket socket(readSize);
    QVERIFY(socket.Create());
    QCOMPARE(socket.Connect("tls://localhost", peer.Port()), TRUE);
    if (holdOpen)
    {
        // On a timeout the message gives the number of bytes that did arrive, which shows whether
        // delivery stopped part way or never began.
        QVERIFY2(LoopbackPeer::WaitUntil([&] { return socket.m_received.size() == data.size(); }, 30000),
                 qPrintable(QString::number(socket.m_received.size())));
        // The peer is still waiting for "k", so a close counted here would have been invented by
        // the client side. The Send that follows releases the peer.
        QCOMPARE(socket.m_nCloses, 0);
        QCOMPARE(socket.Send("k", 1), 1);
    }
    QVERIFY(LoopbackPeer::WaitUntil([&] { return socket.m_nCloses > 0; }, 120000));
    // A few more turns: a second close, or a read after it, would show here.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    peer.Wait();
    QCOMPARE(socket.m_nCloses, 1);
    // The sizes are compared first so that a shortfall is reported as two numbers; the contents
    // follow as a plain yes or no.
    QCOMPARE(socket.m_received.size(), data.size());
    QVERIFY(socket.m_received == data);
    QVERIFY(!socket.m_bReceiveAfterClose);
}

// Sends 8 MiB to a peer that sleeps for 300 ms before it reads. Send has to return the full count
// all the same, and the 5 ms timer shows that events were handled while it waited.
void TestTlsSocket::blockingSendCompletesWhileThePeerIsSlow()
{
    const QByteArray data = Pattern(8 * 1024 * 1024);
    TlsPeer peer(m_certs.ChainFile(EKind::Server), m_certs.KeyFile(EKind::Server));
    QVERIFY(peer.IsReady());
    QByteArray heard;
    peer.Serve([&heard, &data](SSL* pSsl, int) {
        // Reads nothing for a while, so that the sender's kernel buffers fill.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        heard = TlsPeer::ReadUpTo(pSsl, data.size());
    });
    CRecordingSocket socket;
    QVERIFY(socket.Create());
    QCOMPARE(socket.Connect("tls://127.0.0.1", peer.Port()), TRUE);
    int nTicks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++nTicks; });
    ticker.start(5);
    QCOMPARE(socket.Send(data.constData(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    QVERIFY(nTicks > 0);  // the send waited in the event loop
    peer.Wait();
    QCOMPARE(heard.size(), data.size());
    QVERIFY(heard == data);
}

// The peer delays its side, so Connect has to wait in the event loop. During that wait the window
// must go on painting, while the other connection, which already has bytes to read, must stay
// quiet until Connect is done.
void TestTlsSocket::handshakeWaitPaintsAndHoldsOtherSockets()
{
    LoopbackPeer plain;
    // Another connection with bytes waiting: its handler must not run during the handshake.
    CRecordingSocket waiting(64);
    QVERIFY(waiting.Create());
    QCOMPARE(waiting.Connect("127.0.0.1", plain.Port()), TRUE);
    QVERIFY(plain.Write("first", 0));
    // "first" has to be taken before the counters are read, or its notification could be mistaken
    // for one that came during the handshake.
    QTRY_VERIFY(waiting.m_received == "first");

    PaintCounter window;
    window.resize(200, 100);
    window.show();
    // A window that is not yet exposed gets no paint events from update(), and the paint count
    // would then say nothing about the wait.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTimer repaint;
    QObject::connect(&repaint, &QTimer::timeout, &window, [&] { window.update(); });
    repaint.start(20);

    TlsPeer peer(m_certs.ChainFile(EKind::Server), m_certs.KeyFile(EKind::Server));
    QVERIFY(peer.IsReady());
    peer.Serve([](SSL* pSsl, int) { TlsPeer::WriteAll(pSsl, "WELCOME\r\n"); }, 1, 600);

    QVERIFY(plain.Write("more", 0));
    // Sleeps instead of turning the event loop, which would let the waiting socket read "more" too
    // early. The bytes are thus known to be in the kernel, unread, when Connect starts; the loop
    // gives up after about 3 seconds.
    for (int i = 0; i < 3000 && UnreadBytes(waiting.GetSocketHandle()) <= 0; ++i)
        ::usleep(1000);
    QVERIFY(UnreadBytes(waiting.GetSocketHandle()) > 0);
    const int nReceivesBefore = waiting.m_nReceives;
    const int nPaintsBefore = window.paints;
    QElapsedTimer clock;
    clock.start();
    CRecordingSocket socket;
    QVERIFY(socket.Create());
    QCOMPARE(socket.Connect("tls://localhost", peer.Port()), TRUE);
    QVERIFY(clock.elapsed() >= 500);  // the handshake did wait for the peer
    // 600 ms with a repaint asked for every 20 ms leaves room for about 30 paints. Asking for only
    // 5 keeps a slow machine from failing the test.
    QVERIFY2(window.paints - nPaintsBefore >= 5, qPrintable(QString::number(window.paints - nPaintsBefore)));
    QCOMPARE(waiting.m_nReceives, nReceivesBefore);
    // Held, not lost; and the new connection's own bytes come too.
    QTRY_VERIFY(waiting.m_received == "firstmore");
    QTRY_VERIFY(socket.m_received == "WELCOME\r\n");
    peer.Wait();
}

// The problems column is a set of bit flags compared for equality, so a missing flag fails the row
// and so does an extra one. Four kinds of problem, each with both answers, and two single rows
// make ten.
void TestTlsSocket::certificateProblems_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("knownAuthority");
    QTest::addColumn<unsigned>("problems");
    QTest::addColumn<QString>("subjectName");
    QTest::addColumn<bool>("trust");

    const int nServer = static_cast<int>(EKind::Server);
    const int nSelf = static_cast<int>(EKind::SelfSigned);
    const int nExpired = static_cast<int>(EKind::Expired);
    const int nOther = static_cast<int>(EKind::OtherName);
    for (bool bTrust : {false, true})
    {
        const char* pszAnswer = bTrust ? ", trusted anyway" : ", refused";
        QTest::addRow("self-signed%s", pszAnswer)
            << nSelf << "tls://localhost" << true << unsigned(TLS_PROBLEM_SELF_SIGNED) << "localhost" << bTrust;
        // The same certificate passes in connectsByNameAndAddress. Only the missing authority
        // makes it a problem here.
        QTest::addRow("unknown issuer%s", pszAnswer)
            << nServer << "tls://localhost" << false << unsigned(TLS_PROBLEM_UNKNOWN_ISSUER) << "localhost" << bTrust;
        QTest::addRow("expired%s", pszAnswer)
            << nExpired << "tls://localhost" << true << unsigned(TLS_PROBLEM_EXPIRED) << "localhost" << bTrust;
        QTest::addRow("another name%s", pszAnswer)
            << nOther << "tls://localhost" << true << unsigned(TLS_PROBLEM_WRONG_NAME) << "other.example" << bTrust;
    }
    QTest::newRow("another address") << nOther << "tls://127.0.0.1" << true << unsigned(TLS_PROBLEM_WRONG_NAME)
                                     << "other.example" << false;
    // All three faults have to be reported together: a check that stopped at the first one would
    // leave flags out.
    QTest::newRow("expired, from an unknown issuer, for another address")
        << nExpired << "tls://127.0.0.2" << false
        << unsigned(TLS_PROBLEM_EXPIRED | TLS_PROBLEM_UNKNOWN_ISSUER | TLS_PROBLEM_WRONG_NAME) << "localhost" << false;
}

void TestTlsSocket::certificateProblems()
{
    QFETCH(int, kind);
    QFETCH(QString, address);
    QFETCH(bool, knownAuthority);
    QFETCH(unsigned, problems);
    QFETCH(QString, subjectName);
    QFETCH(bool, trust);
    TrustAuthority(knownAuthority);
    const EKind eKind = static_cast<EKind>(kind);
    const QByteArray listen = address.mid(6).toLatin1() == "localhost" ? "127.0.0.1" : address.mid(6).toLatin1();
    // The self-signed kind has no issuer to send along, so its lone certificate is served in place
    // of a chain.
    TlsPeer peer(eKind == EKind::SelfSigned ? m_certs.CertificateFile(eKind) : m_certs.ChainFile(eKind),
                 m_certs.KeyFile(eKind), listen.constData());
    QVERIFY(peer.IsReady());
    QByteArray heard;
    peer.Serve([&heard](SSL* pSsl, int) { heard = TlsPeer::ReadUpTo(pSsl, 6); });

    CRecordingSocket socket;
    socket.m_bTrust = trust ? TRUE : FALSE;
    QVERIFY(socket.Create());
    const BOOL bConnected = socket.Connect(address.toUtf8().constData(), peer.Port());
    // One question covers the whole certificate, even in the row with three problems.
    QCOMPARE(socket.m_nAsked, 1);
    const CCertificateInfo& info = socket.m_asked;
    QCOMPARE(info.m_nProblems, problems);
    QCOMPARE(QString::fromUtf8(info.m_strSubjectName.GetString()), subjectName);
    QVERIFY(QString::fromUtf8(info.m_strSubject.GetString()).contains("CN = " + subjectName));
    QVERIFY(!info.m_strIssuer.IsEmpty());
    QVERIFY(info.m_strNotBefore.str().ends_with(" UTC") && info.m_strNotAfter.str().ends_with(" UTC"));
    // 31 pairs followed by a colon and one last pair make 32 bytes in capital hex, 95 characters
    // in all.
    QVERIFY(QRegularExpression("^([0-9A-F]{2}:){31}[0-9A-F]{2}$")
                .match(QString::fromLatin1(info.m_strFingerprint.GetString()))
                .hasMatch());
    if (eKind == EKind::Expired)
        QVERIFY(info.m_strNotAfter.str().starts_with("2020-"));
    if (trust)
    {
        QCOMPARE(bConnected, TRUE);
        QVERIFY(socket.GetTlsFailure().IsEmpty());
        QCOMPARE(socket.Send("hello\n", 6), 6);
        peer.Wait();
        QCOMPARE(heard, QByteArray("hello\n"));
    }
    else
    {
        // After a refusal the socket is closed, not merely unconnected, and the peer's read ends
        // without a single byte of application data.
        QCOMPARE(bConnected, FALSE);
        QCOMPARE(socket.GetSocketHandle(), INVALID_SOCKET);  // nothing goes out any more
        QVERIFY(socket.GetTlsFailure().str().find("not trusted") != std::string::npos);
        peer.Wait();
        QVERIFY(heard.isEmpty());
    }
}

// Each text in the said column is only a piece of the message. The first one stops at "port"
// because the number after it differs from run to run.
void TestTlsSocket::failuresBeforeTheServerSpeaks_data()
{
    QTest::addColumn<QString>("peer");  // what answers at the port
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("said");  // a piece of what the user is told
    QTest::newRow("nothing listening") << "none"
                                       << "tls://127.0.0.1"
                                       << "Nothing is listening at 127.0.0.1 port";
    QTest::newRow("a plain chat server") << "plain"
                                         << "tls://localhost"
                                         << "does not speak TLS";
    QTest::newRow("a server that closes at once") << "closes"
                                                  << "tls://localhost"
                                                  << "closed the connection";
    QTest::newRow("a server that never answers") << "silent"
                                                 << "tls://localhost"
                                                 << "did not finish";
    QTest::newRow("a server without forward secrecy") << "old"
                                                      << "tls://localhost"
                                                      << "share no safe way to encrypt";
    QTest::newRow("a name that does not resolve") << "none"
                                                  << "tls://no-such-host.invalid"
                                                  << "No server is known by the name no-such-host.invalid";
    QTest::newRow("no name at all") << "none"
                                    << "tls://"
                                    << "No server address";
}

void TestTlsSocket::failuresBeforeTheServerSpeaks()
{
    QFETCH(QString, peer);
    QFETCH(QString, address);
    QFETCH(QString, said);
    TlsPeer server(m_certs.ChainFile(EKind::Server), m_certs.KeyFile(EKind::Server));
    QVERIFY(server.IsReady());
    quint16 nPort = server.Port();
    if (peer == "none")
    {
        // A port that was just free: nothing listens there now.
        TlsPeer gone(m_certs.ChainFile(EKind::Server), m_certs.KeyFile(EKind::Server));
        // The peer named gone is destroyed at the end of this block, which frees its port. The
        // number is kept for the Connect below.
        nPort = gone.Port();
    }
    else if (peer == "plain")
    {
        server.ServePlain([](int fd) {
            ::send(fd, "WELCOME\r\n", 9, MSG_NOSIGNAL);
            char buf[512];
            ::recv(fd, buf, sizeof buf, 0);  // takes the greeting, answers nothing more
            // Keeps the connection open for a moment, so that the client meets the plain greeting
            // rather than just a connection that ended.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
    }
    else if (peer == "old")
    {
        server.SetMaxVersion(TLS1_2_VERSION);
        // Both suites use plain RSA key exchange, which gives no forward secrecy. The limit to TLS
        // 1.2 is needed too, because this list does not govern the TLS 1.3 suites, and the two
        // sides would agree on one of those.
        server.SetCiphers("AES128-SHA:AES256-SHA");
        server.Serve([](SSL*, int) {});
    }
    else if (peer == "closes")
    {
        // Returns without reading or writing, so the client's handshake meets the end of the
        // stream.
        server.ServePlain([](int) {});
    }
    else if (peer == "silent")
    {
        server.ServePlain([](int fd) {
            char buf[512];
            ::recv(fd, buf, sizeof buf, 0);
            // The client's close makes the descriptor readable and ends the poll early. Its 10
            // seconds are well above the client's 1.5, so it is the client that gives up first.
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, 10000);  // until the client gives up
        });
    }
    CRecordingSocket socket;
    // Short enough for the silent peer to be given up on quickly, and far below the 15 seconds
    // allowed further down.
    socket.SetHandshakeTimeout(1500);
    QVERIFY(socket.Create());
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(socket.Connect(address.toUtf8().constData(), nPort), FALSE);
    QVERIFY(clock.elapsed() < 15000);  // nothing hangs
    QVERIFY2(QString::fromUtf8(socket.GetTlsFailure().GetString()).contains(said), socket.GetTlsFailure().GetString());
    // None of these attempts gets as far as a certificate to judge, so the user must not be asked
    // about one.
    QCOMPARE(socket.m_nAsked, 0);
    server.Wait();
}

void TestTlsSocket::plainAddressStaysPlain()
{
    LoopbackPeer plain;
    CRecordingSocket socket;
    QVERIFY(socket.Create());
    QCOMPARE(socket.Connect("127.0.0.1", plain.Port()), TRUE);
    QCOMPARE(socket.IsSecure(), FALSE);
    QVERIFY(socket.GetTlsVersion().IsEmpty());
    QVERIFY(!socket.GetPeerCertificate());
    QCOMPARE(socket.Send("LIST \r\n", 7), 7);
    // The bytes go out as they are: no TLS record around them.
    char buf[16] = {};
    const int fd = plain.Connection(0);
    // A TLS record would add at least its 5-byte header, so exactly 7 bytes means nothing was
    // wrapped. Waiting for all of them also lets the single recv below take the whole line.
    QTRY_VERIFY(UnreadBytes(fd) == 7);
    QCOMPARE(::recv(fd, buf, sizeof buf, 0), ssize_t(7));
    QCOMPARE(QByteArray(buf, 7), QByteArray("LIST \r\n"));
    // A failed plain connection says nothing more than before.
    // A port bound here but not listened on refuses for sure, whatever else
    // runs on the machine.
    const int closedFd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(closedFd >= 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    // The port in addr is still 0, so the kernel picks a free one, and getsockname then writes the
    // chosen number back into addr. The descriptor stays open until after Connect, which keeps
    // other programs off the port.
    QCOMPARE(::bind(closedFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    QCOMPARE(::getsockname(closedFd, reinterpret_cast<sockaddr*>(&addr), &nLen), 0);
    CRecordingSocket refused;
    QVERIFY(refused.Create());
    QCOMPARE(refused.Connect("127.0.0.1", ntohs(addr.sin_port)), FALSE);
    ::close(closedFd);
    QVERIFY(refused.GetTlsFailure().IsEmpty());
}

QTEST_MAIN(TestTlsSocket)
#include "test_tls_socket.moc"

void TestTlsSocket::identityWhenTheServerAsks_data()
{
    QTest::addColumn<bool>("asks");       // the server asks for a certificate
    QTest::addColumn<bool>("tls12");      // the server speaks TLS 1.2 at most
    QTest::addColumn<QString>("answer");  // "show", "none" or "refuse"
    QTest::newRow("TLS 1.3, shown") << true << false << "show";
    QTest::newRow("TLS 1.2, shown") << true << true << "show";
    QTest::newRow("asked, nothing shown") << true << false << "none";
    QTest::newRow("asked, refused") << true << false << "refuse";
    QTest::newRow("TLS 1.2, refused") << true << true << "refuse";
    // An identity is at hand in the rows that are not asked, so they show that it is neither
    // requested nor sent unless the server wants it.
    QTest::newRow("not asked") << false << false << "show";
    QTest::newRow("TLS 1.2, not asked") << false << true << "show";
}

// Follows the client's identity from the server's request to what the server has in hand: whether
// OnIdentityRequested ran, with which host and port, and whether the key that arrived is the one
// in the PEM. Both protocol versions are covered, because they carry the client's certificate at
// different points of the handshake.
void TestTlsSocket::identityWhenTheServerAsks()
{
    QFETCH(bool, asks);
    QFETCH(bool, tls12);
    QFETCH(QString, answer);
    TlsPeer peer(m_certs.ChainFile(EKind::Server), m_certs.KeyFile(EKind::Server));
    QVERIFY(peer.IsReady());
    if (asks)
        peer.AskForClientCertificate();
    if (tls12)
        peer.SetMaxVersion(TLS1_2_VERSION);
    TlsPeer::ClientCertificate shown;
    QByteArray heard;
    peer.Serve([&](SSL* pSsl, int) {
        shown = TlsPeer::ClientCertificateOf(pSsl);
        heard = TlsPeer::ReadUpTo(pSsl, 6);
    });

    // A key made the way a client makes its own.
    const std::unique_ptr<CTlsIdentity> pIdentity = CTlsIdentity::Generate("someone");
    QVERIFY(pIdentity);
    CRecordingSocket socket;
    // The "refuse" rows get a usable identity as well, so that only the refusal can be what stops
    // them.
    socket.m_strIdentityPem = answer == "none" ? CString() : pIdentity->ToPem();
    if (answer == "refuse")
        socket.m_strRefusal = "Your key cannot be read.";
    QVERIFY(socket.Create());
    const BOOL bConnected = socket.Connect("tls://localhost", peer.Port());
    QCOMPARE(socket.m_nIdentityAsked, asks ? 1 : 0);
    if (asks)
    {
        QVERIFY(socket.m_strIdentityHost == "localhost");
        QCOMPARE(socket.m_nIdentityPort, UINT(peer.Port()));
    }
    if (answer == "refuse" && asks)
    {
        // The attempt ends in the handshake, with the words it was given.
        QCOMPARE(bConnected, FALSE);
        QVERIFY2(socket.GetTlsFailure() == "Your key cannot be read.", socket.GetTlsFailure().GetString());
        QCOMPARE(socket.GetSocketHandle(), INVALID_SOCKET);
        peer.Wait();
        // The refusal has to stop the handshake before the peer completes it; an ordinary close
        // afterwards would have been counted.
        QCOMPARE(peer.Handshakes(), 0);
        return;
    }
    QCOMPARE(bConnected, TRUE);
    QVERIFY(socket.GetTlsVersion() == (tls12 ? "TLS 1.2" : "TLS 1.3"));
    QCOMPARE(socket.Send("hello\n", 6), 6);
    peer.Wait();
    QCOMPARE(heard, QByteArray("hello\n"));
    // An empty fingerprint stands for no certificate received. The connection itself has succeeded
    // by then, so a server that asks still accepts a client that shows nothing.
    if (!asks || answer == "none")
    {
        QVERIFY(shown.fingerprint.isEmpty());
        return;
    }
    // The server holds the very key, an Ed25519 key in a certificate it signed itself.
    const QByteArray pem = QByteArray::fromStdString(pIdentity->ToPem().str());
    // The PEM label of a private key, spelt in two pieces so that no line of
    // the repository looks like the start of a committed key.
    QVERIFY(pem.startsWith(QByteArray("-----BEGIN ") + "PRIVATE KEY-----\n"));
    QVERIFY(pem.contains("-----BEGIN CERTIFICATE-----\n"));
    // Compares the key seen by the server with the one in the client's own PEM, so a different but
    // equally valid key would fail.
    QCOMPARE(shown.fingerprint, TlsPeer::KeyFingerprintOfPem(pem));
    QCOMPARE(shown.keyType, EVP_PKEY_ED25519);
    QVERIFY(shown.selfSigned);
}
