#include "server/LocalBackend.h"

#include "server/Nick.h"

#include <algorithm>

bool CLocalBackend::IsFreeFor(quint64 nConn, const QByteArray& baNick) const
{
    const auto it = m_mapHolders.constFind(Nick::Key(baNick));
    return it == m_mapHolders.constEnd() || it.value() == nConn;
}

void CLocalBackend::Join(quint64 nConn, const QByteArray& baNick, ClaimAnswer answer)
{
    if (!IsFreeFor(nConn, baNick))
    {
        answer(Taken);
        return;
    }
    m_mapHolders.insert(Nick::Key(baNick), nConn);
    m_vJoined.push_back({nConn, baNick});
    SRoomEvent event;
    event.nKind = SRoomEvent::Join;
    event.nLocalConn = nConn;
    event.baNick = baNick;
    m_pListener->ApplyEvent(event);
    answer(Claimed);
}

void CLocalBackend::Rename(quint64 nConn, const QByteArray& baOld, const QByteArray& baNew,
                           ClaimAnswer answer)
{
    if (!IsFreeFor(nConn, baNew))
    {
        answer(Taken);
        return;
    }
    m_mapHolders.remove(Nick::Key(baOld));
    m_mapHolders.insert(Nick::Key(baNew), nConn);
    for (SMember& member : m_vJoined)
    {
        if (member.nConn == nConn)
            member.baNick = baNew;
    }
    SRoomEvent event;
    event.nKind = SRoomEvent::Nick;
    event.nLocalConn = nConn;
    event.baNick = baOld;
    event.baNewNick = baNew;
    m_pListener->ApplyEvent(event);
    answer(Claimed);
}

void CLocalBackend::Say(quint64 nConn, const QByteArray& baNick, const QByteArray& baText, Done done)
{
    SRoomEvent event;
    event.nKind = SRoomEvent::Say;
    event.nLocalConn = nConn;
    event.baNick = baNick;
    event.baText = baText;
    m_pListener->ApplyEvent(event);
    done();
}

void CLocalBackend::Leave(quint64 nConn, const QByteArray& baNick, bool bDisconnected, Done done)
{
    m_mapHolders.remove(Nick::Key(baNick));
    m_vJoined.erase(std::remove_if(m_vJoined.begin(), m_vJoined.end(),
                                   [nConn](const SMember& m) { return m.nConn == nConn; }),
                    m_vJoined.end());
    SRoomEvent event;
    event.nKind = bDisconnected ? SRoomEvent::Disconnect : SRoomEvent::Bye;
    event.nLocalConn = nConn;
    event.baNick = baNick;
    m_pListener->ApplyEvent(event);
    done();
}

void CLocalBackend::Whisper(const QByteArray& baFrom, const QByteArray& baTarget,
                            const QByteArray& baText, FoundAnswer answer)
{
    const auto it = m_mapHolders.constFind(Nick::Key(baTarget));
    if (it == m_mapHolders.constEnd())
    {
        answer(false);
        return;
    }
    m_pListener->DeliverWhisper(it.value(), baFrom, baText);
    answer(true);
}

void CLocalBackend::List(ListAnswer answer)
{
    QList<QByteArray> listNicks;
    listNicks.reserve(qsizetype(m_vJoined.size()));
    for (const SMember& member : m_vJoined)
        listNicks.append(member.baNick);
    answer(listNicks);
}
