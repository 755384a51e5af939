// One line of output, stored once however many connections it is queued for.
// The bytes live in one allocation with their reference count in front; the
// server has one thread, so the count is a plain integer.
//
// Every live line's allocation is counted in LiveBytes(), which the server's
// output budget reads: a line said to 500 peers costs its bytes once, and
// each queue holding it a reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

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
    ~CSharedLine()
    {
        if (m_pData && --m_pData->nRefs == 0)
            Release();
    }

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

    SHeader* m_pData = nullptr;
    static int64_t s_nLiveBytes;
    static ReleaseHook s_pfnReleaseHook;
    static void* s_pReleaseContext;
};
