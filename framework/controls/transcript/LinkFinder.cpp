#include "framework/controls/transcript/LinkFinder.h"

#include <QUrl>

namespace {

// Longer than any address a browser takes.
constexpr qsizetype kMaxLinkLength = 4096;

bool IsAsciiAlnum(char16_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// unreserved, gen-delims, sub-delims and the percent sign of RFC 3986.
bool IsUrlChar(char16_t c)
{
    if (IsAsciiAlnum(c))
        return true;
    switch (c)
    {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
        return true;
    default:
        return false;
    }
}

// An address starts a word: not glued to letters, digits or URL punctuation before it.
bool StartsWord(QStringView line, qsizetype at)
{
    if (at == 0)
        return true;
    const char16_t before = line.at(at - 1).unicode();
    if (before >= 0x80)
        return !QChar(before).isLetterOrNumber();
    return !IsAsciiAlnum(before) && before != '.' && before != '-' && before != '_' && before != '~' && before != '/' &&
           before != '@' && before != ':' && before != '%' && before != '+';
}

bool StartsWithAt(QStringView line, qsizetype at, QStringView what)
{
    return line.size() - at >= what.size() && line.mid(at, what.size()).compare(what, Qt::CaseInsensitive) == 0;
}

// Gives back the trailing characters that usually end the sentence, not the address.
qsizetype TrimEnd(QStringView line, qsizetype start, qsizetype end)
{
    for (;;)
    {
        if (end <= start)
            return end;
        const char16_t last = line.at(end - 1).unicode();
        if (last == '.' || last == ',' || last == ':' || last == ';' || last == '!' || last == '?' || last == '\'')
        {
            --end;
            continue;
        }
        if (last == ')' || last == ']')
        {
            const char16_t open = last == ')' ? '(' : '[';
            qsizetype opens = 0, closes = 0;
            for (qsizetype i = start; i < end; ++i)
            {
                const char16_t c = line.at(i).unicode();
                opens += c == open;
                closes += c == last;
            }
            if (closes > opens)
            {
                --end;
                continue;
            }
        }
        return end;
    }
}

// The host part of an address, from where it starts: letters, digits, hyphens and
// dots, or a bracketed IPv6 address; an optional port follows. The length, or 0.
qsizetype HostLength(QStringView line, qsizetype at, qsizetype end)
{
    qsizetype i = at;
    if (i < end && line.at(i) == u'[')
    {
        while (i < end && line.at(i) != u']')
            ++i;
        return i < end ? i + 1 - at : 0;
    }
    bool bAlnum = false;
    while (i < end)
    {
        const char16_t c = line.at(i).unicode();
        if (IsAsciiAlnum(c))
            bAlnum = true;
        else if (c != '-' && c != '.')
            break;
        ++i;
    }
    return bAlnum ? i - at : 0;
}

// Where "http" or "www." (any letter case) next begins at or after from, or -1.
// A plain loop: this runs over every line shown, and most hold neither.
qsizetype NextCandidate(QStringView text, qsizetype from)
{
    const auto lower = [&text](qsizetype i) { return char16_t(text.at(i).unicode() | 0x20); };
    for (qsizetype i = from; i + 4 <= text.size(); ++i)
    {
        const char16_t c = lower(i);
        if (c == 'h' && lower(i + 1) == 't' && lower(i + 2) == 't' && lower(i + 3) == 'p')
            return i;
        if (c == 'w' && lower(i + 1) == 'w' && lower(i + 2) == 'w' && text.at(i + 3) == u'.')
            return i;
    }
    return -1;
}

}  // namespace

bool MayHoldLinks(QStringView text)
{
    return NextCandidate(text, 0) >= 0;
}

std::vector<CTextLink> FindLinks(QStringView line)
{
    std::vector<CTextLink> links;
    qsizetype at = 0;
    while (at < line.size())
    {
        // The next place where an address can start.
        const qsizetype start = NextCandidate(line, at);
        if (start < 0)
            break;
        at = start + 1;
        qsizetype hostAt = -1;
        bool bWww = false;
        if (StartsWithAt(line, start, u"https://"))
            hostAt = start + 8;
        else if (StartsWithAt(line, start, u"http://"))
            hostAt = start + 7;
        else if (StartsWithAt(line, start, u"www."))
        {
            hostAt = start;
            bWww = true;
        }
        if (hostAt < 0 || !StartsWord(line, start))
            continue;

        qsizetype end = start;
        while (end < line.size() && IsUrlChar(line.at(end).unicode()) && end - start <= kMaxLinkLength)
            ++end;
        end = TrimEnd(line, start, end);
        if (end - start > kMaxLinkLength)
            continue;
        // A user name before the host is part of an address, not of its host.
        qsizetype hostStart = hostAt;
        if (!bWww)
        {
            for (qsizetype i = hostAt; i < end && line.at(i) != u'/' && line.at(i) != u'?' && line.at(i) != u'#'; ++i)
                if (line.at(i) == u'@')
                    hostStart = i + 1;
        }
        const qsizetype hostLength = HostLength(line, hostStart, end);
        if (hostLength == 0 || (bWww && hostLength <= 4))
            continue;

        const QString text = line.mid(start, end - start).toString();
        const QString url = bWww ? QStringLiteral("https://") + text : text;
        const QUrl parsed(url, QUrl::StrictMode);
        const QString scheme = parsed.scheme().toLower();
        if (!parsed.isValid() || parsed.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
            continue;
        links.push_back(CTextLink{start, end - start, url});
        at = end;
    }
    return links;
}
