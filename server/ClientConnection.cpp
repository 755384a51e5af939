#include "server/ClientConnection.h"

#include <QTcpSocket>

CClientConnection::CClientConnection(IConnectionOwner* pOwner, quint64 nId, QTcpSocket* pSocket,
                                     qsizetype nMaxLine)
    : m_pOwner(pOwner)
    , m_nId(nId)
    , m_pSocket(pSocket)
    , m_reader(nMaxLine)
{
}

void CClientConnection::Send(const QByteArray& baLine)
{
    if (m_bEnding || m_pSocket->state() != QAbstractSocket::ConnectedState)
        return;
    m_pSocket->write(baLine);
    if (m_pSocket->bytesToWrite() > kMaxOutput)
        m_pOwner->EndConnection(this, "not reading: output passed 1 MiB");
}

void CClientConnection::ReleaseInput()
{
    Q_ASSERT(m_nHolds > 0);
    if (--m_nHolds == 0 && m_bStoppedAtHold)
    {
        m_bStoppedAtHold = false;
        m_pOwner->ResumeInput(this);
    }
}
