// What operators and a state directory hand the server: the state file's text,
// a ban's target, a ban as kept, a duration and a key fingerprint. None may
// crash or grow without bound; a state that is read must be written back to
// the same text, read again to the same owners and bans, and whatever is
// read must hold only what the bounds allow.
//
// The input's first byte picks what the rest is.
#include "server/operators/BanList.h"
#include "server/operators/Duration.h"
#include "server/operators/OwnerBook.h"
#include "server/operators/StateFile.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
void Check(bool bOk)
{
    if (!bOk)
        std::abort();
}

void State(std::string_view text)
{
    COwnerBook owners;
    CBanList bans;
    std::string strWhy;
    if (!StateFile::Parse(text, owners, bans, strWhy))
    {
        Check(!strWhy.empty());
        return;
    }
    Check(bans.GetCount() <= CBanList::kMaxBans);
    const std::string strText = StateFile::Text(owners, bans);
    COwnerBook owners2;
    CBanList bans2;
    Check(StateFile::Parse(strText, owners2, bans2, strWhy));
    Check(owners2.GetCount() == owners.GetCount() && bans2.GetCount() == bans.GetCount());
    Check(StateFile::Text(owners2, bans2) == strText);
}

void Target(std::string_view text)
{
    SBan ban;
    std::string strError;
    if (!CBanList::ParseTarget(text, ban, strError))
    {
        Check(!strError.empty());
        return;
    }
    // The canonical target reads back as itself.
    SBan again;
    Check(CBanList::ParseTarget(ban.strTarget, again, strError));
    Check(again.strTarget == ban.strTarget && again.nKind == ban.nKind && again.nBits == ban.nBits);
    CBanList list;
    Check(list.Add(ban, strError));
    Check(!list.Add(again, strError));
    if (ban.nKind == SBan::Address)
        (void)list.MatchAddress(text, 0);
}

void Kept(std::string_view text)
{
    SBan ban;
    if (!StateFile::ParseBanText(text, ban))
        return;
    SBan again;
    Check(StateFile::ParseBanText(StateFile::BanText(ban), again));
    Check(StateFile::BanText(again) == StateFile::BanText(ban));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(pData) + 1, nSize - 1);
    switch (pData[0] % 5)
    {
    case 0:
        State(rest);
        break;
    case 1:
        Target(rest);
        break;
    case 2:
        Kept(rest);
        break;
    case 3:
        if (const std::optional<int64_t> seconds = Duration::Parse(rest))
            Check(*seconds >= 1 && *seconds <= Duration::kMaxSeconds &&
                  Duration::Parse(Duration::Text(*seconds)) == seconds);
        break;
    case 4:
        if (const std::optional<std::string> key = CBanList::NormalizeKey(rest))
            Check(key->size() == 64 && CBanList::NormalizeKey(*key) == key);
        break;
    }
    return 0;
}
