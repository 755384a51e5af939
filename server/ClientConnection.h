// One peer of the chat server: its socket, its framing state, its output and
// whether its input is held. It knows nothing of the room's rules.
#pragma once

#include "server/LineReader.h"

#include <QByteArray>

class CClientConnection;
class QTcpSocket;

// What a connection tells the server that owns it.
class IConnectionOwner
{
public:
    virtual ~IConnectionOwner() = default;
    // The connection must end; the owner removes it once the current callback is over.
    virtual void EndConnection(CClientConnection* pConn, const char* pszWhy) = 0;
    // Input that was held while lines waited may be read again.
    virtual void ResumeInput(CClientConnection* pConn) = 0;
};

class CClientConnection
{
public:
    static constexpr qint64 kMaxOutput = 1024 * 1024;

    CClientConnection(IConnectionOwner* pOwner, quint64 nId, QTcpSocket* pSocket, qsizetype nMaxLine);

    quint64 GetId() const { return m_nId; }
    QTcpSocket* GetSocket() const { return m_pSocket; }
    CLineReader& GetReader() { return m_reader; }

    // Queues one whole line; a connection that lets its output pass the bound is ended.
    void Send(const QByteArray& baLine);

    // While held, no further line of this peer is run: a command waiting for
    // an answer is never overtaken by the ones after it. Holds nest.
    void HoldInput() { ++m_nHolds; }
    void ReleaseInput();
    bool IsInputHeld() const { return m_nHolds > 0; }
    // The reader stopped at a hold and waits for ReleaseInput.
    void SetStoppedAtHold() { m_bStoppedAtHold = true; }

    // An ending connection gets nothing more and is removed at the next
    // opportunity; set once, never cleared.
    bool IsEnding() const { return m_bEnding; }
    void SetEnding() { m_bEnding = true; }

    // Counts the errors logged for this peer, so that one peer cannot flood the log.
    int CountLoggedError() { return ++m_nLoggedErrors; }

private:
    IConnectionOwner* m_pOwner;
    quint64 m_nId;
    QTcpSocket* m_pSocket;
    CLineReader m_reader;
    int m_nHolds = 0;
    bool m_bStoppedAtHold = false;
    bool m_bEnding = false;
    int m_nLoggedErrors = 0;
};
