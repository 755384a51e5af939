#include "server/connection/TlsContext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {
// The common "intermediate" recommendation for servers: ECDHE or DHE key
// exchange, AES-GCM or ChaCha20-Poly1305. TLS 1.3's own suites are all AEAD
// and forward secret.
constexpr const char* kCiphers12 = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                   "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                   "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kCiphers13 = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// A key protected by a passphrase must fail, not ask for one on a terminal
// that a service does not have.
int NoPassphrase(char*, int, int, void*)
{
    return -1;
}

// A client's certificate is asked for and never checked against anybody:
// it is self-signed, and its key alone names the client (KeyFingerprint).
int AcceptAnyPeer(int, X509_STORE_CTX*)
{
    return 1;
}

struct SFileCloser
{
    void operator()(FILE* pFile) const { std::fclose(pFile); }
};

// One line of text about a certificate's name, as OpenSSL prints it.
std::string NameText(const X509_NAME* pName)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> pBio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!pBio || X509_NAME_print_ex(pBio.get(), pName, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return "?";
    char* pData = nullptr;
    const long nSize = BIO_get_mem_data(pBio.get(), &pData);
    return nSize > 0 ? std::string(pData, size_t(nSize)) : std::string();
}

std::string TimeText(const ASN1_TIME* pTime)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> pBio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!pBio || ASN1_TIME_print(pBio.get(), pTime) != 1)
        return "?";
    char* pData = nullptr;
    const long nSize = BIO_get_mem_data(pBio.get(), &pData);
    return nSize > 0 ? std::string(pData, size_t(nSize)) : std::string();
}
}  // namespace

CTlsContext::~CTlsContext()
{
    SSL_CTX_free(m_pCtx);
}

std::string CTlsContext::TakeError(const std::string& strFallback)
{
    // The first error is the cause; those after it say what gave up because of it.
    const unsigned long nError = ERR_peek_error();
    ERR_clear_error();
    if (nError == 0)
        return strFallback;
    const char* pszReason = ERR_reason_error_string(nError);
    if (pszReason)
        return pszReason;
    char szText[256];
    ERR_error_string_n(nError, szText, sizeof szText);
    return szText;
}

bool CTlsContext::Load(const std::string& strCertFile, const std::string& strKeyFile)
{
    ERR_clear_error();
    m_strCertFile = strCertFile;
    m_strKeyFile = strKeyFile;
    // Files that cannot be opened say so in the system's words, which is
    // clearer than what the PEM reader makes of it.
    for (const std::string* pFile : {&strCertFile, &strKeyFile})
    {
        std::unique_ptr<FILE, SFileCloser> pOpen(std::fopen(pFile->c_str(), "rb"));
        if (!pOpen)
        {
            m_strError = "cannot read " + *pFile + ": " + std::strerror(errno);
            return false;
        }
    }

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> pCtx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!pCtx)
    {
        m_strError = "cannot set up TLS: " + TakeError("out of memory");
        return false;
    }
    SSL_CTX* pC = pCtx.get();
    SSL_CTX_set_min_proto_version(pC, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(pC, TLS1_3_VERSION);
    SSL_CTX_set_options(pC, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                                SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_num_tickets(pC, 0);
    SSL_CTX_set_session_cache_mode(pC, SSL_SESS_CACHE_OFF);
    // The output queue is gathered into whole records and written again from
    // wherever it then is; idle connections give their buffers back.
    SSL_CTX_set_mode(pC,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // A record is read with one system call, its header and body together,
    // along with whatever follows it (the line reader then drains it).
    SSL_CTX_set_read_ahead(pC, 1);
    SSL_CTX_set_dh_auto(pC, 1);
    if (SSL_CTX_set_cipher_list(pC, kCiphers12) != 1 || SSL_CTX_set_ciphersuites(pC, kCiphers13) != 1)
    {
        m_strError = "cannot set the cipher suites: " + TakeError("not supported");
        return false;
    }
    SSL_CTX_set_default_passwd_cb(pC, &NoPassphrase);
    // Every client is asked for a certificate; one without still gets in.
    SSL_CTX_set_verify(pC, SSL_VERIFY_PEER, &AcceptAnyPeer);

    if (SSL_CTX_use_certificate_chain_file(pC, strCertFile.c_str()) != 1)
    {
        m_strError = "no certificate in " + strCertFile + " (PEM expected): " + TakeError("unreadable");
        return false;
    }
    // The key is read here rather than by OpenSSL's file loader, so that a
    // key that cannot be read and one that does not match are told apart.
    std::unique_ptr<BIO, decltype(&BIO_free)> pKeyBio(BIO_new_file(strKeyFile.c_str(), "r"), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pKey(
        pKeyBio ? PEM_read_bio_PrivateKey(pKeyBio.get(), nullptr, &NoPassphrase, nullptr) : nullptr, &EVP_PKEY_free);
    if (!pKey)
    {
        m_strError = "no private key in " + strKeyFile +
                     " (PEM expected, not protected by a passphrase): " + TakeError("unreadable");
        return false;
    }
    if (SSL_CTX_use_PrivateKey(pC, pKey.get()) != 1 || SSL_CTX_check_private_key(pC) != 1)
    {
        ERR_clear_error();
        m_strError = "the private key in " + strKeyFile + " does not belong to the certificate in " + strCertFile;
        return false;
    }

    const X509* pCert = SSL_CTX_get0_certificate(pC);
    m_strDescription =
        pCert ? NameText(X509_get_subject_name(pCert)) + ", valid until " + TimeText(X509_get0_notAfter(pCert))
              : std::string("?");
    SSL_CTX_free(m_pCtx);
    m_pCtx = pCtx.release();
    m_strError.clear();
    return true;
}

std::string CTlsContext::KeyFingerprint(SSL* pSsl)
{
    if (!pSsl)
        return {};
    X509* pCert = SSL_get0_peer_certificate(pSsl);
    EVP_PKEY* pKey = pCert ? X509_get0_pubkey(pCert) : nullptr;
    if (!pKey)
    {
        ERR_clear_error();
        return {};
    }
    // The DER of the SubjectPublicKeyInfo: the same key in any certificate
    // gives the same fingerprint.
    unsigned char* pDer = nullptr;
    const int nDer = i2d_PUBKEY(pKey, &pDer);
    if (nDer <= 0)
    {
        ERR_clear_error();
        return {};
    }
    unsigned char aDigest[EVP_MAX_MD_SIZE];
    unsigned int nDigest = 0;
    const bool bOk = EVP_Digest(pDer, size_t(nDer), aDigest, &nDigest, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(pDer);
    if (!bOk)
    {
        ERR_clear_error();
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string strHex;
    strHex.reserve(nDigest * 2);
    for (unsigned int i = 0; i < nDigest; ++i)
    {
        strHex += kHex[aDigest[i] >> 4];
        strHex += kHex[aDigest[i] & 15];
    }
    return strHex;
}

SSL* CTlsContext::NewSession(int fd) const
{
    if (!m_pCtx)
        return nullptr;
    SSL* pSsl = SSL_new(m_pCtx);
    if (!pSsl)
    {
        ERR_clear_error();
        return nullptr;
    }
    if (SSL_set_fd(pSsl, fd) != 1)
    {
        ERR_clear_error();
        SSL_free(pSsl);
        return nullptr;
    }
    SSL_set_accept_state(pSsl);
    return pSsl;
}
