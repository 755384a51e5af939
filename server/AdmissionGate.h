// Whether a new connection may be served at all: asked once it has come in,
// a TLS one once its handshake is done (so that its key is known).
#pragma once

#include <string>

class CClientConnection;

class IAdmissionGate
{
public:
    virtual ~IAdmissionGate() = default;

    // False to turn conn away; strNotice, when set, is whispered to it as the
    // server before it is told DOWN and closed.
    virtual bool MayServe(const CClientConnection& conn, std::string& strNotice) = 0;
};
