#include "server/LineReader.h"

#include <cstring>

CLineReader::CLineReader(qsizetype nMaxLine)
    : m_nMaxLine(nMaxLine)
{
}

void CLineReader::Append(const QByteArray& baChunk)
{
    Q_ASSERT(!HasUnconsumed());
    m_baChunk = baChunk;
    m_nPos = 0;
}

CLineReader::Result CLineReader::Next(QByteArray& baLine)
{
    while (m_nPos < m_baChunk.size())
    {
        const char* pBegin = m_baChunk.constData() + m_nPos;
        const qsizetype nLeft = m_baChunk.size() - m_nPos;
        const char* pLf = static_cast<const char*>(std::memchr(pBegin, '\n', size_t(nLeft)));
        const qsizetype nTake = pLf ? pLf - pBegin : nLeft;
        m_nPos += pLf ? nTake + 1 : nTake;

        if (m_bSkipping)
        {
            if (pLf)
                m_bSkipping = false;
            continue;
        }
        // One byte of slack for the CR that may precede the LF.
        if (m_baPartial.size() + nTake > m_nMaxLine + 1)
        {
            m_baPartial.clear();
            m_bSkipping = !pLf;
            return TooLong;
        }
        m_baPartial.append(pBegin, nTake);
        if (!pLf)
            break;

        if (m_baPartial.endsWith('\r'))
            m_baPartial.chop(1);
        baLine.swap(m_baPartial);
        m_baPartial.clear();
        if (baLine.size() > m_nMaxLine)
            return TooLong;
        // A CR left inside the line would end it early for a peer that splits
        // lines at CR, letting one line pass for two.
        baLine.replace('\r', ' ');
        return Line;
    }
    // Drop the chunk's storage now rather than at the next read.
    m_baChunk.clear();
    m_nPos = 0;
    return NeedMore;
}
