#include "server/room/BroadcastLog.h"

uint32_t CBroadcastLog::Add(CSharedLine line, uint8_t nAudience)
{
    const size_t nIndex = Index(nAudience);
    const uint32_t nRefs = m_anMembers[nIndex];
    if (nRefs == 0 || line.IsNull())
        return 0;
    line.Reserve(nRefs);
    const int64_t nSize = int64_t(line.Size());
    m_vEntries.push_back({std::move(line), nAudience, {m_anCount[0], m_anCount[1]}, {m_anBytes[0], m_anBytes[1]}});
    ++m_anCount[nIndex];
    m_anBytes[nIndex] += nSize;
    if (m_fnAdded)
        m_fnAdded(nRefs);
    return nRefs;
}

void CBroadcastLog::Move(uint8_t nOld, uint8_t nNew)
{
    // Joined is a part of everybody: the sets are none, everybody, or both.
    assert(nOld != kJoined && nNew != kJoined);
    for (const uint8_t nAudience : {kEveryone, kJoined})
    {
        if (nOld & nAudience)
            --m_anMembers[Index(nAudience)];
        if (nNew & nAudience)
            ++m_anMembers[Index(nAudience)];
    }
}

void CBroadcastLog::Clear()
{
    const size_t nUsed = m_vEntries.size();
    m_nBase += nUsed;
    m_vEntries.clear();
    // Room for about what this one held: one far larger than the usual
    // ones does not keep its room.
    if (m_vEntries.capacity() > 4096 && m_vEntries.capacity() > 4 * nUsed)
    {
        std::vector<SEntry> vSmaller;
        vSmaller.reserve(nUsed);
        m_vEntries.swap(vSmaller);
    }
    m_anCount[0] = m_anCount[1] = 0;
    m_anBytes[0] = m_anBytes[1] = 0;
}
