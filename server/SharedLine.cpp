#include "server/SharedLine.h"

#include <cstdlib>
#include <cstring>
#include <new>

int64_t CSharedLine::s_nLiveBytes = 0;

int64_t CSharedLine::Footprint(size_t nSize)
{
    // malloc keeps a word of its own and rounds chunks up to 16 bytes.
    const size_t nChunk = sizeof(SHeader) + nSize + sizeof(size_t);
    return int64_t((nChunk + 15) & ~size_t(15));
}

CSharedLine::CSharedLine(std::string_view text)
{
    if (text.empty())
        return;
    // Lines are bounded far below this; a longer text is cut, never wrapped.
    const size_t nSize = text.size() > UINT32_MAX ? UINT32_MAX : text.size();
    void* p = std::malloc(sizeof(SHeader) + nSize);
    if (!p)
        throw std::bad_alloc();
    m_pData = static_cast<SHeader*>(p);
    m_pData->nRefs = 1;
    m_pData->nSize = uint32_t(nSize);
    std::memcpy(m_pData + 1, text.data(), nSize);
    s_nLiveBytes += Footprint(nSize);
}

CSharedLine::CSharedLine(const CSharedLine& other) noexcept
    : m_pData(other.m_pData)
{
    if (m_pData)
        ++m_pData->nRefs;
}

CSharedLine::~CSharedLine()
{
    if (m_pData && --m_pData->nRefs == 0)
    {
        s_nLiveBytes -= Footprint(m_pData->nSize);
        std::free(m_pData);
    }
}

const char* CSharedLine::Data() const
{
    return m_pData ? reinterpret_cast<const char*>(m_pData + 1) : "";
}

size_t CSharedLine::Size() const
{
    return m_pData ? m_pData->nSize : 0;
}
