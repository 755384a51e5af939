/*
 * Keeps a map from a nick's key to its owner and decides when an ownership begins, is renewed and
 * ends. Hold and Let record a connection taking and leaving a nick, and the time of leaving starts
 * the countdown that Lapsed measures. Find hides lapsed entries without erasing them; Sweep or the
 * next Hold on that nick removes them. Restore and Mirror write entries directly, past Hold's
 * bounds.
 */
#include "server/operators/OwnerBook.h"

#include "protocol/Nick.h"

#include <algorithm>
#include <tuple>

bool COwnerBook::Lapsed(const SOwner& owner, int64_t nNow) const
{
    // A nick held here cannot lapse, however old nLastHeld is.
    if (owner.nHeldBy != 0)
        return false;
    // With a length of 3600 and nLastHeld 1000, the ownership ends at 4600 exactly, or at 4720 if
    // it was held elsewhere.
    return nNow - owner.nLastHeld >= m_nLength + (owner.bHeldElsewhere ? kHeldElsewhereSlack : 0);
}

const SOwner* COwnerBook::Find(std::string_view nick, int64_t nNow) const
{
    const auto it = m_mapOwners.find(Nick::Key(nick));
    return it == m_mapOwners.end() || Lapsed(it->second, nNow) ? nullptr : &it->second;
}

bool COwnerBook::Hold(std::string_view nick, const std::string& strKey, uint64_t nConn, int64_t nNow,
                      std::string* pEvicted)
{
    const std::string strNickKey = Nick::Key(nick);
    const auto it = m_mapOwners.find(strNickKey);
    if (it != m_mapOwners.end() && !Lapsed(it->second, nNow))
    {
        SOwner& owner = it->second;
        if (owner.strKey == strKey)
        {
            owner.strNick = std::string(nick);
            owner.nLastHeld = nNow;
            owner.nHeldBy = nConn;
            owner.bHeldElsewhere = false;
            owner.nSeq = ++m_nSeq;
        }
        // True also when another key owns the nick: nothing is changed then, so true does not mean
        // that strKey is the owner.
        return true;
    }
    // The entry here has lapsed; it must go first, since emplace below would not replace it and it
    // would count towards both bounds.
    if (it != m_mapOwners.end())
        m_mapOwners.erase(it);
    // The key's own nicks: past the bound, the one held longest ago goes.
    std::vector<std::unordered_map<std::string, SOwner>::iterator> vOwn;
    for (auto itOwn = m_mapOwners.begin(); itOwn != m_mapOwners.end(); ++itOwn)
    {
        if (itOwn->second.strKey == strKey)
            vOwn.push_back(itOwn);
    }
    if (vOwn.size() >= kMaxPerKey)
    {
        const auto itOldest = std::min_element(vOwn.begin(), vOwn.end(), [](const auto& a, const auto& b) {
            // Held ones last: one held now is never the oldest.
            return std::make_tuple(a->second.nHeldBy != 0, a->second.nLastHeld, a->second.nSeq) <
                   std::make_tuple(b->second.nHeldBy != 0, b->second.nLastHeld, b->second.nSeq);
        });
        if (pEvicted)
            *pEvicted = (*itOldest)->first;
        // One goes before one is added, so a key with 8 nicks still has 8 afterwards.
        m_mapOwners.erase(*itOldest);
    }
    if (m_mapOwners.size() >= kMaxOwners)
        return false;
    m_mapOwners.emplace(strNickKey, SOwner{std::string(nick), strKey, nNow, nConn, false, ++m_nSeq});
    return true;
}

void COwnerBook::Let(std::string_view nick, uint64_t nConn, int64_t nNow)
{
    const auto it = m_mapOwners.find(Nick::Key(nick));
    // A connection that is not the recorded holder must not end the current holder's hold.
    if (it == m_mapOwners.end() || it->second.nHeldBy != nConn)
        return;
    it->second.nHeldBy = 0;
    it->second.nLastHeld = nNow;
    it->second.nSeq = ++m_nSeq;
}

bool COwnerBook::Release(std::string_view nick)
{
    return m_mapOwners.erase(Nick::Key(nick)) > 0;
}

bool COwnerBook::Sweep(int64_t nNow)
{
    bool bChanged = false;
    for (auto it = m_mapOwners.begin(); it != m_mapOwners.end();)
    {
        if (Lapsed(it->second, nNow))
        {
            it = m_mapOwners.erase(it);
            bChanged = true;
            continue;
        }
        if (it->second.nHeldBy != 0 && it->second.nLastHeld != nNow)
        {
            // Keeps the time fresh during a long hold, because Restore drops the holder and the
            // lapse then counts from nLastHeld.
            it->second.nLastHeld = nNow;
            bChanged = true;
        }
        ++it;
    }
    return bChanged;
}

void COwnerBook::Restore(SOwner owner)
{
    // A holder left set would keep the entry from ever lapsing.
    owner.nHeldBy = 0;
    const std::string strKey = Nick::Key(owner.strNick);
    m_mapOwners[strKey] = std::move(owner);
}

std::vector<const SOwner*> COwnerBook::GetOwners() const
{
    std::vector<const SOwner*> v;
    v.reserve(m_mapOwners.size());
    for (const auto& [strKey, owner] : m_mapOwners)
        v.push_back(&owner);
    // The pointers lead into the map and hold only until their entry is erased; Copy's result has
    // no such tie.
    std::sort(v.begin(), v.end(), [](const SOwner* a, const SOwner* b) { return a->strNick < b->strNick; });
    return v;
}

std::vector<SOwner> COwnerBook::Copy() const
{
    std::vector<SOwner> v;
    v.reserve(m_mapOwners.size());
    for (const auto& [strKey, owner] : m_mapOwners)
        v.push_back(owner);
    return v;
}

void COwnerBook::Mirror(const std::string& strNickKey, const SOwner* pOwner)
{
    const auto it = m_mapOwners.find(strNickKey);
    if (!pOwner)
    {
        if (it != m_mapOwners.end())
            m_mapOwners.erase(it);
        return;
    }
    SOwner owner = *pOwner;
    // The local hold survives only if the key is the same; a different owner replaces the entry,
    // holder included.
    if (it != m_mapOwners.end() && it->second.strKey == owner.strKey && it->second.nHeldBy != 0)
    {
        owner.nHeldBy = it->second.nHeldBy;
        owner.bHeldElsewhere = false;
    }
    m_mapOwners[strNickKey] = std::move(owner);
}

const SOwner* COwnerBook::FindByKey(const std::string& strNickKey) const
{
    const auto it = m_mapOwners.find(strNickKey);
    return it == m_mapOwners.end() ? nullptr : &it->second;
}
