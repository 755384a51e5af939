// A socket whose Connect and Send complete before they return. While they wait,
// the event loop runs only what does not come from the user or from a socket
// (painting, timers, posted events), so the caller sees no other socket's handler
// and no click in the middle of its call.
#pragma once

#include "framework/CAsyncSocket.h"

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

class CSocket : public CAsyncSocket
{
public:
    // TRUE once connected; FALSE when refused, unreachable or the name does not
    // resolve. A name is looked up while paint and timer events go on; each of its
    // addresses is tried in turn until one connects.
    BOOL Connect(const CString& strHost, UINT nHostPort) override;
    // Sends all nBufLen bytes: nBufLen, or SOCKET_ERROR when the connection fails first.
    int Send(const void* lpBuf, int nBufLen, int nFlags = 0) override;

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
};
