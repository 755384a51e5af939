/*
 * Builds, counts and frees the one allocation behind a line: the header, then the bytes, then the
 * start time if the line is timed. Make adds the allocation's footprint to the live total and Free
 * takes the same amount off again; both work it out from the size field alone, so that field must
 * not change in between. Free is reached when a count falls to zero, from a destructor or from an
 * applied drop list. The total and the counts are plain integers without locks, which is why this
 * work stays on the thread that owns the lines.
 */
#include "server/room/SharedLine.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

int64_t CSharedLine::s_nLiveBytes = 0;
CSharedLine::ReleaseHook CSharedLine::s_pfnReleaseHook = nullptr;
void* CSharedLine::s_pReleaseContext = nullptr;
thread_local CSharedLine::CDropList* CSharedLine::t_pDrops = nullptr;

namespace {
using Clock = std::chrono::steady_clock;
}

// With 8-byte size_t and clock ticks, a 10-byte line takes 8 + 10 + 8 = 26, rounded up to 32;
// timed, it takes 34, rounded up to 48.
int64_t CSharedLine::Footprint(uint32_t nSizeField)
{
    // malloc keeps a word of its own and rounds chunks up to 16 bytes.
    const size_t nSize = nSizeField & ~kTimed;
    const size_t nStamp = (nSizeField & kTimed) ? sizeof(Clock::rep) : 0;
    const size_t nChunk = sizeof(SHeader) + nSize + nStamp + sizeof(size_t);
    return int64_t((nChunk + 15) & ~size_t(15));
}

CSharedLine::CSharedLine(std::string_view text)
{
    Make(text, false);
}

CSharedLine CSharedLine::Timed(std::string_view text)
{
    CSharedLine line;
    line.Make(text, true);
    return line;
}

void CSharedLine::Make(std::string_view text, bool bTimed)
{
    if (text.empty())
        return;
    // Lines are bounded far below this; a longer text is cut, never wrapped.
    const size_t nSize = text.size() >= kTimed ? kTimed - 1 : text.size();
    const size_t nStamp = bTimed ? sizeof(Clock::rep) : 0;
    void* p = std::malloc(sizeof(SHeader) + nSize + nStamp);
    if (!p)
        throw std::bad_alloc();
    m_pData = new (p) SHeader{1, 0};
    m_pData->nSize = uint32_t(nSize) | (bTimed ? kTimed : 0);
    char* pBytes = reinterpret_cast<char*>(m_pData + 1);
    std::memcpy(pBytes, text.data(), nSize);
    if (bTimed)
    {
        const Clock::rep nNow = Clock::now().time_since_epoch().count();
        // The start time follows the text at whatever offset its length gives, so it is copied
        // bytewise here and in Free, never read through a pointer that needs alignment.
        std::memcpy(pBytes + nSize, &nNow, sizeof nNow);
    }
    s_nLiveBytes += Footprint(m_pData->nSize);
}

void CSharedLine::Release()
{
    Free(m_pData);
}

void CSharedLine::CDropList::Drop(const SEntry& entry)
{
    // One line may have an entry in m_vOlder and another in the table; the count reaches zero only
    // with the last of them.
    entry.pData->nRefs -= entry.nDrops;
    if (entry.pData->nRefs == 0)
        Free(entry.pData);
}

void CSharedLine::CDropList::Apply()
{
    for (const SEntry& entry : m_vOlder)
        Drop(entry);
    m_vOlder.clear();
    for (const uint32_t nSlot : m_vUsed)
    {
        Drop(m_aRecent[nSlot]);
        // An emptied slot makes the next Add list it in m_vUsed again.
        m_aRecent[nSlot] = {};
    }
    m_vUsed.clear();
}

void CSharedLine::Free(SHeader* pData)
{
    const uint32_t nSizeField = pData->nSize;
    const size_t nSize = nSizeField & ~kTimed;
    if ((nSizeField & kTimed) && s_pfnReleaseHook)
    {
        Clock::rep nStart = 0;
        std::memcpy(&nStart, reinterpret_cast<const char*>(pData + 1) + nSize, sizeof nStart);
        const Clock::duration elapsed = Clock::now().time_since_epoch() - Clock::duration(nStart);
        s_pfnReleaseHook(s_pReleaseContext, std::chrono::duration<double>(elapsed).count());
    }
    s_nLiveBytes -= Footprint(nSizeField);
    pData->~SHeader();
    std::free(pData);
}
