// A TCP socket on the GUI thread: a non-blocking POSIX socket whose arrivals are
// reported as calls to virtual handlers from the event loop.
#pragma once

#include "framework/core/Afx.h"
#include "framework/core/CString.h"

#include <sys/socket.h>

#include <memory>

class CTlsSession;
class QSocketNotifier;
class QTimer;

constexpr int SOCKET_ERROR = -1;
constexpr int INVALID_SOCKET = -1;

// Events a socket may ask to be told about.
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
constexpr long FD_ALL_EVENTS = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

// Fills addr from an IPv4 (dotted) or IPv6 address written out, with nPort; false
// when strHost is not one (a name, or nothing).
bool AfxParseAddressLiteral(const CString& strHost, UINT nPort, sockaddr_storage& addr, socklen_t& nLength);

// Prepares the socket layer; FALSE when sockets cannot be used.
BOOL AfxSocketInit();
// Lets a test make AfxSocketInit fail (pass null to restore the normal result).
void AfxSetSocketInitHook(BOOL (*pfnHook)());

class CAsyncSocket
{
public:
    CAsyncSocket();
    // Closes the socket; no handler is called for this object afterwards.
    virtual ~CAsyncSocket();
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    // Makes a stream socket, bound to nSocketPort (0: any port) on the IPv4 address
    // lpszSocketAddress (null: any address). Only SOCK_STREAM is supported. An
    // unbound socket takes the address family of whatever it connects to.
    BOOL Create(UINT nSocketPort = 0, int nSocketType = SOCK_STREAM, long lEvent = FD_ALL_EVENTS,
                const char* lpszSocketAddress = nullptr);
    // Starts a connection to an IPv4 or IPv6 address, or to a host name (its first
    // address). FALSE with GetLastError() == EINPROGRESS while it is under way.
    virtual BOOL Connect(const CString& strHost, UINT nHostPort);
    // Sends what the socket takes now: a count, or SOCKET_ERROR (EWOULDBLOCK when full).
    virtual int Send(const void* lpBuf, int nBufLen, int nFlags = 0);
    // Reads what is waiting: a count, 0 at the end of the stream, or SOCKET_ERROR.
    virtual int Receive(void* lpBuf, int nBufLen, int nFlags = 0);
    virtual void Close();

    // The errno of the last failed call.
    int GetLastError() const { return m_nLastError; }
    int GetSocketHandle() const { return m_hSocket; }

    // Whether the connection is encrypted (TLS).
    BOOL IsSecure() const { return m_pTls ? TRUE : FALSE; }

    // Bytes are waiting; called again on a later turn while any remain unread.
    virtual void OnReceive(int nErrorCode) { (void)nErrorCode; }
    // The peer ended (0) or reset (an errno) the connection. Called once, after
    // every byte received before that was offered to OnReceive.
    virtual void OnClose(int nErrorCode) { (void)nErrorCode; }

    // Expires when this socket is deleted: whoever calls out into code that may run
    // an event loop checks it before touching the socket again.
    std::weak_ptr<const int> GetLifetime() const { return m_pLifetime; }

protected:
    // While one of these exists, no socket's handlers are called: the notifiers of
    // every live socket are off. Blocking calls hold notifications this way.
    class CNotificationHold
    {
    public:
        CNotificationHold();
        ~CNotificationHold();
        CNotificationHold(const CNotificationHold&) = delete;
        CNotificationHold& operator=(const CNotificationHold&) = delete;
    };

    // Starts a connection to one address, first replacing the handle by a fresh
    // one of the address's family when the handle has another family or was
    // already used for an attempt. As Connect for the result.
    BOOL ConnectAddress(const sockaddr* pAddress, socklen_t nLength);
    // The connection is established: start reporting arrivals.
    void StartNotifications();
    // From now on every byte goes through this TLS session, which works on this
    // socket's handle (the handle's next replacement ends it).
    void AttachTls(std::unique_ptr<CTlsSession> pTls);
    CTlsSession* GetTls() const { return m_pTls.get(); }
    void SetLastError(int nError) { m_nLastError = nError; }

private:
    // Replaces the handle (and its notifier) by a new socket of nFamily.
    bool OpenHandle(int nFamily);
    void OnActivated();
    void OnTlsActivated();
    void UpdateNotifier();
    static void UpdateAllNotifiers();

    // Arrivals are reported while the handle is readable, and also while the TLS
    // layer holds decrypted bytes that no readiness of the handle announces.
    std::unique_ptr<CTlsSession> m_pTls;
    QTimer* m_pBufferedTimer = nullptr;
    int m_hSocket = INVALID_SOCKET;
    int m_nFamily = AF_INET;
    bool m_bBound = false;         // bound to a local port or address: keeps its family
    bool m_bConnectTried = false;  // a handle is used for one connection attempt
    long m_lEvent = 0;
    int m_nLastError = 0;
    bool m_bNotify = false;
    QSocketNotifier* m_pNotifier = nullptr;
    std::shared_ptr<const int> m_pLifetime;
};
