/*
 * Converts between UTF-8 byte strings and Qt's UTF-16 text, either plainly or in a form meant for
 * display. The display form replaces characters that could break a line, and the way back restores
 * only the line ends: symbols stay symbols, which is why the first direction reports ambiguity.
 * The two code point functions step through text by the same rule, so a count and a cut agree.
 */
#include "framework/core/TextCodec.h"

QString ToQString(const CString& s)
{
    return QString::fromUtf8(s.str().data(), static_cast<qsizetype>(s.str().size()));
}

CString FromQString(const QString& s)
{
    return CString(s.toUtf8().toStdString());
}

QString ToDisplayText(const char* p, size_t n, bool bKeepLineEnds, bool* pbAmbiguous)
{
    QString text = QString::fromUtf8(p, static_cast<qsizetype>(n));
    QString out;
    out.reserve(text.size());
    bool bAmbiguous = false;
    const qsizetype len = text.size();
    for (qsizetype i = 0; i < len; ++i)
    {
        const char16_t c = text.at(i).unicode();
        if (c >= 0x20 && c < 0x7F)
        {
            out += QChar(c);
        }
        else if (bKeepLineEnds && c == u'\r' && i + 1 < len && text.at(i + 1) == u'\n')
        {
            out += QChar(u'\n');
            ++i;
        }
        else if (c < 0x20)
        {
            // Tab (0x09) shows as U+2409, and a lone LF as U+240A.
            out += QChar(char16_t(0x2400 + c));
            bAmbiguous = true;
        }
        else if (c == 0x7F)
        {
            out += QChar(char16_t(0x2421));
            bAmbiguous = true;
        }
        else if (c == 0x2028 || c == 0x2029 || c == 0x85)
        {
            // Unicode line and paragraph separators would break a line too.
            out += QChar(char16_t(0xFFFD));
            bAmbiguous = true;
        }
        else
        {
            // The symbols and the replacement character may also arrive as they are.
            bAmbiguous = bAmbiguous || (c >= 0x2400 && c <= 0x2426) || c == 0xFFFD;
            // Copied one UTF-16 unit at a time: both halves of a surrogate pair come through here
            // in turn and stay adjacent.
            out += text.at(i);
        }
    }
    if (pbAmbiguous && bAmbiguous)
        *pbAmbiguous = true;
    return out;
}

CString FromDisplayText(const QString& s)
{
    QString text = s;
    // Expects bare '\n' line ends; a CR LF already in s would become CR CR LF.
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return FromQString(text);
}

int CountCodePoints(const QString& s)
{
    int n = 0;
    for (qsizetype i = 0; i < s.size(); ++i)
    {
        // A pair counts once and a lone half counts as one: a letter and an emoji are three units
        // but give 2.
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

QString LeftCodePoints(const QString& s, int n)
{
    qsizetype i = 0;
    for (int count = 0; i < s.size() && count < n; ++count)
    {
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate())
            ++i;
        ++i;
    }
    // i is never between the halves of a pair; n of zero or less leaves it at 0 and gives an empty
    // string.
    return s.left(i);
}
