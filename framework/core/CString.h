// A byte string with the small vocabulary the client uses. Text is UTF-8 bytes;
// every search is a byte search and MakeUpper touches ASCII letters only, so a
// multi-byte character is never split or altered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CString
{
public:
    CString() = default;
    // A copy has the text, not the history (see GetHistory): two strings that
    // later grow apart must never look alike to whoever follows one of them.
    CString(const CString& other)
        : m_str(other.m_str)
    {}
    CString(CString&& other) noexcept
        : m_str(std::move(other.m_str))
        , m_history(other.m_history)
    {
        other.m_history = History();
    }
    CString& operator=(const CString& other)
    {
        if (this != &other)
        {
            m_str = other.m_str;
            m_history = History();
        }
        return *this;
    }
    CString& operator=(CString&& other) noexcept
    {
        if (this != &other)
        {
            m_str = std::move(other.m_str);
            m_history = other.m_history;
            other.m_history = History();
        }
        return *this;
    }
    CString(const char* psz)
        : m_str(psz ? psz : "")
    {}
    CString(const char* p, int nLength)
        : m_str(p, static_cast<size_t>(nLength < 0 ? 0 : nLength))
    {}
    CString(std::string s)
        : m_str(std::move(s))
    {}
    CString(std::string_view s)
        : m_str(s)
    {}

    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    // Emptying drops the whole text from the front: the history goes on.
    void Empty()
    {
        m_history.dropped += m_str.size();
        m_str.clear();
    }
    // Removes nCount bytes at nIndex (clamped); returns the new length.
    int Delete(int nIndex, int nCount = 1);

    // Returns the byte position of the first match at or after nStart, or -1.
    int Find(char ch, int nStart = 0) const;
    int Find(const char* pszSub, int nStart = 0) const;
    // Returns the position of the first byte that occurs in pszCharSet, or -1.
    int FindOneOf(const char* pszCharSet) const;

    CString Left(int nCount) const;
    CString Mid(int nFirst) const;
    CString Mid(int nFirst, int nCount) const;
    CString Right(int nCount) const;

    CString& MakeUpper();

    // Appending keeps the history: the text grew by a suffix.
    CString& operator+=(const CString& s)
    {
        m_str += s.m_str;
        return *this;
    }
    CString& operator+=(const char* psz)
    {
        if (psz)
            m_str += psz;
        return *this;
    }
    CString& operator+=(char ch)
    {
        m_str += ch;
        return *this;
    }

    friend CString operator+(const CString& a, const CString& b) { return CString(a.m_str + b.m_str); }
    friend CString operator+(const CString& a, const char* b) { return CString(a.m_str + (b ? b : "")); }
    friend CString operator+(const char* a, const CString& b) { return CString((a ? a : "") + b.m_str); }

    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    friend bool operator==(const CString& a, const char* b) { return a.m_str == (b ? b : ""); }
    friend bool operator<(const CString& a, const CString& b) { return a.m_str < b.m_str; }

    int Compare(const char* psz) const { return m_str.compare(psz ? psz : ""); }

    const char* GetString() const { return m_str.c_str(); }
    const std::string& str() const { return m_str; }
    // Direct access may change the text in any way: the history ends here.
    std::string& str()
    {
        m_history = History();
        return m_str;
    }

    // Number of characters (code points) of the UTF-8 text; a stray byte counts as one.
    int GetCharCount() const;

    // Where this text stands in its history. A history is a run of changes that
    // only append at the end or drop bytes from the front; any other change
    // (assignment, upper-casing, a cut in the middle, a copy) starts a new one.
    // Within one history, the text is always the bytes [begin, end) of one
    // stream that only grows, so whoever showed it at an earlier mark learns
    // exactly what was appended and what was dropped since, without comparing.
    struct Mark
    {
        uint64_t id = 0;     // names the history; never 0 for a started one
        uint64_t begin = 0;  // bytes dropped from the front within it
        uint64_t end = 0;    // begin + the length
    };
    // Starts a history if the text has none.
    Mark GetMark() const;

private:
    struct History
    {
        uint64_t id = 0;  // 0: none started yet
        uint64_t dropped = 0;
    };

    std::string m_str;
    mutable History m_history;
};
