// The chat server's input path, whole: bytes from several peers, in chunks of
// any size and interleaving, through the connections' line readers, the room's
// command handling and the output queues, on the real event loop. Every line
// any peer gets must be one of the server's own line forms, each connection's
// buffers stay within their bounds, and once every peer has gone nobody is
// left in the room.
//
// Peers 0 and 1 are plain; peers 2 and 3 speak TLS to the server's TLS side
// (a certificate made when the target starts), so their bytes reach the same
// line readers through OpenSSL.
//
// The input is a list of records. A record's first byte picks the peer (its
// low two bits) and what happens (the next two): 0 writes the chunk that
// follows (its length in the second byte) without waiting, 1 writes it and
// lets the server run until it has taken everything, 2 lets the server run,
// 3 closes the peer and connects a new one in its place. Bit 4 makes a TLS
// peer's bytes raw: written to the socket beside TLS instead of through it
// (the server must drop that connection and nothing else), and a TLS peer
// reconnected with it never does its handshake, so that what follows is
// what the server's handshake reads.
#include "protocol/Nick.h"
#include "server/ChatServer.h"
#include "server/ops/ServerLog.h"

#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kPeers = 4;

[[noreturn]] void Fail(const char* pszWhat, std::string_view line = {})
{
    std::string strShown;
    for (unsigned char c : line)
    {
        char szHex[8];
        std::snprintf(szHex, sizeof szHex, "%%%02X", c);
        strShown += c >= 0x20 && c < 0x7F && c != '%' ? std::string(1, char(c)) : std::string(szHex);
    }
    std::fprintf(stderr, "server: %s: [%s]\n", pszWhat, strShown.c_str());
    std::abort();
}

bool IsNick(std::string_view sv)
{
    return Nick::IsValid(sv);
}

bool Contains(std::string_view sv, char c)
{
    return sv.find(c) != std::string_view::npos;
}

// Whether line (without CR LF) is one of the lines the server sends.
bool IsServerLine(std::string_view line)
{
    if (Contains(line, '\r') || Contains(line, '\n'))
        return false;
    if (line == "WELCOME" || line == "DOWN" || line == "ERROR 0" || line == "ERROR 1" || line == "ERROR 2")
        return true;
    if (line.starts_with("ERROR 3 "))
        return !Contains(line.substr(8), ' ');
    if (line == "LIST")
        return true;
    if (line.starts_with("LIST "))
    {
        std::string_view rest = line.substr(5);
        for (;;)
        {
            const size_t nBlank = rest.find(' ');
            if (!IsNick(rest.substr(0, nBlank)))
                return false;
            if (nBlank == std::string_view::npos)
                return true;
            rest = rest.substr(nBlank + 1);
        }
    }
    const size_t nBlank = line.find(' ');
    if (nBlank == std::string_view::npos)
        return false;
    const std::string_view keyword = line.substr(0, nBlank);
    const std::string_view rest = line.substr(nBlank + 1);
    const size_t nSecond = rest.find(' ');
    const bool bSecond = nSecond != std::string_view::npos;
    const std::string_view nick = bSecond ? rest.substr(0, nSecond) : rest;
    const std::string_view tail = bSecond ? rest.substr(nSecond + 1) : std::string_view();
    if (!IsNick(nick))
        return false;
    if (keyword == "BYE" || keyword == "DISCONNECT")
        return !bSecond;
    if (keyword == "JOIN")
        return tail == "has joined";
    if (keyword == "NICK")
        return bSecond && IsNick(tail);
    if (keyword == "SAY" || keyword == "WHISPER")
        return bSecond;
    return false;
}

struct SPeer
{
    int fd = -1;        // our end
    int fdServer = -1;  // the server's end, for looking only
    std::string strIn;
    bool bTls = false;
    SSL* pSsl = nullptr;  // our end of TLS, once its handshake is done
    bool bRaw = false;    // bytes went beside TLS: what comes back is not checked
};

// The server's certificate and key, made once per process in unnamed files;
// and a client context that takes any certificate.
struct STlsSetup
{
    std::string strCert;
    std::string strKey;
    SSL_CTX* pClient = nullptr;

    STlsSetup()
    {
        std::signal(SIGPIPE, SIG_IGN);
        EVP_PKEY* pKey = EVP_EC_gen("P-256");
        X509* pCert = X509_new();
        if (!pKey || !pCert)
            Fail("no key");
        ASN1_INTEGER_set(X509_get_serialNumber(pCert), 1);
        X509_gmtime_adj(X509_getm_notBefore(pCert), 0);
        X509_gmtime_adj(X509_getm_notAfter(pCert), 3600);
        X509_set_pubkey(pCert, pKey);
        X509_NAME* pName = X509_get_subject_name(pCert);
        X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(pCert, pName);
        if (X509_sign(pCert, pKey, EVP_sha256()) == 0)
            Fail("cannot sign");
        strCert = Write("cert", [&](FILE* pFile) { return PEM_write_X509(pFile, pCert) == 1; });
        strKey = Write("key", [&](FILE* pFile) {
            return PEM_write_PrivateKey(pFile, pKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        });
        X509_free(pCert);
        EVP_PKEY_free(pKey);
        pClient = SSL_CTX_new(TLS_client_method());
        if (!pClient)
            Fail("no client context");
        SSL_CTX_set_verify(pClient, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(pClient, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    ~STlsSetup() { SSL_CTX_free(pClient); }

    // Writes a file that has no name from the start: it is reached through
    // this process's descriptor, so that nothing is left behind however the
    // fuzzer ends.
    template <typename Fn>
    static std::string Write(const char* pszWhat, Fn fnWrite)
    {
        char szPath[] = "/tmp/fuzz-server-tls-XXXXXX";
        const int fd = ::mkstemp(szPath);
        if (fd < 0)
            Fail("cannot write the test certificate", pszWhat);
        ::unlink(szPath);
        FILE* pFile = ::fdopen(::dup(fd), "w");
        if (!pFile || !fnWrite(pFile))
            Fail("cannot write the test certificate", pszWhat);
        std::fclose(pFile);
        return "/proc/self/fd/" + std::to_string(fd);
    }
};

STlsSetup& TlsSetup()
{
    static STlsSetup s_setup;
    return s_setup;
}

// The event loop the server runs on, made before it and freed after it.
struct SLoop
{
    SLoop()
        : pBase(event_base_new())
    {
        if (!pBase)
            Fail("no event loop");
    }
    ~SLoop() { event_base_free(pBase); }
    SLoop(const SLoop&) = delete;
    SLoop& operator=(const SLoop&) = delete;

    // Runs what is ready now, without waiting.
    void RunOnce() { event_base_loop(pBase, EVLOOP_NONBLOCK | EVLOOP_ONCE); }

    event_base* pBase;
};

class CHarness
{
public:
    CHarness()
        : m_server(m_loop.pBase, nullptr, std::make_unique<CServerLog>(-1))
    {
        // The loop here runs turns, not time: a line rate would leave a long
        // input waiting for a timer that never comes within one run.
        m_server.SetLineRate(0, 1);
        std::string strError;
        if (!m_server.LoadTls(TlsSetup().strCert, TlsSetup().strKey, strError))
            Fail("cannot load the certificate", strError);
        for (size_t i = 0; i < m_aPeers.size(); ++i)
        {
            m_aPeers[i].bTls = i >= 2;
            Open(m_aPeers[i], false);
        }
    }

    ~CHarness()
    {
        for (SPeer& peer : m_aPeers)
        {
            if (peer.fd >= 0)
                Close(peer);
        }
    }

    void Open(SPeer& peer, bool bRaw)
    {
        int aPair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, aPair) != 0)
            Fail("no socket pair");
        peer.fd = aPair[0];
        peer.fdServer = aPair[1];
        peer.strIn.clear();
        peer.bRaw = peer.bTls && bRaw;
        if (!peer.bTls)
        {
            m_server.AddConnection(aPair[1], "fuzz");
            return;
        }
        m_server.AddTlsConnection(aPair[1], "fuzz");
        if (peer.bRaw)
            return;
        peer.pSsl = SSL_new(TlsSetup().pClient);
        if (!peer.pSsl || SSL_set_fd(peer.pSsl, peer.fd) != 1)
            Fail("no client session");
        SSL_set_connect_state(peer.pSsl);
        for (int i = 0; i < 1000; ++i)
        {
            ERR_clear_error();
            const int nResult = SSL_do_handshake(peer.pSsl);
            // The server finishes its side when it reads our last flight,
            // which the next turns do.
            if (nResult == 1)
                return;
            if (nResult != 1)
            {
                const int nError = SSL_get_error(peer.pSsl, nResult);
                if (nError != SSL_ERROR_WANT_READ && nError != SSL_ERROR_WANT_WRITE)
                    Fail("the handshake failed");
            }
            m_loop.RunOnce();
        }
        Fail("the handshake did not finish");
    }

    void Close(SPeer& peer)
    {
        if (peer.pSsl)
        {
            SSL_free(peer.pSsl);
            peer.pSsl = nullptr;
        }
        ::close(peer.fd);
        peer.fd = -1;
        // Whatever arrived was checked already; a line cut off by the close is
        // the peer's own loss.
        peer.strIn.clear();
    }

    void Write(SPeer& peer, const uint8_t* pData, size_t nSize, bool bRaw)
    {
        if (peer.pSsl && bRaw)
        {
            // The TLS stream is broken from here on, on purpose.
            SSL_free(peer.pSsl);
            peer.pSsl = nullptr;
            peer.bRaw = true;
        }
        while (peer.pSsl && nSize > 0)
        {
            size_t nDone = 0;
            ERR_clear_error();
            const int nResult = SSL_write_ex(peer.pSsl, pData, nSize, &nDone);
            if (nResult == 1)
            {
                pData += nDone;
                nSize -= nDone;
                continue;
            }
            const int nError = SSL_get_error(peer.pSsl, nResult);
            if (nError != SSL_ERROR_WANT_WRITE && nError != SSL_ERROR_WANT_READ)
                return;  // the server closed it
            Run();
        }
        while (!peer.pSsl && nSize > 0)
        {
            const ssize_t n = ::send(peer.fd, pData, nSize, MSG_NOSIGNAL);
            if (n > 0)
            {
                pData += n;
                nSize -= size_t(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return;  // the server closed it
            Run();
        }
    }

    // Lets the server run until it has read what every peer wrote and every
    // peer has read what it was sent, within a bounded number of turns.
    void Run()
    {
        for (int i = 0; i < 200; ++i)
        {
            m_loop.RunOnce();
            bool bIdle = m_server.GetOutputCost() == 0;
            for (SPeer& peer : m_aPeers)
            {
                if (peer.fd < 0)
                    continue;
                Read(peer);
                int nWaiting = 0;
                if (::ioctl(peer.fdServer, FIONREAD, &nWaiting) == 0 && nWaiting > 0)
                    bIdle = false;
            }
            CheckBounds();
            if (bIdle && i > 0)
                return;
        }
    }

    void Read(SPeer& peer)
    {
        char aBuf[65536];
        for (;;)
        {
            ssize_t n = 0;
            if (peer.pSsl)
            {
                size_t nGot = 0;
                ERR_clear_error();
                n = SSL_read_ex(peer.pSsl, aBuf, sizeof aBuf, &nGot) == 1 ? ssize_t(nGot) : 0;
            }
            else
                n = ::recv(peer.fd, aBuf, sizeof aBuf, 0);
            if (n <= 0)
                break;
            // A TLS peer that broke its stream gets alerts, not lines.
            if (!peer.bRaw)
                peer.strIn.append(aBuf, size_t(n));
        }
        size_t nStart = 0;
        for (size_t nEnd; (nEnd = peer.strIn.find("\r\n", nStart)) != std::string::npos; nStart = nEnd + 2)
        {
            const std::string_view line = std::string_view(peer.strIn).substr(nStart, nEnd - nStart);
            if (!IsServerLine(line))
                Fail("not a line of the server's", line);
        }
        peer.strIn.erase(0, nStart);
        if (Contains(peer.strIn, '\n'))
            Fail("LF without CR", peer.strIn);
    }

    void CheckBounds()
    {
        // Peers here read everything, so the budget is never near; a queue
        // beyond it means output that is never written.
        if (m_server.GetOutputCost() > CChatServer::kDefaultOutputBudget)
            Fail("output past the budget");
    }

    // Everybody leaves; a newcomer must find the room empty.
    void Finish()
    {
        for (SPeer& peer : m_aPeers)
        {
            if (peer.fd >= 0)
                Close(peer);
        }
        for (int i = 0; i < 1000 && m_server.GetConnectionCount() + m_server.GetHandshakeCount() > 0; ++i)
            m_loop.RunOnce();
        if (m_server.GetConnectionCount() > 0)
            Fail("closed connections were not noticed");
        if (m_server.GetHandshakeCount() > 0)
            Fail("closed handshakes were not noticed");
        SPeer& probe = m_aPeers[0];
        Open(probe, false);
        const char szList[] = "LIST\r\n";
        Write(probe, reinterpret_cast<const uint8_t*>(szList), sizeof szList - 1, false);
        std::string strSeen;
        for (int i = 0; i < 200 && strSeen.find("LIST") == std::string::npos; ++i)
        {
            m_loop.RunOnce();
            char aBuf[4096];
            const ssize_t n = ::recv(probe.fd, aBuf, sizeof aBuf, 0);
            if (n > 0)
                strSeen.append(aBuf, size_t(n));
        }
        if (strSeen != "WELCOME\r\nLIST\r\n")
            Fail("the room is not empty after everybody left", strSeen);
    }

    SLoop m_loop;
    CChatServer m_server;
    std::array<SPeer, kPeers> m_aPeers;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    CHarness harness;
    size_t i = 0;
    while (i < nSize)
    {
        const uint8_t nHead = pData[i++];
        SPeer& peer = harness.m_aPeers[nHead & 3];
        const int nOp = (nHead >> 2) & 3;
        const bool bRaw = (nHead & 0x10) != 0;
        if (nOp <= 1)
        {
            const size_t nLen = i < nSize ? pData[i++] : 0;
            const size_t nTake = std::min(nLen, nSize - i);
            if (peer.fd >= 0)
                harness.Write(peer, pData + i, nTake, bRaw);
            i += nTake;
            if (nOp == 1)
                harness.Run();
        }
        else if (nOp == 2)
        {
            harness.Run();
        }
        else
        {
            if (peer.fd >= 0)
                harness.Close(peer);
            harness.Run();
            harness.Open(peer, bRaw);
        }
    }
    harness.Run();
    harness.Finish();
    return 0;
}
