// What a single server keeps across restarts: the owners of nicks and the
// bans, in one text file in the state directory, replaced whole on each
// save (written beside it, synced, renamed over it, the directory synced).
//
// The file ends in a line with the count of its entries and the SHA-256 of
// everything before it, so that a file cut short or damaged is told from a
// whole one. A directory the server has used holds a marker besides: when
// the marker is there and the state file is not, the state was lost and
// the server does not start (it would begin again with nobody owning
// anything); a directory with neither is new, and the server starts empty.
#pragma once

#include "server/operators/BanList.h"
#include "server/operators/OwnerBook.h"

#include <string>
#include <string_view>
#include <vector>

namespace StateFile {
inline constexpr const char* kFileName = "state";
inline constexpr const char* kMarkerName = "initialized";
// Larger than the bounds of owners and bans allow.
inline constexpr size_t kMaxBytes = 64 * 1024 * 1024;

// Reads strDir's state into owners and bans; false with strError when it is
// missing, cut short, damaged or unreadable. A new directory is made ready
// (its marker written) and read as empty.
bool Load(const std::string& strDir, COwnerBook& owners, CBanList& bans, std::string& strError);
// What a save writes, copied out of owners and bans: memory alone, quick
// enough for the event loop; the text is made from it elsewhere.
struct SSnapshot
{
    std::vector<SOwner> vOwners;  // in no order
    std::vector<SBan> vBans;
    uint64_t nNextBan = 1;
};
SSnapshot Snapshot(const COwnerBook& owners, const CBanList& bans);

// The file's text for owners and bans (owners by nick), and that text read
// back (false with strWhy when it is not a whole, sound state).
std::string Text(SSnapshot snapshot);
std::string Text(const COwnerBook& owners, const CBanList& bans);
bool Parse(std::string_view text, COwnerBook& owners, CBanList& bans, std::string& strWhy);

// One ban as it is kept: "ID SINCE END TARGET REASON" (also in a cluster's Redis).
std::string BanText(const SBan& ban);
bool ParseBanText(std::string_view text, SBan& ban);

// Replaces strDir's state with owners and bans; false with strError, the
// file as it was, when it cannot.
bool Save(const std::string& strDir, const COwnerBook& owners, const CBanList& bans, std::string& strError);
// Replaces strDir's state with strText, as Text made it.
bool Write(const std::string& strDir, std::string_view text, std::string& strError);
}  // namespace StateFile
