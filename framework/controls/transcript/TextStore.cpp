/*
 * Holds a growing text in fixed-size chunks and finds lines by binary search over their start
 * positions. Append fills the last chunk and records a start after each line break; TruncateEnd
 * cuts the end, and DropLines cuts whole lines from the front. A position becomes a chunk and an
 * offset by subtracting the base of the first chunk, so that base must move along whenever front
 * chunks go.
 */
#include "framework/controls/transcript/TextStore.h"

#include <algorithm>
#include <cstring>

CTextStore::CTextStore()
{
    m_lineStarts.push_back(0);
}

qint64 CTextStore::LineEnd(int nLine) const
{
    return nLine + 1 < LineCount() ? LineStart(nLine + 1) - 1 : m_nEnd;
}

int CTextStore::LineOf(qint64 nPos) const
{
    const auto it = std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(), nPos);
    return it == m_lineStarts.begin() ? 0 : static_cast<int>(it - m_lineStarts.begin()) - 1;
}

QChar CTextStore::At(qint64 nPos) const
{
    if (nPos < m_nBegin || nPos >= m_nEnd)
        return QChar();
    return QChar(ChunkAt(nPos)[(nPos - m_nChunkBase) % kChunk]);
}

QString CTextStore::Text(qint64 nFrom, qint64 nTo) const
{
    nFrom = std::clamp(nFrom, m_nBegin, m_nEnd);
    nTo = std::clamp(nTo, nFrom, m_nEnd);
    QString text(static_cast<qsizetype>(nTo - nFrom), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    for (qint64 at = nFrom; at < nTo;)
    {
        const qint64 offset = (at - m_nChunkBase) % kChunk;
        // A copy stops at the chunk's edge: with a chunk base of 0, positions 16380 to 16390 take
        // 4 characters, then 6.
        const qint64 n = std::min(nTo - at, kChunk - offset);
        std::memcpy(out, ChunkAt(at) + offset, static_cast<size_t>(n) * sizeof(char16_t));
        out += n;
        at += n;
    }
    return text;
}

void CTextStore::Append(QStringView text)
{
    const char16_t* p = reinterpret_cast<const char16_t*>(text.utf16());
    qint64 left = text.size();
    while (left > 0)
    {
        const qint64 offset = (m_nEnd - m_nChunkBase) % kChunk;
        if (m_nEnd - m_nChunkBase >= static_cast<qint64>(m_chunks.size()) * kChunk)
            m_chunks.push_back(std::make_unique_for_overwrite<char16_t[]>(static_cast<size_t>(kChunk)));
        const qint64 n = std::min(left, kChunk - offset);
        char16_t* dest = ChunkAt(m_nEnd) + offset;
        std::memcpy(dest, p, static_cast<size_t>(n) * sizeof(char16_t));
        for (const char16_t* c = dest;
             (c = std::char_traits<char16_t>::find(c, static_cast<size_t>(dest + n - c), u'\n'));)
        {
            ++c;
            // m_nEnd has not moved yet and still matches dest, so the sum is the position just
            // after the break.
            m_lineStarts.push_back(m_nEnd + (c - dest));
        }
        p += n;
        left -= n;
        m_nEnd += n;
    }
}

void CTextStore::TruncateEnd(qint64 nEnd)
{
    nEnd = std::clamp(nEnd, m_nBegin, m_nEnd);
    m_nEnd = nEnd;
    // A start equal to nEnd stays, since the break before it is still held.
    while (m_lineStarts.size() > 1 && m_lineStarts.back() > nEnd)
        m_lineStarts.pop_back();
    const size_t nChunks = static_cast<size_t>((nEnd - m_nChunkBase + kChunk - 1) / kChunk);
    while (m_chunks.size() > std::max<size_t>(nChunks, 1))
        m_chunks.pop_back();
}

void CTextStore::DropLines(int nLines)
{
    // The last line always remains, so m_lineStarts never becomes empty here.
    nLines = std::min(nLines, LineCount() - 1);
    if (nLines <= 0)
        return;
    m_lineStarts.erase(m_lineStarts.begin(), m_lineStarts.begin() + nLines);
    m_nBegin = m_lineStarts.front();
    while (!m_chunks.empty() && m_nBegin >= m_nChunkBase + kChunk)
    {
        m_chunks.pop_front();
        m_nChunkBase += kChunk;
    }
}

void CTextStore::Clear()
{
    m_chunks.clear();
    m_nBegin = m_nEnd = m_nChunkBase = m_nEnd + 1;
    m_lineStarts.clear();
    m_lineStarts.push_back(m_nBegin);
}
