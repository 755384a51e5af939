/*
 * Carries out each operation on m_members at once and reports it to the listener as an event. The
 * event is applied before the answer or done is called, so the room's state is up to date when a
 * callback runs. SetListener must come before any operation that applies an event.
 */
#include "server/room/LocalBackend.h"

#include "protocol/Nick.h"

void CLocalBackend::Join(uint64_t nConn, const std::string& strNick, ClaimAnswer answer)
{
    // The number is used up only if Add succeeds: after joins 1 and 2, a refused one leaves 3 for
    // the next.
    if (!m_members.Add(m_nJoins + 1, {std::string(), nConn, strNick}))
    {
        answer(Taken);
        return;
    }
    ++m_nJoins;
    SRoomEvent event;
    event.nKind = SRoomEvent::Join;
    event.nLocalConn = nConn;
    event.strNick = strNick;
    m_pListener->ApplyEvent(event);
    answer(Claimed);
}

void CLocalBackend::Rename(uint64_t nConn, const std::string& strOld, const std::string& strNew, ClaimAnswer answer)
{
    if (!m_members.Rename(Nick::Key(strOld), strNew))
    {
        answer(Taken);
        return;
    }
    SRoomEvent event;
    event.nKind = SRoomEvent::Nick;
    event.nLocalConn = nConn;
    // strOld may refer to the peer's own nick, which ApplyEvent overwrites, so the event needs its
    // copy first.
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
    const std::string strKey = Nick::Key(strNick);
    // A nick that another connection holds by now stays with it; the event goes out regardless.
    if (!m_members.IsHeldByOther(strKey, std::string(), nConn))
        m_members.Remove(strKey);
    SRoomEvent event;
    event.nKind = bDisconnected ? SRoomEvent::Disconnect : SRoomEvent::Bye;
    event.nLocalConn = nConn;
    event.strNick = strNick;
    m_pListener->ApplyEvent(event);
    done();
}

void CLocalBackend::Whisper(const std::string& strFrom, std::string_view target, std::string_view text,
                            FoundAnswer answer)
{
    const CMemberList::SMember* pMember = m_members.Find(target);
    if (!pMember)
    {
        answer(false);
        return;
    }
    m_pListener->DeliverWhisper(pMember->nConn, strFrom, text);
    answer(true);
}

void CLocalBackend::List(ListAnswer answer)
{
    answer(m_members.Nicks());
}
