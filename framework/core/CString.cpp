/*
 * Searches, cuts and edits a byte string and keeps the record that tells a follower what changed.
 * Positions and counts are checked or clamped before they reach std::string, so out-of-range
 * values do not throw. A Delete at the front advances the history, a cut elsewhere or MakeUpper
 * resets it, and GetMark starts a new one when next asked.
 */
#include "framework/core/CString.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {
int ToPos(size_t p)
{
    return p == std::string::npos ? -1 : static_cast<int>(p);
}
size_t Clamp(int n, size_t size)
{
    // Negative values are caught first, since the cast to size_t would make them huge.
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), size);
}
}  // namespace

int CString::Find(char ch, int nStart) const
{
    if (nStart < 0 || static_cast<size_t>(nStart) > m_str.size())
        return -1;
    return ToPos(m_str.find(ch, static_cast<size_t>(nStart)));
}

int CString::Find(const char* pszSub, int nStart) const
{
    if (!pszSub || nStart < 0 || static_cast<size_t>(nStart) > m_str.size())
        return -1;
    return ToPos(m_str.find(pszSub, static_cast<size_t>(nStart)));
}

int CString::FindOneOf(const char* pszCharSet) const
{
    if (!pszCharSet || !*pszCharSet)
        return -1;
    return ToPos(m_str.find_first_of(pszCharSet));
}

CString CString::Left(int nCount) const
{
    return CString(m_str.substr(0, Clamp(nCount, m_str.size())));
}

CString CString::Mid(int nFirst) const
{
    return CString(m_str.substr(Clamp(nFirst, m_str.size())));
}

CString CString::Mid(int nFirst, int nCount) const
{
    size_t first = Clamp(nFirst, m_str.size());
    return CString(m_str.substr(first, Clamp(nCount, m_str.size() - first)));
}

CString CString::Right(int nCount) const
{
    size_t n = Clamp(nCount, m_str.size());
    return CString(m_str.substr(m_str.size() - n));
}

CString& CString::MakeUpper()
{
    m_history = History();
    for (char& c : m_str)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return *this;
}

int CString::GetCharCount() const
{
    // Continuation bytes (10xxxxxx) do not start a character.
    return static_cast<int>(std::count_if(m_str.begin(), m_str.end(),
                                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

int CString::Delete(int nIndex, int nCount)
{
    const size_t first = Clamp(nIndex, m_str.size());
    const size_t count = Clamp(nCount, m_str.size() - first);
    if (count == 0)
        return GetLength();
    // Dropping from the front keeps the id: deleting 2 of 6 bytes in a fresh history moves the
    // mark from 0..6 to 2..6.
    if (first == 0)
        m_history.dropped += count;
    else
        m_history = History();
    m_str.erase(first, count);
    return GetLength();
}

CString::Mark CString::GetMark() const
{
    static std::atomic<uint64_t> s_nextId{1};
    // Starting a history also sets dropped to 0, so its first mark begins at 0. Relaxed order is
    // enough because the ids need only be unique.
    if (m_history.id == 0)
        m_history = History{s_nextId.fetch_add(1, std::memory_order_relaxed), 0};
    return Mark{m_history.id, m_history.dropped, m_history.dropped + m_str.size()};
}
