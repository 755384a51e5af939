// The room's shared state for a server that runs alone: everything in this
// process, every operation answered and every event applied before the call
// returns.
#pragma once

#include "server/RoomBackend.h"

#include <QHash>

#include <vector>

class CLocalBackend : public IRoomBackend
{
public:
    void SetListener(IRoomListener* pListener) override { m_pListener = pListener; }

    void Join(quint64 nConn, const QByteArray& baNick, ClaimAnswer answer) override;
    void Rename(quint64 nConn, const QByteArray& baOld, const QByteArray& baNew,
                ClaimAnswer answer) override;
    void Say(quint64 nConn, const QByteArray& baNick, const QByteArray& baText, Done done) override;
    void Leave(quint64 nConn, const QByteArray& baNick, bool bDisconnected, Done done) override;
    void Whisper(const QByteArray& baFrom, const QByteArray& baTarget, const QByteArray& baText,
                 FoundAnswer answer) override;
    void List(ListAnswer answer) override;

private:
    struct SMember
    {
        quint64 nConn;
        QByteArray baNick;
    };

    // Whether baNick is free for nConn: unheld, or held by nConn itself.
    bool IsFreeFor(quint64 nConn, const QByteArray& baNick) const;

    IRoomListener* m_pListener = nullptr;
    std::vector<SMember> m_vJoined;   // in the order they joined
    QHash<QByteArray, quint64> m_mapHolders;   // Nick::Key -> connection
};
