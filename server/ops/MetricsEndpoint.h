// Serves the metrics and the health probes over HTTP on the server's event
// loop: GET /metrics answers the text the render function makes, /readyz
// 200 while the server serves and 503 while it does not (starting, holding
// for Redis, past its grace, shutting down), /livez 200 as long as the loop
// runs; anything else is 404 (or 405 for another method). A scrape or a
// probe is no chat connection and touches no chat state.
//
// A small HTTP/1.1 responder of its own rather than libevent's evhttp,
// which (in 2.1) has no cap on its connections, restarts its timeout with
// every byte that comes and reads whatever a client pipelines while its
// answers wait. Here each connection gets one answer and is closed; it may
// send at most kMaxRequest bytes before its request is complete, has
// kDeadlineMs for the whole exchange, and at most kMaxConnections are open
// at once (more are closed as they come). Its descriptors are its own
// budget: the chat port's limits leave room for them.
#pragma once

#include "server/ops/EventTimer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct event;
struct event_base;
struct evconnlistener;
struct sockaddr;

class CMetricsEndpoint
{
public:
    static constexpr int kMaxConnections = 8;
    static constexpr int kDeadlineMs = 5000;
    static constexpr size_t kMaxRequest = 8 * 1024;

    // What /readyz says: ready, or why not ("holding input: waiting for Redis").
    struct SReadiness
    {
        bool bReady = false;
        std::string strWhy;
    };

    CMetricsEndpoint(event_base* pBase, std::function<std::string()> fnRender, std::function<SReadiness()> fnReadiness);
    ~CMetricsEndpoint();
    CMetricsEndpoint(const CMetricsEndpoint&) = delete;
    CMetricsEndpoint& operator=(const CMetricsEndpoint&) = delete;

    // strAddress is a numeric IPv4 or IPv6 address; nPort 0 picks a free one.
    bool Listen(const std::string& strAddress, uint16_t nPort);
    std::string GetErrorString() const { return m_strError; }
    // The address listened on, numeric, IPv6 in brackets, and its port.
    std::string GetAddress() const { return m_strAddress; }
    uint16_t GetPort() const { return m_nPort; }

    // Connections closed unanswered: over the cap, past the deadline, or
    // sending too much before their request was complete.
    uint64_t GetRefused() const { return m_nRefused; }

private:
    class CExchange;
    // "GET /path HTTP/1.x": a method of capitals, a path, a version.
    static bool IsRequestLine(std::string_view line);
    static void OnAccept(evconnlistener* pListener, int fd, sockaddr* pAddr, int nLen, void* pArg);
    void Accept(int fd);
    // The answer to one complete request (its head, up to the empty line).
    std::string Answer(const std::string& strHead) const;
    void Finished(CExchange* pExchange);
    void Sweep();

    event_base* m_pBase;
    std::function<std::string()> m_fnRender;
    std::function<SReadiness()> m_fnReadiness;
    evconnlistener* m_pListener = nullptr;
    std::vector<std::unique_ptr<CExchange>> m_vExchanges;
    CEventTimer m_sweepTimer;
    std::string m_strError;
    std::string m_strAddress;
    uint16_t m_nPort = 0;
    uint64_t m_nRefused = 0;
};
