// What the server tests share: one running server for the cases that leave it
// as they found it, and the clients a case made, checked and dropped after it.
#pragma once

#include "tests/server/LineClient.h"
#include "tests/server/ServerProcess.h"

#include <memory>
#include <vector>

class CServerFixture
{
public:
    // Waits until the shared server has seen every peer of the last case go.
    bool WaitIdle();
    // True when no client met a line without its CR LF; drops the clients.
    bool DropClients();

    // A new client, welcomed; it lives until DropClients.
    CLineClient* NewClient(CServerProcess& server);
    CLineClient* NewClient() { return NewClient(m_server); }
    // A new client that has joined as baNick.
    CLineClient* Joined(CServerProcess& server, const QByteArray& baNick);
    CLineClient* Joined(const QByteArray& baNick) { return Joined(m_server, baNick); }
    // A new client that has joined as baNick, once it has seen its own JOIN
    // within nTimeoutMs (other lines, as a cluster's, may come before it).
    CLineClient* JoinedAmong(CServerProcess& server, const QByteArray& baNick, int nTimeoutMs);

    // Waits up to nTimeoutMs until server welcomes a client (a cluster node
    // answers DOWN until it is in the cluster).
    static bool WaitServing(CServerProcess& server, int nTimeoutMs);
    // Whether a client of server is welcomed and sees LIST answered with baList
    // within nTimeoutMs; warns with the list it last saw when not.
    static bool ServerLists(CServerProcess& server, const QByteArray& baList, int nTimeoutMs);

protected:
    CServerProcess m_server;
    std::vector<std::unique_ptr<CLineClient>> m_vClients;
};
