// What makes a nick, and when two nicks are the same one.
#pragma once

#include "protocol/LineProtocol.h"

#include <string>
#include <string_view>

namespace Nick
{
constexpr int kMaxCodePoints = Protocol::kMaxNickLength;

// 1 to 10 code points of well-formed UTF-8, none of them a blank or a control
// character (C0, DEL or C1).
bool IsValid(std::string_view nick);

// The key under which a nick is held: ASCII letters folded to lower case only,
// so that "Bob" and "BOB" collide while other scripts are left alone.
std::string Key(std::string_view nick);
}
