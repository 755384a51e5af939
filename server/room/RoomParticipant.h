// One member of the room as the room sees it: something lines are delivered
// to and whose input can be held. The room knows its participants only
// through this; a client's connection is one (CClientConnection), and the
// room's own tests have another.
#pragma once

#include "server/room/SharedLine.h"

#include <cstdint>

class IRoomParticipant
{
public:
    virtual ~IRoomParticipant() = default;

    // Unique among the participants of this server, for as long as the server runs.
    virtual uint64_t GetId() const = 0;

    // Queues one whole line for the peer, after every broadcast for it not
    // yet taken from the room's log (CBroadcastLog).
    virtual void Deliver(const CSharedLine& line) = 0;

    // The room's audiences (CBroadcastLog) the peer is in from now on: it
    // takes what the log holds for the old ones first.
    virtual void SetAudience(uint8_t nAudience) = 0;

    // While held, no further line of this participant is run: a command
    // waiting for an answer is never overtaken by the ones after it. Holds
    // nest; the input resumes once every hold is released.
    virtual void HoldInput() = 0;
    virtual void ReleaseInput() = 0;
    virtual bool IsInputHeld() const = 0;

    // An ending participant gets nothing more and none of its lines run any more.
    virtual bool IsEnding() const = 0;

    // Counts the errors logged for this participant, so that one peer cannot
    // flood the log: the count including this one.
    virtual int CountLoggedError() = 0;
};
