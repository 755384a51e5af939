// Serves the metrics over HTTP with libevent's own HTTP server, on the
// server's event loop: GET /metrics answers the text the render function
// makes; anything else is 404 (or 405 for another method). A scrape is no
// chat connection and touches no chat state; its requests and answers are
// small and bounded, and an idle or slow scraper is timed out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct event_base;
struct evhttp;
struct evhttp_request;

class CMetricsEndpoint
{
public:
    static constexpr int kTimeoutSeconds = 10;
    static constexpr size_t kMaxHeaders = 8 * 1024;

    CMetricsEndpoint(event_base* pBase, std::function<std::string()> fnRender);
    ~CMetricsEndpoint();
    CMetricsEndpoint(const CMetricsEndpoint&) = delete;
    CMetricsEndpoint& operator=(const CMetricsEndpoint&) = delete;

    // strAddress is a numeric IPv4 or IPv6 address; nPort 0 picks a free one.
    bool Listen(const std::string& strAddress, uint16_t nPort);
    std::string GetErrorString() const { return m_strError; }
    // The address listened on, numeric, IPv6 in brackets, and its port.
    std::string GetAddress() const { return m_strAddress; }
    uint16_t GetPort() const { return m_nPort; }

private:
    static void OnRequest(evhttp_request* pRequest, void* pArg);

    event_base* m_pBase;
    std::function<std::string()> m_fnRender;
    evhttp* m_pHttp = nullptr;
    std::string m_strError;
    std::string m_strAddress;
    uint16_t m_nPort = 0;
};
