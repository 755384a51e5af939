#include "server/connection/LineReader.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {
// Storage past this is given back once it is not needed any more, rather
// than kept for the connection's whole life.
constexpr size_t kKeepCapacity = 128;

void Shrink(std::string& str)
{
    str.clear();
    if (str.capacity() > kKeepCapacity)
        std::string().swap(str);
}
}  // namespace

CLineReader::CLineReader(size_t nMaxLine)
    : m_nMaxLine(nMaxLine)
{}

void CLineReader::SetChunk(char* pData, size_t nSize)
{
    assert(!HasUnconsumed());
    Shrink(m_strRest);
    m_pChunk = pData;
    m_nSize = nSize;
    m_nPos = 0;
}

void CLineReader::KeepRest()
{
    if (!HasUnconsumed())
    {
        Release();
        return;
    }
    if (m_pChunk == m_strRest.data())
        m_strRest.erase(0, m_nPos);
    else
        m_strRest.assign(m_pChunk + m_nPos, m_nSize - m_nPos);
    m_pChunk = m_strRest.data();
    m_nSize = m_strRest.size();
    m_nPos = 0;
}

void CLineReader::Release()
{
    Shrink(m_strRest);
    m_pChunk = nullptr;
    m_nSize = 0;
    m_nPos = 0;
}

CLineReader::Result CLineReader::Next(std::string_view& line)
{
    if (m_bPartialIsLine)
    {
        m_bPartialIsLine = false;
        Shrink(m_strPartial);
    }
    while (m_nPos < m_nSize)
    {
        char* pBegin = m_pChunk + m_nPos;
        const size_t nLeft = m_nSize - m_nPos;
        char* pLf = static_cast<char*>(std::memchr(pBegin, '\n', nLeft));
        const size_t nTake = pLf ? size_t(pLf - pBegin) : nLeft;
        m_nPos += pLf ? nTake + 1 : nTake;

        if (m_bSkipping)
        {
            if (pLf)
                m_bSkipping = false;
            continue;
        }
        // One byte of slack for the CR that may precede the LF.
        if (m_strPartial.size() + nTake > m_nMaxLine + 1)
        {
            Shrink(m_strPartial);
            m_bSkipping = !pLf;
            return TooLong;
        }
        if (!pLf)
        {
            m_strPartial.append(pBegin, nTake);
            break;
        }

        char* pLine = pBegin;
        size_t nLine = nTake;
        if (!m_strPartial.empty())
        {
            // The line began in an earlier chunk: it is completed in our own storage.
            m_strPartial.append(pBegin, nTake);
            pLine = m_strPartial.data();
            nLine = m_strPartial.size();
            m_bPartialIsLine = true;
        }
        if (nLine > 0 && pLine[nLine - 1] == '\r')
            --nLine;
        if (nLine > m_nMaxLine)
            return TooLong;
        // A CR left inside the line would end it early for a peer that splits
        // lines at CR, letting one line pass for two.
        std::replace(pLine, pLine + nLine, '\r', ' ');
        line = std::string_view(pLine, nLine);
        return Line;
    }
    Release();
    return NeedMore;
}
