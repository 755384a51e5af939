// The room's shared state for a server that runs alone: everything in this
// process, every operation answered and every event applied before the call
// returns.
#pragma once

#include "server/room/MemberList.h"
#include "server/room/RoomBackend.h"

class CLocalBackend : public IRoomBackend
{
public:
    void SetListener(IRoomListener* pListener) override { m_pListener = pListener; }

    void Join(uint64_t nConn, const std::string& strNick, ClaimAnswer answer) override;
    void Rename(uint64_t nConn, const std::string& strOld, const std::string& strNew, ClaimAnswer answer) override;
    void Say(uint64_t nConn, const std::string& strNick, std::string_view text, Done done) override;
    void Leave(uint64_t nConn, const std::string& strNick, bool bDisconnected, Done done) override;
    void Whisper(const std::string& strFrom, std::string_view target, std::string_view text,
                 FoundAnswer answer) override;
    void List(ListAnswer answer) override;

private:
    IRoomListener* m_pListener = nullptr;
    CMemberList m_members;  // every member lives here, on node ""
    long long m_nJoins = 0;
};
