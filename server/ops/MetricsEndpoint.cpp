/*
 * Accepts connections on one listening socket and gives each a CExchange, which reads the request
 * head, has the endpoint make the answer, sends it and then drains the socket until the client
 * closes. After Listen the work runs in event loop callbacks, so nothing is locked and no socket
 * call may block. An exchange that ends marks itself closed and asks its owner for a sweep; the
 * owner deletes it from a timer callback, because the exchange's own methods may still be on the
 * stack. Exchanges use the owner's event base and refusal count, so the owner must outlive them.
 */
#include "server/ops/MetricsEndpoint.h"

#include "server/ops/SocketAddress.h"

#include <event2/event.h>
#include <event2/listener.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// What a closing exchange still reads and drops, at most, so that closing
// does not reset the answer away before the client has read it.
constexpr size_t kMaxDrain = 64 * 1024;

struct SStatus
{
    int nCode;
    const char* pszReason;
};
constexpr SStatus kOk{200, "OK"};
constexpr SStatus kBadRequest{400, "Bad Request"};
constexpr SStatus kNotFound{404, "Not Found"};
constexpr SStatus kBadMethod{405, "Method Not Allowed"};
constexpr SStatus kTooLarge{431, "Request Header Fields Too Large"};
constexpr SStatus kUnavailable{503, "Service Unavailable"};

// pszExtra goes in verbatim among the headers, so it has to be empty or whole lines that end in
// CRLF. With bHead the body is left out but Content-Length still gives its size: for "alive\n"
// that is 6, with nothing after the empty line.
std::string Response(SStatus status, const char* pszType, const std::string& strBody, bool bHead,
                     const char* pszExtra = "")
{
    std::string str = "HTTP/1.1 " + std::to_string(status.nCode) + ' ' + status.pszReason + "\r\n";
    str += std::string("Content-Type: ") + pszType + "\r\n";
    str += "Content-Length: " + std::to_string(strBody.size()) + "\r\n";
    str += pszExtra;
    str += "Connection: close\r\n\r\n";
    if (!bHead)
        str += strBody;
    return str;
}

std::string Plain(SStatus status, const std::string& strBody, bool bHead = false, const char* pszExtra = "")
{
    return Response(status, "text/plain; charset=utf-8", strBody, bHead, pszExtra);
}
}  // namespace

// One client of the endpoint, from its accept to its close.
class CMetricsEndpoint::CExchange
{
public:
    // The write event is created here but added only when a send finds the socket full. If the
    // setup fails, Close runs before Accept has stored the exchange; that works because the
    // removal waits for the sweep.
    CExchange(CMetricsEndpoint* pOwner, int fd)
        : m_pOwner(pOwner)
        , m_fd(fd)
        , m_deadline(pOwner->m_pBase, [this] { Close(); })
    {
        m_pRead = event_new(pOwner->m_pBase, fd, EV_READ | EV_PERSIST, &CExchange::OnReadable, this);
        m_pWrite = event_new(pOwner->m_pBase, fd, EV_WRITE | EV_PERSIST, &CExchange::OnWritable, this);
        // Started once for the whole exchange; incoming bytes do not extend it, so a slow sender
        // is cut off too.
        m_deadline.Start(kDeadlineMs);
        if (!m_pRead || !m_pWrite || event_add(m_pRead, nullptr) != 0)
            Close();
    }
    ~CExchange()
    {
        if (m_pRead)
            event_free(m_pRead);
        if (m_pWrite)
            event_free(m_pWrite);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CExchange(const CExchange&) = delete;
    CExchange& operator=(const CExchange&) = delete;

    bool IsClosed() const { return m_bClosed; }

private:
    static void OnReadable(int, short, void* pArg) { static_cast<CExchange*>(pArg)->Read(); }
    static void OnWritable(int, short, void* pArg) { static_cast<CExchange*>(pArg)->Write(); }

    void Read()
    {
        char aBuffer[4096];
        for (;;)
        {
            // Until the answer m_strIn holds at most kMaxRequest bytes here, so the room is at
            // least 1; with 0, recv would return 0, which reads as end of stream. With 8192 bytes
            // stored one more is asked for, and its arrival makes 8193, which TryAnswer answers
            // with 431 if the head is still incomplete.
            const size_t nRoom =
                m_bAnswered ? sizeof aBuffer : std::min(sizeof aBuffer, kMaxRequest + 1 - m_strIn.size());
            const ssize_t nGot = ::recv(m_fd, aBuffer, nRoom, MSG_DONTWAIT);
            if (nGot < 0 && errno == EINTR)
                continue;
            if (nGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (nGot <= 0)
            {
                Close();
                return;
            }
            if (m_bAnswered)
            {
                // Draining after the answer: nothing of it is kept.
                m_nDrained += size_t(nGot);
                if (m_nDrained > kMaxDrain)
                {
                    Close();
                    return;
                }
                continue;
            }
            m_strIn.append(aBuffer, size_t(nGot));
            // Start may already have closed the exchange and set m_fd to -1, so the loop must not
            // go round again. Bytes still waiting raise the read event anew.
            if (TryAnswer())
                return;
        }
    }

    // Answers once the request is complete (or plainly bad); true then.
    bool TryAnswer()
    {
        // The first line is judged as soon as its LF is in, so a client speaking another protocol
        // gets its 400 without sending a whole head. Answer relies on this check.
        const size_t nFirstLf = m_strIn.find('\n');
        if (nFirstLf != std::string::npos && !CMetricsEndpoint::IsRequestLine(m_strIn.substr(0, nFirstLf)))
        {
            Start(Plain(kBadRequest, "not an HTTP request\n"));
            return true;
        }
        size_t nEnd = m_strIn.find("\r\n\r\n");
        if (nEnd == std::string::npos)
            nEnd = m_strIn.find("\n\n");
        if (nEnd != std::string::npos)
        {
            Start(m_pOwner->Answer(m_strIn.substr(0, nEnd)));
            return true;
        }
        if (m_strIn.size() > kMaxRequest)
        {
            // Counted here because Start sets m_bAnswered, after which Close no longer counts.
            ++m_pOwner->m_nRefused;
            Start(Plain(kTooLarge, "request too large\n"));
            return true;
        }
        return false;
    }

    void Start(std::string strOut)
    {
        // Set before Write, which may call Close on a send error; Close would otherwise count the
        // request as refused. From here on Read only drains.
        m_bAnswered = true;
        std::string().swap(m_strIn);
        m_strOut = std::move(strOut);
        Write();
    }

    // Runs first from Start, then from the write event, and goes on at m_nSent. If the socket
    // takes 3000 of 5000 bytes, the write event is added and the next call starts with the
    // remaining 2000.
    void Write()
    {
        while (m_nSent < m_strOut.size())
        {
            const ssize_t nSent =
                ::send(m_fd, m_strOut.data() + m_nSent, m_strOut.size() - m_nSent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (nSent < 0 && errno == EINTR)
                continue;
            if (nSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                if (!m_bWriteWatched)
                {
                    m_bWriteWatched = true;
                    event_add(m_pWrite, nullptr);
                }
                return;
            }
            if (nSent < 0)
            {
                Close();
                return;
            }
            m_nSent += size_t(nSent);
        }
        if (m_bWriteWatched)
        {
            m_bWriteWatched = false;
            event_del(m_pWrite);
        }
        std::string().swap(m_strOut);
        m_nSent = 0;
        // All said: the client reads it and closes; what it still sends is
        // read and dropped until then, within the deadline.
        ::shutdown(m_fd, SHUT_WR);
    }

    // Later calls do nothing. The events are removed before the descriptor is closed, since its
    // number may be reused at once by another connection. The object itself lives on until the
    // sweep, so callers can still return through it.
    void Close()
    {
        if (m_bClosed)
            return;
        if (!m_bAnswered)
            ++m_pOwner->m_nRefused;
        m_bClosed = true;
        m_deadline.Stop();
        if (m_pRead)
            event_del(m_pRead);
        if (m_pWrite)
            event_del(m_pWrite);
        ::close(m_fd);
        m_fd = -1;
        m_pOwner->Finished(this);
    }

    CMetricsEndpoint* m_pOwner;
    int m_fd;
    event* m_pRead = nullptr;
    event* m_pWrite = nullptr;
    CEventTimer m_deadline;
    std::string m_strIn;
    std::string m_strOut;
    size_t m_nSent = 0;
    size_t m_nDrained = 0;
    bool m_bAnswered = false;
    bool m_bWriteWatched = false;
    bool m_bClosed = false;
};

CMetricsEndpoint::CMetricsEndpoint(event_base* pBase, std::function<std::string()> fnRender,
                                   std::function<SReadiness()> fnReadiness)
    : m_pBase(pBase)
    , m_fnRender(std::move(fnRender))
    , m_fnReadiness(std::move(fnReadiness))
    , m_sweepTimer(pBase, [this] { Sweep(); })
{}

CMetricsEndpoint::~CMetricsEndpoint()
{
    if (m_pListener)
        evconnlistener_free(m_pListener);
    m_vExchanges.clear();
}

bool CMetricsEndpoint::Listen(const std::string& strAddress, uint16_t nPort)
{
    sockaddr_storage addr = {};
    socklen_t nLen = 0;
    if (!SocketAddress::Parse(strAddress, nPort, addr, nLen))
    {
        m_strError = "not an IP address";
        return false;
    }
    sockaddr_storage bound = {};
    const int fd = SocketAddress::Listen(addr, nLen, 64, bound, m_strError);
    if (fd < 0)
        return false;
    // The backlog of 0 tells libevent that the socket is already listening. On success the
    // listener owns fd and closes it when freed; on failure fd has to be closed by hand.
    m_pListener = evconnlistener_new(m_pBase, &CMetricsEndpoint::OnAccept, this,
                                     LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC, 0, fd);
    if (!m_pListener)
    {
        m_strError = "cannot watch the socket";
        ::close(fd);
        return false;
    }
    const auto* pBound = reinterpret_cast<const sockaddr*>(&bound);
    m_strAddress = bound.ss_family == AF_INET6 ? "[" + SocketAddress::Text(pBound) + "]" : SocketAddress::Text(pBound);
    m_nPort = SocketAddress::Port(pBound);
    return true;
}

void CMetricsEndpoint::OnAccept(evconnlistener*, int fd, sockaddr*, int, void* pArg)
{
    static_cast<CMetricsEndpoint*>(pArg)->Accept(fd);
}

void CMetricsEndpoint::Accept(int fd)
{
    // Closed exchanges stay in the vector until the sweep, so its size could overstate the open
    // ones. With 8 open, a ninth connection is closed without an answer.
    const auto nOpen =
        std::count_if(m_vExchanges.begin(), m_vExchanges.end(), [](const auto& p) { return !p->IsClosed(); });
    if (nOpen >= kMaxConnections)
    {
        ++m_nRefused;
        ::close(fd);
        return;
    }
    m_vExchanges.push_back(std::make_unique<CExchange>(this, fd));
}

void CMetricsEndpoint::Finished(CExchange*)
{
    // Removed from the loop, not from inside the exchange's own callback.
    m_sweepTimer.Start(0);
}

void CMetricsEndpoint::Sweep()
{
    std::erase_if(m_vExchanges, [](const auto& p) { return p->IsClosed(); });
}

// "GET /metrics HTTP/1.1" has its first space at 3 and its last at 12 and passes; "GET /metrics"
// has a single space, so nFirst == nLast and it fails. The nFirst == 0 test rejects an empty
// method, which all_of would accept.
bool CMetricsEndpoint::IsRequestLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const size_t nFirst = line.find(' ');
    const size_t nLast = line.rfind(' ');
    if (nFirst == std::string_view::npos || nFirst == nLast || nFirst == 0)
        return false;
    const std::string_view method = line.substr(0, nFirst);
    const bool bToken = std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return bToken && line.substr(nLast + 1).starts_with("HTTP/1.") && line[nFirst + 1] == '/';
}

// Needs a first line that IsRequestLine has accepted, as the positions below assume two spaces.
// For "GET /metrics?x=1 HTTP/1.1" nFirst is 3 and nLast 16, so the path has 12 characters and
// becomes "/metrics" once cut at the '?'.
std::string CMetricsEndpoint::Answer(const std::string& strHead) const
{
    std::string_view line(strHead);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const size_t nFirst = line.find(' ');
    const size_t nLast = line.rfind(' ');
    const std::string_view method = line.substr(0, nFirst);
    std::string_view path = line.substr(nFirst + 1, nLast - nFirst - 1);
    path = path.substr(0, path.find('?'));
    const bool bHead = method == "HEAD";
    // The path is checked before the method: POST /other gives 404, POST /metrics gives 405.
    if (path != "/metrics" && path != "/readyz" && path != "/livez")
        return Plain(kNotFound, "not found\n", bHead);
    if (method != "GET" && !bHead)
        return Plain(kBadMethod, "only GET and HEAD\n", false, "Allow: GET, HEAD\r\n");
    if (path == "/livez")
        return Plain(kOk, "alive\n", bHead);
    if (path == "/readyz")
    {
        const SReadiness readiness = m_fnReadiness ? m_fnReadiness() : SReadiness{true, {}};
        if (readiness.bReady)
            return Plain(kOk, "ready\n", bHead);
        return Plain(kUnavailable, "not ready: " + readiness.strWhy + "\n", bHead);
    }
    return Response(kOk, "text/plain; version=0.0.4; charset=utf-8", m_fnRender(), bHead);
}
