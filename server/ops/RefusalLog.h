// Log lines about refused and cut-off connections, at most one a minute per
// address and cause: the first is logged as it comes, the ones after it
// within the minute are counted, and the count is logged when the minute is
// over ("127.0.0.2: 57 more in the last minute: at the limit of 32
// connections"). Whoever opens connections in a loop cannot fill the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

class CRefusalLog
{
public:
    static constexpr int64_t kWindowMs = 60 * 1000;
    // Addresses kept apart at once; past it, new ones share one entry
    // (address "others"), so that the map stays bounded whatever the peers.
    static constexpr size_t kMaxEntries = 4096;

    explicit CRefusalLog(std::function<void(const std::string&)> fnLog);

    // One event of strCause for strAddress. strLine is logged if nothing
    // of this cause was logged for the address within the last minute;
    // otherwise the event is counted.
    void Note(const std::string& strAddress, const std::string& strCause, const std::string& strLine, int64_t nNowMs);
    // Logs the counts of the minutes that are over, and forgets quiet entries.
    // Called every second or so.
    void Tick(int64_t nNowMs);
    // Logs every count now (on the way out).
    void FlushAll();

    size_t GetEntryCount() const { return m_map.size(); }

private:
    struct SEntry
    {
        int64_t nSinceMs = 0;
        uint64_t nCounted = 0;
    };
    void LogCount(const std::pair<std::string, std::string>& key, SEntry& entry);

    std::function<void(const std::string&)> m_fnLog;
    std::map<std::pair<std::string, std::string>, SEntry> m_map;
};
