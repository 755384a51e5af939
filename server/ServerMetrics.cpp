/*
 * Renders one scrape by reading the server's counters and current values and writing them family
 * by family into a CMetricsText. Running totals come mostly from the counters struct, current
 * values from the server's getters, and the cluster part from pCluster. A family is announced
 * before its samples, as the Prometheus text format wants, so the two calls for a metric belong
 * side by side; histograms pass name, help and data in one call.
 */
#include "server/ServerMetrics.h"

#include "server/ChatServer.h"

std::string RenderServerMetrics(const CChatServer& server, const SClusterCounters* pCluster, std::string_view version,
                                uint64_t nHttpRefused)
{
    const SServerCounters& counters = server.GetCounters();
    CMetricsText text;

    text.Family("drovik_build_info", "gauge", "Always 1; the version of this drovik-server.");
    // The version sits in a label, with a constant 1 as the value. It is escaped because a quote
    // or backslash in it would otherwise break the label.
    text.Sample("drovik_build_info", "version=\"" + CMetricsText::Escape(version) + "\"", int64_t(1));

    // Read once, so that the two samples add up to the connection count: 10 open with 3 over TLS
    // gives plain 7 and tls 3. The count must include the TLS ones.
    const int nTls = server.GetTlsConnectionCount();
    text.Family("drovik_connections", "gauge", "Chat connections open now, by transport.");
    text.Sample("drovik_connections", "transport=\"plain\"", int64_t(server.GetConnectionCount() - nTls));
    text.Sample("drovik_connections", "transport=\"tls\"", int64_t(nTls));
    text.Family("drovik_tls_handshakes_failed_total", "counter",
                "TLS handshakes that failed or timed out (never chat connections).");
    text.Sample("drovik_tls_handshakes_failed_total", {}, counters.nTlsHandshakesFailed);
    text.Family("drovik_tls_handshakes_timed_out_total", "counter",
                "TLS handshakes given up because they did not finish in time (counted as failed too).");
    text.Sample("drovik_tls_handshakes_timed_out_total", {}, counters.nTlsHandshakesTimedOut);
    text.Family("drovik_connections_accepted_total", "counter",
                "Chat connections accepted (over TLS once the handshake is done), refused ones included "
                "(each is then counted as closed).");
    text.Sample("drovik_connections_accepted_total", {}, counters.nAccepted);
    text.Family("drovik_connections_closed_total", "counter", "Chat connections closed, by reason.");
    // The index is cast to ECloseReason, so the enum's values must match the positions in aClosed.
    // Reasons with a count of 0 get a sample too, so a series is there before its first event.
    // Labels go in unescaped: CloseReasonLabel must not return a quote, a backslash or a line
    // break.
    for (size_t i = 0; i < counters.aClosed.size(); ++i)
    {
        const std::string strLabel = "reason=\"" + std::string(CloseReasonLabel(ECloseReason(i))) + "\"";
        text.Sample("drovik_connections_closed_total", strLabel, counters.aClosed[i]);
    }
    text.Family("drovik_users_joined", "gauge", "Users of this server who have joined the room.");
    text.Sample("drovik_users_joined", {}, int64_t(server.GetUsersJoined()));

    text.Family("drovik_lines_received_total", "counter",
                "Lines received from clients, by command (unknown, empty and too_long included).");
    // LineLabel::Name has to follow the order in which aLines is counted and give each index its
    // own name, or two samples would carry the same label.
    for (size_t i = 0; i < counters.aLines.size(); ++i)
    {
        const std::string strLabel = "command=\"" + std::string(LineLabel::Name(i)) + "\"";
        text.Sample("drovik_lines_received_total", strLabel, counters.aLines[i]);
    }
    text.Family("drovik_deliveries_total", "counter", "Lines queued for clients, WELCOME included.");
    text.Sample("drovik_deliveries_total", {}, counters.nDeliveries);
    text.Family("drovik_received_bytes_total", "counter", "Bytes received from chat clients.");
    text.Sample("drovik_received_bytes_total", {}, counters.nReceivedBytes);
    text.Family("drovik_sent_bytes_total", "counter", "Bytes written to chat clients.");
    text.Sample("drovik_sent_bytes_total", {}, counters.nSentBytes);

    text.Family("drovik_output_queued_bytes", "gauge",
                "Output waiting for clients, as the output budget counts it (a line shared by many "
                "queues once, plus each reference).");
    text.Sample("drovik_output_queued_bytes", {}, server.GetOutputCost());
    text.Family("drovik_output_budget_bytes", "gauge", "The output budget for all clients together.");
    text.Sample("drovik_output_budget_bytes", {}, server.GetOutputBudget());

    text.Family("drovik_throttled_connections", "gauge", "Connections whose input waits for their line rate now.");
    text.Sample("drovik_throttled_connections", {}, int64_t(server.GetThrottledCount()));
    text.Family("drovik_connections_slowed_total", "counter",
                "Connections that were slowed by their line rate at least once.");
    text.Sample("drovik_connections_slowed_total", {}, counters.nSlowed);

    text.Family("drovik_log_lines_dropped_total", "counter",
                "Log lines dropped because the log's reader did not keep up.");
    text.Sample("drovik_log_lines_dropped_total", {}, uint64_t(server.GetLogDropped()));

    text.Family("drovik_metrics_refused_total", "counter",
                "Connections to this metrics port closed unanswered: over its cap, past their deadline, or "
                "sending too much before their request was complete.");
    // Not among the server's own counters: the caller passes it in, and a caller that leaves it
    // out reports 0.
    text.Sample("drovik_metrics_refused_total", {}, nHttpRefused);

    text.Histogram("drovik_say_fanout_seconds",
                   "From a SAY being sent out on this server to its last copy written to a client (or "
                   "dropped with a closed connection).",
                   counters.sayFanout);

    // Left out altogether on a server that runs alone, so a drovik_redis_up of 0 means a link that
    // is not up, not a server without Redis.
    if (pCluster)
    {
        text.Family("drovik_redis_up", "gauge", "1 while this node's link to Redis is up.");
        text.Sample("drovik_redis_up", {}, int64_t(pCluster->bRedisUp ? 1 : 0));
        text.Histogram("drovik_redis_roundtrip_seconds", "From a command sent to Redis to its reply.",
                       pCluster->redisRoundtrip);
        text.Family("drovik_cluster_events_applied_total", "counter",
                    "Room events from the cluster applied on this node.");
        text.Sample("drovik_cluster_events_applied_total", {}, pCluster->nEventsApplied);
        text.Family("drovik_node_serving", "gauge",
                    "1 while this node serves clients (0 while it holds their input for a lost Redis).");
        // Serving and holding are never both 1. Available and not held gives 1 and 0, available
        // and held gives 0 and 1, and not available gives 0 and 0 whatever IsHeld says.
        text.Sample("drovik_node_serving", {}, int64_t(server.IsAvailable() && !server.IsHeld() ? 1 : 0));
        text.Family("drovik_node_holding", "gauge", "1 while this node holds its clients' input, waiting for Redis.");
        text.Sample("drovik_node_holding", {}, int64_t(server.IsAvailable() && server.IsHeld() ? 1 : 0));
        text.Family("drovik_cluster_members", "gauge",
                    "Users joined to the room across the whole cluster, as this node knows them.");
        // Covers the whole cluster, so it must not be summed over nodes: three nodes with 10 users
        // each report 30 apiece, while their drovik_users_joined values add up to 30.
        text.Sample("drovik_cluster_members", {}, pCluster->nMembers);
    }
    return text.GetText();
}
