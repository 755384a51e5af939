// The server's metrics as one scrape's text: every family under drovik_,
// with its HELP and TYPE lines.
#pragma once

#include "server/ops/Metrics.h"

#include <cstdint>
#include <string>
#include <string_view>

class CChatServer;
class CServerLog;

// pCluster is null for a server that runs alone; nHttpRefused counts the
// metrics port's own connections closed unanswered.
std::string RenderServerMetrics(const CChatServer& server, const SClusterCounters* pCluster, std::string_view version,
                                uint64_t nHttpRefused = 0);
