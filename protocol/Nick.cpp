/*
 * Checks a nick and folds it to the key that makes two spellings equal. IsValid steps through the
 * bytes one code point at a time and gives up at the first that breaks a rule, so its limit counts
 * characters, not bytes.
 */
#include "protocol/Nick.h"

namespace
{
// Decodes one code point at p; returns its length, or 0 when the bytes there are
// not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included).
int DecodeOne(const unsigned char* p, size_t nLeft, char32_t& cp)
{
    const unsigned char b0 = p[0];
    int nLen = 0;
    char32_t min = 0;
    if (b0 < 0x80)
    {
        cp = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0)
    {
        nLen = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    }
    else if ((b0 & 0xF0) == 0xE0)
    {
        nLen = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    }
    else if ((b0 & 0xF8) == 0xF0)
    {
        nLen = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    }
    else
    {
        return 0;
    }
    // Checked before the loop, so that a sequence cut off at the end of the nick is not read past.
    if (nLeft < size_t(nLen))
        return 0;
    for (int i = 1; i < nLen; ++i)
    {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // min catches the overlong forms: C1 81 decodes to 0x41, below 0x80, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return nLen;
}
}

bool Nick::IsValid(std::string_view nick)
{
    const auto* p = reinterpret_cast<const unsigned char*>(nick.data());
    const size_t nSize = nick.size();
    int nCount = 0;
    for (size_t i = 0; i < nSize;)
    {
        char32_t cp = 0;
        const int nLen = DecodeOne(p + i, nSize - i, cp);
        if (nLen == 0)
            return false;
        if (cp == U' ' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            return false;
        if (++nCount > kMaxCodePoints)
            return false;
        i += nLen;
    }
    return nCount > 0;
}

std::string Nick::Key(std::string_view nick)
{
    std::string strKey(nick);
    for (char& c : strKey)
    {
        // The bytes of a multi-byte character are 0x80 or above, so they never fall in this range.
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return strKey;
}
