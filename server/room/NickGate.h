// Who may hold which nick, beyond the room's own rule that a nick is held by
// one member at a time: nicks that belong to a key, nicks an operator has
// banned, and the name the server itself speaks under. The room asks before
// it claims a nick for a member, and tells when a member of this server has
// come to hold a nick or has given one up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class INickGate
{
public:
    virtual ~INickGate() = default;

    // Whether the member on connection nConn may claim nick. When not,
    // strNotice may be set to a line of text the member is whispered, as
    // the server, before its ERROR 1.
    virtual bool MayHold(uint64_t nConn, std::string_view nick, std::string& strNotice) = 0;
    // The member on nConn holds nick now (JOIN or NICK went through).
    virtual void Held(uint64_t nConn, const std::string& strNick) = 0;
    // The member on nConn no longer holds nick (left, renamed or gone).
    virtual void Released(uint64_t nConn, const std::string& strNick) = 0;
};
