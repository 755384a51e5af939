/*
 * Keeps the room's members in two maps: m_mapByKey leads from a nick's key to a join number,
 * m_mapMembers from that number to the member. Add, Rename, Remove and Clear change them together,
 * and lookups by nick pass through both.
 */
#include "server/room/MemberList.h"

#include "protocol/Nick.h"

bool CMemberList::Add(long long nJoin, SMember member)
{
    std::string strKey = Nick::Key(member.strNick);
    // Both checks come before either insertion, so a refused Add changes nothing.
    if (m_mapByKey.count(strKey) || m_mapMembers.count(nJoin))
        return false;
    m_mapByKey.emplace(std::move(strKey), nJoin);
    m_mapMembers.emplace(nJoin, std::move(member));
    return true;
}

bool CMemberList::Rename(const std::string& strOldKey, std::string_view strNew)
{
    const auto it = m_mapByKey.find(strOldKey);
    if (it == m_mapByKey.end())
        return false;
    std::string strNewKey = Nick::Key(strNew);
    // A new spelling with the same key is let through, as the entry found is the member's own.
    if (strNewKey != strOldKey && m_mapByKey.count(strNewKey))
        return false;
    // Copied out because erasing the entry invalidates it.
    const long long nJoin = it->second;
    m_mapByKey.erase(it);
    m_mapByKey.emplace(std::move(strNewKey), nJoin);
    m_mapMembers[nJoin].strNick = strNew;
    return true;
}

bool CMemberList::Remove(const std::string& strKey)
{
    const auto it = m_mapByKey.find(strKey);
    if (it == m_mapByKey.end())
        return false;
    // Goes first, while the entry still supplies the join number.
    m_mapMembers.erase(it->second);
    m_mapByKey.erase(it);
    return true;
}

void CMemberList::Clear()
{
    m_mapMembers.clear();
    m_mapByKey.clear();
}

const CMemberList::SMember* CMemberList::FindByKey(const std::string& strKey) const
{
    const auto it = m_mapByKey.find(strKey);
    if (it == m_mapByKey.end())
        return nullptr;
    const auto itMember = m_mapMembers.find(it->second);
    return itMember == m_mapMembers.end() ? nullptr : &itMember->second;
}

const CMemberList::SMember* CMemberList::Find(std::string_view nick) const
{
    return FindByKey(Nick::Key(nick));
}

bool CMemberList::IsHeldByOther(const std::string& strKey, const std::string& strNode, uint64_t nConn) const
{
    const SMember* pMember = FindByKey(strKey);
    // False for a nick nobody holds; node and connection must both match for it to count as one's
    // own.
    return pMember && !(pMember->strNode == strNode && pMember->nConn == nConn);
}

std::vector<std::string> CMemberList::Nicks() const
{
    std::vector<std::string> vNicks;
    vNicks.reserve(m_mapMembers.size());
    for (const auto& [nJoin, member] : m_mapMembers)
        vNicks.push_back(member.strNick);
    return vNicks;
}
