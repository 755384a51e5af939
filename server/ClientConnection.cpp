#include "server/ClientConnection.h"

CClientConnection::CClientConnection(quint64 nId, QTcpSocket* pSocket, qsizetype nMaxLine)
    : m_nId(nId)
    , m_pSocket(pSocket)
    , m_reader(nMaxLine)
{
}
