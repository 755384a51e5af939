// One peer of the chat server: its socket, its framing state and whether and
// under which nick it has joined. The server decides everything else.
#pragma once

#include "server/LineReader.h"

#include <QByteArray>

class QTcpSocket;

class CClientConnection
{
public:
    CClientConnection(quint64 nId, QTcpSocket* pSocket, qsizetype nMaxLine);

    quint64 GetId() const { return m_nId; }
    QTcpSocket* GetSocket() const { return m_pSocket; }
    CLineReader& GetReader() { return m_reader; }

    bool IsJoined() const { return !m_baNick.isEmpty(); }
    const QByteArray& GetNick() const { return m_baNick; }
    void SetNick(const QByteArray& baNick) { m_baNick = baNick; }

    // An ending connection gets nothing more and is removed at the next
    // opportunity; set once, never cleared.
    bool IsEnding() const { return m_bEnding; }
    void SetEnding() { m_bEnding = true; }

    // Counts the errors logged for this peer, so that one peer cannot flood the log.
    int CountLoggedError() { return ++m_nLoggedErrors; }

private:
    quint64 m_nId;
    QTcpSocket* m_pSocket;
    CLineReader m_reader;
    QByteArray m_baNick;
    bool m_bEnding = false;
    int m_nLoggedErrors = 0;
};
