// A socket whose Connect and Send complete before they return. While they wait,
// the event loop runs only what does not come from the user or from a socket
// (painting, timers, posted events), so the caller sees no other socket's handler
// and no click in the middle of its call.
#pragma once

#include "framework/CAsyncSocket.h"

class CSocket : public CAsyncSocket
{
public:
    // TRUE once connected; FALSE when refused, unreachable or the name does not resolve.
    BOOL Connect(const CString& strHost, UINT nHostPort) override;
    // Sends all nBufLen bytes: nBufLen, or SOCKET_ERROR when the connection fails first.
    int Send(const void* lpBuf, int nBufLen, int nFlags = 0) override;

private:
    // Waits until the socket is ready for nEvents; false when the socket was closed
    // or deleted meanwhile (then this object must not be touched).
    bool WaitFor(short nEvents);
};
