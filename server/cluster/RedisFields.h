// What the Redis backend's parts share in reading what Redis holds: the
// fields of the cluster's log entries (sessions, connection and operation
// numbers, entry ids, words) and the strings of Redis's replies. Each check
// bounds what it accepts: nothing read from Redis is trusted.
#pragma once

#include <hiredis/hiredis.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace RedisFields {
inline const std::string kLog = "drovik:log";
inline constexpr size_t kProcessIdLength = 16;
// The longest text relayed; lines are bounded at 4096 bytes before this.
inline constexpr size_t kMaxText = 4096;

inline bool IsDigits(std::string_view sv, size_t nMaxLen)
{
    if (sv.empty() || sv.size() > nMaxLen)
        return false;
    for (char c : sv)
    {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// "PROCESS.COUNT": 16 hex digits, a dot, a decimal count.
inline bool IsSession(std::string_view sv)
{
    if (sv.size() < kProcessIdLength + 2 || sv[kProcessIdLength] != '.')
        return false;
    for (size_t i = 0; i < kProcessIdLength; ++i)
    {
        const char c = sv[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return IsDigits(sv.substr(kProcessIdLength + 1), 10);
}

template <typename T>
inline bool ParseNumber(std::string_view sv, size_t nMaxLen, T& nValue)
{
    nValue = 0;
    if (!IsDigits(sv, nMaxLen))
        return false;
    const auto result = std::from_chars(sv.data(), sv.data() + sv.size(), nValue);
    if (result.ec != std::errc() || result.ptr != sv.data() + sv.size())
    {
        nValue = 0;
        return false;
    }
    return true;
}

inline bool ParseConn(std::string_view sv, uint64_t& nConn)
{
    return ParseNumber(sv, 20, nConn);
}

inline bool ParseSeq(std::string_view sv, long long& nSeq)
{
    return ParseNumber(sv, 18, nSeq);
}

// A log entry's id, "MS-N"; false for anything else.
inline bool ParseId(std::string_view sv, uint64_t& nMs, uint64_t& nSub)
{
    const size_t nDash = sv.find('-');
    return nDash != std::string_view::npos && ParseNumber(sv.substr(0, nDash), 20, nMs) &&
           ParseNumber(sv.substr(nDash + 1), 20, nSub);
}

// Whether entry a comes before entry b in the log.
inline bool IdBefore(std::string_view a, std::string_view b)
{
    uint64_t nMsA = 0, nSubA = 0, nMsB = 0, nSubB = 0;
    ParseId(a, nMsA, nSubA);
    ParseId(b, nMsB, nSubB);
    return nMsA < nMsB || (nMsA == nMsB && nSubA < nSubB);
}

inline bool IsRelayableText(std::string_view sv)
{
    return sv.size() <= kMaxText && sv.find('\r') == std::string_view::npos && sv.find('\n') == std::string_view::npos;
}

// Splits off the first nWords blank-separated words; the rest, blanks and
// all, is the last element. False when there are fewer words.
inline bool SplitWords(std::string_view sv, int nWords, std::vector<std::string_view>& vOut)
{
    vOut.clear();
    size_t nStart = 0;
    for (int i = 0; i < nWords; ++i)
    {
        const size_t nBlank = sv.find(' ', nStart);
        if (nBlank == std::string_view::npos)
            return false;
        vOut.push_back(sv.substr(nStart, nBlank - nStart));
        nStart = nBlank + 1;
    }
    vOut.push_back(sv.substr(nStart));
    return true;
}

// Every blank-separated part, empty ones included.
inline void SplitAll(std::string_view sv, std::vector<std::string_view>& vOut)
{
    size_t nStart = 0;
    for (;;)
    {
        const size_t nBlank = sv.find(' ', nStart);
        if (nBlank == std::string_view::npos)
        {
            vOut.push_back(sv.substr(nStart));
            return;
        }
        vOut.push_back(sv.substr(nStart, nBlank - nStart));
        nStart = nBlank + 1;
    }
}

inline std::string Str(std::string_view sv)
{
    return std::string(sv);
}

inline std::string_view StringOf(const redisReply* pReply)
{
    return std::string_view(pReply->str, pReply->len);
}

inline bool IsStringReply(const redisReply* pReply)
{
    return pReply->type == REDIS_REPLY_STRING || pReply->type == REDIS_REPLY_STATUS;
}

// Redis refused a write because it cannot take one now: a master that lost
// its replicas (min-replicas-to-write) or one demoted to a replica. Nothing
// was written; the same write goes again on the next link, wherever the
// master then is.
inline bool IsWriteRefused(const redisReply* pReply)
{
    if (!pReply || pReply->type != REDIS_REPLY_ERROR)
        return false;
    const std::string_view text(pReply->str, pReply->len);
    return text.find("NOREPLICAS") != std::string_view::npos || text.find("READONLY") != std::string_view::npos;
}
}  // namespace RedisFields
