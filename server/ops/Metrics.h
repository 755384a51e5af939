// What the server counts for a monitoring system, and how it is written out
// in the Prometheus text format (version 0.0.4). Counting is a plain integer
// addition on the event loop's thread; the text is made only when scraped.
#pragma once

#include "protocol/LineProtocol.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A histogram of durations in seconds with fixed buckets, from a tenth of a
// millisecond to ten seconds.
class CHistogram
{
public:
    static constexpr std::array<double, 14> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                       0.025,  0.05,    0.1,    0.25,  0.5,    1.0,   10.0};
    void Observe(double dSeconds);
    uint64_t GetCount() const { return m_nCount; }
    double GetSum() const { return m_dSum; }
    // Observations up to kBounds[i], each counted in its own bucket only.
    uint64_t GetBucket(size_t i) const { return m_aBuckets[i]; }

private:
    std::array<uint64_t, kBounds.size()> m_aBuckets = {};
    uint64_t m_nCount = 0;
    double m_dSum = 0;
};

// Writes metric families: a HELP and a TYPE line, then the samples.
class CMetricsText
{
public:
    // strType: counter, gauge or histogram.
    void Family(std::string_view name, std::string_view type, std::string_view help);
    // labels is the inside of the braces, already escaped, or empty.
    void Sample(std::string_view name, std::string_view labels, double dValue);
    void Sample(std::string_view name, std::string_view labels, uint64_t nValue);
    void Sample(std::string_view name, std::string_view labels, int64_t nValue);
    // A whole family: its buckets (cumulative), +Inf, sum and count.
    void Histogram(std::string_view name, std::string_view help, const CHistogram& histogram);

    // A label value as the format wants it: backslash, quote and line feed escaped.
    static std::string Escape(std::string_view value);

    const std::string& GetText() const { return m_strText; }

private:
    void Head(std::string_view name, std::string_view labels);
    std::string m_strText;
};

// Why a connection was closed, as drovik_connections_closed_total tells it.
enum class ECloseReason
{
    ClientLeft,       // the peer closed, or its connection failed
    NotReading,       // it took nothing while its own output passed its bound
    OutputBudget,     // it took nothing while all output passed the budget
    PerAddressLimit,  // its address had its most connections already
    ConnectionLimit,  // the server had its most connections already
    ServerDown,       // the server went down, or a cluster node stopped serving
    IncompleteLine,   // it left a line unfinished for longer than the line timeout
    HandshakeRate,    // TLS: its address started handshakes faster than their rate
    NoDescriptors,    // the process had no descriptor to spare for it
    Operator,         // an operator removed or banned it
    Count
};
std::string_view CloseReasonLabel(ECloseReason nReason);

// What drovik_lines_received_total tells lines apart by, as one index: the
// client's commands as the protocol lists them (Protocol::ECommand, Unknown
// for any other first word), then two kinds of line that run none.
namespace LineLabel {
inline constexpr size_t kEmpty = Protocol::kCommandCount;  // an empty line, which is ignored
inline constexpr size_t kTooLong = kEmpty + 1;             // a line past the length bound, which is not run
inline constexpr size_t kCount = kTooLong + 1;
// Where a line that named nCommand is counted; an empty line names none.
constexpr size_t Of(std::optional<Protocol::ECommand> nCommand)
{
    return nCommand ? size_t(*nCommand) : kEmpty;
}
// The label's value: "list" to "unknown", "empty", "too_long".
std::string_view Name(size_t nIndex);
}  // namespace LineLabel

// The counters of one server; gauges are read from the server when scraped.
struct SServerCounters
{
    uint64_t nAccepted = 0;
    std::array<uint64_t, size_t(ECloseReason::Count)> aClosed = {};
    std::array<uint64_t, LineLabel::kCount> aLines = {};
    uint64_t nDeliveries = 0;
    uint64_t nReceivedBytes = 0;
    uint64_t nSentBytes = 0;
    uint64_t nSlowed = 0;  // connections slowed by the line rate at least once
    uint64_t nTlsHandshakesFailed = 0;
    uint64_t nTlsHandshakesTimedOut = 0;  // of the failed ones, those past their time
    CHistogram sayFanout;
};

// What a cluster node's link to Redis tells.
struct SClusterCounters
{
    bool bRedisUp = false;
    CHistogram redisRoundtrip;
    uint64_t nEventsApplied = 0;
    int64_t nMembers = 0;
};
