// What operators act through: the gates that decide who comes in and who
// holds which nick, the connections they see, and closing one of them.
#include "server/ChatServer.h"

#include "protocol/LineProtocol.h"
#include "server/AdmissionGate.h"
#include "server/connection/TlsContext.h"
#include "server/ops/SocketAddress.h"
#include "server/room/ChatRoom.h"

#include <ctime>

#include <sys/socket.h>

void CChatServer::SetNickGate(INickGate* pGate)
{
    m_pRoom->SetGate(pGate);
}

// Serve calls this before the room learns of the connection, and stops there on false. Address,
// key and start time are filled in first because the gate judges the connection by reference. With
// no gate set, everyone is admitted.
bool CChatServer::AdmitByOperators(CClientConnection* pConn)
{
    sockaddr_storage addr = {};
    socklen_t nLen = sizeof addr;
    // A failed lookup does not refuse the peer: m_strAddress stays as it was and the gate is still
    // asked.
    if (::getpeername(pConn->GetFd(), reinterpret_cast<sockaddr*>(&addr), &nLen) == 0)
        pConn->m_strAddress = SocketAddress::Text(reinterpret_cast<const sockaddr*>(&addr));
    pConn->m_strKey = CTlsContext::KeyFingerprint(pConn->GetSsl());
    pConn->m_nSince = int64_t(std::time(nullptr));
    std::string strNotice;
    if (!m_pAdmissionGate || m_pAdmissionGate->MayServe(*pConn, strNotice))
        return true;
    pConn->m_nCloseReason = int(ECloseReason::Operator);
    // Queued before the close begins, so the peer can be told why; an empty notice sends no
    // whisper.
    if (!strNotice.empty())
        pConn->Send(Protocol::WhisperLine(CChatRoom::kServerNick, strNotice));
    CloseWithDown(pConn);
    return false;
}

// The pointers are borrowed from m_vConnections, so they must not be kept past the removal of a
// connection.
std::vector<const CClientConnection*> CChatServer::GetConnections() const
{
    std::vector<const CClientConnection*> v;
    v.reserve(m_vConnections.size());
    for (const auto& pConn : m_vConnections)
    {
        if (!pConn->IsEnding() && !pConn->IsClosingWhenFlushed())
            v.push_back(pConn.get());
    }
    return v;
}

// Unlike GetConnections, this also finds a connection that is ending or closing; an unknown id
// gives null.
const CClientConnection* CChatServer::FindConnection(uint64_t nConn) const
{
    for (const auto& pConn : m_vConnections)
    {
        if (pConn->GetId() == nConn)
            return pConn.get();
    }
    return nullptr;
}

bool CChatServer::CloseByOperator(uint64_t nConn, const std::string& strNotice)
{
    for (const auto& pConn : m_vConnections)
    {
        // A connection already on its way out keeps its first close reason, and the caller gets
        // false, as for an unknown id.
        if (pConn->GetId() != nConn || pConn->IsEnding() || pConn->IsClosingWhenFlushed())
            continue;
        pConn->m_nCloseReason = int(ECloseReason::Operator);
        if (!strNotice.empty())
            pConn->Send(Protocol::WhisperLine(CChatRoom::kServerNick, strNotice));
        CloseWithDown(pConn.get());
        return true;
    }
    return false;
}
