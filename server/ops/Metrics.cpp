#include "server/ops/Metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>

void CHistogram::Observe(double dSeconds)
{
    ++m_nCount;
    m_dSum += dSeconds;
    for (size_t i = 0; i < kBounds.size(); ++i)
    {
        if (dSeconds <= kBounds[i])
        {
            ++m_aBuckets[i];
            return;
        }
    }
}

namespace {
std::string FormatDouble(double d)
{
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d > 0 ? "+Inf" : "-Inf";
    char szBuffer[64];
    const auto result = std::to_chars(szBuffer, szBuffer + sizeof szBuffer, d);
    return std::string(szBuffer, result.ptr);
}
}  // namespace

void CMetricsText::Family(std::string_view name, std::string_view type, std::string_view help)
{
    m_strText.append("# HELP ").append(name).append(" ").append(help).append("\n");
    m_strText.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void CMetricsText::Head(std::string_view name, std::string_view labels)
{
    m_strText.append(name);
    if (!labels.empty())
        m_strText.append("{").append(labels).append("}");
    m_strText.append(" ");
}

void CMetricsText::Sample(std::string_view name, std::string_view labels, double dValue)
{
    Head(name, labels);
    m_strText.append(FormatDouble(dValue)).append("\n");
}

void CMetricsText::Sample(std::string_view name, std::string_view labels, uint64_t nValue)
{
    Head(name, labels);
    m_strText.append(std::to_string(nValue)).append("\n");
}

void CMetricsText::Sample(std::string_view name, std::string_view labels, int64_t nValue)
{
    Head(name, labels);
    m_strText.append(std::to_string(nValue)).append("\n");
}

void CMetricsText::Histogram(std::string_view name, std::string_view help, const CHistogram& histogram)
{
    Family(name, "histogram", help);
    const std::string strBucket = std::string(name) + "_bucket";
    uint64_t nCumulative = 0;
    for (size_t i = 0; i < CHistogram::kBounds.size(); ++i)
    {
        nCumulative += histogram.GetBucket(i);
        // Written out in full (0.0001, not 1e-04), as bucket bounds usually are.
        char szBound[32];
        const auto result =
            std::to_chars(szBound, szBound + sizeof szBound, CHistogram::kBounds[i], std::chars_format::fixed);
        Sample(strBucket, "le=\"" + std::string(szBound, result.ptr) + "\"", nCumulative);
    }
    Sample(strBucket, "le=\"+Inf\"", histogram.GetCount());
    Sample(std::string(name) + "_sum", {}, histogram.GetSum());
    Sample(std::string(name) + "_count", {}, histogram.GetCount());
}

std::string CMetricsText::Escape(std::string_view value)
{
    std::string strOut;
    for (const char c : value)
    {
        if (c == '\\')
            strOut += "\\\\";
        else if (c == '"')
            strOut += "\\\"";
        else if (c == '\n')
            strOut += "\\n";
        else
            strOut += c;
    }
    return strOut;
}

std::string_view CloseReasonLabel(ECloseReason nReason)
{
    switch (nReason)
    {
    case ECloseReason::ClientLeft:
        return "client_left";
    case ECloseReason::NotReading:
        return "not_reading";
    case ECloseReason::OutputBudget:
        return "output_budget";
    case ECloseReason::PerAddressLimit:
        return "per_address_limit";
    case ECloseReason::ConnectionLimit:
        return "connection_limit";
    case ECloseReason::ServerDown:
        return "server_down";
    case ECloseReason::IncompleteLine:
        return "incomplete_line";
    case ECloseReason::HandshakeRate:
        return "handshake_rate";
    case ECloseReason::NoDescriptors:
        return "no_descriptors";
    case ECloseReason::Operator:
        return "operator";
    case ECloseReason::Count:
        break;
    }
    return "unknown";
}

std::string_view LineLabel::Name(size_t nIndex)
{
    if (nIndex == kEmpty)
        return "empty";
    if (nIndex == kTooLong)
        return "too_long";
    switch (Protocol::ECommand(nIndex))
    {
    case Protocol::ECommand::List:
        return "list";
    case Protocol::ECommand::Join:
        return "join";
    case Protocol::ECommand::Nick:
        return "nick";
    case Protocol::ECommand::Say:
        return "say";
    case Protocol::ECommand::Whisper:
        return "whisper";
    case Protocol::ECommand::Bye:
        return "bye";
    case Protocol::ECommand::Unknown:
        break;
    }
    return "unknown";
}
