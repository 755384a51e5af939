// The server's metrics as one scrape's text: every family under drovik_,
// with its HELP and TYPE lines.
#pragma once

#include "server/ops/Metrics.h"

#include <string>
#include <string_view>

class CChatServer;
class CServerLog;

// pCluster is null for a server that runs alone.
std::string RenderServerMetrics(const CChatServer& server, const SClusterCounters* pCluster,
                                std::string_view version);
