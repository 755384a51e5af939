// One order under load: many clients of one server, a third of them talking
// at once, plain or over TLS, some of them stalling for a while and then
// reading on. Every client records each SAY it receives; all of them must
// have received the same lines in the same order, each sender's lines in the
// order sent, none lost and none twice. The server runs with whatever thread
// count ctest gives it, so this holds for the order made on one thread and
// written by many. Time bounds only stop a hung case.
#include "tests/server/LineClient.h"
#include "tests/server/ServerProcess.h"
#include "tests/tls/TestCertificates.h"

#include <QDeadlineTimer>
#include <QtTest>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kHangMs = 600 * 1000;
// Many clients from one address as fast as they go: the limits against
// abuse would only slow them, or turn them away.
const QStringList kUnlimited = {"--line-rate", "0", "--max-per-address", "0", "--tls-handshake-rate", "0"};

// One client: its socket, its TLS session if any, what waits to be sent and
// what it has received so far (each SAY as sender << 16 | number).
struct SPeer
{
    int fd = -1;
    SSL* pSsl = nullptr;
    bool bHandshaking = false;
    std::string strOut;
    size_t nOutPos = 0;
    std::string strIn;
    bool bWelcomed = false;
    int nJoins = 0;
    std::vector<uint32_t> vSays;
    // Stalls: stops reading once it has this many SAYs, for nStallMs.
    size_t nStallAt = SIZE_MAX;
    int nStallMs = 0;
    QDeadlineTimer stallEnds;
    bool bStalled = false;
};

class COrderRun
{
public:
    COrderRun(int nPeers, SSL_CTX* pTls)
        : m_vPeers(size_t(nPeers))
        , m_pTls(pTls)
    {}
    ~COrderRun()
    {
        for (SPeer& peer : m_vPeers)
        {
            if (peer.pSsl)
                SSL_free(peer.pSsl);
            if (peer.fd >= 0)
                ::close(peer.fd);
        }
    }

    SPeer& Peer(int i) { return m_vPeers[size_t(i)]; }
    int Size() const { return int(m_vPeers.size()); }
    const QByteArray& Error() const { return m_baError; }

    bool Connect(int i, quint16 nPort, int nRcvBuf)
    {
        SPeer& peer = Peer(i);
        peer.fd = ConnectRaw(nPort, nRcvBuf);
        if (peer.fd < 0)
            return false;
        ::fcntl(peer.fd, F_SETFL, ::fcntl(peer.fd, F_GETFL) | O_NONBLOCK);
        if (m_pTls)
        {
            peer.pSsl = SSL_new(m_pTls);
            if (!peer.pSsl || SSL_set_fd(peer.pSsl, peer.fd) != 1)
                return false;
            SSL_set_connect_state(peer.pSsl);
            peer.bHandshaking = true;
        }
        return true;
    }

    void Queue(int i, const std::string& strBytes) { Peer(i).strOut += strBytes; }

    // Sends and reads for every peer until bDone() or the deadline; false on
    // the deadline, a close or a line out of form.
    template <typename Done>
    bool Pump(Done bDone, const QDeadlineTimer& deadline)
    {
        std::vector<pollfd> vPoll(m_vPeers.size());
        while (!bDone())
        {
            if (!m_baError.isEmpty())
                return false;
            if (deadline.hasExpired())
            {
                m_baError = "deadline passed";
                return false;
            }
            for (size_t i = 0; i < m_vPeers.size(); ++i)
            {
                SPeer& peer = m_vPeers[i];
                if (peer.bStalled && peer.stallEnds.hasExpired())
                    peer.bStalled = false;
                short nEvents = peer.bStalled ? 0 : POLLIN;
                if (peer.bHandshaking || peer.nOutPos < peer.strOut.size())
                    nEvents |= POLLOUT;
                vPoll[i] = {peer.fd, nEvents, 0};
            }
            // Wakes for a stall's end too.
            if (::poll(vPoll.data(), nfds_t(vPoll.size()), 20) < 0 && errno != EINTR)
                return false;
            for (size_t i = 0; i < m_vPeers.size(); ++i)
            {
                SPeer& peer = m_vPeers[i];
                if (peer.bHandshaking)
                {
                    Handshake(int(i));
                    continue;
                }
                if (peer.nOutPos < peer.strOut.size())
                    Send(int(i));
                // Over TLS, decrypted bytes may wait inside OpenSSL.
                if (!peer.bStalled && (vPoll[i].revents || (peer.pSsl && SSL_has_pending(peer.pSsl))))
                    Receive(int(i));
            }
        }
        return m_baError.isEmpty();
    }

private:
    void Handshake(int i)
    {
        SPeer& peer = Peer(i);
        ERR_clear_error();
        const int nResult = SSL_do_handshake(peer.pSsl);
        if (nResult == 1)
        {
            peer.bHandshaking = false;
            return;
        }
        const int nError = SSL_get_error(peer.pSsl, nResult);
        if (nError != SSL_ERROR_WANT_READ && nError != SSL_ERROR_WANT_WRITE)
            Fail(i, "TLS handshake failed");
    }

    void Send(int i)
    {
        SPeer& peer = Peer(i);
        while (peer.nOutPos < peer.strOut.size())
        {
            const char* pData = peer.strOut.data() + peer.nOutPos;
            const size_t nLeft = peer.strOut.size() - peer.nOutPos;
            ssize_t nSent = 0;
            if (peer.pSsl)
            {
                size_t nDone = 0;
                ERR_clear_error();
                const int nResult = SSL_write_ex(peer.pSsl, pData, nLeft, &nDone);
                if (nResult != 1)
                {
                    const int nError = SSL_get_error(peer.pSsl, nResult);
                    if (nError != SSL_ERROR_WANT_WRITE && nError != SSL_ERROR_WANT_READ)
                        Fail(i, "TLS write failed");
                    return;
                }
                nSent = ssize_t(nDone);
            }
            else
            {
                nSent = ::send(peer.fd, pData, nLeft, MSG_NOSIGNAL);
                if (nSent < 0 && errno == EINTR)
                    continue;
                if (nSent < 0)
                {
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        Fail(i, "write failed");
                    return;
                }
            }
            peer.nOutPos += size_t(nSent);
        }
        peer.strOut.clear();
        peer.nOutPos = 0;
    }

    void Receive(int i)
    {
        SPeer& peer = Peer(i);
        char aBuf[65536];
        for (int nReads = 0; nReads < 16 && !peer.bStalled && m_baError.isEmpty(); ++nReads)
        {
            ssize_t nGot = 0;
            if (peer.pSsl)
            {
                size_t nDone = 0;
                ERR_clear_error();
                const int nResult = SSL_read_ex(peer.pSsl, aBuf, sizeof aBuf, &nDone);
                if (nResult != 1)
                {
                    const int nError = SSL_get_error(peer.pSsl, nResult);
                    if (nError != SSL_ERROR_WANT_READ && nError != SSL_ERROR_WANT_WRITE)
                        Fail(i, "closed by the server");
                    return;
                }
                nGot = ssize_t(nDone);
            }
            else
            {
                nGot = ::recv(peer.fd, aBuf, sizeof aBuf, 0);
                if (nGot < 0 && errno == EINTR)
                    continue;
                if (nGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return;
                if (nGot <= 0)
                {
                    Fail(i, "closed by the server");
                    return;
                }
            }
            peer.strIn.append(aBuf, size_t(nGot));
            size_t nStart = 0;
            for (size_t nEnd; (nEnd = peer.strIn.find("\r\n", nStart)) != std::string::npos; nStart = nEnd + 2)
                TakeLine(i, std::string_view(peer.strIn).substr(nStart, nEnd - nStart));
            peer.strIn.erase(0, nStart);
        }
    }

    void TakeLine(int i, std::string_view line)
    {
        SPeer& peer = Peer(i);
        if (line.starts_with("SAY c"))
        {
            // "SAY c<sender> <number> <padding>"
            const char* p = line.data() + 5;
            const char* pEnd = line.data() + line.size();
            int nSender = -1;
            int nSeq = -1;
            auto result = std::from_chars(p, pEnd, nSender);
            if (result.ec == std::errc() && result.ptr < pEnd && *result.ptr == ' ')
                result = std::from_chars(result.ptr + 1, pEnd, nSeq);
            if (result.ec != std::errc() || nSender < 0 || nSender >= Size() || nSeq < 0 || nSeq > 0xffff)
            {
                Fail(i, "a SAY out of form: " + QByteArray(line.data(), qsizetype(line.size())));
                return;
            }
            peer.vSays.push_back(uint32_t(nSender) << 16 | uint32_t(nSeq));
            if (peer.vSays.size() == peer.nStallAt)
            {
                peer.bStalled = true;
                peer.stallEnds = QDeadlineTimer(peer.nStallMs);
            }
        }
        else if (line.starts_with("JOIN "))
            ++peer.nJoins;
        else if (line == "WELCOME")
            peer.bWelcomed = true;
        else
            Fail(i, "unexpected line: " + QByteArray(line.data(), qsizetype(line.size())));
    }

    void Fail(int i, const QByteArray& baWhy)
    {
        if (m_baError.isEmpty())
            m_baError = 'c' + QByteArray::number(i) + ": " + baWhy;
    }

    std::vector<SPeer> m_vPeers;
    SSL_CTX* m_pTls;
    QByteArray m_baError;
};
}  // namespace

class TestServerOrder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void oneOrderForAll_data();
    void oneOrderForAll();

private:
    CTestCertificates m_certs;
};

void TestServerOrder::initTestCase()
{
    // A connection the server closes must fail its check, not end the test
    // (OpenSSL writes without MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);
    rlimit lim = {};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &lim) == 0);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    QVERIFY2(m_certs.Create(), qPrintable(m_certs.GetErrorString()));
}

void TestServerOrder::oneOrderForAll_data()
{
    QTest::addColumn<bool>("tls");
    // Every stallers-th client stops reading for a while, partway through.
    QTest::addColumn<int>("stallers");
    QTest::newRow("plain") << false << 0;
    QTest::newRow("TLS") << true << 0;
    QTest::newRow("plain, some stall and read on") << false << 7;
    QTest::newRow("TLS, some stall and read on") << true << 7;
}

void TestServerOrder::oneOrderForAll()
{
    QFETCH(bool, tls);
    QFETCH(int, stallers);
    const int nPeers = 100;
    const int nSenders = 30;
    const int nLines = 100;
    // Lines long enough that a stalled client's output passes the mark at
    // which the server stops reading it, so that its own lines wait too.
    const std::string strPadding(200, 'x');

    QStringList listArgs = kUnlimited;
    if (tls)
        listArgs << "--port"
                 << "off"
                 << "--tls-port"
                 << "0"
                 << "--tls-cert" << m_certs.CertificateFile(CTestCertificates::EKind::Server) << "--tls-key"
                 << m_certs.KeyFile(CTestCertificates::EKind::Server);
    CServerProcess server;
    QVERIFY2(server.Start(listArgs), qPrintable(server.GetErrorString()));
    const quint16 nPort = tls ? server.GetTlsPort() : server.GetPort();

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> pTls(nullptr, &SSL_CTX_free);
    if (tls)
    {
        pTls.reset(SSL_CTX_new(TLS_client_method()));
        QVERIFY(pTls);
        QVERIFY(SSL_CTX_load_verify_locations(pTls.get(), qPrintable(m_certs.AuthorityFile()), nullptr) == 1);
        SSL_CTX_set_verify(pTls.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_mode(pTls.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }

    const QDeadlineTimer deadline(kHangMs);
    COrderRun run(nPeers, pTls.get());
    for (int i = 0; i < nPeers; ++i)
    {
        const bool bStaller = stallers > 0 && i % stallers == stallers - 1;
        // A staller's small receive buffer keeps what it is sent in the
        // server's queue rather than in the kernel.
        QVERIFY2(run.Connect(i, nPort, bStaller ? 8192 : 0), qPrintable(QString::number(i)));
        if (bStaller)
        {
            // Partway through, for one to two seconds: under the five
            // seconds after which a client that takes nothing is dropped.
            run.Peer(i).nStallAt = size_t(nSenders * nLines / 4 + i * 7);
            run.Peer(i).nStallMs = 1000 + i * 10;
        }
    }
    // Everyone is in the room (over TLS: past the handshake) before anyone
    // joins, so that each sees every JOIN.
    const bool bWelcomed = run.Pump(
        [&] {
        for (int i = 0; i < nPeers; ++i)
        {
            if (!run.Peer(i).bWelcomed)
                return false;
        }
        return true;
        },
        deadline);
    QVERIFY2(bWelcomed, run.Error().constData());
    for (int i = 0; i < nPeers; ++i)
        run.Queue(i, "JOIN c" + std::to_string(i) + "\r\n");
    const bool bJoined = run.Pump(
        [&] {
        for (int i = 0; i < nPeers; ++i)
        {
            if (run.Peer(i).nJoins < nPeers)
                return false;
        }
        return true;
        },
        deadline);
    QVERIFY2(bJoined, run.Error().constData());

    // Senders spread over the clients (stallers among them), all lines at once.
    for (int s = 0; s < nSenders; ++s)
    {
        std::string strLines;
        for (int k = 0; k < nLines; ++k)
            strLines += "SAY " + std::to_string(k) + ' ' + strPadding + "\r\n";
        run.Queue(s * nPeers / nSenders, strLines);
    }
    const size_t nAll = size_t(nSenders) * size_t(nLines);
    const bool bHeard = run.Pump(
        [&] {
        for (int i = 0; i < nPeers; ++i)
        {
            if (run.Peer(i).vSays.size() < nAll)
                return false;
        }
        return true;
        },
        deadline);
    QVERIFY2(bHeard, run.Error().constData());

    // Each sender's lines in the order sent, each once: checked on the first
    // client; every other client must have the very same sequence.
    const std::vector<uint32_t>& vOrder = run.Peer(0).vSays;
    QCOMPARE(vOrder.size(), nAll);
    std::vector<int> vNext(size_t(nPeers), 0);
    for (uint32_t nSay : vOrder)
    {
        const int nSender = int(nSay >> 16);
        const int nSeq = int(nSay & 0xffff);
        QVERIFY2(
            nSeq == vNext[size_t(nSender)],
            qPrintable(
                QStringLiteral("c%1's line %2 where %3 was due").arg(nSender).arg(nSeq).arg(vNext[size_t(nSender)])));
        ++vNext[size_t(nSender)];
    }
    for (int i = 1; i < nPeers; ++i)
    {
        const std::vector<uint32_t>& vSays = run.Peer(i).vSays;
        QCOMPARE(vSays.size(), nAll);
        const auto mismatch = std::mismatch(vSays.begin(), vSays.end(), vOrder.begin());
        QVERIFY2(mismatch.first == vSays.end(),
                 qPrintable(
                     QStringLiteral("c%1 differs from c0 at its line %2").arg(i).arg(mismatch.first - vSays.begin())));
    }
    QCOMPARE(server.Stop(), 0);
    QVERIFY2(!server.GetStandardError().contains("not reading"), "a client that read on was closed");
}

QTEST_GUILESS_MAIN(TestServerOrder)
#include "tst_ServerOrder.moc"
