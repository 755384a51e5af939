// Splits a connection's byte stream into command lines. Chunks are read into
// a buffer that all connections share; the reader keeps of its own only a
// line that is not complete yet and, when it has to stop in the middle of a
// chunk, the rest of that chunk: at most a line's worth plus a chunk,
// whatever the peer sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class CLineReader
{
public:
    enum Result
    {
        NeedMore,  // every byte given so far is consumed
        Line,      // a complete line, without its LF or the CR before it; any
                   // other CR in it replaced by a blank
        TooLong,   // a line passed the bound; the rest of it will be skipped
    };

    explicit CLineReader(size_t nMaxLine);

    // Takes the next chunk, only once the previous one has been consumed. The
    // bytes stay the caller's: they must stay as they are until consumed or
    // until KeepRest; the reader may change them in place.
    void SetChunk(char* pData, size_t nSize);
    bool HasUnconsumed() const { return m_nPos < m_nSize; }
    // A line has begun and its LF has not come yet (or one too long is
    // being skipped to its end).
    bool HasPartialLine() const { return m_bSkipping || (!m_bPartialIsLine && !m_strPartial.empty()); }

    // Advances to the next event; line is set only for Line and stays valid
    // until the next call of any of these.
    Result Next(std::string_view& line);

    // Copies what is left of the chunk into the reader's own storage, so that
    // the caller may reuse the chunk's buffer.
    void KeepRest();
    // The bytes the reader holds of its own.
    size_t GetHeld() const { return m_strRest.capacity() + m_strPartial.capacity(); }

private:
    void Release();

    size_t m_nMaxLine;
    char* m_pChunk = nullptr;
    size_t m_nSize = 0;
    size_t m_nPos = 0;
    std::string m_strRest;     // a kept rest; m_pChunk points into it then
    std::string m_strPartial;  // the line so far, while its LF has not come
    bool m_bPartialIsLine = false;
    bool m_bSkipping = false;
};
