/*
 * Connects line clients to running servers and puts them into the state a test case needs.
 * NewClient keeps each client in m_vClients and hands out a plain pointer, valid until DropClients
 * empties the vector; Joined and JoinedAmong build on it. A failed connect or join only logs a
 * warning, and the client is returned all the same.
 */
#include "tests/server/ServerFixture.h"

bool CServerFixture::WaitIdle()
{
    // Peers closed by the previous case may take the server a moment to notice.
    CLineClient probe;
    return probe.ConnectWelcomed(m_server.GetAddress(), m_server.GetPort()) && probe.WaitForList("LIST");
}

bool CServerFixture::DropClients()
{
    bool bFramed = true;
    // The framing errors must be read before clear() destroys the clients that hold them.
    for (const auto& pClient : m_vClients)
        bFramed = bFramed && !pClient->HasFramingError();
    m_vClients.clear();
    return bFramed;
}

CLineClient* CServerFixture::NewClient(CServerProcess& server)
{
    m_vClients.push_back(std::make_unique<CLineClient>());
    CLineClient* pClient = m_vClients.back().get();
    if (!pClient->ConnectWelcomed(server.GetAddress(), server.GetPort()))
        qWarning("a client could not connect");
    return pClient;
}

CLineClient* CServerFixture::Joined(CServerProcess& server, const QByteArray& baNick)
{
    CLineClient* pClient = NewClient(server);
    pClient->SendLine("JOIN " + baNick);
    const QList<QByteArray> lines = pClient->Sync();
    // The join must be the only line up to the sync, so other traffic brings the warning.
    // JoinedAmong accepts lines before it.
    if (lines != QList<QByteArray>{"JOIN " + baNick + " has joined"})
        qWarning("could not join as %s: %s", baNick.constData(), lines.join('|').constData());
    return pClient;
}

CLineClient* CServerFixture::JoinedAmong(CServerProcess& server, const QByteArray& baNick, int nTimeoutMs)
{
    CLineClient* pClient = NewClient(server);
    pClient->SendLine("JOIN " + baNick);
    const QList<QByteArray> lines = pClient->ReadThrough("JOIN " + baNick + " has joined", 1, nTimeoutMs);
    if (lines.isEmpty() || lines.last() != "JOIN " + baNick + " has joined")
        qWarning("could not join as %s: %s", baNick.constData(), lines.join('|').constData());
    return pClient;
}

bool CServerFixture::WaitServing(CServerProcess& server, int nTimeoutMs)
{
    CLineClient probe;
    // This probe never connects and only lends its WaitUntil; each attempt uses a new client, so a
    // refused connection leaves nothing behind for the next.
    return probe.WaitUntil(
        [&] {
        CLineClient attempt;
        return attempt.ConnectWelcomed(server.GetAddress(), server.GetPort(), 5000);
        },
        nTimeoutMs);
}

bool CServerFixture::ServerLists(CServerProcess& server, const QByteArray& baList, int nTimeoutMs)
{
    CLineClient probe;
    if (!probe.ConnectWelcomed(server.GetAddress(), server.GetPort(), nTimeoutMs) ||
        !probe.WaitForList(baList, nTimeoutMs))
    {
        qWarning("a node lists \"%s\", not \"%s\"", probe.GetLastList().constData(), baList.constData());
        return false;
    }
    return true;
}
