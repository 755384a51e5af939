// The TLS side of a client connection (OpenSSL): the handshake, encrypted reads and
// writes over a non-blocking descriptor, and what the server's certificate says.
// Every byte leaves through send() with MSG_NOSIGNAL, never through write().
#pragma once

#include "framework/core/Afx.h"
#include "framework/core/CString.h"

#include <functional>
#include <memory>

class CTlsIdentity;

// Why the server's certificate did not pass the check against the system's
// authorities and the name or address the user typed; bits, several may be set.
enum TlsProblem : unsigned
{
    TLS_PROBLEM_NONE = 0,
    TLS_PROBLEM_SELF_SIGNED = 1u << 0,     // signed by itself, vouched for by nobody
    TLS_PROBLEM_UNKNOWN_ISSUER = 1u << 1,  // signed by an authority this system does not know
    TLS_PROBLEM_EXPIRED = 1u << 2,
    TLS_PROBLEM_NOT_YET_VALID = 1u << 3,
    TLS_PROBLEM_WRONG_NAME = 1u << 4,  // made out for another name or address
    TLS_PROBLEM_OTHER = 1u << 5,       // revoked, malformed, unusable for a server...
};

// The server's certificate as a person reads it: every text is one line of plain
// UTF-8 with control characters escaped, bounded in length.
struct CCertificateInfo
{
    CString m_strHost;  // as the user typed it, without the scheme
    UINT m_nPort = 0;
    CString m_strSubject;      // the whole subject, e.g. "CN = chat.example.org, O = Example"
    CString m_strSubjectName;  // its common name, else its first DNS name, else the subject
    CString m_strIssuer;
    CString m_strNotBefore;  // "2026-12-16 13:00:00 UTC"
    CString m_strNotAfter;
    CString m_strFingerprint;  // SHA-256 of the certificate, "AB:CD:..." (32 bytes)
    unsigned m_nProblems = TLS_PROBLEM_NONE;
    CString m_strOtherProblem;  // OpenSSL's words for a TLS_PROBLEM_OTHER
};

class CTlsSession
{
public:
    enum Step
    {
        STEP_DONE,
        STEP_WANT_READ,
        STEP_WANT_WRITE,
        STEP_FAILED
    };

    // A client session on descriptor fd for strHost (a name, an IPv4 or an IPv6
    // address); null when OpenSSL cannot make one.
    static std::unique_ptr<CTlsSession> Make(int fd, const CString& strHost, UINT nPort);
    ~CTlsSession();
    CTlsSession(const CTlsSession&) = delete;
    CTlsSession& operator=(const CTlsSession&) = delete;

    // Asked when the server wants a certificate from the client, inside a step of
    // the handshake (it must not run an event loop): true with rpIdentity set shows
    // that identity, true with none shows nothing, false ends the handshake with
    // rstrWhy as FailureText(). Without a source nothing is shown.
    using IdentitySource = std::function<bool(std::unique_ptr<CTlsIdentity>& rpIdentity, CString& rstrWhy)>;
    void SetIdentitySource(IdentitySource fnSource) { m_fnIdentity = std::move(fnSource); }

    // One step of the handshake; call again when the descriptor is ready as asked.
    // After STEP_FAILED, FailureText() says why.
    Step Handshake();
    // What the next read or write is waiting for (POLLIN or POLLOUT).
    short WantedEvents() const { return m_nWanted; }

    // As recv(): a count, 0 at the end of the stream, -1 with errno (EWOULDBLOCK
    // when nothing is ready yet; ECONNRESET when the stream is broken).
    int Read(void* pBuf, int nLength);
    int Write(const void* pBuf, int nLength);
    // Whether application bytes wait: 1 yes, 0 the stream ended, -1 not yet,
    // -2 broken (errno set).
    int Peek();
    // Bytes already taken from the descriptor and held inside the TLS layer: no
    // readiness of the descriptor will announce them.
    bool HasBuffered() const;

    // Sends the closing alert if the descriptor takes it at once; never waits.
    void Shutdown();

    // After the handshake: "TLS 1.2" or "TLS 1.3".
    CString Version() const;
    const CCertificateInfo& Certificate() const { return m_certificate; }
    // Why the handshake failed, in words a user understands (one sentence).
    const CString& FailureText() const { return m_strFailure; }

    // Records one finding of the certificate check (called by OpenSSL's callback).
    void NoteVerifyError(int nError, int nDepth, const char* pszWhat);
    // The server asked for a certificate (called by OpenSSL's callback): false
    // ends the handshake.
    bool ChooseIdentity();

private:
    CTlsSession() = default;
    void ReadCertificate();
    void DescribeFailure(int nSslError);
    // Notes which readiness the library waits for (want-read or want-write)
    // and gives the caller's would-block answer.
    int WouldBlock(int nSslError);

    struct Handles;
    std::unique_ptr<Handles> m_pHandles;
    CCertificateInfo m_certificate;
    CString m_strFailure;
    IdentitySource m_fnIdentity;
    CString m_strIdentityFailure;  // why no identity could be shown, when that ended the handshake
    short m_nWanted = 0;
};
