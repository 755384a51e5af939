// The chat server's TLS listener, against the real process with certificates
// made for the test: plain and TLS peers in one room, the wrong protocol on
// either port, handshakes that never finish, certificates swapped at run
// time, options that must stop the start, what TLS must refuse, and TLS peers
// under load (a fast sender while others read; a peer that never reads).
// Time bounds only stop a hung case; nothing here asserts on speed.
#include "tests/server/LineClient.h"
#include "tests/server/RedisProcess.h"
#include "tests/server/ServerProcess.h"
#include "tests/tls/TestCertificates.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using EKind = CTestCertificates::EKind;
using Lines = QList<QByteArray>;

namespace {
// Long enough for the sanitizer build on a busy machine; only a hang reaches it.
constexpr int kHangMs = 300 * 1000;

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A client context that trusts strAuthority alone and checks "localhost".
SslCtxPtr ClientContext(const QString& strAuthority)
{
    SslCtxPtr pCtx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!pCtx)
        return pCtx;
    SSL_CTX_load_verify_locations(pCtx.get(), QFile::encodeName(strAuthority).constData(), nullptr);
    SSL_CTX_set_verify(pCtx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(pCtx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return pCtx;
}

// One TLS peer of OpenSSL's own, driven without blocking by Pump below: what
// it has to send goes out as the server takes it, and what arrives is split
// into lines and handed to fnLine (when it reads at all).
struct STlsPeer
{
    int fd = -1;
    SSL* pSsl = nullptr;
    bool bReads = true;
    bool bClosed = false;
    QByteArray baError;
    std::string strOut;
    size_t nOutPos = 0;
    std::string strIn;
    std::function<void(std::string_view)> fnLine;

    STlsPeer() = default;
    STlsPeer(const STlsPeer&) = delete;
    STlsPeer& operator=(const STlsPeer&) = delete;
    ~STlsPeer()
    {
        if (pSsl)
            SSL_free(pSsl);
        if (fd >= 0)
            ::close(fd);
    }

    // Connects and finishes the handshake (blocking), then goes non-blocking.
    bool Connect(SSL_CTX* pCtx, quint16 nPort, int nRcvBuf = 0)
    {
        fd = ConnectRaw(nPort, nRcvBuf);
        if (fd < 0)
            return false;
        SetTimeouts(fd, kHangMs / 1000);
        pSsl = SSL_new(pCtx);
        SSL_set_fd(pSsl, fd);
        SSL_set_tlsext_host_name(pSsl, "localhost");
        SSL_set1_host(pSsl, "localhost");
        if (SSL_connect(pSsl) != 1)
        {
            ERR_clear_error();
            return false;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return true;
    }

    void Queue(const std::string& strBytes) { strOut += strBytes; }
    bool HasOutput() const { return nOutPos < strOut.size(); }

    void Fail(const QByteArray& baWhy)
    {
        if (baError.isEmpty())
            baError = baWhy;
        bClosed = true;
    }

    // Sends and reads what the sockets take and hold now.
    void Step()
    {
        if (bClosed)
            return;
        while (HasOutput())
        {
            size_t nDone = 0;
            const size_t nSize = std::min<size_t>(strOut.size() - nOutPos, 16384);
            ERR_clear_error();
            const int nResult = SSL_write_ex(pSsl, strOut.data() + nOutPos, nSize, &nDone);
            if (nResult != 1)
            {
                const int nError = SSL_get_error(pSsl, nResult);
                if (nError != SSL_ERROR_WANT_WRITE && nError != SSL_ERROR_WANT_READ)
                    Fail("write failed");
                break;
            }
            nOutPos += nDone;
        }
        if (nOutPos == strOut.size())
        {
            strOut.clear();
            nOutPos = 0;
        }
        while (bReads && !bClosed)
        {
            char aBuf[16384];
            size_t nGot = 0;
            ERR_clear_error();
            const int nResult = SSL_read_ex(pSsl, aBuf, sizeof aBuf, &nGot);
            if (nResult != 1)
            {
                const int nError = SSL_get_error(pSsl, nResult);
                if (nError == SSL_ERROR_ZERO_RETURN || nError == SSL_ERROR_SYSCALL || nError == SSL_ERROR_SSL)
                    bClosed = true;
                break;
            }
            strIn.append(aBuf, nGot);
            size_t nStart = 0;
            for (size_t nEnd; (nEnd = strIn.find("\r\n", nStart)) != std::string::npos; nStart = nEnd + 2)
            {
                if (fnLine)
                    fnLine(std::string_view(strIn).substr(nStart, nEnd - nStart));
            }
            strIn.erase(0, nStart);
        }
    }
};

// Steps every peer until bDone() holds (true) or the deadline passes.
bool Pump(const std::vector<STlsPeer*>& vPeers, const std::function<bool()>& bDone, const QDeadlineTimer& deadline)
{
    for (;;)
    {
        for (STlsPeer* pPeer : vPeers)
            pPeer->Step();
        if (bDone())
            return true;
        if (deadline.hasExpired())
            return false;
        std::vector<pollfd> vPoll;
        for (STlsPeer* pPeer : vPeers)
        {
            if (pPeer->bClosed)
                continue;
            short nEvents = pPeer->bReads ? POLLIN : 0;
            if (pPeer->HasOutput())
                nEvents |= POLLOUT;
            vPoll.push_back({pPeer->fd, nEvents, 0});
        }
        ::poll(vPoll.data(), vPoll.size(), 50);
    }
}

// Copies strFrom over strTo.
bool CopyFile(const QString& strFrom, const QString& strTo)
{
    QFile::remove(strTo);
    return QFile::copy(strFrom, strTo);
}

QByteArray ReadAll(const QString& strFile)
{
    QFile file(strFile);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray FingerprintOf(const QString& strFile)
{
    const QList<QSslCertificate> list = QSslCertificate::fromPath(strFile, QSsl::Pem);
    return list.isEmpty() ? QByteArray() : list.first().digest(QCryptographicHash::Sha256);
}
}  // namespace

Q_DECLARE_METATYPE(EKind)

class TestServerTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void servesItsCertificate_data();
    void servesItsCertificate();
    void plainAndTlsClientsShareARoom();
    void clusterNodesCarryTlsPeers();
    void plainClientOnTheTlsPort();
    void tlsClientOnThePlainPort();
    void unfinishedHandshakeIsClosed_data();
    void unfinishedHandshakeIsClosed();
    void handshakesCountTowardsTheAddressLimit();
    void refusesWhatIsNotAllowed_data();
    void refusesWhatIsNotAllowed();
    void reloadGivesNewPeersTheNewCertificate();
    void brokenReloadKeepsTheOldCertificate_data();
    void brokenReloadKeepsTheOldCertificate();
    void eitherListenerAlone();
    void badOptionsStopTheStart_data();
    void badOptionsStopTheStart();
    void tlsSenderFloodsWhileOthersRead();
    void tlsPeerThatNeverReadsIsBounded();

private:
    // Starts server with the TLS listener on the given files (and the plain one too).
    bool StartTls(CServerProcess& server, const QString& strCert, const QString& strKey,
                  const QStringList& listMore = {});
    // A TLS client that has joined as baNick.
    std::unique_ptr<CLineClient> JoinedTls(CServerProcess& server, const QByteArray& baNick);
    std::unique_ptr<CLineClient> JoinedPlain(CServerProcess& server, const QByteArray& baNick);
    // Puts the certificate and key of nKind in place at strCert and strKey.
    bool CopyKeyPair(EKind nKind, const QString& strCert, const QString& strKey)
    {
        return CopyFile(m_certs.CertificateFile(nKind), strCert) && CopyFile(m_certs.KeyFile(nKind), strKey);
    }

    CTestCertificates m_certs;
};

void TestServerTls::initTestCase()
{
    // A peer that vanishes mid-write must cost a write error, not the test.
    std::signal(SIGPIPE, SIG_IGN);
    QVERIFY2(m_certs.Create(), qPrintable(m_certs.GetErrorString()));
}

bool TestServerTls::StartTls(CServerProcess& server, const QString& strCert, const QString& strKey,
                             const QStringList& listMore)
{
    const bool bOk =
        server.Start(QStringList{QStringLiteral("--tls-port"), QStringLiteral("0"), QStringLiteral("--tls-cert"),
                                 strCert, QStringLiteral("--tls-key"), strKey} +
                     listMore);
    if (!bOk)
        qWarning("%s", qPrintable(server.GetErrorString()));
    return bOk;
}

std::unique_ptr<CLineClient> TestServerTls::JoinedTls(CServerProcess& server, const QByteArray& baNick)
{
    auto pClient = std::make_unique<CLineClient>();
    if (!pClient->ConnectTlsWelcomed(server.GetAddress(), server.GetTlsPort(), m_certs.AuthorityFile()))
    {
        qWarning("TLS client %s could not connect: %s", baNick.constData(),
                 qPrintable(pClient->GetTlsErrors().join(QStringLiteral("; "))));
        return nullptr;
    }
    pClient->SendLine("JOIN " + baNick);
    const Lines lines = pClient->Sync();
    if (lines != Lines{"JOIN " + baNick + " has joined"})
        return nullptr;
    return pClient;
}

std::unique_ptr<CLineClient> TestServerTls::JoinedPlain(CServerProcess& server, const QByteArray& baNick)
{
    auto pClient = std::make_unique<CLineClient>();
    if (!pClient->ConnectWelcomed(server.GetAddress(), server.GetPort()))
        return nullptr;
    pClient->SendLine("JOIN " + baNick);
    if (pClient->Sync() != Lines{"JOIN " + baNick + " has joined"})
        return nullptr;
    return pClient;
}

void TestServerTls::servesItsCertificate_data()
{
    QTest::addColumn<bool>("bChainFile");
    QTest::addColumn<bool>("bIPv6");
    QTest::newRow("leaf alone") << false << false;
    QTest::newRow("leaf and authority in one file") << true << false;
    QTest::newRow("over IPv6") << false << true;
}

void TestServerTls::servesItsCertificate()
{
    // The client sees the server's certificate, checked against the authority
    // and the name; the protocol is TLS 1.2 or 1.3.
    QFETCH(bool, bChainFile);
    QFETCH(bool, bIPv6);
    if (bIPv6 && !QTcpSocket().bind(QHostAddress::LocalHostIPv6, 0))
        QSKIP("no IPv6 loopback here");
    CServerProcess server;
    const QString strCert = bChainFile ? m_certs.ChainFile(EKind::Server) : m_certs.CertificateFile(EKind::Server);
    QStringList listMore;
    if (bIPv6)
        listMore << QStringLiteral("--listen") << QStringLiteral("::1");
    QVERIFY(StartTls(server, strCert, m_certs.KeyFile(EKind::Server), listMore));
    QVERIFY(server.GetTlsPort() != 0);
    QVERIFY(server.GetPort() != 0);

    CLineClient client;
    QVERIFY2(client.ConnectTlsWelcomed(server.GetAddress(), server.GetTlsPort(), m_certs.AuthorityFile()),
             qPrintable(client.GetTlsErrors().join(QStringLiteral("; "))));
    QSslSocket* pSsl = client.GetSslSocket();
    QCOMPARE(pSsl->peerCertificate().digest(QCryptographicHash::Sha256),
             FingerprintOf(m_certs.CertificateFile(EKind::Server)));
    const QSsl::SslProtocol protocol = pSsl->sessionProtocol();
    QVERIFY(protocol == QSsl::TlsV1_3 || protocol == QSsl::TlsV1_2);
    QCOMPARE(pSsl->peerCertificateChain().size(), bChainFile ? 2 : 1);
    client.SendLine("JOIN ivy");
    QCOMPARE(client.Sync(), Lines{"JOIN ivy has joined"});
    QCOMPARE(client.GetLastList(), QByteArray("LIST ivy"));
    QCOMPARE(server.Stop(), 0);
    QVERIFY(server.GetStandardError().contains(" over TLS 1."));
}

void TestServerTls::plainAndTlsClientsShareARoom()
{
    CServerProcess server;
    QVERIFY(StartTls(server, m_certs.CertificateFile(EKind::Server), m_certs.KeyFile(EKind::Server)));
    auto pPlain = JoinedPlain(server, "ann");
    QVERIFY(pPlain);
    auto pTls = JoinedTls(server, "ben");
    QVERIFY(pTls);
    auto pTls2 = JoinedTls(server, "cat");
    QVERIFY(pTls2);
    QCOMPARE(pPlain->Sync(), Lines({"JOIN ben has joined", "JOIN cat has joined"}));
    QCOMPARE(pTls->Sync(), Lines{"JOIN cat has joined"});

    // Each step waits for the server to have answered the one before: two
    // peers' lines may be run in either order.
    pPlain->SendLine("SAY hello from the clear");
    QCOMPARE(pPlain->Sync(), Lines{"SAY ann hello from the clear"});
    pTls->SendLine("SAY hello from inside");
    QCOMPARE(pTls->Sync(), Lines({"SAY ann hello from the clear", "SAY ben hello from inside"}));
    pTls2->SendLine("WHISPER ann for ann only");
    QCOMPARE(pTls2->Sync(), Lines({"SAY ann hello from the clear", "SAY ben hello from inside"}));
    pTls->SendLine("WHISPER cat tls to tls");
    QCOMPARE(pTls->Sync(), Lines());
    QCOMPARE(pPlain->Sync(), Lines({"SAY ben hello from inside", "WHISPER cat for ann only"}));
    QCOMPARE(pTls2->Sync(), Lines{"WHISPER ben tls to tls"});
    QCOMPARE(pTls2->GetLastList(), QByteArray("LIST ann ben cat"));

    QVERIFY(!pPlain->HasFramingError() && !pTls->HasFramingError() && !pTls2->HasFramingError());
    // A TLS peer that goes is seen going like any other.
    pTls.reset();
    QVERIFY(pPlain->WaitForList("LIST ann cat"));
    QCOMPARE(server.Stop(), 0);
}

void TestServerTls::clusterNodesCarryTlsPeers()
{
    // Two cluster nodes on one Redis, each with a TLS port: a TLS peer on one
    // node and a plain and a TLS peer on the other are one room.
    if (CRedisProcess::FindProgram().isEmpty())
        QSKIP("redis-server is not installed (scripts/setup.sh installs it)");
    CRedisProcess redis;
    QVERIFY2(redis.Start(), qPrintable(redis.GetErrorString()));
    CServerProcess nodes[2];
    for (CServerProcess& node : nodes)
    {
        QVERIFY(StartTls(node, m_certs.CertificateFile(EKind::Server), m_certs.KeyFile(EKind::Server),
                         {QStringLiteral("--redis"), redis.GetAddress()}));
        // A node serves once it is in the cluster; before that it answers DOWN.
        CLineClient probe;
        QVERIFY(probe.WaitUntil([&] {
            CLineClient attempt;
            return attempt.ConnectTlsWelcomed(node.GetAddress(), node.GetTlsPort(), m_certs.AuthorityFile(), 5000);
        }));
    }
    auto pA = JoinedTls(nodes[0], "ann");
    QVERIFY(pA);
    auto pB = JoinedPlain(nodes[1], "ben");
    QVERIFY(pB);
    auto pC = JoinedTls(nodes[1], "cat");
    QVERIFY(pC);
    QVERIFY(pA->WaitForList("LIST ann ben cat"));
    pA->TakeLines();
    pA->SendLine("SAY across the nodes");
    pC->SendLine("WHISPER ann back over TLS");
    QVERIFY(pB->WaitUntil([&] { return pB->TakeLines().contains("SAY ann across the nodes"); }));
    QVERIFY(pA->WaitForLines(2));
    const Lines linesA = pA->TakeLines();
    QVERIFY2(linesA.contains("SAY ann across the nodes") && linesA.contains("WHISPER cat back over TLS"),
             linesA.join('|').constData());
    for (CServerProcess& node : nodes)
        QCOMPARE(node.Stop(), 0);
}

void TestServerTls::plainClientOnTheTlsPort()
{
    // A peer that speaks the chat protocol to the TLS port gets no WELCOME and
    // is closed at once; the failure is logged once, with its address.
    CServerProcess server;
    QVERIFY(StartTls(server, m_certs.CertificateFile(EKind::Server), m_certs.KeyFile(EKind::Server)));
    CLineClient plain;
    QVERIFY(plain.Connect(server.GetAddress(), server.GetTlsPort()));
    const quint16 nLocalPort = plain.GetSocket()->localPort();
    plain.SendLine("JOIN lost");
    QVERIFY(plain.WaitForClosed());
    QVERIFY(!plain.TakeLines().contains("WELCOME"));

    // The server goes on serving.
    auto pTls = JoinedTls(server, "kim");
    QVERIFY(pTls);
    QCOMPARE(server.Stop(), 0);
    const QByteArray baLog = server.GetStandardError();
    const QByteArray baFailed = "TLS handshake with 127.0.0.1:" + QByteArray::number(nLocalPort) + " failed: ";
    QCOMPARE(baLog.count(baFailed), 1);
    QVERIFY2(!baLog.contains("JOIN lost"), baLog.constData());
}

void TestServerTls::tlsClientOnThePlainPort()
{
    // A TLS client on the plain port: its handshake fails on the server's
    // WELCOME, and it is not left waiting.
    CServerProcess server;
    QVERIFY(StartTls(server, m_certs.CertificateFile(EKind::Server), m_certs.KeyFile(EKind::Server)));
    CLineClient tls;
    QDeadlineTimer deadline(kHangMs);
    QVERIFY(!tls.ConnectTls(server.GetAddress(), server.GetPort(), m_certs.AuthorityFile()));
    QVERIFY(!deadline.hasExpired());
    QVERIFY(!tls.GetTlsErrors().isEmpty());
    QVERIFY(tls.GetSocket()->state() == QAbstractSocket::UnconnectedState);
    auto pPlain = JoinedPlain(server, "lee");
    QVERIFY(pPlain);
    QVERIFY(pPlain->WaitForList("LIST lee"));
    QCOMPARE(server.Stop(), 0);
}

void TestServerTls::unfinishedHandshakeIsClosed_data()
{
    QTest::addColumn<QByteArray>("baSent");
    QTest::newRow("nothing sent") << QByteArray();
    // A record header that announces a ClientHello which never comes.
    QTest::newRow("half a hello") << QByteArray::fromHex("16030100c8010000c40303");
}

void TestServerTls::unfinishedHandshakeIsClosed()
{
    // The server closes a peer that has not finished its handshake within
    // ten seconds; meanwhile it serves everyone else.
    QFETCH(QByteArray, baSent);
    CServerProcess server;
    QVERIFY(StartTls(server, m_certs.CertificateFile(EKind::Server), m_certs.KeyFile(EKind::Server)));
    CLineClient stuck;
    QVERIFY(stuck.Connect(server.GetAddress(), server.GetTlsPort()));
    if (!baSent.isEmpty())
        stuck.Send(baSent);
    auto pTls = JoinedTls(server, "max");
    QVERIFY(pTls);
    QVERIFY(!stuck.IsClosed());
    // Ten seconds and a margin for a loaded machine.
    QVERIFY(stuck.WaitForClosed(60000));
    QCOMPARE(stuck.GetBytesReceived(), 0);
    pTls->SendLine("SAY still here");
    QCOMPARE(pTls->Sync(), Lines{"SAY max still here"});
    QCOMPARE(server.Stop(), 0);
    QCOMPARE(server.GetStandardError().count("failed: not finished within the time allowed"), 1);
}

void TestServerTls::handshakesCountTowardsTheAddressLimit()
{
    // Two handshakes that never finish hold the two places 127.0.0.1 has: a
    // third peer is closed before its handshake; once they go, it gets in.
    CServerProcess server;
    QVERIFY(StartTls(server, m_certs.CertificateFile(EKind::Server), m_certs.KeyFile(EKind::Server),
                     {QStringLiteral("--max-per-address"), QStringLiteral("2")}));
    auto pStuck1 = std::make_unique<CLineClient>();
    auto pStuck2 = std::make_unique<CLineClient>();
    QVERIFY(pStuck1->Connect(server.GetAddress(), server.GetTlsPort()));
    QVERIFY(pStuck2->Connect(server.GetAddress(), server.GetTlsPort()));
    CLineClient third;
    QVERIFY(!third.ConnectTls(server.GetAddress(), server.GetTlsPort(), m_certs.AuthorityFile()));
    QVERIFY(third.GetSocket()->state() == QAbstractSocket::UnconnectedState);
    QVERIFY(!pStuck1->IsClosed() && !pStuck2->IsClosed());

    pStuck1.reset();
    pStuck2.reset();
    // Refused until the server has seen both go.
    bool bIn = false;
    for (int nTry = 0; nTry < 200 && !bIn; ++nTry)
    {
        CLineClient probe;
        bIn = probe.ConnectTls(server.GetAddress(), server.GetTlsPort(), m_certs.AuthorityFile());
        if (!bIn)
            QTest::qWait(20);
    }
    QVERIFY(bIn);
    auto pIn = JoinedTls(server, "late");
    QVERIFY(pIn);
    QCOMPARE(server.Stop(), 0);
    // However often it was refused, within the minute it is logged once.
    QCOMPARE(
        server.GetStandardError().count("refused: at the limit of 2 connections per address (logged once a minute"), 1);
}

void TestServerTls::refusesWhatIsNotAllowed_data()
{
    QTest::addColumn<int>("nMaxVersion");
    QTest::addColumn<QByteArray>("baCiphers");
    QTest::addColumn<bool>("bAccepted");
    QTest::newRow("TLS 1.3") << int(TLS1_3_VERSION) << QByteArray() << true;
    QTest::newRow("TLS 1.2, ECDHE with AES-GCM")
        << int(TLS1_2_VERSION) << QByteArray("ECDHE-ECDSA-AES128-GCM-SHA256") << true;
    QTest::newRow("TLS 1.2, ECDHE with ChaCha20")
        << int(TLS1_2_VERSION) << QByteArray("ECDHE-ECDSA-CHACHA20-POLY1305") << true;
    QTest::newRow("TLS 1.1") << int(TLS1_1_VERSION) << QByteArray("ALL:@SECLEVEL=0") << false;
    QTest::newRow("TLS 1.0") << int(TLS1_VERSION) << QByteArray("ALL:@SECLEVEL=0") << false;
    QTest::newRow("TLS 1.2, CBC") << int(TLS1_2_VERSION)
                                  << QByteArray("ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0")
                                  << false;
}

void TestServerTls::refusesWhatIsNotAllowed()
{
    QFETCH(int, nMaxVersion);
    QFETCH(QByteArray, baCiphers);
    QFETCH(bool, bAccepted);
    CServerProcess server;
    QVERIFY(StartTls(server, m_certs.CertificateFile(EKind::Server), m_certs.KeyFile(EKind::Server)));

    SslCtxPtr pCtx = ClientContext(m_certs.AuthorityFile());
    QVERIFY(pCtx);
    SSL_CTX_set_min_proto_version(pCtx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(pCtx.get(), nMaxVersion);
    if (!baCiphers.isEmpty())
        QVERIFY(SSL_CTX_set_cipher_list(pCtx.get(), baCiphers.constData()) == 1);
    STlsPeer peer;
    const bool bConnected = peer.Connect(pCtx.get(), server.GetTlsPort());
    QCOMPARE(bConnected, bAccepted);
    if (bConnected)
    {
        // Renegotiation is refused too: the connection may not start another handshake.
        if (SSL_version(peer.pSsl) == TLS1_2_VERSION)
        {
            ::fcntl(peer.fd, F_SETFL, ::fcntl(peer.fd, F_GETFL) & ~O_NONBLOCK);
            QVERIFY(SSL_renegotiate(peer.pSsl) == 1);
            QVERIFY(SSL_do_handshake(peer.pSsl) != 1);
            ERR_clear_error();
        }
    }
    CLineClient probe;
    QVERIFY(probe.ConnectWelcomed(server.GetAddress(), server.GetPort()));
    QCOMPARE(server.Stop(), 0);
    if (!bAccepted)
        QCOMPARE(server.GetStandardError().count("TLS handshake with "), 1);
}

void TestServerTls::reloadGivesNewPeersTheNewCertificate()
{
    // SIGHUP after a renewal: a peer that connects afterwards sees the new
    // certificate, one connected before keeps its session and chats on.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strCert = dir.filePath(QStringLiteral("cert.pem"));
    const QString strKey = dir.filePath(QStringLiteral("key.pem"));
    QVERIFY(CopyKeyPair(EKind::Server, strCert, strKey));
    CServerProcess server;
    QVERIFY(StartTls(server, strCert, strKey));

    auto pOld = JoinedTls(server, "old");
    QVERIFY(pOld);
    const QByteArray baOldPrint = FingerprintOf(m_certs.CertificateFile(EKind::Server));
    QCOMPARE(pOld->GetSslSocket()->peerCertificate().digest(QCryptographicHash::Sha256), baOldPrint);

    QVERIFY(CopyKeyPair(EKind::ServerRenewed, strCert, strKey));
    QVERIFY(server.Signal(SIGHUP));
    QVERIFY(pOld->WaitUntil([&] { return server.GetStandardError().contains("TLS certificate reloaded"); }));

    auto pNew = JoinedTls(server, "new");
    QVERIFY(pNew);
    QCOMPARE(pNew->GetSslSocket()->peerCertificate().digest(QCryptographicHash::Sha256),
             FingerprintOf(m_certs.CertificateFile(EKind::ServerRenewed)));
    QCOMPARE(pOld->Sync(), Lines{"JOIN new has joined"});
    // Each peer's lines are run in order, but two peers' lines in any order:
    // each step waits for the server to have answered the one before.
    pOld->SendLine("SAY after the renewal");
    QCOMPARE(pOld->Sync(), Lines{"SAY old after the renewal"});
    pNew->SendLine("WHISPER old got it");
    QCOMPARE(pNew->Sync(), Lines{"SAY old after the renewal"});
    QCOMPARE(pOld->Sync(), Lines{"WHISPER new got it"});
    QCOMPARE(pOld->GetSslSocket()->peerCertificate().digest(QCryptographicHash::Sha256), baOldPrint);
    QCOMPARE(server.Stop(), 0);
    QVERIFY(server.GetStandardError().contains("received SIGHUP"));
}

void TestServerTls::brokenReloadKeepsTheOldCertificate_data()
{
    QTest::addColumn<QString>("strBreak");
    QTest::newRow("certificate file garbled") << "garbled cert";
    QTest::newRow("key file removed") << "removed key";
    QTest::newRow("key of another certificate") << "other key";
}

void TestServerTls::brokenReloadKeepsTheOldCertificate()
{
    QFETCH(QString, strBreak);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strCert = dir.filePath(QStringLiteral("cert.pem"));
    const QString strKey = dir.filePath(QStringLiteral("key.pem"));
    QVERIFY(CopyKeyPair(EKind::Server, strCert, strKey));
    CServerProcess server;
    QVERIFY(StartTls(server, strCert, strKey));
    auto pOld = JoinedTls(server, "old");
    QVERIFY(pOld);

    if (strBreak == QLatin1String("garbled cert"))
    {
        QFile file(strCert);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    }
    else if (strBreak == QLatin1String("removed key"))
        QVERIFY(QFile::remove(strKey));
    else
        QVERIFY(CopyFile(m_certs.KeyFile(EKind::ServerRenewed), strKey));
    QVERIFY(server.Signal(SIGHUP));
    QVERIFY(pOld->WaitUntil([&] { return server.GetStandardError().contains("TLS certificate not reloaded"); }));

    auto pNew = JoinedTls(server, "new");
    QVERIFY(pNew);
    QCOMPARE(pNew->GetSslSocket()->peerCertificate().digest(QCryptographicHash::Sha256),
             FingerprintOf(m_certs.CertificateFile(EKind::Server)));
    pOld->SendLine("SAY still fine");
    QCOMPARE(pOld->Sync(), Lines({"JOIN new has joined", "SAY old still fine"}));
    QCOMPARE(pNew->Sync(), Lines{"SAY old still fine"});
    QCOMPARE(server.Stop(), 0);
    const QByteArray baLog = server.GetStandardError();
    QVERIFY(!baLog.contains("PRIVATE KEY"));
}

void TestServerTls::eitherListenerAlone()
{
    // "--port off" serves TLS alone; "--tls-port off" is no TLS listener,
    // whatever files are named (as the service's command line has them).
    CServerProcess tlsAlone;
    QVERIFY(StartTls(tlsAlone, m_certs.CertificateFile(EKind::Server), m_certs.KeyFile(EKind::Server),
                     {QStringLiteral("--port"), QStringLiteral("off")}));
    QCOMPARE(tlsAlone.GetPort(), quint16(0));
    QVERIFY(!tlsAlone.GetStandardOutput().contains("listening on "));
    auto pTls = JoinedTls(tlsAlone, "solo");
    QVERIFY(pTls);
    QCOMPARE(tlsAlone.Stop(), 0);

    CServerProcess plainAlone;
    QVERIFY2(plainAlone.Start({QStringLiteral("--tls-port"), QStringLiteral("off"), QStringLiteral("--tls-cert"),
                               QStringLiteral("/nonexistent/cert.pem"), QStringLiteral("--tls-key"),
                               QStringLiteral("/nonexistent/key.pem")}),
             qPrintable(plainAlone.GetErrorString()));
    QVERIFY(!plainAlone.GetStandardOutput().contains("TLS"));
    auto pPlain = JoinedPlain(plainAlone, "solo");
    QVERIFY(pPlain);
    QCOMPARE(plainAlone.Stop(), 0);
}

void TestServerTls::badOptionsStopTheStart_data()
{
    QTest::addColumn<QStringList>("listArgs");
    QTest::addColumn<QByteArray>("baMessage");
    const QString cert = m_certs.CertificateFile(EKind::Server);
    const QString key = m_certs.KeyFile(EKind::Server);
    const QString otherKey = m_certs.KeyFile(EKind::ServerRenewed);
    const QString port = QStringLiteral("--tls-port");
    const QString certOpt = QStringLiteral("--tls-cert");
    const QString keyOpt = QStringLiteral("--tls-key");
    QTest::newRow("key of another certificate")
        << QStringList{port, "0", certOpt, cert, keyOpt, otherKey} << QByteArray("does not belong to the certificate");
    QTest::newRow("certificate file missing")
        << QStringList{port, "0", certOpt, cert + ".missing", keyOpt, key} << QByteArray("cannot read");
    QTest::newRow("key file missing") << QStringList{port, "0", certOpt, cert, keyOpt, key + ".missing"}
                                      << QByteArray("cannot read");
    QTest::newRow("key given as certificate")
        << QStringList{port, "0", certOpt, key, keyOpt, key} << QByteArray("no certificate in");
    QTest::newRow("certificate given as key")
        << QStringList{port, "0", certOpt, cert, keyOpt, cert} << QByteArray("no private key in");
    QTest::newRow("TLS port without files") << QStringList{port, "0"} << QByteArray("needs --tls-cert");
    QTest::newRow("files without TLS port") << QStringList{certOpt, cert, keyOpt, key} << QByteArray("need --tls-port");
    QTest::newRow("TLS port not a number")
        << QStringList{port, "tls", certOpt, cert, keyOpt, key} << QByteArray("not a port number");
    QTest::newRow("plain port off, nothing else") << QStringList{"--port", "off"} << QByteArray("nothing to listen on");
    QTest::newRow("both ports off") << QStringList{"--port", "off", port, "off", certOpt, cert, keyOpt, key}
                                    << QByteArray("nothing to listen on");
}

void TestServerTls::badOptionsStopTheStart()
{
    QFETCH(QStringList, listArgs);
    QFETCH(QByteArray, baMessage);
    CServerProcess server;
    QVERIFY(!server.Start(listArgs));
    QVERIFY(server.WaitForExit());
    QCOMPARE(server.GetExitStatus(), QProcess::NormalExit);
    QCOMPARE(server.GetExitCode(), 2);
    const QByteArray baErr = server.GetStandardError();
    QVERIFY2(baErr.contains(baMessage), baErr.constData());
    QVERIFY(server.GetStandardOutput().isEmpty());
    // Nothing of any key is ever shown.
    for (EKind eKind : {EKind::Server, EKind::ServerRenewed})
    {
        for (const QByteArray& baLine : ReadAll(m_certs.KeyFile(eKind)).split('\n'))
        {
            if (baLine.size() > 16 && !baLine.startsWith("-----"))
                QVERIFY2(!baErr.contains(baLine), "a key's content was printed");
        }
    }
}

void TestServerTls::tlsSenderFloodsWhileOthersRead()
{
    // A TLS client writes lines of 3 KB as fast as the server takes them while
    // reading its own echoes; another TLS client and a plain one read
    // everything. All get every line, in order, and nobody is closed.
    const int nLines = 3000;
    const int nPayload = 3000;
    CServerProcess server;
    // As fast as it goes: the line rate is off.
    QVERIFY(StartTls(server, m_certs.CertificateFile(EKind::Server), m_certs.KeyFile(EKind::Server),
                     {QStringLiteral("--line-rate"), QStringLiteral("0")}));
    SslCtxPtr pCtx = ClientContext(m_certs.AuthorityFile());
    QVERIFY(pCtx);

    STlsPeer sender, reader;
    QVERIFY(sender.Connect(pCtx.get(), server.GetTlsPort()));
    QVERIFY(reader.Connect(pCtx.get(), server.GetTlsPort()));
    STlsPeer* aPeers[] = {&sender, &reader};
    std::vector<int> vSeen(2, 0);
    std::vector<int> vListed(2, 0);
    QByteArray baError;
    for (int i = 0; i < 2; ++i)
    {
        aPeers[i]->fnLine = [&, i](std::string_view line) {
            if (line.starts_with("LIST"))
                ++vListed[size_t(i)];
            if (!line.starts_with("SAY fast "))
                return;
            char aHead[32];
            const int nHead = std::snprintf(aHead, sizeof aHead, "SAY fast %06d ", vSeen[size_t(i)]);
            const char cFill = char('a' + vSeen[size_t(i)] % 26);
            if (line.size() != size_t(nHead + nPayload) || line.substr(0, size_t(nHead)) != aHead ||
                line.back() != cFill)
            {
                if (baError.isEmpty())
                    baError = "peer " + QByteArray::number(i) + " line " + QByteArray::number(vSeen[size_t(i)]) +
                              " wrong: " + QByteArray(line.data(), qsizetype(std::min<size_t>(line.size(), 40)));
                return;
            }
            ++vSeen[size_t(i)];
        };
    }
    // LIST answers once the JOIN before it is done.
    sender.Queue("JOIN fast\r\nLIST\r\n");
    reader.Queue("JOIN reader\r\nLIST\r\n");
    auto pPlain = JoinedPlain(server, "plain");
    QVERIFY(pPlain);
    const QDeadlineTimer deadline(kHangMs);
    QVERIFY(Pump(
        {&sender, &reader}, [&] { return vListed[0] == 1 && vListed[1] == 1; }, deadline));

    std::string strAll;
    for (int i = 0; i < nLines; ++i)
    {
        char aHead[32];
        const int nHead = std::snprintf(aHead, sizeof aHead, "SAY %06d ", i);
        strAll.append(aHead, size_t(nHead));
        strAll.append(size_t(nPayload), char('a' + i % 26));
        strAll += "\r\n";
    }
    sender.Queue(strAll);
    int nPlainSeen = 0;
    const bool bDone = Pump(
        {&sender, &reader},
        [&] {
        // The plain client reads as it goes, in the same loop.
        QCoreApplication::processEvents();
        for (const QByteArray& baLine : pPlain->TakeLines())
        {
            if (baLine.startsWith("SAY fast ") && baLine.mid(9, 6).toInt() == nPlainSeen)
                ++nPlainSeen;
        }
        return !baError.isEmpty() || (vSeen[0] == nLines && vSeen[1] == nLines && nPlainSeen == nLines) ||
               sender.bClosed || reader.bClosed;
        },
        deadline);
    QVERIFY2(baError.isEmpty(), baError.constData());
    QVERIFY(bDone);
    QVERIFY(!sender.bClosed && !reader.bClosed && !pPlain->IsClosed());
    QCOMPARE(vSeen[0], nLines);
    QCOMPARE(vSeen[1], nLines);
    QCOMPARE(nPlainSeen, nLines);
    QCOMPARE(server.Stop(), 0);
    QVERIFY2(!server.GetStandardError().contains("not reading"), "a reading client was closed");
}

void TestServerTls::tlsPeerThatNeverReadsIsBounded()
{
    // A TLS peer joins and never reads while a TLS talker says 8 MB: the
    // talker and a reader get every line, the silent peer is closed once its
    // output has passed 1 MiB and stayed there, and the server's memory
    // stays far below what the talk would take if it piled up.
    const int nLines = 8000;
    const int nPayload = 1000;
    CServerProcess server;
    server.KeepQuarantineSmall();
    // As fast as it goes: the line rate is off.
    QVERIFY(StartTls(server, m_certs.CertificateFile(EKind::Server), m_certs.KeyFile(EKind::Server),
                     {QStringLiteral("--line-rate"), QStringLiteral("0")}));
    SslCtxPtr pCtx = ClientContext(m_certs.AuthorityFile());
    QVERIFY(pCtx);
    auto pReader = JoinedPlain(server, "reader");
    QVERIFY(pReader);
    STlsPeer silent, talker;
    QVERIFY(silent.Connect(pCtx.get(), server.GetTlsPort(), 4096));
    silent.Queue("JOIN silent\r\n");
    silent.bReads = false;
    QVERIFY(talker.Connect(pCtx.get(), server.GetTlsPort()));
    int nSeen = 0;
    talker.fnLine = [&](std::string_view line) {
        if (line.starts_with("SAY talker "))
            ++nSeen;
    };
    const QDeadlineTimer deadline(kHangMs);
    QVERIFY(Pump(
        {&silent}, [&] { return !silent.HasOutput(); }, deadline));
    QVERIFY(pReader->WaitForList("LIST reader silent"));
    const qint64 nJoinedKiB = server.GetStatusKiB("VmHWM");
    talker.Queue("JOIN talker\r\n");
    std::string strAll;
    for (int i = 0; i < nLines; ++i)
        strAll += "SAY " + std::to_string(i) + ' ' + std::string(size_t(nPayload), 'x') + "\r\n";
    talker.Queue(strAll);
    int nReaderSeen = 0;
    const auto closedSilent = [&] { return server.GetStandardError().contains("not reading: output passed 1 MiB"); };
    const bool bDone = Pump(
        {&talker},
        [&] {
        QCoreApplication::processEvents();
        for (const QByteArray& baLine : pReader->TakeLines())
        {
            if (baLine.startsWith("SAY talker "))
                ++nReaderSeen;
        }
        return talker.bClosed || (nSeen == nLines && nReaderSeen == nLines && closedSilent());
        },
        deadline);
    QVERIFY(bDone);
    QVERIFY(!talker.bClosed);
    QCOMPARE(nSeen, nLines);
    QCOMPARE(nReaderSeen, nLines);
    const qint64 nPeakKiB = server.GetStatusKiB("VmHWM");
    qInfo("server peak resident memory %lld KiB", nPeakKiB);
    // The talk is 8 MB; the silent peer may hold it for a few seconds. The
    // sanitizer's own memory is there before any line is said; in that build
    // only the growth is held to the bound.
    const qint64 nCountedKiB = IsSanitized() ? nPeakKiB - nJoinedKiB : nPeakKiB;
    if (!IsThreadSanitized())
        QVERIFY2(nCountedKiB < 64 * 1024, qPrintable(QString::number(nCountedKiB)));
    QCOMPARE(server.Stop(), 0);
}

QTEST_MAIN(TestServerTls)
#include "tst_ServerTls.moc"
