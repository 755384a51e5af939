/*
 * Runs the client side of TLS over a connected descriptor owned by the caller, with OpenSSL
 * reaching the socket through a small BIO that does not block. Make configures the connection,
 * then Handshake is called again each time the descriptor is ready for m_nWanted, until it is done
 * or has failed. During those calls OpenSSL calls back to collect certificate problems and to
 * choose a client identity. A finished handshake therefore does not mean a trusted certificate:
 * the problems found are in m_certificate for the caller to judge. After that, Read, Write and
 * Peek turn OpenSSL's results into return values and errno in the style of socket calls.
 */
#include "framework/socket/CTlsSession.h"

#include "framework/socket/CTlsIdentity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>

// Owns the OpenSSL objects, but not the descriptor: the BIO has no destroy method that would close
// it. Both free functions accept null, so a session that Make gives up halfway is released the
// same way.
struct CTlsSession::Handles
{
    SSL_CTX* pContext = nullptr;
    SSL* pSsl = nullptr;
    ~Handles()
    {
        SSL_free(pSsl);  // frees its BIO too
        SSL_CTX_free(pContext);
    }
};

namespace {

// The longest text taken from a certificate; the rest is cut off with "...".
constexpr size_t kMaxFieldText = 512;

// ---------------------------------------------------------------- the descriptor as a BIO

int DescriptorOf(BIO* pBio)
{
    // The descriptor is kept in the data pointer itself, not behind it, so there is nothing to
    // free.
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(pBio)));
}

// MSG_DONTWAIT keeps the call from waiting even on a blocking descriptor. MSG_NOSIGNAL makes a
// connection closed by the peer come back as EPIPE instead of a SIGPIPE that could end the
// process.
int BioWrite(BIO* pBio, const char* pData, int nLength)
{
    BIO_clear_retry_flags(pBio);
    ssize_t n;
    do
        n = ::send(DescriptorOf(pBio), pData, static_cast<size_t>(nLength), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // The retry flag is what makes OpenSSL report SSL_ERROR_WANT_WRITE; without it a full send
    // buffer would look like a broken connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_write(pBio);
    return n < 0 ? -1 : static_cast<int>(n);
}

// A result of 0 means that the peer has closed its side. It is passed on without a retry flag, so
// OpenSSL does not take it for "try again later".
int BioRead(BIO* pBio, char* pData, int nLength)
{
    BIO_clear_retry_flags(pBio);
    ssize_t n;
    do
        n = ::recv(DescriptorOf(pBio), pData, static_cast<size_t>(nLength), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_read(pBio);
    return n < 0 ? -1 : static_cast<int>(n);
}

int BioPuts(BIO* pBio, const char* psz)
{
    return BioWrite(pBio, psz, static_cast<int>(std::char_traits<char>::length(psz)));
}

long BioControl(BIO* pBio, int nCommand, long nArg, void* pArg)
{
    (void)pBio;
    (void)nArg;
    (void)pArg;
    // Nothing is buffered here: a flush is done as soon as it is asked for.
    return nCommand == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* pBio)
{
    // OpenSSL refuses to read from or write to a BIO that is not marked as initialised.
    BIO_set_init(pBio, 1);
    return 1;
}

BIO_METHOD* DescriptorMethod()
{
    // Built once, on first use, and kept until the process ends, because the sessions share it.
    static BIO_METHOD* pMethod = [] {
        BIO_METHOD* p = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "drovik socket");
        BIO_meth_set_write(p, BioWrite);
        BIO_meth_set_read(p, BioRead);
        BIO_meth_set_puts(p, BioPuts);
        BIO_meth_set_ctrl(p, BioControl);
        BIO_meth_set_create(p, BioCreate);
        return p;
    }();
    return pMethod;
}

int SessionIndex()
{
    // The slot in which an SSL object keeps the pointer to its session; Make fills it and
    // VerifyCallback reads it. One slot serves all connections.
    static const int nIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return nIndex;
}

// ---------------------------------------------------------------- certificate texts

CString Bounded(std::string text)
{
    // Control characters would make a one-line field several lines, or worse.
    std::string out;
    // Unsigned on purpose: as signed values the bytes of a UTF-8 sequence would be negative, thus
    // below 0x20, and would be escaped too.
    for (unsigned char c : text)
    {
        if (c < 0x20 || c == 0x7F)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    // The limit counts the text after escaping, where a tab takes four bytes (\x09). A text of 600
    // plain letters ends up as 512 letters and "...", 515 bytes.
    if (out.size() > kMaxFieldText)
    {
        size_t n = kMaxFieldText;
        // out[n] is the first byte to be dropped. If a two-byte character occupies positions 511
        // and 512, out[512] is a continuation byte, n goes back to 511 and the whole character is
        // left out.
        while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80)
            --n;  // never cut a UTF-8 sequence in half
        out.resize(n);
        out += "...";
    }
    return CString(out);
}

CString NameText(const X509_NAME* pName)
{
    if (!pName)
        return CString();
    BIO* pMem = BIO_new(BIO_s_mem());
    if (!pMem)
        return CString();
    // One line, UTF-8 kept as it is, control characters escaped.
    X509_NAME_print_ex(pMem, pName, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* pData = nullptr;
    const long nLength = BIO_get_mem_data(pMem, &pData);
    // The memory belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    std::string text(pData ? pData : "", nLength > 0 ? static_cast<size_t>(nLength) : 0);
    BIO_free(pMem);
    return Bounded(text);
}

// Converts whatever string type the certificate uses. The length comes from OpenSSL and not from a
// search for a zero byte, so a zero inside a name stays visible as \x00 instead of hiding what
// follows it.
CString Utf8Of(const ASN1_STRING* pString)
{
    unsigned char* pUtf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&pUtf8, pString);
    if (n < 0)
        return CString();
    std::string text(reinterpret_cast<const char*>(pUtf8), static_cast<size_t>(n));
    OPENSSL_free(pUtf8);
    return Bounded(text);
}

// A short name for display: the first common name of the subject, else the first non-empty DNS
// name among the alternative names, else empty. It plays no part in the host check, which OpenSSL
// does with the parameters set in Make.
CString CommonName(X509* pCert)
{
    const X509_NAME* pName = X509_get_subject_name(pCert);
    const int nIndex = X509_NAME_get_index_by_NID(pName, NID_commonName, -1);
    if (nIndex >= 0)
        if (const X509_NAME_ENTRY* pEntry = X509_NAME_get_entry(pName, nIndex))
            return Utf8Of(X509_NAME_ENTRY_get_data(pEntry));
    CString strName;
    auto* pNames = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(pCert, NID_subject_alt_name, nullptr, nullptr));
    // pNames is null when the certificate has no alternative names; the loop is then skipped, and
    // freeing null does nothing.
    for (int i = 0; pNames && i < sk_GENERAL_NAME_num(pNames) && strName.IsEmpty(); ++i)
    {
        const GENERAL_NAME* pEntry = sk_GENERAL_NAME_value(pNames, i);
        if (pEntry->type == GEN_DNS)
            strName = Utf8Of(pEntry->d.dNSName);
    }
    GENERAL_NAMES_free(pNames);
    return strName;
}

CString TimeText(const ASN1_TIME* pTime)
{
    std::tm when{};
    if (!pTime || ASN1_TIME_to_tm(pTime, &when) != 1)
        return CString("unknown");
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &when);
    return CString(text);
}

// SHA-256 over the encoded certificate, as upper-case hex pairs with colons: 32 bytes give 64
// digits and 31 colons, 95 characters.
CString FingerprintOf(X509* pCert)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nLength = 0;
    if (X509_digest(pCert, EVP_sha256(), digest, &nLength) != 1)
        return CString();
    std::string text;
    for (unsigned int i = 0; i < nLength; ++i)
    {
        char hex[4];
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
        text += hex;
    }
    return CString(text);
}

// Decides in Make whether the certificate is checked against an address or a name. The buffer is
// large enough for both families, and its content is not used. An IPv6 address in square brackets
// does not count as a literal.
bool IsAddressLiteral(const CString& strHost)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, strHost.GetString(), buffer) == 1 ||
           inet_pton(AF_INET6, strHost.GetString(), buffer) == 1;
}

// Records what the check finds and lets the handshake go on whatever it found:
// whether to trust the certificate anyway is decided afterwards, by the user if
// need be.
int VerifyCallback(int bPreverified, X509_STORE_CTX* pStore)
{
    if (!bPreverified)
    {
        // The check knows only its own store context; the way back to the session goes through the
        // SSL object and the slot from SessionIndex.
        auto* pSsl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(pStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* pSession = pSsl ? static_cast<CTlsSession*>(SSL_get_ex_data(pSsl, SessionIndex())) : nullptr;
        const int nError = X509_STORE_CTX_get_error(pStore);
        if (pSession)
            pSession->NoteVerifyError(nError, X509_STORE_CTX_get_error_depth(pStore),
                                      X509_verify_cert_error_string(nError));
    }
    // Returning 0 would end the handshake at the first problem, before ReadCertificate could
    // collect what the user needs for a decision. With 1 the check goes on and may call again for
    // further problems.
    return 1;
}

// Called when the server asks for the client's certificate, and only then.
int CertificateRequested(SSL* pSsl, void* pArg)
{
    (void)pSsl;
    // 0 makes OpenSSL abort the handshake; the reason is by then in m_strIdentityFailure, where
    // DescribeFailure looks first.
    return static_cast<CTlsSession*>(pArg)->ChooseIdentity() ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------- the session

bool CTlsSession::ChooseIdentity()
{
    // With no function to ask, or one that succeeds without giving an identity, the handshake goes
    // on without a client certificate, and the server decides whether that is enough.
    if (!m_fnIdentity)
        return true;
    std::unique_ptr<CTlsIdentity> pIdentity;
    CString strWhy;
    if (!m_fnIdentity(pIdentity, strWhy))
    {
        m_strIdentityFailure = strWhy.IsEmpty() ? CString("No certificate could be shown to the server.") : strWhy;
        return false;
    }
    if (!pIdentity)
        return true;
    // The connection holds its own references: the identity may go now.
    if (!pIdentity->UseFor(m_pHandles->pSsl))
    {
        m_strIdentityFailure = "The certificate that identifies you to the server could not be used.";
        return false;
    }
    return true;
}

// Adds one problem to those already noted, since the check can report several: an expired
// certificate for another host ends up with both TLS_PROBLEM_EXPIRED and TLS_PROBLEM_WRONG_NAME.
void CTlsSession::NoteVerifyError(int nError, int nDepth, const char* pszWhat)
{
    (void)nDepth;
    unsigned& problems = m_certificate.m_nProblems;
    switch (nError)
    {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        problems |= TLS_PROBLEM_SELF_SIGNED;
        break;
    // Different ways for the check to end without reaching a trusted authority; for the user they
    // come to the same thing.
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        problems |= TLS_PROBLEM_UNKNOWN_ISSUER;
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        problems |= TLS_PROBLEM_EXPIRED;
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        problems |= TLS_PROBLEM_NOT_YET_VALID;
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        problems |= TLS_PROBLEM_WRONG_NAME;
        break;
    default:
        problems |= TLS_PROBLEM_OTHER;
        // Only the first problem without a flag of its own keeps its text; later ones leave it as
        // it is.
        if (m_certificate.m_strOtherProblem.IsEmpty() && pszWhat)
            m_certificate.m_strOtherProblem = Bounded(pszWhat);
        break;
    }
}

// Prepares the connection without sending anything; null when OpenSSL cannot create one of its
// objects. The descriptor is borrowed and must stay open for as long as the session uses it.
std::unique_ptr<CTlsSession> CTlsSession::Make(int fd, const CString& strHost, UINT nPort)
{
    std::unique_ptr<CTlsSession> pSession(new CTlsSession);
    pSession->m_pHandles = std::make_unique<Handles>();
    Handles& h = *pSession->m_pHandles;
    pSession->m_certificate.m_strHost = strHost;
    pSession->m_certificate.m_nPort = nPort;

    h.pContext = SSL_CTX_new(TLS_client_method());
    if (!h.pContext)
        return nullptr;
    SSL_CTX_set_min_proto_version(h.pContext, TLS1_2_VERSION);
    // With SSL_OP_IGNORE_UNEXPECTED_EOF a peer that hangs up without the TLS closing alert counts
    // as an ordinary end of the stream, not as a protocol error.
    SSL_CTX_set_options(h.pContext, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // TLS 1.2 only with forward-secret AEAD suites (TLS 1.3 has no others).
    SSL_CTX_set_cipher_list(h.pContext, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20");
    // A send may take part of a buffer, and a retried send may come from a moved one.
    SSL_CTX_set_mode(h.pContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The system's authorities (ca-certificates); SSL_CERT_FILE and SSL_CERT_DIR
    // point elsewhere where they are set.
    SSL_CTX_set_default_verify_paths(h.pContext);

    // The connection takes over the context's settings at this moment, so they must all be made
    // above this line.
    h.pSsl = SSL_new(h.pContext);
    if (!h.pSsl)
        return nullptr;
    BIO* pBio = BIO_new(DescriptorMethod());
    if (!pBio)
        return nullptr;
    BIO_set_data(pBio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    // Hands the BIO over to the SSL object. Passing the same one for reading and writing uses up a
    // single reference, so it must not be freed here.
    SSL_set_bio(h.pSsl, pBio, pBio);
    // OpenSSL keeps the bare address of the session, here and for the certificate callback below.
    // The session must therefore stay where it is in memory while the SSL object lives.
    SSL_set_ex_data(h.pSsl, SessionIndex(), pSession.get());
    SSL_set_verify(h.pSsl, SSL_VERIFY_PEER, VerifyCallback);
    SSL_set_cert_cb(h.pSsl, CertificateRequested, pSession.get());
    if (IsAddressLiteral(strHost))
    {
        // An address is compared with the IP entries of the certificate. No server name is sent,
        // because that TLS extension does not allow address literals.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h.pSsl), strHost.GetString());
    }
    else
    {
        // A wildcard must be a whole label: *.example.org can match, w*.example.org cannot.
        SSL_set_hostflags(h.pSsl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(h.pSsl, strHost.GetString());
        SSL_set_tlsext_host_name(h.pSsl, strHost.GetString());
    }
    // SSL_do_handshake fails unless the side to play has been set.
    SSL_set_connect_state(h.pSsl);
    return pSession;
}

// Defined here because destroying m_pHandles needs the complete Handles type.
CTlsSession::~CTlsSession() = default;

CTlsSession::Step CTlsSession::Handshake()
{
    // SSL_get_error also looks at this thread's error queue; an entry left by an earlier call
    // could turn a plain "want read" into a failure.
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(m_pHandles->pSsl);
    if (r == 1)
    {
        ReadCertificate();
        return STEP_DONE;
    }
    const int nError = SSL_get_error(m_pHandles->pSsl, r);
    if (nError == SSL_ERROR_WANT_READ)
    {
        m_nWanted = POLLIN;
        return STEP_WANT_READ;
    }
    if (nError == SSL_ERROR_WANT_WRITE)
    {
        m_nWanted = POLLOUT;
        return STEP_WANT_WRITE;
    }
    // Must come before the queue is cleared, since the description is taken from it.
    DescribeFailure(nError);
    ERR_clear_error();
    return STEP_FAILED;
}

void CTlsSession::DescribeFailure(int nSslError)
{
    // Saved first, before other calls can change it.
    const int nErrno = errno;
    // When the identity was refused, OpenSSL knows only that a callback failed; the reason noted
    // by ChooseIdentity tells the user more.
    if (!m_strIdentityFailure.IsEmpty())
    {
        m_strFailure = m_strIdentityFailure;
        return;
    }
    // A server that hangs up before it has read the greeting resets the connection.
    if (nSslError == SSL_ERROR_ZERO_RETURN ||
        (nSslError == SSL_ERROR_SYSCALL && (nErrno == 0 || nErrno == ECONNRESET || nErrno == EPIPE)))
    {
        m_strFailure =
            "The server closed the connection during the secure handshake; it may not speak TLS on this port.";
        return;
    }
    if (nSslError == SSL_ERROR_SYSCALL)
    {
        m_strFailure = CString("The connection broke during the secure handshake (") + std::strerror(nErrno) + ").";
        return;
    }
    // Takes the oldest entry in the queue, which is closest to the cause, and leaves it there.
    const unsigned long nCode = ERR_peek_error();
    const int nReason = ERR_GET_REASON(nCode);
    switch (nReason)
    {
    // What a plain-text answer looks like when read as a TLS record. In a greeting that starts
    // with "220", the characters "2" and "0" land where the version number belongs.
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_LENGTH_MISMATCH:
    case SSL_R_UNEXPECTED_RECORD:
        m_strFailure = "The server on this port does not speak TLS; it may be a plain chat server "
                       "(then connect without tls://).";
        return;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
        m_strFailure = "The server offers only an old version of TLS; TLS 1.2 or 1.3 is needed.";
        return;
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
        m_strFailure = "The server and this program share no safe way to encrypt the connection.";
        return;
    default:
        break;
    }
    const char* pszReason = nCode ? ERR_reason_error_string(nCode) : nullptr;
    m_strFailure = CString("The secure handshake with the server failed (") +
                   Bounded(pszReason ? pszReason : "unknown error") + ").";
}

void CTlsSession::ReadCertificate()
{
    // This call returns a reference of our own, which is released at the end.
    X509* pCert = SSL_get1_peer_certificate(m_pHandles->pSsl);
    if (!pCert)
    {
        // Only anonymous suites go without, and none is offered.
        m_certificate.m_nProblems |= TLS_PROBLEM_OTHER;
        m_certificate.m_strOtherProblem = "the server showed no certificate";
        return;
    }
    m_certificate.m_strSubject = NameText(X509_get_subject_name(pCert));
    m_certificate.m_strIssuer = NameText(X509_get_issuer_name(pCert));
    m_certificate.m_strSubjectName = CommonName(pCert);
    if (m_certificate.m_strSubjectName.IsEmpty())
        m_certificate.m_strSubjectName = m_certificate.m_strSubject;
    m_certificate.m_strNotBefore = TimeText(X509_get0_notBefore(pCert));
    m_certificate.m_strNotAfter = TimeText(X509_get0_notAfter(pCert));
    m_certificate.m_strFingerprint = FingerprintOf(pCert);
    // Whatever the callback saw, the library's own verdict counts too.
    if (SSL_get_verify_result(m_pHandles->pSsl) != X509_V_OK && m_certificate.m_nProblems == TLS_PROBLEM_NONE)
        NoteVerifyError(static_cast<int>(SSL_get_verify_result(m_pHandles->pSsl)), 0,
                        X509_verify_cert_error_string(SSL_get_verify_result(m_pHandles->pSsl)));
    X509_free(pCert);
}

// Reports "not now" as a non-blocking socket does. The event to wait for need not match the call:
// a Read may have to wait for POLLOUT when TLS itself has something to send, so the caller must go
// by m_nWanted.
int CTlsSession::WouldBlock(int nSslError)
{
    m_nWanted = nSslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    errno = EWOULDBLOCK;
    return -1;
}

// Returns the number of bytes, 0 at the end of the stream, or -1 with errno set. A request for no
// bytes also gives 0, so that answer says nothing about the stream.
int CTlsSession::Read(void* pBuf, int nLength)
{
    if (nLength <= 0)
        return 0;
    ERR_clear_error();
    errno = 0;
    size_t nRead = 0;
    if (SSL_read_ex(m_pHandles->pSsl, pBuf, static_cast<size_t>(nLength), &nRead) == 1)
        return static_cast<int>(nRead);
    const int nError = SSL_get_error(m_pHandles->pSsl, 0);
    // Kept because clearing the queue may change errno.
    const int nErrno = errno;
    ERR_clear_error();
    switch (nError)
    {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return WouldBlock(nError);
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        // errno was set to 0 before the call, so 0 here means that no system call failed: the peer
        // closed without the TLS closing alert.
        if (nErrno == 0)
            return 0;
        errno = nErrno;
        return -1;
    default:
        errno = ECONNRESET;  // the stream cannot be trusted any further
        return -1;
    }
}

// May take less than it was given: of 40000 bytes it can accept 16384, one full TLS record, and
// the caller must send the other 23616. After EWOULDBLOCK the same bytes must be offered again, at
// least as many as before, though the buffer may have moved.
int CTlsSession::Write(const void* pBuf, int nLength)
{
    if (nLength <= 0)
        return 0;
    ERR_clear_error();
    errno = 0;
    size_t nWritten = 0;
    if (SSL_write_ex(m_pHandles->pSsl, pBuf, static_cast<size_t>(nLength), &nWritten) == 1)
        return static_cast<int>(nWritten);
    const int nError = SSL_get_error(m_pHandles->pSsl, 0);
    const int nErrno = errno;
    ERR_clear_error();
    switch (nError)
    {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return WouldBlock(nError);
    case SSL_ERROR_SYSCALL:
        // A failure without an error code becomes EPIPE, so the caller does not see -1 with errno
        // 0.
        errno = nErrno ? nErrno : EPIPE;
        return -1;
    default:
        errno = nError == SSL_ERROR_ZERO_RETURN ? EPIPE : ECONNRESET;
        return -1;
    }
}

// Looks for data without consuming it: 1 when a byte can be read, 0 at the end of the stream, -1
// when nothing is there yet, -2 with errno set when the connection is broken. Unlike Read it
// leaves m_nWanted alone. It may decrypt a whole record, which HasBuffered then reports.
int CTlsSession::Peek()
{
    char c;
    ERR_clear_error();
    errno = 0;
    size_t nRead = 0;
    if (SSL_peek_ex(m_pHandles->pSsl, &c, 1, &nRead) == 1)
        return 1;
    const int nError = SSL_get_error(m_pHandles->pSsl, 0);
    const int nErrno = errno;
    ERR_clear_error();
    switch (nError)
    {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        if (nErrno == 0)
            return 0;
        errno = nErrno;
        return -2;
    default:
        errno = ECONNRESET;
        return -2;
    }
}

void CTlsSession::Shutdown()
{
    // Sends the closing alert without waiting for the peer's, and leaves the descriptor open.
    // Before the handshake is finished OpenSSL treats a shutdown as an error, so none is tried.
    if (SSL_is_init_finished(m_pHandles->pSsl))
        SSL_shutdown(m_pHandles->pSsl);
    ERR_clear_error();
}

// Needed beside polling, which cannot see bytes already taken from the descriptor: after a Read of
// 100 bytes from a record of 1000, the other 900 wait here while the descriptor may stay silent.
bool CTlsSession::HasBuffered() const
{
    // Decrypted bytes only: raw bytes of an unfinished record need more from the
    // descriptor, whose readiness will say so.
    return SSL_pending(m_pHandles->pSsl) > 0;
}

CString CTlsSession::Version() const
{
    switch (SSL_version(m_pHandles->pSsl))
    {
    case TLS1_3_VERSION:
        return CString("TLS 1.3");
    case TLS1_2_VERSION:
        return CString("TLS 1.2");
    default:
        return CString(SSL_get_version(m_pHandles->pSsl));
    }
}
