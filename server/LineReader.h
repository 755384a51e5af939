// Splits a connection's byte stream into command lines, holding at most one
// line's worth of bytes plus the chunk being read, whatever the peer sends.
#pragma once

#include <QByteArray>

class CLineReader
{
public:
    enum Result
    {
        NeedMore,   // every byte given so far is consumed
        Line,       // a complete line, without its LF or the CR before it; any
                    // other CR in it replaced by a blank
        TooLong,    // a line passed the bound; the rest of it will be skipped
    };

    explicit CLineReader(qsizetype nMaxLine);

    // Takes the next chunk; only once the previous one has been consumed.
    void Append(const QByteArray& baChunk);
    bool HasUnconsumed() const { return m_nPos < m_baChunk.size(); }

    // Advances to the next event; baLine is set only for Line.
    Result Next(QByteArray& baLine);

private:
    qsizetype m_nMaxLine;
    QByteArray m_baChunk;
    qsizetype m_nPos = 0;
    QByteArray m_baPartial;
    bool m_bSkipping = false;
};
