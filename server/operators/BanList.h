// The operators' bans: by address, by address prefix, by nick and by key.
// Matching happens when a connection comes in (address, key) and when a
// nick is claimed (nick), never per line said; address bans are walked,
// nick and key bans are looked up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct SBan
{
    enum Kind
    {
        Address,  // one address, or a prefix of them
        NickBan,
        KeyBan,
    };

    uint64_t nId = 0;
    Kind nKind = Address;
    // As shown and stored: "203.0.113.7", "203.0.113.0/24", "2001:db8::/48",
    // "nick:NAME", "key:HEX" (64 lower-case hex digits).
    std::string strTarget;
    std::string strReason;  // may be empty
    int64_t nSince = 0;     // seconds since the epoch
    int64_t nEnd = 0;       // when it ends; 0 until removed

    // An address ban's network, IPv4 as IPv4-mapped IPv6, and its length.
    std::array<unsigned char, 16> aNet = {};
    int nBits = 128;
    // A nick ban's nick (its key is taken when matching), a key ban's key.
    std::string strMatch;
};

class CBanList
{
public:
    // Past this many, a new ban is refused until some are removed: a list
    // this long is a mistake or an attack, and each address ban is looked
    // at once per connection that comes in.
    static constexpr size_t kMaxBans = 10000;
    static constexpr size_t kMaxReason = 200;

    // Reads an operator's TARGET into ban (its kind, canonical target and
    // match); false with strError telling what a target may be.
    static bool ParseTarget(std::string_view target, SBan& ban, std::string& strError);
    // A key fingerprint as operators may write it (any case, colons
    // optional), as 64 lower-case hex digits; nothing when it is none.
    static std::optional<std::string> NormalizeKey(std::string_view text);
    // A numeric IPv4 or IPv6 address as 16 bytes (IPv4 mapped); false for anything else.
    static bool AddressBytes(std::string_view text, std::array<unsigned char, 16>& aBytes);

    // Adds ban (its id set from the next one unless it has one); false with
    // strError when the list is full or its target is banned already.
    bool Add(SBan ban, std::string& strError, uint64_t* pId = nullptr);
    bool Remove(uint64_t nId);
    // Removes the bans whose end is at or before nNow; how many.
    size_t Expire(int64_t nNow);

    // The ban that matches, or null; a ban ended by nNow matches nothing.
    const SBan* MatchAddress(std::string_view address, int64_t nNow) const;
    const SBan* MatchKey(std::string_view key, int64_t nNow) const;
    const SBan* MatchNick(std::string_view nick, int64_t nNow) const;

    const std::vector<SBan>& GetBans() const { return m_vBans; }
    size_t GetCount() const { return m_vBans.size(); }
    uint64_t GetNextId() const { return m_nNextId; }
    void SetNextId(uint64_t nId) { m_nNextId = nId; }

private:
    void Reindex();

    std::vector<SBan> m_vBans;                             // in the order they were added
    std::unordered_map<std::string, size_t> m_mapByMatch;  // nick key or key -> index
    uint64_t m_nNextId = 1;
};
