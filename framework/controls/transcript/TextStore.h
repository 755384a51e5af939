// The text of a long view that grows at its end and loses lines at its front:
// UTF-16 in chunks of a fixed size, and where each line starts. Positions count
// from when the store was made, so dropping lines moves nothing that remains,
// and appending costs the length of what is appended.
#pragma once

#include <QString>
#include <QStringView>

#include <deque>
#include <memory>

class CTextStore
{
public:
    CTextStore();

    // The first position still held, and the one after the last character.
    qint64 Begin() const { return m_nBegin; }
    qint64 End() const { return m_nEnd; }
    qint64 Size() const { return m_nEnd - m_nBegin; }

    // Lines are separated by '\n', which belongs to the line it ends; an empty
    // store holds one empty line, and so does the place after a final '\n'.
    int LineCount() const { return static_cast<int>(m_lineStarts.size()); }
    qint64 LineStart(int nLine) const { return m_lineStarts[static_cast<size_t>(nLine)]; }
    // Where line nLine ends, its '\n' not included.
    qint64 LineEnd(int nLine) const;
    // The line that position nPos lies in (a position past the end: the last line).
    int LineOf(qint64 nPos) const;
    QString LineText(int nLine) const { return Text(LineStart(nLine), LineEnd(nLine)); }

    QString Text(qint64 nFrom, qint64 nTo) const;
    QChar At(qint64 nPos) const;

    void Append(QStringView text);
    // Forgets everything from nEnd on.
    void TruncateEnd(qint64 nEnd);
    // Forgets the first nLines lines.
    void DropLines(int nLines);
    // Forgets everything; positions go on after the old end and one more, so
    // that no later position names an earlier character.
    void Clear();

private:
    static constexpr qint64 kChunk = 16384;
    char16_t* ChunkAt(qint64 nPos) const { return m_chunks[static_cast<size_t>((nPos - m_nChunkBase) / kChunk)].get(); }

    std::deque<std::unique_ptr<char16_t[]>> m_chunks;
    qint64 m_nChunkBase = 0;  // where the first chunk starts
    qint64 m_nBegin = 0;
    qint64 m_nEnd = 0;
    std::deque<qint64> m_lineStarts;
};
