#include "server/ops/MetricsEndpoint.h"

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/util.h>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

CMetricsEndpoint::CMetricsEndpoint(event_base* pBase, std::function<std::string()> fnRender)
    : m_pBase(pBase)
    , m_fnRender(std::move(fnRender))
{
}

CMetricsEndpoint::~CMetricsEndpoint()
{
    if (m_pHttp)
        evhttp_free(m_pHttp);
}

bool CMetricsEndpoint::Listen(const std::string& strAddress, uint16_t nPort)
{
    m_pHttp = evhttp_new(m_pBase);
    if (!m_pHttp)
    {
        m_strError = "cannot set up the HTTP server";
        return false;
    }
    evhttp_set_timeout(m_pHttp, kTimeoutSeconds);
    evhttp_set_max_headers_size(m_pHttp, kMaxHeaders);
    evhttp_set_max_body_size(m_pHttp, 0);
    evhttp_set_allowed_methods(m_pHttp, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD | EVHTTP_REQ_POST | EVHTTP_REQ_PUT
                                            | EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS);
    evhttp_set_gencb(m_pHttp, &CMetricsEndpoint::OnRequest, this);
    evhttp_bound_socket* pBound = evhttp_bind_socket_with_handle(m_pHttp, strAddress.c_str(), nPort);
    if (!pBound)
    {
        m_strError = errno ? std::strerror(errno) : "cannot listen";
        evhttp_free(m_pHttp);
        m_pHttp = nullptr;
        return false;
    }
    sockaddr_storage addr = {};
    socklen_t nLen = sizeof addr;
    const evutil_socket_t fd = evhttp_bound_socket_get_fd(pBound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0)
    {
        char szHost[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET6)
        {
            const auto* p6 = reinterpret_cast<const sockaddr_in6*>(&addr);
            ::inet_ntop(AF_INET6, &p6->sin6_addr, szHost, sizeof szHost);
            m_strAddress = std::string("[") + szHost + "]";
            m_nPort = ntohs(p6->sin6_port);
        }
        else
        {
            const auto* p4 = reinterpret_cast<const sockaddr_in*>(&addr);
            ::inet_ntop(AF_INET, &p4->sin_addr, szHost, sizeof szHost);
            m_strAddress = szHost;
            m_nPort = ntohs(p4->sin_port);
        }
    }
    return true;
}

void CMetricsEndpoint::OnRequest(evhttp_request* pRequest, void* pArg)
{
    auto* pSelf = static_cast<CMetricsEndpoint*>(pArg);
    const evhttp_cmd_type nMethod = evhttp_request_get_command(pRequest);
    const char* pszPath = evhttp_uri_get_path(evhttp_request_get_evhttp_uri(pRequest));
    evkeyvalq* pHeaders = evhttp_request_get_output_headers(pRequest);
    if (!pszPath || std::strcmp(pszPath, "/metrics") != 0)
    {
        evhttp_send_error(pRequest, HTTP_NOTFOUND, nullptr);
        return;
    }
    if (nMethod != EVHTTP_REQ_GET && nMethod != EVHTTP_REQ_HEAD)
    {
        evhttp_add_header(pHeaders, "Allow", "GET, HEAD");
        evhttp_send_error(pRequest, HTTP_BADMETHOD, nullptr);
        return;
    }
    const std::string strText = pSelf->m_fnRender();
    evhttp_add_header(pHeaders, "Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    evbuffer* pBody = evbuffer_new();
    if (!pBody)
    {
        evhttp_send_error(pRequest, HTTP_INTERNAL, nullptr);
        return;
    }
    evbuffer_add(pBody, strText.data(), strText.size());
    evhttp_send_reply(pRequest, HTTP_OK, "OK", pBody);
    evbuffer_free(pBody);
}
