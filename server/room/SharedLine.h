// One line of output, stored once however many connections it is queued for.
// The bytes live in one allocation with their reference count in front.
//
// Lines are made, copied and freed on the server's main thread; only while
// the server's writer threads write (a phase the main thread waits for) do
// other threads take and drop references, to the same lines at once. They
// do not touch the count: the references they take were set aside for them
// beforehand (Reserve, kReserved), and a thread with a drop list (DeferDrops) notes each drop
// there, summed per line, and the main thread applies the list after the
// phase (CDropList::Apply). A count shared by every writer would bounce its
// cache line between them at every drop; this way the count stays a plain
// integer that one thread owns, and freeing stays on that thread too.
//
// Every live line's allocation is counted in LiveBytes(), which the server's
// output budget reads: a line said to 500 peers costs its bytes once, and
// each queue holding it a reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

class CSharedLine
{
public:
    CSharedLine() = default;
    // Copies the bytes into a new line; an empty text makes a null line.
    explicit CSharedLine(std::string_view text);
    // The same, and the line remembers when it was made: once its last
    // reference goes (written, or dropped with its connection), the release
    // hook is told how long it lived.
    static CSharedLine Timed(std::string_view text);
    using ReleaseHook = void (*)(void* pContext, double dSeconds);
    static void SetReleaseHook(ReleaseHook pfnHook, void* pContext)
    {
        s_pfnReleaseHook = pfnHook;
        s_pReleaseContext = pContext;
    }
    CSharedLine(const CSharedLine& other) noexcept
        : m_pData(other.m_pData)
    {
        if (m_pData)
            ++m_pData->nRefs;
    }
    // Another reference to other's line, one of those Reserve set aside:
    // the count is left as it is, so any thread may take one while the
    // owning thread waits.
    enum EReserved
    {
        kReserved
    };
    CSharedLine(const CSharedLine& other, EReserved) noexcept
        : m_pData(other.m_pData)
    {}
    // Sets aside n references for others to take (kReserved); on the
    // thread that owns the lines.
    void Reserve(uint32_t n) const
    {
        if (m_pData)
            m_pData->nRefs += n;
    }
    CSharedLine(CSharedLine&& other) noexcept
        : m_pData(other.m_pData)
    {
        other.m_pData = nullptr;
    }
    CSharedLine& operator=(CSharedLine other) noexcept
    {
        std::swap(m_pData, other.m_pData);
        return *this;
    }
    ~CSharedLine();

    class CDropList;
    // While pList is set on the calling thread, the references it drops are
    // noted on pList, and their lines' counts left as they are; null ends that.
    static void DeferDrops(CDropList* pList) { t_pDrops = pList; }

    bool IsNull() const { return m_pData == nullptr; }
    const char* Data() const { return m_pData ? reinterpret_cast<const char*>(m_pData + 1) : ""; }
    size_t Size() const { return m_pData ? (m_pData->nSize & ~kTimed) : 0; }
    std::string_view View() const { return {Data(), Size()}; }

    // The bytes held by all live lines, with their headers and the
    // allocator's rounding, as an estimate of what they take from the heap.
    static int64_t LiveBytes() { return s_nLiveBytes; }

private:
    struct SHeader
    {
        uint32_t nRefs;
        uint32_t nSize;
    };
    // nSize's top bit: a timed line, whose start time follows its bytes.
    static constexpr uint32_t kTimed = 0x80000000u;
    static int64_t Footprint(uint32_t nSizeField);
    void Make(std::string_view text, bool bTimed);
    void Release();
    static void Free(SHeader* pData);

    SHeader* m_pData = nullptr;
    static thread_local CDropList* t_pDrops;
    static int64_t s_nLiveBytes;
    static ReleaseHook s_pfnReleaseHook;
    static void* s_pReleaseContext;
};

// References dropped by one thread while it writes, summed per line: the
// same line dropped again soon (by the next connection written) adds to its
// entry; an entry pushed out by another line goes to a list.
class CSharedLine::CDropList
{
public:
    void Add(SHeader* pData)
    {
        // Lines lie a few dozen bytes apart: a multiplicative hash spreads
        // them over the whole table.
        const uint64_t nHash = uint64_t(reinterpret_cast<uintptr_t>(pData)) * 0x9E3779B97F4A7C15ull;
        const size_t nSlot = size_t(nHash >> (64 - kRecentBits));
        SEntry& entry = m_aRecent[nSlot];
        if (entry.pData == pData)
        {
            ++entry.nDrops;
            return;
        }
        if (entry.pData)
            m_vOlder.push_back(entry);
        else
            m_vUsed.push_back(uint32_t(nSlot));
        entry = {pData, 1};
    }
    // Takes the noted drops off the lines' counts, freeing the lines that
    // nobody holds any more, and empties the list. On the thread that owns
    // the lines, once the thread that filled the list is done with it.
    void Apply();

private:
    struct SEntry
    {
        SHeader* pData = nullptr;
        uint32_t nDrops = 0;
    };
    // Room for the distinct lines one thread drops in a write phase under a
    // flood (a connection's queue holds up to about 600 of them, and a flood
    // of 2,000 clients has some 20,000 in flight), in 256 KiB.
    static constexpr int kRecentBits = 14;
    static constexpr size_t kRecent = size_t(1) << kRecentBits;
    static void Drop(const SEntry& entry);
    SEntry m_aRecent[kRecent];
    // The slots in use, so that applying a short list does not sweep the
    // whole table.
    std::vector<uint32_t> m_vUsed;
    std::vector<SEntry> m_vOlder;
};

inline CSharedLine::~CSharedLine()
{
    if (!m_pData)
        return;
    if (t_pDrops)
        t_pDrops->Add(m_pData);
    else if (--m_pData->nRefs == 0)
        Release();
}
