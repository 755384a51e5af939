// The server's side of TLS: its settings and its certificate, held in one
// OpenSSL context that is replaced whole when the files are loaded again.
// Sessions made before a reload keep the context they were made with (OpenSSL
// counts its references), so nobody connected notices a renewal.
//
// Every client is asked for a certificate and any certificate is taken,
// self-signed ones included: the SHA-256 of its public key is the client's
// key fingerprint, which ownership of nicks and bans by key go by.
//
// TLS 1.2 and 1.3 only; forward-secret AEAD suites only; no compression, no
// renegotiation, no session resumption (nothing to keep per client, and no
// ticket key that would outlive the connections it protects).
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class CTlsContext
{
public:
    // A peer must have finished its handshake by then.
    static constexpr int kHandshakeTimeoutMs = 10000;

    CTlsContext() = default;
    ~CTlsContext();
    CTlsContext(const CTlsContext&) = delete;
    CTlsContext& operator=(const CTlsContext&) = delete;

    // Loads the certificate (PEM, optionally followed by its chain) and the
    // private key (PEM, not encrypted). False when a file cannot be read or
    // the key does not belong to the certificate; the context in use, if any,
    // stays. GetErrorString() says why without ever quoting the key.
    bool Load(const std::string& strCertFile, const std::string& strKeyFile);
    // Loads the same files again.
    bool Reload() { return Load(m_strCertFile, m_strKeyFile); }
    bool IsLoaded() const { return m_pCtx != nullptr; }
    std::string GetErrorString() const { return m_strError; }
    // The certificate in use, for the log: its subject and when it expires.
    std::string Describe() const { return m_strDescription; }

    // A server session on fd with the current certificate; null when OpenSSL
    // has no memory for it. The caller frees it (SSL_free).
    SSL* NewSession(int fd) const;

    // The SHA-256 of the peer's public key (its SubjectPublicKeyInfo, DER),
    // 64 lower-case hex digits; empty when the peer showed no certificate.
    static std::string KeyFingerprint(SSL* pSsl);

    // OpenSSL's reason for the latest failure on this thread, in its words,
    // and clears its error queue; strFallback when it has none.
    static std::string TakeError(const std::string& strFallback);

private:
    SSL_CTX* m_pCtx = nullptr;
    std::string m_strCertFile;
    std::string m_strKeyFile;
    std::string m_strError;
    std::string m_strDescription;
};
