/*
 * Limits log lines with a map keyed by address and cause. Note logs the first event of a key and
 * counts the later ones; Tick, which has to be called regularly, reports the counts and drops keys
 * that stayed quiet. Times come from the caller, in milliseconds.
 */
#include "server/ops/RefusalLog.h"

CRefusalLog::CRefusalLog(std::function<void(const std::string&)> fnLog)
    : m_fnLog(std::move(fnLog))
{}

void CRefusalLog::Note(const std::string& strAddress, const std::string& strCause, const std::string& strLine,
                       int64_t nNowMs)
{
    // A local socket has no address; a peer's address is always known.
    std::pair<std::string, std::string> key(strAddress.empty() ? "local" : strAddress, strCause);
    auto it = m_map.find(key);
    if (it == m_map.end() && m_map.size() >= kMaxEntries)
    {
        // With the map full, new addresses share one entry per cause, so the map can pass
        // kMaxEntries by the number of causes.
        key.first = "others";
        it = m_map.find(key);
    }
    if (it == m_map.end())
    {
        m_map.emplace(key, SEntry{nNowMs, 0});
        m_fnLog(strLine + " (logged once a minute per address)");
        return;
    }
    ++it->second.nCounted;
}

void CRefusalLog::LogCount(const std::pair<std::string, std::string>& key, SEntry& entry)
{
    m_fnLog(key.first + ": " + std::to_string(entry.nCounted) + " more in the last minute: " + key.second);
    entry.nCounted = 0;
}

void CRefusalLog::Tick(int64_t nNowMs)
{
    for (auto it = m_map.begin(); it != m_map.end();)
    {
        SEntry& entry = it->second;
        if (nNowMs - entry.nSinceMs < kWindowMs)
        {
            ++it;
            continue;
        }
        // Nothing was counted for a whole window: the entry goes, and the next event is logged at
        // once.
        if (entry.nCounted == 0)
        {
            it = m_map.erase(it);
            continue;
        }
        // The next minute starts now: its events are counted too.
        LogCount(it->first, entry);
        entry.nSinceMs = nNowMs;
        ++it;
    }
}

void CRefusalLog::FlushAll()
{
    for (auto& [key, entry] : m_map)
    {
        if (entry.nCounted > 0)
            LogCount(key, entry);
    }
    m_map.clear();
}
