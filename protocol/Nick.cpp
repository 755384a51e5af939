/*
 * Decides which nicks may be used and which of them count as the same. The check of form wants
 * well-formed UTF-8, no blanks or control characters and a limited number of code points; the
 * stricter check runs it first, then looks at each character's Unicode properties and at what it
 * folds to. Keys come from case folding and ICU's confusable skeleton, so nicks that look alike
 * share one. The ICU data is opened at first use and shared; without it, the strict check takes
 * ASCII only and keys only lower ASCII letters.
 */
#include "protocol/Nick.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/uversion.h>

namespace {
// Decodes one code point at p; returns its length, or 0 when the bytes there are
// not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included).
int DecodeOne(const unsigned char* p, size_t nLeft, char32_t& cp)
{
    // Read before nLeft is looked at, so at least one byte must be left; both loops that call this
    // run only while i < nSize.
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
        // The smallest value that needs two bytes. C1 81 decodes to 0x41, which is below it, and
        // so is refused as an overlong 'A'.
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
    if (nLeft < size_t(nLen))
        return 0;
    for (int i = 1; i < nLen; ++i)
    {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return nLen;
}

// ICU's normaliser and confusable data, opened once. Both are only read
// after that, which ICU allows from any thread.
struct SUnicodeData
{
    // ICU owns this instance, so it is not deleted here; pSpoof belongs to this struct, which
    // closes it.
    const icu::Normalizer2* pFold = nullptr;
    USpoofChecker* pSpoof = nullptr;
    std::string strError;

    SUnicodeData()
    {
        UErrorCode nError = U_ZERO_ERROR;
        pFold = icu::Normalizer2::getNFKCCasefoldInstance(nError);
        if (U_SUCCESS(nError))
            pSpoof = uspoof_open(&nError);
        // A failure of either step clears both pointers, which is why IsLoaded needs to look at
        // pSpoof alone.
        if (U_FAILURE(nError))
        {
            strError = u_errorName(nError);
            pFold = nullptr;
            if (pSpoof)
                uspoof_close(pSpoof);
            pSpoof = nullptr;
        }
    }
    ~SUnicodeData()
    {
        if (pSpoof)
            uspoof_close(pSpoof);
    }
    // A copy would close the same pSpoof a second time.
    SUnicodeData(const SUnicodeData&) = delete;
    SUnicodeData& operator=(const SUnicodeData&) = delete;

    bool IsLoaded() const { return pSpoof != nullptr; }
};

const SUnicodeData& UnicodeData()
{
    // C++ runs this constructor once, even when several threads get here first together.
    static const SUnicodeData data;
    return data;
}

bool Skeleton(const SUnicodeData& data, const icu::UnicodeString& str, icu::UnicodeString& strOut)
{
    UErrorCode nError = U_ZERO_ERROR;
    uspoof_getSkeletonUnicodeString(data.pSpoof, 0, str, strOut, &nError);
    return U_SUCCESS(nError);
}

bool Fold(const SUnicodeData& data, const icu::UnicodeString& str, icu::UnicodeString& strOut)
{
    UErrorCode nError = U_ZERO_ERROR;
    strOut = data.pFold->normalize(str, nError);
    return U_SUCCESS(nError);
}

// The fold and the skeleton, twice (Nick.h says why).
bool LookAlike(const SUnicodeData& data, icu::UnicodeString str, icu::UnicodeString& strOut)
{
    icu::UnicodeString strFolded;
    // A skeleton can bring back a capital: '0' becomes 'O', which only the second round folds to
    // 'o'. After one round "b0b" and "bob" would still have different keys.
    for (int nRound = 0; nRound < 2; ++nRound)
    {
        if (!Fold(data, str, strFolded) || !Skeleton(data, strFolded, str))
            return false;
    }
    strOut = str;
    return true;
}

// Without the Unicode data: ASCII letters to lower case, nothing else.
std::string AsciiFold(std::string_view nick)
{
    std::string strKey(nick);
    for (char& c : strKey)
    {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return strKey;
}

// Graphic characters that draw nothing at all, which no property marks.
bool DrawsNothing(char32_t cp)
{
    return cp == 0x2800 || cp == 0x1D159;
}

bool IsAllowedCodePoint(const SUnicodeData& data, char32_t cp, bool bFirst)
{
    const auto c = UChar32(cp);
    switch (u_charType(c))
    {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return false;
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
        // A mark is drawn on the character before it, and the first has none.
        if (bFirst)
            return false;
        break;
    default:
        break;
    }
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) ||
        DrawsNothing(cp))
        return false;
    // Spacing forms of accents fold to a blank and a mark; some ligatures of
    // whole phrases hold blanks.
    icu::UnicodeString strKey;
    if (!LookAlike(data, icu::UnicodeString(c), strKey) || strKey.isEmpty())
        return false;
    // The key is searched, not the character: one that passed the checks above is still refused
    // when its key holds a blank or a control character.
    for (int32_t i = 0; i < strKey.length(); ++i)
    {
        if (strKey[i] <= u' ' || strKey[i] == u'\x7F')
            return false;
    }
    return true;
}
}  // namespace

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
        // On a protocol line a blank would end the nick early; CR and LF are among the controls
        // refused here.
        if (cp == U' ' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            return false;
        // Code points are counted, not bytes or visible letters: an 'e' followed by a separate
        // accent mark counts as two.
        if (++nCount > kMaxCodePoints)
            return false;
        i += nLen;
    }
    return nCount > 0;
}

bool Nick::IsAllowed(std::string_view nick)
{
    if (!IsValid(nick))
        return false;
    const SUnicodeData& data = UnicodeData();
    const auto* p = reinterpret_cast<const unsigned char*>(nick.data());
    const size_t nSize = nick.size();
    for (size_t i = 0; i < nSize;)
    {
        char32_t cp = 0;
        // nLen cannot be 0 here, as IsValid has decoded the same bytes; otherwise i would stand
        // still and the loop would not end.
        const int nLen = DecodeOne(p + i, nSize - i, cp);
        // Without the data only 0x21 to 0x7E gets through, as IsValid has refused what lies below.
        if (!data.IsLoaded() ? cp > 0x7E : !IsAllowedCodePoint(data, cp, i == 0))
            return false;
        i += size_t(nLen);
    }
    return true;
}

std::string Nick::Key(std::string_view nick)
{
    const SUnicodeData& data = UnicodeData();
    icu::UnicodeString strKey;
    // The two ways give different keys: "B0B" becomes "bob" with the data and "b0b" without it, so
    // keys from one must not be compared with keys from the other.
    if (!data.IsLoaded() ||
        !LookAlike(data, icu::UnicodeString::fromUTF8(icu::StringPiece(nick.data(), int32_t(nick.size()))), strKey))
        return AsciiFold(nick);
    std::string strOut;
    strKey.toUTF8String(strOut);
    return strOut;
}

bool Nick::LookAlikeDataLoaded(std::string& strError)
{
    const SUnicodeData& data = UnicodeData();
    strError = data.strError;
    return data.IsLoaded();
}

std::string Nick::RuleName()
{
    UVersionInfo icu{};
    UVersionInfo unicode{};
    u_getVersion(icu);
    u_getUnicodeVersion(unicode);
    char szIcu[U_MAX_VERSION_STRING_LENGTH] = {};
    char szUnicode[U_MAX_VERSION_STRING_LENGTH] = {};
    u_versionToString(icu, szIcu);
    u_versionToString(unicode, szUnicode);
    // Keys depend on ICU's tables as well as on the steps above, so both versions are in the name:
    // under another name the same nick may get another key.
    return std::string("nfkc-casefold-skeleton-2/icu-") + szIcu + "/unicode-" + szUnicode;
}
