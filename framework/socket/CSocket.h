// A socket whose Connect and Send complete before they return. While they wait,
// the event loop runs only what does not come from the user or from a socket
// (painting, timers, posted events), so the caller sees no other socket's handler
// and no click in the middle of its call.
#pragma once

#include "framework/socket/CAsyncSocket.h"

#include <QHostAddress>
#include <QList>

#include <functional>

class QHostInfo;
class QObject;
class QString;

// Looks a host name up without blocking the thread: done is called on this thread
// with the result, unless pContext is destroyed first.
using HostLookupFn =
    std::function<void(const QString& strName, QObject* pContext, std::function<void(const QHostInfo&)> done)>;
// Qt's resolver (QHostInfo) answers by default; a test may answer instead (an empty
// function restores Qt's).
void AfxSetHostLookupHook(HostLookupFn fnLookup);

struct CCertificateInfo;
class CTlsIdentity;

class CSocket : public CAsyncSocket
{
public:
    // TRUE once connected; FALSE when refused, unreachable or the name does not
    // resolve. A name is looked up while paint and timer events go on; each of its
    // addresses is tried in turn until one connects.
    // A host written "tls://HOST" (the scheme in any letter case) is reached over
    // TLS 1.2 or 1.3: the handshake is part of the same wait, and the server's
    // certificate must pass the check against the system's authorities and HOST,
    // or OnUntrustedCertificate must accept it.
    BOOL Connect(const CString& strHost, UINT nHostPort) override;
    // Sends all nBufLen bytes: nBufLen, or SOCKET_ERROR when the connection fails first.
    int Send(const void* lpBuf, int nBufLen, int nFlags = 0) override;

    // Whether strAddress asks for TLS; rHost is then the address without the scheme.
    static bool SplitTlsAddress(const CString& strAddress, CString& rHost);

    // Why the last TLS connection attempt failed, in one sentence a user
    // understands; empty after a plain attempt or a success.
    const CString& GetTlsFailure() const { return m_strTlsFailure; }
    // The protocol version of the TLS connection ("TLS 1.3"); empty when plain.
    CString GetTlsVersion() const;
    // The server's certificate on a TLS connection; null when plain.
    const CCertificateInfo* GetPeerCertificate() const;
    // The longest a TLS handshake may take before the attempt fails (20 s unless
    // changed): a peer that accepts but never answers must not hold the caller.
    void SetHandshakeTimeout(int nMilliseconds) { m_nHandshakeTimeoutMs = nMilliseconds; }
    static constexpr int kDefaultHandshakeTimeoutMs = 20000;

protected:
    // The certificate did not pass the check (rInfo.m_nProblems says why): TRUE
    // goes on with the connection anyway. Called inside Connect, which has not
    // returned yet; it may run a modal dialog. By default nothing is trusted.
    virtual BOOL OnUntrustedCertificate(const CCertificateInfo& rInfo);
    // The server at strHost (as given to Connect, without the scheme) and nPort
    // asks who the client is, in the middle of the handshake; it must not run an
    // event loop. TRUE with rpIdentity set shows that certificate, TRUE with none
    // goes on without; FALSE ends the attempt, with rstrWhy as GetTlsFailure(). By
    // default nothing is shown.
    virtual BOOL OnIdentityRequested(const CString& strHost, UINT nPort, std::unique_ptr<CTlsIdentity>& rpIdentity,
                                     CString& rstrWhy);

private:
    // Waits until the socket is ready for nEvents; false when the socket was closed
    // or deleted meanwhile (then this object must not be touched).
    bool WaitFor(short nEvents);
    // One turn of the events a wait lets through; false when the socket (or its
    // owner) went away meanwhile, the reason then in GetLastError.
    bool RunWaitingEvents(const std::weak_ptr<const int>& lifetime);
    // Waits for the addresses of a name; false when the socket was closed or
    // deleted meanwhile (then this object must not be touched).
    bool LookUpHost(const CString& strHost, QList<QHostAddress>& rAddresses);
    // Tries one address to the end: TRUE when connected.
    BOOL ConnectAndWait(const sockaddr* pAddress, socklen_t nLength, bool& rbGone);
    // Runs the TLS handshake on the connected handle and decides on the
    // certificate: TRUE when the connection may be used.
    BOOL HandshakeAndWait(const CString& strHost, UINT nPort, bool& rbGone);
    void FailTls(const CString& strWhy, int nError);

    CString m_strTlsFailure;
    int m_nHandshakeTimeoutMs = kDefaultHandshakeTimeoutMs;
};
