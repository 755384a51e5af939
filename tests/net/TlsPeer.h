// A TLS server stand-in for tests: a loopback listener whose connections are served
// one at a time by a thread with blocking OpenSSL calls, so that the peer goes on
// while the client under test waits inside a blocking Connect or Send. Every wait
// of the peer is bounded: it stops by itself.
#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

class TlsPeer
{
public:
    // What the peer does with one connection once the handshake is done.
    using Script = std::function<void(SSL*, int fd)>;

    // Listens on a loopback address (127.0.0.1 unless given) with this
    // certificate chain and key (PEM).
    TlsPeer(const QString& strChainFile, const QString& strKeyFile, const char* pszAddress = "127.0.0.1")
    {
        const bool bIPv6 = std::string_view(pszAddress).find(':') != std::string_view::npos;
        m_pContext = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(m_pContext, TLS1_2_VERSION);
        m_bLoaded =
            SSL_CTX_use_certificate_chain_file(m_pContext, strChainFile.toLocal8Bit().constData()) == 1 &&
            SSL_CTX_use_PrivateKey_file(m_pContext, strKeyFile.toLocal8Bit().constData(), SSL_FILETYPE_PEM) == 1;
        m_listen = ::socket(bIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage addr{};
        socklen_t nLength;
        if (bIPv6)
        {
            auto* p = reinterpret_cast<sockaddr_in6*>(&addr);
            p->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, pszAddress, &p->sin6_addr);
            nLength = sizeof *p;
        }
        else
        {
            auto* p = reinterpret_cast<sockaddr_in*>(&addr);
            p->sin_family = AF_INET;
            ::inet_pton(AF_INET, pszAddress, &p->sin_addr);
            nLength = sizeof *p;
        }
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), nLength) == 0 && ::listen(m_listen, 8) == 0 &&
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &nLength) == 0)
            m_nPort = ntohs(bIPv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
    ~TlsPeer()
    {
        Wait();
        ::close(m_listen);
        SSL_CTX_free(m_pContext);
    }
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    bool IsReady() const { return m_bLoaded && m_nPort != 0; }
    // The newest protocol version the peer speaks (TLS1_2_VERSION, TLS1_3_VERSION).
    void SetMaxVersion(int nVersion) { SSL_CTX_set_max_proto_version(m_pContext, nVersion); }
    // The cipher suites the peer offers in TLS 1.2 (OpenSSL's list syntax).
    void SetCiphers(const char* pszList) { SSL_CTX_set_cipher_list(m_pContext, pszList); }
    quint16 Port() const { return m_nPort; }
    // Asks every client for a certificate and takes whatever it shows, or none,
    // as a server does to which a key is an identity and no authority vouches.
    void AskForClientCertificate()
    {
        SSL_CTX_set_verify(m_pContext, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }

    // The SHA-256 of the public key (its DER form) in hex; empty for none.
    static QByteArray KeyFingerprint(EVP_PKEY* pKey)
    {
        unsigned char* pDer = nullptr;
        const int nLength = pKey ? i2d_PUBKEY(pKey, &pDer) : -1;
        if (nLength <= 0)
            return {};
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int nDigest = 0;
        EVP_Digest(pDer, static_cast<size_t>(nLength), digest, &nDigest, EVP_sha256(), nullptr);
        OPENSSL_free(pDer);
        return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(nDigest)).toHex();
    }
    // What the client showed: its key's fingerprint (empty when it showed no
    // certificate), with the key's type and whether the certificate is signed by
    // its own key.
    struct ClientCertificate
    {
        QByteArray fingerprint;
        int keyType = EVP_PKEY_NONE;
        bool selfSigned = false;
    };
    static ClientCertificate ClientCertificateOf(SSL* pSsl)
    {
        ClientCertificate shown;
        X509* pCert = SSL_get0_peer_certificate(pSsl);
        if (!pCert)
            return shown;
        EVP_PKEY* pKey = X509_get0_pubkey(pCert);
        shown.fingerprint = KeyFingerprint(pKey);
        shown.keyType = pKey ? EVP_PKEY_get_id(pKey) : EVP_PKEY_NONE;
        shown.selfSigned = pKey && X509_verify(pCert, pKey) == 1;
        ERR_clear_error();
        return shown;
    }
    // The fingerprint of the private key in a PEM text (a key file).
    static QByteArray KeyFingerprintOfPem(const QByteArray& pem)
    {
        BIO* pBio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
        EVP_PKEY* pKey = pBio ? PEM_read_bio_PrivateKey(pBio, nullptr, nullptr, nullptr) : nullptr;
        const QByteArray fingerprint = KeyFingerprint(pKey);
        EVP_PKEY_free(pKey);
        BIO_free(pBio);
        ERR_clear_error();
        return fingerprint;
    }

    // Serves the next connection without TLS: script gets the plain descriptor.
    void ServePlain(std::function<void(int fd)> script)
    {
        Wait();
        m_thread = std::thread([this, script = std::move(script)] {
            BlockBrokenPipes();
            pollfd pfd{m_listen, POLLIN, 0};
            if (::poll(&pfd, 1, 30000) <= 0)
                return;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            script(fd);
            ::close(fd);
        });
    }

    // Serves the next nConnections connections with script, in the peer's thread;
    // the handshake starts after nHandshakeDelayMs.
    void Serve(Script script, int nConnections = 1, int nHandshakeDelayMs = 0)
    {
        Wait();
        m_nHandshakes = 0;
        m_thread = std::thread([this, script = std::move(script), nConnections, nHandshakeDelayMs] {
            BlockBrokenPipes();
            for (int i = 0; i < nConnections; ++i)
            {
                pollfd pfd{m_listen, POLLIN, 0};
                if (::poll(&pfd, 1, 30000) <= 0)
                    return;  // nobody came: stop by itself
                const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                // A peer that stops reading must not hold the test for ever.
                timeval limit{30, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                if (nHandshakeDelayMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(nHandshakeDelayMs));
                SSL* pSsl = SSL_new(m_pContext);
                SSL_set_fd(pSsl, fd);
                if (SSL_accept(pSsl) == 1)
                {
                    ++m_nHandshakes;
                    script(pSsl, fd);
                    SSL_shutdown(pSsl);
                }
                ERR_clear_error();
                SSL_free(pSsl);
                ::close(fd);
            }
        });
    }
    // Waits until the served connections are done.
    void Wait()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    int Handshakes() const { return m_nHandshakes; }

    // Writes all of data; false when the connection fails first.
    static bool WriteAll(SSL* pSsl, const QByteArray& data)
    {
        qsizetype done = 0;
        while (done < data.size())
        {
            size_t n = 0;
            if (SSL_write_ex(pSsl, data.constData() + done, static_cast<size_t>(data.size() - done), &n) != 1)
                return false;
            done += static_cast<qsizetype>(n);
        }
        return true;
    }
    // Reads until nBytes came or the stream ended.
    static QByteArray ReadUpTo(SSL* pSsl, qsizetype nBytes)
    {
        QByteArray data;
        char buf[16384];
        while (data.size() < nBytes)
        {
            size_t n = 0;
            if (SSL_read_ex(pSsl, buf, sizeof buf, &n) != 1)
                break;
            data.append(buf, static_cast<qsizetype>(n));
        }
        return data;
    }

private:
    // OpenSSL writes with write(): a client that went away must give this thread
    // EPIPE, not end the test process.
    static void BlockBrokenPipes()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    SSL_CTX* m_pContext = nullptr;
    bool m_bLoaded = false;
    int m_listen = -1;
    quint16 m_nPort = 0;
    std::thread m_thread;
    std::atomic<int> m_nHandshakes{0};
};
