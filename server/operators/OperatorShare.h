// Where operators' rules are shared when several servers run one room: the
// owners of nicks and the bans live there (in Redis), every node keeps a
// copy it matches against, and commands reach the node they concern.
//
// The share writes what this node's members do (a nick held, a nick let
// go) and what its operators decide, and tells the node's COperators of
// every change (its own included) within a second, through its Mirror
// calls. While the share is not up, the copy stays as it last was and is
// still enforced, and operators' commands that change it are refused.
#pragma once

#include "server/operators/BanList.h"
#include "server/operators/OwnerBook.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One connection as who shows it.
struct SWhoRow
{
    uint64_t nId = 0;
    std::string strNick;  // empty when none
    std::string strAddress;
    std::string strTransport;
    std::string strKey;   // empty when none
    std::string strNode;  // empty on a single server
    int64_t nSince = 0;
    uint64_t nLines = 0;
    bool bSlowed = false;
};

class IOperatorShare
{
public:
    using Done = std::function<void(bool bOk, const std::string& strError)>;
    using BanDone = std::function<void(bool bOk, uint64_t nId, const std::string& strError)>;
    using WhoDone = std::function<void(std::vector<SWhoRow> vRows)>;

    virtual ~IOperatorShare() = default;

    // This node's name, as who shows it.
    virtual std::string GetNodeName() const = 0;
    virtual bool IsUp() const = 0;

    // A member of this node holds owner.strNick (its owner, or its owner
    // now when nobody owned it), or has let it go; strNickKey is its Nick::Key.
    virtual void Held(const std::string& strNickKey, const SOwner& owner, int64_t nLength) = 0;
    virtual void Let(const std::string& strNickKey, const SOwner& owner) = 0;
    // Ends an ownership everywhere.
    virtual void Release(const std::string& strNickKey, Done done) = 0;
    // Adds a ban (its id is given by the share) or removes one, everywhere.
    virtual void AddBan(const SBan& ban, BanDone done) = 0;
    virtual void RemoveBan(uint64_t nId, Done done) = 0;
    // Has the node whose member holds strNick kick it; false in done when
    // no node has one.
    virtual void Kick(const std::string& strNick, const std::string& strReason, Done done) = 0;
    // Every connection of every node, as each last told it (within a second).
    virtual void Who(WhoDone done) = 0;
};
