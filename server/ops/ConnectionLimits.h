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

private:
    // Thousandths of a line, so that whole milliseconds refill exactly.
    int64_t m_nRate = 0;
    int64_t m_nMilliTokens = 0;
    int64_t m_nMaxMilliTokens = 0;
    int64_t m_nLastMs = 0;
};

// Connections per address. IPv6 addresses are counted per /64, the block one
// site is usually given, so that one site cannot step around the limit by
// using its many addresses; an IPv4 address mapped into IPv6 counts as IPv4.
class CAddressCount
{
public:
    static constexpr int64_t kLogEveryMs = 60 * 1000;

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
    // Whether a refusal for strKey should be logged now: once a minute at most.
    bool ShouldLogRefusal(const std::string& strKey, int64_t nNowMs);
    // Forgets refusals logged longer ago than a minute.
    void Prune(int64_t nNowMs);

private:
    int m_nMax = 0;
    std::unordered_map<std::string, int> m_mapCount;
    std::unordered_map<std::string, int64_t> m_mapLogged;
};
