/*
 * Converts lengths of time between whole seconds and operators' text, and moments to UTC text,
 * without keeping any state; what Text prints for a length Parse accepted reads back as the same
 * number.
 */
#include "server/operators/Duration.h"

#include <charconv>
#include <ctime>

std::optional<int64_t> Duration::Parse(std::string_view text)
{
    if (text.size() < 2)
        return std::nullopt;
    int64_t nUnit = 0;
    switch (text.back())
    {
    case 'd':
        nUnit = 24 * 3600;
        break;
    case 'h':
        nUnit = 3600;
        break;
    case 'm':
        nUnit = 60;
        break;
    case 's':
        nUnit = 1;
        break;
    default:
        return std::nullopt;
    }
    const std::string_view digits = text.substr(0, text.size() - 1);
    int64_t n = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Dividing the bound by the unit tests the size before the multiplication, which therefore
    // cannot overflow. "1.5h" fails because from_chars stops at the point.
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size() || n < 1 || n > kMaxSeconds / nUnit)
        return std::nullopt;
    return n * nUnit;
}

// The largest unit that divides evenly wins: 129600 is no whole number of days and gives "36h".
std::string Duration::Text(int64_t nSeconds)
{
    if (nSeconds % (24 * 3600) == 0)
        return std::to_string(nSeconds / (24 * 3600)) + 'd';
    if (nSeconds % 3600 == 0)
        return std::to_string(nSeconds / 3600) + 'h';
    if (nSeconds % 60 == 0)
        return std::to_string(nSeconds / 60) + 'm';
    return std::to_string(nSeconds) + 's';
}

std::string Duration::UtcText(int64_t nUnix)
{
    const std::time_t t = std::time_t(nUnix);
    std::tm tm = {};
    if (!::gmtime_r(&t, &tm))
        return "?";
    char sz[32];
    std::strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return sz;
}
