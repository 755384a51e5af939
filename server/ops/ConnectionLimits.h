// Limits that keep one peer, or one address, from crowding out the rest.
// Neither ever closes a quiet connection: the line rate only makes the server
// read a fast sender less often, and the address count only refuses new
// connections.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

struct sockaddr;

// A token bucket of lines: nRate a second, at most nBurst in a row. It starts
// full. A connection whose bucket is empty is not read until a token has come
// back, so its lines wait in its socket and TCP slows its sender; none is lost.
class CLineRate
{
public:
    // nRate 0 turns the limit off.
    void Configure(int64_t nRate, int64_t nBurst, int64_t nNowMs);
    bool IsLimited() const { return m_nRate > 0; }
    // Whether a whole line may run now; refills from the time passed.
    bool MayTake(int64_t nNowMs);
    void Take();
    // Milliseconds until a whole token is back, at least 1.
    int64_t WaitMs() const;
    // Whether the bucket is full at nNowMs (it then holds nothing worth keeping).
    bool IsFull(int64_t nNowMs);

private:
    // Thousandths of a line, so that whole milliseconds refill exactly.
    int64_t m_nRate = 0;
    int64_t m_nMilliTokens = 0;
    int64_t m_nMaxMilliTokens = 0;
    int64_t m_nLastMs = 0;
};

// A token bucket per address key (CAddressCount::KeyOf): TLS handshakes,
// which cost the server far more than the peer, come at most nRate a
// second from one address after a burst of nBurst. Buckets that have filled
// up again are forgotten, so only addresses busy lately are kept.
class CAddressRate
{
public:
    // nRate 0 turns the limit off.
    void Configure(int64_t nRate, int64_t nBurst)
    {
        m_nRate = nRate;
        m_nBurst = nBurst;
    }
    int64_t GetRate() const { return m_nRate; }
    // Takes one token for strKey if there is one; false when there is none.
    bool Take(const std::string& strKey, int64_t nNowMs);
    void Prune(int64_t nNowMs);
    size_t GetKeptCount() const { return m_mapRate.size(); }

private:
    int64_t m_nRate = 0;
    int64_t m_nBurst = 1;
    std::unordered_map<std::string, CLineRate> m_mapRate;
};

// Connections per address. IPv6 addresses are counted per /64, the block one
// site is usually given, so that one site cannot step around the limit by
// using its many addresses; an IPv4 address mapped into IPv6 counts as IPv4.
class CAddressCount
{
public:
    // The key an address is counted under: "192.0.2.7", "2001:db8:1:2::/64";
    // empty for other families (not counted).
    static std::string KeyOf(const sockaddr* pAddr);
    // The key of a connected socket's peer.
    static std::string KeyOfPeer(int fd);

    // nMax 0 turns the limit off.
    void SetMax(int nMax) { m_nMax = nMax; }
    int GetMax() const { return m_nMax; }
    // Counts one more for strKey; false (and nothing counted) when it is at the limit.
    bool Add(const std::string& strKey);
    void Remove(const std::string& strKey);
    int CountOf(const std::string& strKey) const;

private:
    int m_nMax = 0;
    std::unordered_map<std::string, int> m_mapCount;
};
