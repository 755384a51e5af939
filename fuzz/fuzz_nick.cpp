// The server's nick rule for any bytes: what may be taken always has the wire's
// form, and its look-alike key is one word, bounded and the same for every
// ASCII letter case of the nick.
#include "protocol/Nick.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Fail(const char* what, std::string_view nick)
{
    std::fprintf(stderr, "nick: %s for a nick of %zu bytes\n", what, nick.size());
    std::abort();
}

std::string AsciiCase(std::string_view s, bool bUpper)
{
    std::string str(s);
    for (char& c : str)
    {
        if (bUpper && c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        else if (!bUpper && c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return str;
}

// The longest key ten characters can make, with room to spare.
constexpr size_t kMaxKeyBytes = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::string_view nick(reinterpret_cast<const char*>(pData), nSize);
    const bool bAllowed = Nick::IsAllowed(nick);
    if (bAllowed && !Nick::IsValid(nick))
        Fail("allowed without the wire's form", nick);
    // Keys are made for any bytes, as a store's entries may hold them.
    const std::string strKey = Nick::Key(nick);
    if (!bAllowed)
        return 0;
    if (strKey.empty() || strKey.size() > kMaxKeyBytes)
        Fail("key out of bounds", nick);
    // Keys travel between servers as one word.
    for (const char c : strKey)
    {
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f')
            Fail("blank or control character in the key", nick);
    }
    if (Nick::Key(AsciiCase(nick, true)) != strKey || Nick::Key(AsciiCase(nick, false)) != strKey)
        Fail("letter case changes the key", nick);
    return 0;
}
