// Lengths of time as operators write them: a whole number and one unit,
// d, h, m or s ("90d", "12h", "30s").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Duration {
// At most a hundred years, so that adding one to a time cannot overflow.
inline constexpr int64_t kMaxSeconds = 100LL * 366 * 24 * 3600;

// The seconds text names, at least 1; nothing when it is not a duration.
std::optional<int64_t> Parse(std::string_view text);
// The shortest exact text for nSeconds ("90d", "36h", "90s").
std::string Text(int64_t nSeconds);
// Seconds since the epoch as UTC, "2027-01-03T10:00:00Z".
std::string UtcText(int64_t nUnix);
}  // namespace Duration
