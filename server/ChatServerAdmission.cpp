// Admission: listening, taking each new connection in (or refusing it at
// a limit), and the TLS handshake that comes before a TLS peer is served.
#include "server/ChatServer.h"

#include "server/AdmissionGate.h"
#include "server/connection/SocketAddress.h"
#include "server/connection/TlsContext.h"
#include "server/connection/TlsHandshake.h"
#include "server/ops/ServerLog.h"
#include "server/room/ChatRoom.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// What every connection's socket needs, plain or TLS.
void PrepareSocket(int fd)
{
    const int nOn = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
    const int nFlags = ::fcntl(fd, F_GETFL);
    if (nFlags >= 0 && !(nFlags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, nFlags | O_NONBLOCK);
}
}

bool CChatServer::IsNumericAddress(const std::string& strAddress)
{
    return SocketAddress::IsNumeric(strAddress);
}

bool CChatServer::Listen(const std::string& strAddress, uint16_t nPort)
{
    return m_listener.Listen(strAddress, nPort);
}

bool CChatServer::ListenTls(const std::string& strAddress, uint16_t nPort)
{
    return m_tlsListener.Listen(strAddress, nPort);
}

bool CChatServer::RefuseAtLimit(int fd, const std::string& strPeer)
{
    // A handshake under way holds a socket like a connection does.
    if (!m_bShuttingDown && m_vConnections.size() + m_vHandshakes.size() < size_t(m_nMaxConnections))
        return false;
    // Counted as a connection accepted and closed at once.
    ++m_counters.nAccepted;
    ++m_counters.aClosed[size_t(m_bShuttingDown ? ECloseReason::ServerDown : ECloseReason::ConnectionLimit)];
    Log("refused " + strPeer + ": at the limit of " + std::to_string(m_nMaxConnections) + " connections");
    ::close(fd);
    return true;
}

void CChatServer::AddConnection(int fd, const std::string& strPeer)
{
    if (RefuseAtLimit(fd, strPeer))
        return;
    PrepareSocket(fd);
    Serve(fd, strPeer, nullptr);
}

bool CChatServer::LoadTls(const std::string& strCertFile, const std::string& strKeyFile,
                          std::string& strError)
{
    auto pTls = std::make_unique<CTlsContext>();
    if (!pTls->Load(strCertFile, strKeyFile))
    {
        strError = pTls->GetErrorString();
        return false;
    }
    m_pTls = std::move(pTls);
    Log("TLS certificate: " + m_pTls->Describe());
    return true;
}

void CChatServer::ReloadTls()
{
    if (!m_pTls)
    {
        Log("nothing to reload: no TLS certificate is in use");
        return;
    }
    if (m_pTls->Reload())
        Log("TLS certificate reloaded: " + m_pTls->Describe());
    else
        Log("TLS certificate not reloaded, the one in use stays: " + m_pTls->GetErrorString());
}

void CChatServer::AddTlsConnection(int fd, const std::string& strPeer)
{
    if (RefuseAtLimit(fd, strPeer))
        return;
    // The per-address limit counts handshakes under way too: otherwise one
    // address could hold every slot with handshakes it never finishes.
    const std::string strAddressKey = CAddressCount::KeyOfPeer(fd);
    if (!strAddressKey.empty() && m_addresses.GetMax() > 0)
    {
        int nCount = m_addresses.CountOf(strAddressKey);
        for (const auto& pHandshake : m_vHandshakes)
        {
            if (!pHandshake->IsFinished() && pHandshake->GetAddressKey() == strAddressKey)
                ++nCount;
        }
        if (nCount >= m_addresses.GetMax())
        {
            ++m_counters.nAccepted;
            ++m_counters.aClosed[size_t(ECloseReason::PerAddressLimit)];
            if (m_addresses.ShouldLogRefusal(strAddressKey, NowMs()))
                Log("refused " + strPeer + ": " + strAddressKey + " is at the limit of "
                    + std::to_string(m_addresses.GetMax()) + " connections (logged once a minute)");
            ::close(fd);
            return;
        }
    }
    PrepareSocket(fd);
    SSL* pSsl = m_pTls ? m_pTls->NewSession(fd) : nullptr;
    if (!pSsl)
    {
        ++m_counters.nTlsHandshakesFailed;
        Log("refused " + strPeer + ": cannot start TLS");
        ::close(fd);
        return;
    }
    m_vHandshakes.push_back(std::make_unique<CTlsHandshake>(
        m_pBase, fd, pSsl, strPeer,
        [this](CTlsHandshake* pHandshake, bool bOk, const std::string& strWhy) {
            HandshakeFinished(pHandshake, bOk, strWhy);
        }));
    m_vHandshakes.back()->SetAddressKey(strAddressKey);
    m_vHandshakes.back()->Start(CTlsContext::kHandshakeTimeoutMs);
}

void CChatServer::HandshakeFinished(CTlsHandshake* pHandshake, bool bOk, const std::string& strWhy)
{
    // The handshake is removed when the turn ends, not inside its own call.
    m_bHandshakesFinished = true;
    ArmTurn();
    if (!bOk)
    {
        // The reason is OpenSSL's or ours, never text the peer chose.
        ++m_counters.nTlsHandshakesFailed;
        Log("TLS handshake with " + pHandshake->GetPeer() + " failed: " + strWhy);
        return;
    }
    int fd = -1;
    SSL* pSsl = nullptr;
    pHandshake->Release(fd, pSsl);
    Serve(fd, pHandshake->GetPeer(), pSsl);
}

void CChatServer::Serve(int fd, const std::string& strPeer, SSL* pSsl)
{
    auto pOwned = std::make_unique<CClientConnection>(this, m_pBase, m_nNextId++, fd, kMaxLine, pSsl);
    CClientConnection* pConn = pOwned.get();
    m_vConnections.push_back(std::move(pOwned));
    ++m_counters.nAccepted;
    pConn->GetRate().Configure(m_nLineRate, m_nLineBurst, NowMs());
    const std::string strAddressKey = CAddressCount::KeyOfPeer(fd);
    if (!m_addresses.Add(strAddressKey))
    {
        // Told why in the words the client shows (DOWN), and closed; never
        // counted, never part of the room.
        if (m_addresses.ShouldLogRefusal(strAddressKey, NowMs()))
            Log(m_pRoom->Who(pConn) + " refused " + strPeer + ": " + strAddressKey + " is at the limit of "
                + std::to_string(m_addresses.GetMax()) + " connections (logged once a minute)");
        pConn->m_nCloseReason = int(ECloseReason::PerAddressLimit);
        CloseWithDown(pConn);
        return;
    }
    pConn->SetAddressKey(strAddressKey);
    if (!m_bAvailable)
    {
        // Never part of the room: it only learns that nobody is served now.
        Log(m_pRoom->Who(pConn) + " refused " + strPeer + ": not serving until the cluster is back");
        CloseWithDown(pConn);
        return;
    }
    Log(m_pRoom->Who(pConn) + " connected from " + strPeer
        + (pConn->IsTls() ? " over " + pConn->DescribeTls() : std::string()));
    if (!AdmitByOperators(pConn))
        return;
    if (m_bHeld)
    {
        m_vUnwelcomed.push_back(pConn);
        return;
    }
    m_pRoom->AddParticipant(pConn);
    // Lines that came with the end of the handshake wait inside the TLS
    // layer, where the socket does not report them.
    if (pConn->HasBufferedInput())
        AddToBacklog(pConn);
}
