/*
 * Answers the room's operations from memory, before the call returns. Two records must change
 * together: the map from nick key to connection decides who holds a nick and where a whisper goes,
 * while the vector keeps the joined members in order for listing. A change is recorded first, then
 * applied through the listener, and only then answered, so a listener must be set before anyone
 * joins.
 */
#include "server/LocalBackend.h"

#include "server/Nick.h"

#include <algorithm>

// A nick the connection itself holds counts as free, so it may change to another spelling with the
// same key.
bool CLocalBackend::IsFreeFor(uint64_t nConn, const std::string& strNick) const
{
    const auto it = m_mapHolders.find(Nick::Key(strNick));
    return it == m_mapHolders.end() || it->second == nConn;
}

void CLocalBackend::Join(uint64_t nConn, const std::string& strNick, ClaimAnswer answer)
{
    if (!IsFreeFor(nConn, strNick))
    {
        answer(Taken);
        return;
    }
    m_mapHolders[Nick::Key(strNick)] = nConn;
    m_vJoined.push_back({nConn, strNick});
    SRoomEvent event;
    event.nKind = SRoomEvent::Join;
    event.nLocalConn = nConn;
    event.strNick = strNick;
    m_pListener->ApplyEvent(event);
    answer(Claimed);
}

void CLocalBackend::Rename(uint64_t nConn, const std::string& strOld, const std::string& strNew,
                           ClaimAnswer answer)
{
    if (!IsFreeFor(nConn, strNew))
    {
        answer(Taken);
        return;
    }
    // The old key goes first: when both spellings give the same key, erasing after the insert
    // would leave the member with no claim.
    m_mapHolders.erase(Nick::Key(strOld));
    m_mapHolders[Nick::Key(strNew)] = nConn;
    for (SMember& member : m_vJoined)
    {
        if (member.nConn == nConn)
            member.strNick = strNew;
    }
    SRoomEvent event;
    event.nKind = SRoomEvent::Nick;
    event.nLocalConn = nConn;
    event.strNick = strOld;
    event.strNewNick = strNew;
    m_pListener->ApplyEvent(event);
    answer(Claimed);
}

void CLocalBackend::Say(uint64_t nConn, const std::string& strNick, std::string_view text, Done done)
{
    SRoomEvent event;
    event.nKind = SRoomEvent::Say;
    event.nLocalConn = nConn;
    event.strNick = strNick;
    event.strText = text;
    m_pListener->ApplyEvent(event);
    done();
}

void CLocalBackend::Leave(uint64_t nConn, const std::string& strNick, bool bDisconnected, Done done)
{
    // The claim is erased by nick alone, without looking at its holder, so strNick must be the
    // nick nConn holds now.
    m_mapHolders.erase(Nick::Key(strNick));
    std::erase_if(m_vJoined, [nConn](const SMember& m) { return m.nConn == nConn; });
    SRoomEvent event;
    event.nKind = bDisconnected ? SRoomEvent::Disconnect : SRoomEvent::Bye;
    event.nLocalConn = nConn;
    event.strNick = strNick;
    m_pListener->ApplyEvent(event);
    done();
}

void CLocalBackend::Whisper(const std::string& strFrom, std::string_view target,
                            std::string_view text, FoundAnswer answer)
{
    const auto it = m_mapHolders.find(Nick::Key(target));
    if (it == m_mapHolders.end())
    {
        answer(false);
        return;
    }
    m_pListener->DeliverWhisper(it->second, strFrom, text);
    answer(true);
}

void CLocalBackend::List(ListAnswer answer)
{
    std::vector<std::string> vNicks;
    vNicks.reserve(m_vJoined.size());
    for (const SMember& member : m_vJoined)
        vNicks.push_back(member.strNick);
    answer(vNicks);
}
