// What makes a nick, and when two nicks are the same one.
#pragma once

#include "protocol/LineProtocol.h"

#include <string>
#include <string_view>

namespace Nick {
constexpr int kMaxCodePoints = Protocol::kMaxNickLength;

// 1 to 10 code points of well-formed UTF-8, none of them a blank or a control
// character (C0, DEL or C1): the form of every nick on the wire.
bool IsValid(std::string_view nick);

// A nick the server lets a user take: valid, and with nothing in it that is
// unseen or seen as a blank. Refused are control, format (zero-width
// characters, joiners, bidirectional overrides and isolates, tags),
// surrogate, private-use and unassigned code points; every space, line and
// paragraph separator; the default-ignorable characters (among them the
// Hangul fillers U+115F, U+1160, U+3164 and U+FFA0 and the variation
// selectors); characters whose look-alike key (below) holds a blank, a
// control character or nothing, among them the spacing accents;
// U+2800 BRAILLE PATTERN BLANK and U+1D159 MUSICAL SYMBOL NULL NOTEHEAD,
// which draw nothing; and a combining mark as the first character, where it
// has nothing to sit on.
bool IsAllowed(std::string_view nick);

// The key under which a nick is held; two nicks with one key are one nick.
// It is the confusable skeleton of Unicode Technical Standard #39 (ICU's
// data) of the nick's NFKC case fold, taken twice. The fold comes first, so
// that every letter case of a nick and every compatibility form (full-width
// and mathematical letters) lands on one form; the skeleton then maps
// look-alikes to one prototype ("\u0430dmin" with a Cyrillic a, and "adrnin",
// are "admin"). Some prototypes are capitals ("0" becomes "O"), so the fold
// and the skeleton run once more and "B0B" meets "bob". The key of a nick
// IsAllowed admits holds no blank and no control character. Keys are made
// for any bytes; they are not for display: the nick itself is what every
// line carries.
std::string Key(std::string_view nick);

// Names the rule IsAllowed and Key follow, with the versions of ICU
// and of Unicode whose data they use: servers that share a room must compare
// nicks by one rule, and keys change with the data.
std::string RuleName();

// Whether the Unicode data the two functions above need is loaded; when it
// is not, sets strError to ICU's reason. IsAllowed then refuses every nick
// outside ASCII, and Key folds ASCII letters to lower case only.
bool LookAlikeDataLoaded(std::string& strError);
}  // namespace Nick
