// Admission: listening, taking each new connection in (or refusing it at
// a limit), and the TLS handshake that comes before a TLS peer is served.
// Every refusal is counted under its reason and logged through the refusal
// log: once a minute per address and cause, with a count.
#include "server/ChatServer.h"

#include "server/AdmissionGate.h"
#include "server/connection/TlsContext.h"
#include "server/connection/TlsHandshake.h"
#include "server/ops/ServerLog.h"
#include "server/ops/SocketAddress.h"
#include "server/room/ChatRoom.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// What every connection's socket needs, plain or TLS.
void PrepareSocket(int fd)
{
    const int nOn = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
    const int nFlags = ::fcntl(fd, F_GETFL);
    if (nFlags >= 0 && !(nFlags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, nFlags | O_NONBLOCK);
}
}  // namespace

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

void CChatServer::Refuse(int fd, const std::string& strAddressKey, ECloseReason nReason, const std::string& strCause,
                         const std::string& strLine)
{
    // Counted as a connection accepted and closed at once.
    ++m_counters.nAccepted;
    ++m_counters.aClosed[size_t(nReason)];
    m_refusals.Note(strAddressKey, strCause, strLine, NowMs());
    if (fd >= 0)
        ::close(fd);
}

namespace {
// Tells a plain peer DOWN, if its socket takes it now; a TLS peer is only closed.
void TellDown(int fd, bool bTls)
{
    if (!bTls)
        (void)::send(fd, "DOWN\r\n", 6, MSG_DONTWAIT | MSG_NOSIGNAL);
}
}  // namespace

bool CChatServer::RefuseAtLimit(int fd, const std::string& strPeer, const std::string& strAddressKey, bool bTls)
{
    // A handshake under way holds a socket like a connection does.
    if (!m_bShuttingDown && m_vConnections.size() + m_vHandshakes.size() < size_t(m_nMaxConnections))
        return false;
    TellDown(fd, bTls);
    const std::string strCause = m_bShuttingDown
                                     ? std::string("refused: shutting down")
                                     : "refused: at the limit of " + std::to_string(m_nMaxConnections) + " connections";
    Refuse(fd, strAddressKey, m_bShuttingDown ? ECloseReason::ServerDown : ECloseReason::ConnectionLimit, strCause,
           strPeer + " " + strCause);
    return true;
}

void CChatServer::RefuseForDescriptors(int fd, const std::string& strPeer, const std::string& strAddressKey, bool bTls)
{
    TellDown(fd, bTls);
    Refuse(fd, strAddressKey, ECloseReason::NoDescriptors, "refused: no descriptor to spare",
           strPeer + " refused: no descriptor to spare");
}

void CChatServer::AddConnection(int fd, const std::string& strPeer)
{
    AddConnection(fd, strPeer, CAddressCount::KeyOfPeer(fd));
}

void CChatServer::AddConnection(int fd, const std::string& strPeer, const std::string& strAddressKey)
{
    if (RefuseAtLimit(fd, strPeer, strAddressKey, false))
        return;
    PrepareSocket(fd);
    Serve(fd, strPeer, strAddressKey, nullptr);
}

bool CChatServer::LoadTls(const std::string& strCertFile, const std::string& strKeyFile, std::string& strError)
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
    AddTlsConnection(fd, strPeer, CAddressCount::KeyOfPeer(fd));
}

void CChatServer::AddTlsConnection(int fd, const std::string& strPeer, const std::string& strAddressKey)
{
    if (RefuseAtLimit(fd, strPeer, strAddressKey, true))
        return;
    // The per-address limit counts handshakes under way too: otherwise one
    // address could hold every slot with handshakes it never finishes.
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
            const std::string strCause =
                "refused: at the limit of " + std::to_string(m_addresses.GetMax()) + " connections per address";
            Refuse(fd, strAddressKey, ECloseReason::PerAddressLimit, strCause, strPeer + " " + strCause);
            return;
        }
    }
    // Refused before any work: a handshake costs the server a signature.
    if (!m_handshakeRate.Take(strAddressKey, NowMs()))
    {
        const std::string strCause = "refused: over the rate of " + std::to_string(m_handshakeRate.GetRate()) +
                                     " TLS handshakes a second per address";
        Refuse(fd, strAddressKey, ECloseReason::HandshakeRate, strCause, strPeer + " " + strCause);
        return;
    }
    PrepareSocket(fd);
    SSL* pSsl = m_pTls ? m_pTls->NewSession(fd) : nullptr;
    if (!pSsl)
    {
        ++m_counters.nTlsHandshakesFailed;
        m_refusals.Note(strAddressKey, "refused: cannot start TLS", strPeer + " refused: cannot start TLS", NowMs());
        ::close(fd);
        return;
    }
    m_vHandshakes.push_back(std::make_unique<CTlsHandshake>(
        m_pBase, fd, pSsl, strPeer, [this](CTlsHandshake* pHandshake, bool bOk, const std::string& strWhy) {
            HandshakeFinished(pHandshake, bOk, strWhy);
        }));
    m_vHandshakes.back()->SetAddressKey(strAddressKey);
    m_vHandshakes.back()->Start(m_nHandshakeTimeoutMs);
}

void CChatServer::HandshakeFinished(CTlsHandshake* pHandshake, bool bOk, const std::string& strWhy)
{
    // The handshake is removed when the turn ends, not inside its own call.
    m_bHandshakesFinished = true;
    ArmTurn();
    if (!bOk)
    {
        // The reason is OpenSSL's or ours, never text the peer chose, so
        // the causes are few.
        ++m_counters.nTlsHandshakesFailed;
        if (pHandshake->IsTimedOut())
            ++m_counters.nTlsHandshakesTimedOut;
        const std::string strCause = "TLS handshake failed: " + strWhy;
        m_refusals.Note(pHandshake->GetAddressKey(), strCause,
                        "TLS handshake with " + pHandshake->GetPeer() + " failed: " + strWhy, NowMs());
        return;
    }
    int fd = -1;
    SSL* pSsl = nullptr;
    pHandshake->Release(fd, pSsl);
    Serve(fd, pHandshake->GetPeer(), pHandshake->GetAddressKey(), pSsl);
}

void CChatServer::Serve(int fd, const std::string& strPeer, const std::string& strAddressKey, SSL* pSsl)
{
    auto pOwned = std::make_unique<CClientConnection>(this, m_pBase, m_nNextId++, fd, kMaxLine, pSsl);
    CClientConnection* pConn = pOwned.get();
    m_vConnections.push_back(std::move(pOwned));
    ++m_counters.nAccepted;
    pConn->GetRate().Configure(m_nLineRate, m_nLineBurst, NowMs());
    if (!m_addresses.Add(strAddressKey))
    {
        // Told why in the words the client shows (DOWN), and closed; never
        // counted, never part of the room.
        const std::string strCause =
            "refused: at the limit of " + std::to_string(m_addresses.GetMax()) + " connections per address";
        m_refusals.Note(strAddressKey, strCause, m_pRoom->Who(pConn) + " from " + strPeer + " " + strCause, NowMs());
        pConn->m_nCloseReason = int(ECloseReason::PerAddressLimit);
        pConn->m_bLogEnd = false;
        CloseWithDown(pConn);
        return;
    }
    pConn->SetAddressKey(strAddressKey);
    if (!m_bAvailable)
    {
        // Never part of the room: it only learns that nobody is served now.
        const std::string strCause = "refused: not serving until the cluster is back";
        m_refusals.Note(strAddressKey, strCause, m_pRoom->Who(pConn) + " from " + strPeer + " " + strCause, NowMs());
        pConn->m_bLogEnd = false;
        CloseWithDown(pConn);
        return;
    }
    // Logged with its first line (ChatServerTurn.cpp).
    pConn->m_strConnectedLog = m_pRoom->Who(pConn) + " connected from " + strPeer +
                               (pConn->IsTls() ? " over " + pConn->DescribeTls() : std::string());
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
