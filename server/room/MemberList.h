// Who has joined the room, in the order they joined, and who holds which
// nick. Both backends keep the room's members here: alone, the list is the
// room's truth; in a cluster it is this node's copy of the list in Redis,
// kept up to date by the room's events.
//
// Each member has a join number, larger for a later join; the list is in the
// order of those numbers. A member lives on a node (empty for a server that
// runs alone) under the id of its connection there. A nick is held by at most
// one member, compared by Nick::Key.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CMemberList
{
public:
    struct SMember
    {
        std::string strNode;
        uint64_t nConn = 0;
        std::string strNick;
    };

    // Adds a member under nJoin; false (and nothing changed) when its nick is
    // held or the number is taken.
    bool Add(long long nJoin, SMember member);
    // Gives the member holding strOldKey the nick strNew, in its place; false
    // (and nothing changed) when nobody holds strOldKey or another member
    // holds strNew.
    bool Rename(const std::string& strOldKey, std::string_view strNew);
    // Takes the member holding strKey out; false when nobody holds it.
    bool Remove(const std::string& strKey);
    void Clear();

    // The member holding the nick with this key, or null.
    const SMember* FindByKey(const std::string& strKey) const;
    const SMember* Find(std::string_view nick) const;
    // Whether strKey is held by another member than (strNode, nConn).
    bool IsHeldByOther(const std::string& strKey, const std::string& strNode, uint64_t nConn) const;

    size_t Size() const { return m_mapMembers.size(); }
    bool IsEmpty() const { return m_mapMembers.empty(); }
    long long LastJoin() const { return m_mapMembers.empty() ? 0 : m_mapMembers.rbegin()->first; }
    // Every member's nick, in join order: what LIST answers.
    std::vector<std::string> Nicks() const;
    // By join number, in join order.
    const std::map<long long, SMember>& Members() const { return m_mapMembers; }

private:
    std::map<long long, SMember> m_mapMembers;              // by join number: the join order
    std::unordered_map<std::string, long long> m_mapByKey;  // Nick::Key -> join number
};
