/*
 * Reads the targets operators write into bans of one canonical form, keeps them in a single
 * vector, and tells whether an address, a key or a nick is banned. Both address families share one
 * 16-byte comparison, as IPv4 is held in its mapped form. m_mapByMatch holds positions in m_vBans,
 * so whatever takes an entry out has to call Reindex before the next look-up. A ban whose end has
 * come matches nothing even while it is still in the vector, so matching does not rely on Expire
 * having run.
 */
#include "server/operators/BanList.h"

#include "protocol/Nick.h"

#include <algorithm>
#include <charconv>

#include <arpa/inet.h>

namespace {
// Whole bytes are compared first, then the leading bits of the next one. An IPv4 /20 is stored as
// 116 bits: 14 whole bytes and 4 bits, which gives the mask 0xf0.
bool Matches(const SBan& ban, const std::array<unsigned char, 16>& aAddress)
{
    const int nWhole = ban.nBits / 8;
    if (!std::equal(ban.aNet.begin(), ban.aNet.begin() + nWhole, aAddress.begin()))
        return false;
    const int nRest = ban.nBits % 8;
    // With 128 bits nWhole is 16, one past the last byte, so this return also keeps the indexing
    // below in range.
    if (nRest == 0)
        return true;
    const unsigned char cMask = static_cast<unsigned char>(0xff << (8 - nRest));
    return (ban.aNet[size_t(nWhole)] & cMask) == (aAddress[size_t(nWhole)] & cMask);
}

// An end equal to nNow counts as ended, the same boundary Expire uses.
bool Live(const SBan& ban, int64_t nNow)
{
    return ban.nEnd == 0 || ban.nEnd > nNow;
}

// The leading letter keeps nicks and keys apart in the one map. Callers leave address bans out,
// which have no entry there.
std::string MatchKeyOf(const SBan& ban)
{
    return ban.nKind == SBan::NickBan ? "n" + Nick::Key(ban.strMatch) : "k" + ban.strMatch;
}
}  // namespace

bool CBanList::AddressBytes(std::string_view text, std::array<unsigned char, 16>& aBytes)
{
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string str(text);
    in6_addr a6 = {};
    if (::inet_pton(AF_INET6, str.c_str(), &a6) == 1)
    {
        std::copy(a6.s6_addr, a6.s6_addr + 16, aBytes.begin());
        return true;
    }
    in_addr a4 = {};
    if (::inet_pton(AF_INET, str.c_str(), &a4) == 1)
    {
        aBytes = {};
        aBytes[10] = aBytes[11] = 0xff;
        std::copy(reinterpret_cast<const unsigned char*>(&a4), reinterpret_cast<const unsigned char*>(&a4) + 4,
                  aBytes.begin() + 12);
        return true;
    }
    return false;
}

std::optional<std::string> CBanList::NormalizeKey(std::string_view text)
{
    std::string strKey;
    for (const char c : text)
    {
        if (c == ':')
            continue;
        if (c >= '0' && c <= '9')
            strKey += c;
        else if (c >= 'a' && c <= 'f')
            strKey += c;
        else if (c >= 'A' && c <= 'F')
            strKey += char(c - 'A' + 'a');
        else
            return std::nullopt;
        // Stops at the 65th digit, so that overlong text is not gathered to its end.
        if (strKey.size() > 64)
            return std::nullopt;
    }
    if (strKey.size() != 64)
        return std::nullopt;
    return strKey;
}

// ban is written only once all checks have passed, so a refused target leaves it as it came in.
// Its id, reason and times are the caller's to set.
bool CBanList::ParseTarget(std::string_view target, SBan& ban, std::string& strError)
{
    static const char* const kForms =
        "a ban's target is an IP address, an address prefix (203.0.113.0/24, 2001:db8::/48), "
        "nick:NAME or key:FINGERPRINT";
    if (target.starts_with("nick:"))
    {
        const std::string_view nick = target.substr(5);
        if (!Nick::IsValid(nick))
        {
            strError = "not a nick: " + std::string(nick);
            return false;
        }
        ban.nKind = SBan::NickBan;
        ban.strMatch = std::string(nick);
        ban.strTarget = "nick:" + ban.strMatch;
        return true;
    }
    if (target.starts_with("key:"))
    {
        const std::optional<std::string> key = NormalizeKey(target.substr(4));
        if (!key)
        {
            strError = "not a key fingerprint (64 hex digits, colons optional): " + std::string(target.substr(4));
            return false;
        }
        ban.nKind = SBan::KeyBan;
        ban.strMatch = *key;
        ban.strTarget = "key:" + *key;
        return true;
    }
    std::string_view address = target;
    std::optional<int> bits;
    if (const size_t nSlash = target.find('/'); nSlash != std::string_view::npos)
    {
        address = target.substr(0, nSlash);
        const std::string_view digits = target.substr(nSlash + 1);
        int n = -1;
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // from_chars stops at the first character that is no digit, so "24x" is caught by the
        // pointer. "-1" is read as a number and falls at the range check below.
        if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size())
        {
            strError = std::string("not a target: ") + std::string(target) + "; " + kForms;
            return false;
        }
        bits = n;
    }
    std::array<unsigned char, 16> aBytes = {};
    if (address.size() > 64 || !AddressBytes(address, aBytes))
    {
        strError = std::string("not a target: ") + std::string(target) + "; " + kForms;
        return false;
    }
    // The family is told from the text, since the bytes of both look alike once mapped.
    const bool bV4 = address.find(':') == std::string_view::npos;
    const int nMax = bV4 ? 32 : 128;
    const int nBits = bits.value_or(nMax);
    if (nBits < 0 || nBits > nMax || (bits && nBits == 0))
    {
        strError = "a prefix length is 1 to " + std::to_string(nMax) + " for " +
                   (bV4 ? std::string("IPv4") : std::string("IPv6"));
        return false;
    }
    ban.nKind = SBan::Address;
    // The mapped form puts 96 bits before an IPv4 address, so /24 is kept as 120.
    ban.nBits = bV4 ? nBits + 96 : nBits;
    // Host bits are cleared, so that 203.0.113.9/24 bans 203.0.113.0/24.
    for (int i = ban.nBits; i < 128; ++i)
        aBytes[size_t(i / 8)] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
    ban.aNet = aBytes;
    // The target is printed back from the bytes, so that different spellings of one network get
    // the same strTarget, which Add compares.
    char sz[INET6_ADDRSTRLEN] = {};
    if (bV4)
        ::inet_ntop(AF_INET, aBytes.data() + 12, sz, sizeof sz);
    else
        ::inet_ntop(AF_INET6, aBytes.data(), sz, sizeof sz);
    ban.strTarget = sz;
    if (nBits != nMax)
        ban.strTarget += '/' + std::to_string(nBits);
    ban.strMatch.clear();
    return true;
}

bool CBanList::Add(SBan ban, std::string& strError, uint64_t* pId)
{
    for (const SBan& other : m_vBans)
    {
        // Nick bans are compared by Nick::Key too, so two spellings with one key cannot both enter
        // and share a map entry.
        if (other.strTarget == ban.strTarget ||
            (ban.nKind != SBan::Address && other.nKind == ban.nKind && MatchKeyOf(other) == MatchKeyOf(ban)))
        {
            strError = ban.strTarget + " is banned already (id " + std::to_string(other.nId) + ")";
            return false;
        }
    }
    if (m_vBans.size() >= kMaxBans)
    {
        strError = "the ban list is full (" + std::to_string(kMaxBans) + " bans); remove some first";
        return false;
    }
    // Id 0 means none was given. A ban that brings its own moves the counter past it: with 5 next,
    // adding id 9 makes 10 the next.
    if (ban.nId == 0)
        ban.nId = m_nNextId;
    m_nNextId = std::max(m_nNextId, ban.nId + 1);
    if (pId)
        *pId = ban.nId;
    // The size before push_back is the index the ban is about to get.
    if (ban.nKind != SBan::Address)
        m_mapByMatch[MatchKeyOf(ban)] = m_vBans.size();
    m_vBans.push_back(std::move(ban));
    return true;
}

bool CBanList::Remove(uint64_t nId)
{
    const auto it = std::find_if(m_vBans.begin(), m_vBans.end(), [nId](const SBan& ban) { return ban.nId == nId; });
    if (it == m_vBans.end())
        return false;
    // Later bans move down by one here, so the map is wrong until Reindex has run.
    m_vBans.erase(it);
    Reindex();
    return true;
}

size_t CBanList::Expire(int64_t nNow)
{
    const size_t nRemoved =
        std::erase_if(m_vBans, [nNow](const SBan& ban) { return ban.nEnd != 0 && ban.nEnd <= nNow; });
    if (nRemoved > 0)
        Reindex();
    return nRemoved;
}

void CBanList::Reindex()
{
    m_mapByMatch.clear();
    for (size_t i = 0; i < m_vBans.size(); ++i)
    {
        if (m_vBans[i].nKind != SBan::Address)
            m_mapByMatch[MatchKeyOf(m_vBans[i])] = i;
    }
}

// Of several bans that match, the first in the list wins, not the longest prefix. The pointer goes
// into m_vBans and holds only until the list changes.
const SBan* CBanList::MatchAddress(std::string_view address, int64_t nNow) const
{
    std::array<unsigned char, 16> aBytes = {};
    if (!AddressBytes(address, aBytes))
        return nullptr;
    for (const SBan& ban : m_vBans)
    {
        if (ban.nKind == SBan::Address && Live(ban, nNow) && Matches(ban, aBytes))
            return &ban;
    }
    return nullptr;
}

// The key is looked up as given, without NormalizeKey, so it must already be in that form to
// match.
const SBan* CBanList::MatchKey(std::string_view key, int64_t nNow) const
{
    if (key.empty())
        return nullptr;
    const auto it = m_mapByMatch.find("k" + std::string(key));
    return it != m_mapByMatch.end() && Live(m_vBans[it->second], nNow) ? &m_vBans[it->second] : nullptr;
}

const SBan* CBanList::MatchNick(std::string_view nick, int64_t nNow) const
{
    const auto it = m_mapByMatch.find("n" + Nick::Key(nick));
    return it != m_mapByMatch.end() && Live(m_vBans[it->second], nNow) ? &m_vBans[it->second] : nullptr;
}
