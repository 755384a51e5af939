// Load generator for putting drovik-server next to another chat server on this
// machine. Many clients on loopback join one room; each says its lines while
// every client reads everything. It speaks drovik-server's line protocol and
// IRC (one channel, PRIVMSG), so one harness measures both alike.
//
// The modes:
//   flood   each client writes all its lines at once;
//   closed  each client keeps one line in flight: it says the next one only
//           once every recipient has the previous one;
//   churn   each client connects, is greeted, joins, sees its own join and
//           leaves, as many times as it has lines: new connections per second;
//   room    a large room at a human pace: --senders of the clients (100)
//           each say one line a second, --lines of them, while all read;
//   handshake  the same as churn, but each connection ends at the first line the server
//           sends once it is up (drovik-server's WELCOME; an IRC server's answer
//           to a PING sent at once): connections set up per second, which over
//           TLS is the server's handshakes per second.
// With --tls every client speaks TLS (OpenSSL, non-blocking; the certificate is
// not checked: this measures the servers, on loopback).
// Each line carries its sender, its number and the time it was written, so the
// receiver can check order and completeness and measure the latency.
//
// Non-blocking sockets, level-triggered epoll. Clients connect and join from
// one thread; the load itself runs on --threads threads (4 by default), each
// with its own epoll and its share of the clients, so that the generator is
// not what limits a server that writes from many cores. In the closed loop the
// recipient that completes a line tells the sender's thread to send the next.
// After every read the
// socket is set to acknowledge at once (TCP_QUICKACK): a server that does not
// set TCP_NODELAY would otherwise wait on our delayed acknowledgements, and we
// would be measuring the kernel's timers rather than the server.
//
// Prints one line of key=value fields; bench/compare.sh makes the table.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {
using Clock = std::chrono::steady_clock;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

enum class Proto
{
    Drovik,
    Irc
};

enum class Mode
{
    Flood,
    Closed,
    Churn,
    Handshake,
    Room
};

struct Endpoint
{
    sockaddr_in addr{};
    std::string text;
};

struct Options
{
    Proto proto = Proto::Drovik;
    Mode mode = Mode::Flood;
    std::vector<Endpoint> endpoints;
    int nClients = 10;
    int nLines = 100;
    double timeoutS = 60;
    double idleS = 5;
    std::vector<long> vPids;       // the server's processes: their peak RSS is summed
    std::vector<long> vExtraPids;  // helpers (Redis): reported apart
    std::string label;
    bool bTls = false;
    int nThreads = 4;
    int nSenders = 100;  // room: the clients that talk
};

// Latency histogram: exact below 1024 us, then 128 steps per power of two
// (under 1% error), up to 2^40 us.
class Histogram
{
public:
    Histogram()
        : m_vCounts(1024 + 31 * 128, 0)
    {}

    void Add(int64_t nUs)
    {
        if (nUs < 0)
            nUs = 0;
        ++m_vCounts[Index(uint64_t(nUs))];
        ++m_nTotal;
    }

    uint64_t Total() const { return m_nTotal; }

    void Merge(const Histogram& other)
    {
        for (size_t i = 0; i < m_vCounts.size(); ++i)
            m_vCounts[i] += other.m_vCounts[i];
        m_nTotal += other.m_nTotal;
    }

    // Value in microseconds below which the fraction q of the samples lie.
    double Quantile(double q) const
    {
        if (m_nTotal == 0)
            return NAN;
        const uint64_t nRank = uint64_t(std::ceil(q * double(m_nTotal)));
        uint64_t nSeen = 0;
        for (size_t i = 0; i < m_vCounts.size(); ++i)
        {
            nSeen += m_vCounts[i];
            if (nSeen >= nRank && m_vCounts[i] > 0)
                return Middle(i);
        }
        return Middle(m_vCounts.size() - 1);
    }

private:
    static size_t Index(uint64_t v)
    {
        if (v < 1024)
            return size_t(v);
        int nBit = 63 - __builtin_clzll(v);  // >= 10
        if (nBit > 40)
        {
            nBit = 40;
            v = (uint64_t(1) << 41) - 1;
        }
        const int nShift = nBit - 7;
        const uint64_t nMantissa = v >> nShift;  // 128..255
        return 1024 + size_t(nBit - 10) * 128 + size_t(nMantissa - 128);
    }

    static double Middle(size_t i)
    {
        if (i < 1024)
            return double(i);
        const size_t nBit = 10 + (i - 1024) / 128;
        const size_t nMantissa = 128 + (i - 1024) % 128;
        const int nShift = int(nBit) - 7;
        return double(nMantissa << nShift) + double(uint64_t(1) << nShift) / 2;
    }

    std::vector<uint64_t> m_vCounts;
    uint64_t m_nTotal = 0;
};

struct Client
{
    int fd = -1;
    int nIndex = 0;
    std::string nick;
    const Endpoint* pEndpoint = nullptr;
    std::string in;   // bytes after the last complete line
    std::string out;  // bytes not yet taken by the kernel
    size_t nOutPos = 0;
    bool bWantOut = false;  // EPOLLOUT registered
    bool bConnected = false;
    bool bGreeted = false;
    bool bJoined = false;  // its own join confirmed
    bool bNamesDone = false;
    bool bClosed = false;
    int nJoinsSeen = 0;
    bool bCounted = false;       // counted as joined
    int nSaid = 0;               // room: lines said so far
    std::vector<int> vNextFrom;  // per sender: the line number expected next
    SSL* pSsl = nullptr;
    bool bHandshaking = false;
    bool bTlsPending = false;  // read stopped with decrypted bytes left in OpenSSL
    int nCycles = 0;           // churn: connections done
    int64_t nCycleStartNs = 0;
};

// What one thread of the generator keeps: its epoll, its read buffer and its
// figures, merged when the load is over. The setup runs on one of these too.
struct Worker
{
    int ep = -1;
    int wake = -1;              // eventfd: the mailbox has something
    std::vector<int> vClients;  // the clients this thread serves
    Histogram latency;
    uint64_t nDeliveries = 0;
    uint64_t nOutOfOrder = 0;
    uint64_t nUnknown = 0;
    int64_t nLastDeliveryNs = 0;
    std::atomic<int64_t> nLastProgressNs{0};
    std::atomic<uint64_t> nPublished{0};  // nDeliveries, for the coordinator
    std::atomic<int> nJoined{0};          // its clients that have joined
    std::vector<char> vReadBuf = std::vector<char>(256 * 1024);
    int64_t nReadNs = 0;        // when the bytes being taken were read
    std::vector<int> vPending;  // clients with decrypted bytes waiting in OpenSSL
    int64_t nMaxUs = 0;
    int64_t nMaxFirstUs = -1;
    int nMaxSender = -1;
    int nMaxRecipient = -1;
    // Closed loop: senders of this thread whose next line is due (sender, number).
    std::mutex mailboxLock;
    std::vector<std::pair<int, int>> vMailbox;
    // Churn: clients of this thread whose connection just ended.
    std::vector<int> vRestart;
};

thread_local Worker* t_pWorker = nullptr;
Worker& W()
{
    return *t_pWorker;
}

class Bench
{
public:
    explicit Bench(const Options& opt)
        : m_opt(opt)
    {}
    int Run();

private:
    bool OpenClient(Client& c);
    void CloseClient(Client& c, const char* pszWhy);
    void Queue(Client& c, std::string_view sv);
    void Flush(Client& c);
    void SetWantOut(Client& c, bool bWant);
    void OnReadable(Client& c);
    void OnLine(Client& c, std::string_view line);
    void OnDelivery(Client& c, std::string_view senderNick, std::string_view text);
    void SendSay(Client& c, int nSeq);
    void StepHandshake(Client& c);
    // The bytes read: split into lines and handled.
    void TakeBytes(Client& c, const char* pData, size_t nLen);
    // Reads until OpenSSL wants more from the socket, within a bound.
    void ReadTls(Client& c);
    // Churn: the next connection of c, and the end of the current one.
    bool StartCycle(Client& c);
    void EndCycle(Client& c);
    int RunChurn();
    // One thread's share of the churn: its clients' connections, one after
    // another, until each has made its count; the error, if any.
    const char* ChurnThread(const std::vector<int>& vMine, int64_t nDeadline);
    // Handles what is ready within the time; returns how many sockets were.
    int Poll(int nTimeoutMs);
    int SenderIndex(std::string_view nick) const;
    long PeakRssKiB(const std::vector<long>& vPids) const;
    // CPU seconds (user and system) the processes have used so far.
    double CpuSeconds(const std::vector<long>& vPids) const;
    void Report(const char* pszError);

    // The load on the worker threads until every line is in, the time is up
    // or nothing arrives for a while; the error, if any.
    const char* RunLoad(int64_t nSetupDeadline);
    // A client has joined as the mode needs: counted once.
    void CheckJoined(Client& c);
    void LoadThread(Worker& w);
    // The load's threads, as many as --threads says and at most one per
    // client, each with its epoll and its wake-up; false when one cannot be made.
    bool MakeWorkers();
    // Figures of every worker into m_setup's.
    void MergeWorkers();

    Options m_opt;
    Worker m_setup;  // the thread that connects; the figures are merged into it
    std::vector<std::unique_ptr<Worker>> m_vWorkers;
    std::vector<int> m_vOwner;  // per client: the index of its worker
    std::atomic<bool> m_bStart{false};
    std::atomic<bool> m_bStop{false};
    std::vector<Client> m_vClients;
    int m_nRecipients = 0;  // who receives each line
    uint64_t m_nExpected = 0;
    std::atomic<int> m_nClosed{0};
    std::mutex m_closeLock;
    std::string m_firstClose;
    // Closed loop, per sender: the line in flight, its recipients so far, and
    // when the first of them read it.
    std::unique_ptr<std::atomic<int>[]> m_aInFlight;
    std::unique_ptr<std::atomic<int>[]> m_aGot;
    std::unique_ptr<std::atomic<int64_t>[]> m_aFirstNs;
    int64_t m_nStartNs = 0;
    long m_nBaseRssKiB = -1;   // the servers' peak before the first client
    double m_nStartCpuS = -1;  // their CPU time when the load starts
    double m_nGenCpuS = 0;     // the generator's own during the load
    SSL_CTX* m_pTls = nullptr;
};

double SelfCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The epoll data of a worker's eventfd (clients are numbered from 0).
constexpr uint32_t kWakeId = UINT32_MAX;

// The words after the numbers keep the line about as long as a typical chat line.
constexpr std::string_view kFiller = "the quick brown fox jumps over";

bool Bench::OpenClient(Client& c)
{
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0)
        return false;
    const int nOne = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    const int rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&c.pEndpoint->addr), sizeof c.pEndpoint->addr);
    if (rc < 0 && errno != EINPROGRESS)
        return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    c.bWantOut = false;
    if (m_pTls)
    {
        // The handshake starts once the connection is up: writable.
        c.pSsl = SSL_new(m_pTls);
        if (!c.pSsl || SSL_set_fd(c.pSsl, c.fd) != 1)
            return false;
        SSL_set_connect_state(c.pSsl);
        c.bHandshaking = true;
        c.bWantOut = true;
        ev.events |= EPOLLOUT;
    }
    ev.data.u32 = uint32_t(c.nIndex);
    if (::epoll_ctl(W().ep, EPOLL_CTL_ADD, c.fd, &ev) < 0)
        return false;
    c.bConnected = true;
    return true;
}

void Bench::StepHandshake(Client& c)
{
    ERR_clear_error();
    const int nResult = SSL_do_handshake(c.pSsl);
    if (nResult == 1)
    {
        c.bHandshaking = false;
        Flush(c);
        if (!c.bClosed)
            ReadTls(c);
        return;
    }
    const int nError = SSL_get_error(c.pSsl, nResult);
    if (nError == SSL_ERROR_WANT_READ)
        SetWantOut(c, false);
    else if (nError == SSL_ERROR_WANT_WRITE)
        SetWantOut(c, true);
    else
        CloseClient(c, "TLS handshake failed");
}

void Bench::CloseClient(Client& c, const char* pszWhy)
{
    if (c.bClosed)
        return;
    c.bClosed = true;
    ++m_nClosed;
    {
        std::lock_guard<std::mutex> lock(m_closeLock);
        if (m_firstClose.empty())
            m_firstClose = c.nick + ": " + pszWhy;
    }
    if (c.pSsl)
    {
        SSL_free(c.pSsl);
        c.pSsl = nullptr;
    }
    if (c.fd >= 0)
    {
        ::epoll_ctl(W().ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
    }
}

void Bench::SetWantOut(Client& c, bool bWant)
{
    if (c.bWantOut == bWant || c.fd < 0)
        return;
    c.bWantOut = bWant;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (bWant ? EPOLLOUT : 0u);
    ev.data.u32 = uint32_t(c.nIndex);
    ::epoll_ctl(W().ep, EPOLL_CTL_MOD, c.fd, &ev);
}

void Bench::Queue(Client& c, std::string_view sv)
{
    if (c.bClosed)
        return;
    c.out.append(sv);
}

void Bench::Flush(Client& c)
{
    if (c.bHandshaking)
        return;
    while (c.pSsl && !c.bClosed && c.nOutPos < c.out.size())
    {
        size_t nDone = 0;
        ERR_clear_error();
        const int nResult = SSL_write_ex(c.pSsl, c.out.data() + c.nOutPos, c.out.size() - c.nOutPos, &nDone);
        if (nResult == 1)
        {
            c.nOutPos += nDone;
            continue;
        }
        const int nError = SSL_get_error(c.pSsl, nResult);
        if (nError == SSL_ERROR_WANT_WRITE || nError == SSL_ERROR_WANT_READ)
            break;
        CloseClient(c, "write failed");
        return;
    }
    while (!c.pSsl && !c.bClosed && c.nOutPos < c.out.size())
    {
        const ssize_t n = ::send(c.fd, c.out.data() + c.nOutPos, c.out.size() - c.nOutPos, MSG_NOSIGNAL);
        if (n > 0)
        {
            c.nOutPos += size_t(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0 && errno == EINTR)
            continue;
        CloseClient(c, "write failed");
        return;
    }
    if (c.bClosed)
        return;
    if (c.nOutPos == c.out.size())
    {
        c.out.clear();
        c.nOutPos = 0;
        SetWantOut(c, false);
    }
    else
    {
        SetWantOut(c, true);
    }
}

void Bench::SendSay(Client& c, int nSeq)
{
    char buf[160];
    const long long nTs = (long long)NowNs();
    int n = 0;
    if (m_opt.proto == Proto::Drovik)
        n = std::snprintf(buf, sizeof buf, "SAY %d %lld %.*s\r\n", nSeq, nTs, int(kFiller.size()), kFiller.data());
    else
        n = std::snprintf(buf, sizeof buf, "PRIVMSG #bench :%d %lld %.*s\r\n", nSeq, nTs, int(kFiller.size()),
                          kFiller.data());
    Queue(c, std::string_view(buf, size_t(n)));
}

int Bench::SenderIndex(std::string_view nick) const
{
    if (nick.size() < 2 || nick[0] != 'c')
        return -1;
    int n = 0;
    for (size_t i = 1; i < nick.size(); ++i)
    {
        if (nick[i] < '0' || nick[i] > '9')
            return -1;
        n = n * 10 + (nick[i] - '0');
        if (n >= m_opt.nClients)
            return -1;
    }
    return n;
}

void Bench::OnDelivery(Client& c, std::string_view senderNick, std::string_view text)
{
    const int nSender = SenderIndex(senderNick);
    // text: "<seq> <ns> filler"
    const char* p = text.data();
    const char* pEnd = p + text.size();
    long long nSeq = 0;
    long long nTs = 0;
    bool bOk = nSender >= 0 && p < pEnd;
    while (bOk && p < pEnd && *p != ' ')
    {
        if (*p < '0' || *p > '9')
            bOk = false;
        else
            nSeq = nSeq * 10 + (*p - '0');
        ++p;
    }
    if (bOk && p < pEnd)
        ++p;
    while (bOk && p < pEnd && *p != ' ')
    {
        if (*p < '0' || *p > '9')
            bOk = false;
        else
            nTs = nTs * 10 + (*p - '0');
        ++p;
    }
    if (!bOk || nSeq >= m_opt.nLines)
    {
        ++W().nUnknown;
        return;
    }
    // Every line of one read arrived at the same moment: the read's.
    const int64_t nNow = W().nReadNs;
    ++W().nDeliveries;
    W().nLastDeliveryNs = nNow;
    W().nLastProgressNs.store(nNow, std::memory_order_relaxed);
    // The line in flight: counted among its recipients; the one that makes
    // them complete has the sender say its next line.
    bool bLast = false;
    const size_t nS = size_t(nSender);
    if (m_opt.mode == Mode::Closed && nSeq == m_aInFlight[nS].load(std::memory_order_acquire))
    {
        const int nGot = m_aGot[nS].fetch_add(1, std::memory_order_acq_rel) + 1;
        if (nGot == 1)
            m_aFirstNs[nS].store(nNow, std::memory_order_relaxed);
        bLast = nGot == m_nRecipients;
    }
    const int64_t nUs = (nNow - nTs) / 1000;
    W().latency.Add(nUs);
    if (nUs > W().nMaxUs)
    {
        W().nMaxUs = nUs;
        W().nMaxSender = nSender;
        W().nMaxRecipient = c.nIndex;
        W().nMaxFirstUs =
            m_opt.mode == Mode::Closed ? (m_aFirstNs[nS].load(std::memory_order_relaxed) - nTs) / 1000 : -1;
    }
    int& nNext = c.vNextFrom[nS];
    if (nSeq != nNext)
        ++W().nOutOfOrder;
    nNext = int(nSeq) + 1;

    if (bLast && nSeq + 1 < m_opt.nLines)
    {
        m_aGot[nS].store(0, std::memory_order_relaxed);
        m_aInFlight[nS].store(int(nSeq) + 1, std::memory_order_release);
        Worker& owner = m_vOwner.empty() ? m_setup : *m_vWorkers[size_t(m_vOwner[nS])];
        if (&owner == t_pWorker)
        {
            SendSay(m_vClients[nS], int(nSeq) + 1);
            Flush(m_vClients[nS]);
        }
        else
        {
            {
                std::lock_guard<std::mutex> lock(owner.mailboxLock);
                owner.vMailbox.emplace_back(nSender, int(nSeq) + 1);
            }
            const uint64_t nOne = 1;
            [[maybe_unused]] const ssize_t n = ::write(owner.wake, &nOne, sizeof nOne);
        }
    }
}

// Splits off the first word of sv.
std::string_view Word(std::string_view& sv)
{
    const size_t n = sv.find(' ');
    std::string_view w = sv.substr(0, n);
    sv = n == std::string_view::npos ? std::string_view() : sv.substr(n + 1);
    return w;
}

void Bench::OnLine(Client& c, std::string_view line)
{
    if (m_opt.mode == Mode::Handshake)
    {
        EndCycle(c);
        return;
    }
    if (m_opt.proto == Proto::Drovik)
    {
        std::string_view rest = line;
        const std::string_view cmd = Word(rest);
        if (cmd == "SAY")
        {
            const std::string_view nick = Word(rest);
            OnDelivery(c, nick, rest);
        }
        else if (cmd == "JOIN")
        {
            ++c.nJoinsSeen;
            if (Word(rest) == c.nick)
            {
                c.bJoined = true;
                if (m_opt.mode == Mode::Churn)
                    EndCycle(c);
            }
            CheckJoined(c);
        }
        else if (cmd == "WELCOME")
        {
            c.bGreeted = true;
            if (m_opt.mode == Mode::Churn)
            {
                Queue(c, "JOIN " + c.nick + "\r\n");
                Flush(c);
            }
        }
        else if (cmd == "DOWN")
        {
            CloseClient(c, "server said DOWN");
        }
        else if (cmd == "ERROR")
        {
            CloseClient(c, "server said ERROR");
        }
        return;
    }

    // IRC: [":" prefix " "] command params
    std::string_view rest = line;
    std::string_view prefix;
    if (!rest.empty() && rest[0] == ':')
    {
        prefix = Word(rest);
        prefix.remove_prefix(1);
    }
    const std::string_view cmd = Word(rest);
    const std::string_view nick = prefix.substr(0, prefix.find('!'));
    if (cmd == "PRIVMSG")
    {
        const size_t nColon = rest.find(" :");
        if (nColon == std::string_view::npos)
        {
            ++W().nUnknown;
            return;
        }
        OnDelivery(c, nick, rest.substr(nColon + 2));
    }
    else if (cmd == "PING")
    {
        Queue(c, "PONG " + std::string(rest) + "\r\n");
        Flush(c);
    }
    else if (cmd == "001")
    {
        c.bGreeted = true;
        if (m_opt.mode == Mode::Churn)
        {
            Queue(c, "JOIN #bench\r\n");
            Flush(c);
        }
    }
    else if (cmd == "JOIN")
    {
        ++c.nJoinsSeen;
        if (nick == c.nick)
        {
            c.bJoined = true;
            if (m_opt.mode == Mode::Churn)
                EndCycle(c);
        }
        CheckJoined(c);
    }
    else if (cmd == "366")
    {
        c.bNamesDone = true;
        CheckJoined(c);
    }
    else if (cmd == "ERROR")
    {
        CloseClient(c, "server said ERROR");
    }
    else if (cmd == "433" || cmd == "432" || cmd == "405" || cmd == "471" || cmd == "474")
    {
        CloseClient(c, "registration or join refused");
    }
}

void Bench::TakeBytes(Client& c, const char* pData, size_t nLen)
{
    if (!c.in.empty())
    {
        c.in.append(pData, nLen);
        pData = c.in.data();
        nLen = c.in.size();
    }
    size_t nPos = 0;
    while (nPos < nLen && !c.bClosed)
    {
        const void* pLf = std::memchr(pData + nPos, '\n', nLen - nPos);
        if (!pLf)
            break;
        const size_t nEnd = size_t(static_cast<const char*>(pLf) - pData);
        size_t nLineEnd = nEnd;
        if (nLineEnd > nPos && pData[nLineEnd - 1] == '\r')
            --nLineEnd;
        OnLine(c, std::string_view(pData + nPos, nLineEnd - nPos));
        nPos = nEnd + 1;
    }
    if (c.bClosed || c.fd < 0)
        return;
    if (pData == c.in.data())
        c.in.erase(0, nPos);
    else
        c.in.assign(pData + nPos, nLen - nPos);
}

void Bench::ReadTls(Client& c)
{
    c.bTlsPending = false;
    // At most 64 records per turn, so that every client gets its turn. With
    // read-ahead a read takes whatever the socket holds; once OpenSSL holds
    // nothing more, the socket is left to epoll, which reports it again if
    // more came (a further read would only say that nothing is there).
    bool bTook = false;
    for (int nRead = 0; nRead < 64 && !c.bClosed && c.pSsl; ++nRead)
    {
        size_t nGot = 0;
        ERR_clear_error();
        const int nResult = SSL_read_ex(c.pSsl, W().vReadBuf.data(), W().vReadBuf.size(), &nGot);
        if (nResult != 1)
        {
            const int nError = SSL_get_error(c.pSsl, nResult);
            if (nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE)
                break;
            CloseClient(c, "closed by the server");
            return;
        }
        bTook = true;
        W().nReadNs = NowNs();
        TakeBytes(c, W().vReadBuf.data(), nGot);
        if (!c.bClosed && c.pSsl && !SSL_has_pending(c.pSsl))
            break;
    }
    if (bTook && !c.bClosed && c.fd >= 0)
    {
        const int nOne = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &nOne, sizeof nOne);
    }
    if (!c.bClosed && c.pSsl && SSL_has_pending(c.pSsl) && !c.bTlsPending)
    {
        c.bTlsPending = true;
        W().vPending.push_back(c.nIndex);
    }
}

void Bench::OnReadable(Client& c)
{
    if (c.pSsl)
    {
        if (c.bHandshaking)
            StepHandshake(c);
        else
            ReadTls(c);
        return;
    }
    // At most 1 MiB per turn, so that every client gets its turn.
    for (int nRead = 0; nRead < 4 && !c.bClosed; ++nRead)
    {
        const ssize_t n = ::recv(c.fd, W().vReadBuf.data(), W().vReadBuf.size(), 0);
        if (n == 0)
        {
            CloseClient(c, "closed by the server");
            return;
        }
        if (n < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (errno == EINTR)
                continue;
            CloseClient(c, "read failed");
            return;
        }
        // Acknowledge at once; Linux clears the flag again by itself.
        const int nOne = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &nOne, sizeof nOne);
        W().nReadNs = NowNs();
        TakeBytes(c, W().vReadBuf.data(), size_t(n));
        if (c.bClosed || c.fd < 0 || size_t(n) < W().vReadBuf.size())
            return;
    }
}

int Bench::Poll(int nTimeoutMs)
{
    epoll_event events[256];
    // Decrypted bytes waiting in OpenSSL are not the socket's to report.
    const int n = ::epoll_wait(W().ep, events, 256, W().vPending.empty() ? nTimeoutMs : 0);
    if (n < 0)
        return 0;
    for (int i = 0; i < n; ++i)
    {
        if (events[i].data.u32 == kWakeId)
        {
            uint64_t nCount = 0;
            [[maybe_unused]] const ssize_t nRead = ::read(W().wake, &nCount, sizeof nCount);
            std::vector<std::pair<int, int>> vDue;
            {
                std::lock_guard<std::mutex> lock(W().mailboxLock);
                vDue.swap(W().vMailbox);
            }
            for (const auto& [nSender, nSeq] : vDue)
            {
                SendSay(m_vClients[size_t(nSender)], nSeq);
                Flush(m_vClients[size_t(nSender)]);
            }
            continue;
        }
        Client& c = m_vClients[events[i].data.u32];
        if (c.bClosed || c.fd < 0)
            continue;
        if (c.bHandshaking)
        {
            StepHandshake(c);
            continue;
        }
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            OnReadable(c);
        if (!c.bClosed && c.fd >= 0 && (events[i].events & EPOLLOUT))
            Flush(c);
    }
    std::vector<int> vPending;
    vPending.swap(W().vPending);
    for (int nIndex : vPending)
    {
        Client& c = m_vClients[size_t(nIndex)];
        if (c.bTlsPending && !c.bClosed && c.fd >= 0)
            ReadTls(c);
    }
    return n + int(vPending.size());
}

long Bench::PeakRssKiB(const std::vector<long>& vPids) const
{
    long nSum = 0;
    for (long nPid : vPids)
    {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/status", nPid);
        FILE* f = std::fopen(path, "r");
        if (!f)
            return -1;
        char line[256];
        long nKiB = -1;
        while (std::fgets(line, sizeof line, f))
        {
            if (std::strncmp(line, "VmHWM:", 6) == 0)
                nKiB = std::strtol(line + 6, nullptr, 10);
        }
        std::fclose(f);
        if (nKiB < 0)
            return -1;
        nSum += nKiB;
    }
    return nSum;
}

double Bench::CpuSeconds(const std::vector<long>& vPids) const
{
    const double nTicks = double(::sysconf(_SC_CLK_TCK));
    double sum = 0;
    for (long nPid : vPids)
    {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", nPid);
        FILE* f = std::fopen(path, "r");
        if (!f)
            return -1;
        char buf[1024];
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        // The command name may hold blanks: the fields follow its closing parenthesis.
        const char* p = std::strrchr(buf, ')');
        unsigned long long nUser = 0;
        unsigned long long nSystem = 0;
        if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &nUser, &nSystem) != 2)
            return -1;
        sum += double(nUser + nSystem) / nTicks;
    }
    return sum;
}

void Bench::Report(const char* pszError)
{
    const double seconds =
        m_nStartNs && W().nLastDeliveryNs > m_nStartNs ? double(W().nLastDeliveryNs - m_nStartNs) / 1e9 : 0;
    const double linesPerS = seconds > 0 && m_nRecipients > 0 ? double(W().nDeliveries) / m_nRecipients / seconds : 0;
    const bool bComplete =
        !pszError && W().nDeliveries == m_nExpected && W().nOutOfOrder == 0 && W().nUnknown == 0 && m_nClosed == 0;
    std::printf("label=%s proto=%s%s mode=%s clients=%d lines=%d recipients=%d deliveries=%llu "
                "expected=%llu seconds=%.3f lines_per_s=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f "
                "max_first_ms=%.2f max_from=%d max_to=%d "
                "rss_kib=%ld base_rss_kib=%ld extra_rss_kib=%ld cpu_s=%.2f complete=%s closed=%d out_of_order=%llu "
                "unknown=%llu",
                m_opt.label.empty() ? "-" : m_opt.label.c_str(), m_opt.proto == Proto::Drovik ? "drovik" : "irc",
                m_opt.bTls ? "+tls" : "",
                m_opt.mode == Mode::Flood    ? "flood"
                : m_opt.mode == Mode::Closed ? "closed"
                : m_opt.mode == Mode::Churn  ? "churn"
                : m_opt.mode == Mode::Room   ? "room"
                                             : "handshake",
                m_opt.nClients, m_opt.nLines, m_nRecipients, (unsigned long long)W().nDeliveries,
                (unsigned long long)m_nExpected, seconds, linesPerS, W().latency.Quantile(0.50) / 1000.0,
                W().latency.Quantile(0.99) / 1000.0, double(W().nMaxUs) / 1000.0, double(W().nMaxFirstUs) / 1000.0,
                W().nMaxSender, W().nMaxRecipient, PeakRssKiB(m_opt.vPids), m_nBaseRssKiB,
                m_opt.vExtraPids.empty() ? 0L : PeakRssKiB(m_opt.vExtraPids),
                m_nStartCpuS >= 0 ? CpuSeconds(m_opt.vPids) - m_nStartCpuS : -1.0, bComplete ? "yes" : "no",
                m_nClosed.load(), (unsigned long long)W().nOutOfOrder, (unsigned long long)W().nUnknown);
    // The generator's own CPU time during the load, and its threads: a
    // generator near threads x seconds of CPU is what limits the figures.
    std::printf(" gen_threads=%d gen_cpu_s=%.2f", int(m_vWorkers.size()), m_nGenCpuS);
    std::string why = pszError ? pszError : m_firstClose;
    for (char& ch : why)
    {
        if (ch == ' ')
            ch = '_';
    }
    if (!why.empty())
        std::printf(" note=%s", why.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

bool Bench::StartCycle(Client& c)
{
    c.nick = "h" + std::to_string(c.nIndex * m_opt.nLines + c.nCycles);
    c.in.clear();
    c.out.clear();
    c.nOutPos = 0;
    c.bGreeted = c.bJoined = c.bNamesDone = c.bClosed = c.bTlsPending = c.bHandshaking = false;
    c.nCycleStartNs = NowNs();
    if (!OpenClient(c))
        return false;
    if (m_opt.proto == Proto::Irc)
    {
        Queue(c, m_opt.mode == Mode::Handshake ? std::string("PING :bench\r\n")
                                               : "NICK " + c.nick + "\r\nUSER " + c.nick + " 0 * :bench\r\n");
        Flush(c);
    }
    return true;
}

void Bench::EndCycle(Client& c)
{
    const int64_t nNow = NowNs();
    W().latency.Add((nNow - c.nCycleStartNs) / 1000);
    ++c.nCycles;
    ++W().nDeliveries;
    W().nLastDeliveryNs = nNow;
    W().nLastProgressNs.store(nNow, std::memory_order_relaxed);
    // Closed without counting as a failure; the next connection starts after
    // this turn, once nothing refers to this one's buffers any more.
    c.bClosed = true;
    if (c.pSsl)
    {
        SSL_free(c.pSsl);
        c.pSsl = nullptr;
    }
    ::epoll_ctl(W().ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    if (c.nCycles < m_opt.nLines)
        W().vRestart.push_back(c.nIndex);
}

int Bench::RunChurn()
{
    const int nClients = m_opt.nClients;
    m_nRecipients = 1;
    m_nExpected = uint64_t(nClients) * uint64_t(m_opt.nLines);
    m_vClients.resize(size_t(nClients));
    for (int i = 0; i < nClients; ++i)
    {
        m_vClients[size_t(i)].nIndex = i;
        m_vClients[size_t(i)].pEndpoint = &m_opt.endpoints[size_t(i) % m_opt.endpoints.size()];
    }
    // The clients are shared out over the threads, each with its own epoll:
    // a handshake costs the generator about what it costs the server.
    if (!MakeWorkers())
    {
        std::perror("epoll_create1");
        return 2;
    }
    const int nThreads = int(m_vWorkers.size());
    for (int i = 0; i < nClients; ++i)
        m_vWorkers[size_t(i % nThreads)]->vClients.push_back(i);
    m_nBaseRssKiB = PeakRssKiB(m_opt.vPids);
    m_nStartCpuS = CpuSeconds(m_opt.vPids);
    m_nStartNs = NowNs();
    const double nGenCpuStart = SelfCpuSeconds();
    const int64_t nDeadline = m_nStartNs + int64_t(m_opt.timeoutS * 1e9);
    std::vector<const char*> vErrors(size_t(nThreads), nullptr);
    std::vector<std::thread> vThreads;
    for (int t = 0; t < nThreads; ++t)
    {
        vThreads.emplace_back([this, t, nDeadline, &vErrors] {
            t_pWorker = m_vWorkers[size_t(t)].get();
            W().nLastProgressNs.store(m_nStartNs);
            vErrors[size_t(t)] = ChurnThread(W().vClients, nDeadline);
        });
    }
    for (std::thread& thread : vThreads)
        thread.join();
    m_nGenCpuS = SelfCpuSeconds() - nGenCpuStart;
    MergeWorkers();
    const char* pszError = nullptr;
    for (const char* pszThreadError : vErrors)
    {
        if (!pszError)
            pszError = pszThreadError;
    }
    Report(pszError);
    for (Client& c : m_vClients)
    {
        if (c.pSsl)
            SSL_free(c.pSsl);
        if (c.fd >= 0)
            ::close(c.fd);
    }
    ::close(W().ep);
    return 0;
}

const char* Bench::ChurnThread(const std::vector<int>& vMine, int64_t nDeadline)
{
    for (int nIndex : vMine)
    {
        if (!StartCycle(m_vClients[size_t(nIndex)]))
            return "connect failed";
    }
    const uint64_t nExpected = uint64_t(vMine.size()) * uint64_t(m_opt.nLines);
    while (W().nDeliveries < nExpected)
    {
        const int64_t nNow = NowNs();
        if (nNow > nDeadline)
            return "timed out";
        if (nNow - W().nLastProgressNs.load() > int64_t(m_opt.idleS * 1e9))
            return "stalled: no connection finished for a while";
        if (m_nClosed > 0)
            return nullptr;
        Poll(10);
        std::vector<int> vRestart;
        vRestart.swap(W().vRestart);
        for (int nIndex : vRestart)
        {
            if (!StartCycle(m_vClients[size_t(nIndex)]))
                return "connect failed";
        }
    }
    return nullptr;
}

int Bench::Run()
{
    t_pWorker = &m_setup;
    W().ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (W().ep < 0)
    {
        std::perror("epoll_create1");
        return 2;
    }
    if (m_opt.bTls)
    {
        m_pTls = SSL_CTX_new(TLS_client_method());
        if (!m_pTls)
            return 2;
        SSL_CTX_set_min_proto_version(m_pTls, TLS1_2_VERSION);
        // Loopback and certificates made for the run: nothing to check here.
        SSL_CTX_set_verify(m_pTls, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(m_pTls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // Records are read with one system call each, or several at once,
        // rather than a header and then a body: the generator must not be
        // what limits a fast server.
        SSL_CTX_set_read_ahead(m_pTls, 1);
        SSL_CTX_set_default_read_buffer_len(m_pTls, 64 * 1024);
    }
    if (m_opt.mode == Mode::Churn || m_opt.mode == Mode::Handshake)
        return RunChurn();
    const int nClients = m_opt.nClients;
    m_nRecipients = m_opt.proto == Proto::Drovik ? nClients : nClients - 1;
    const int nSaying = m_opt.mode == Mode::Room ? std::min(m_opt.nSenders, nClients) : nClients;
    m_opt.nSenders = nSaying;
    m_nExpected = uint64_t(nSaying) * uint64_t(m_opt.nLines) * uint64_t(m_nRecipients);
    m_vClients.resize(size_t(nClients));
    for (int i = 0; i < nClients; ++i)
    {
        Client& c = m_vClients[size_t(i)];
        c.nIndex = i;
        c.nick = "c" + std::to_string(i);
        c.pEndpoint = &m_opt.endpoints[size_t(i) % m_opt.endpoints.size()];
        c.vNextFrom.assign(size_t(nClients), 0);
    }
    m_nBaseRssKiB = PeakRssKiB(m_opt.vPids);
    const int64_t nSetupDeadline = NowNs() + int64_t(m_opt.timeoutS * 1e9);
    auto setupTimedOut = [&] { return NowNs() > nSetupDeadline; };

    // Connect in small batches, each greeted before the next opens: a burst of
    // hundreds of connects would only overflow the listen backlog and wait on
    // SYN retransmissions, which is not what is being measured.
    constexpr int kBatch = 50;
    for (int nFirst = 0; nFirst < nClients; nFirst += kBatch)
    {
        const int nLast = std::min(nClients, nFirst + kBatch);
        for (int i = nFirst; i < nLast; ++i)
        {
            Client& c = m_vClients[size_t(i)];
            if (!OpenClient(c))
            {
                Report("connect failed");
                return 1;
            }
            if (m_opt.proto == Proto::Irc)
            {
                Queue(c, "NICK " + c.nick + "\r\nUSER " + c.nick + " 0 * :bench\r\n");
                Flush(c);
            }
        }
        auto batchGreeted = [&] {
            for (int i = nFirst; i < nLast; ++i)
            {
                if (!m_vClients[size_t(i)].bGreeted)
                    return false;
            }
            return true;
        };
        while (!batchGreeted())
        {
            if (m_nClosed > 0 || setupTimedOut())
            {
                Report(m_nClosed ? "closed while connecting" : "timed out connecting");
                return 1;
            }
            Poll(20);
        }
    }

    m_aInFlight = std::make_unique<std::atomic<int>[]>(size_t(nClients));
    m_aGot = std::make_unique<std::atomic<int>[]>(size_t(nClients));
    m_aFirstNs = std::make_unique<std::atomic<int64_t>[]>(size_t(nClients));
    for (int i = 0; i < nClients; ++i)
    {
        m_aInFlight[size_t(i)] = 0;
        m_aGot[size_t(i)] = 0;
        m_aFirstNs[size_t(i)] = 0;
    }
    const char* pszError = RunLoad(nSetupDeadline);
    MergeWorkers();
    t_pWorker = &m_setup;
    Report(pszError);
    for (Client& c : m_vClients)
    {
        if (c.fd >= 0)
            ::close(c.fd);
    }
    ::close(W().ep);
    return 0;
}

void Bench::CheckJoined(Client& c)
{
    const bool bJoined = m_opt.proto == Proto::Drovik ? c.nJoinsSeen >= m_opt.nClients : c.bJoined && c.bNamesDone;
    if (bJoined && !c.bCounted && m_opt.mode != Mode::Churn && m_opt.mode != Mode::Handshake)
    {
        c.bCounted = true;
        W().nJoined.fetch_add(1, std::memory_order_relaxed);
    }
}

const char* Bench::RunLoad(int64_t nSetupDeadline)
{
    // The clients go to the threads in turn, each thread's epoll instead of
    // the setup's.
    if (!MakeWorkers())
        return "cannot make the threads' epoll";
    const int nThreads = int(m_vWorkers.size());
    m_vOwner.assign(m_vClients.size(), 0);
    for (Client& c : m_vClients)
    {
        const int t = c.nIndex % nThreads;
        Worker& w = *m_vWorkers[size_t(t)];
        m_vOwner[size_t(c.nIndex)] = t;
        w.vClients.push_back(c.nIndex);
        if (c.fd < 0)
            continue;
        ::epoll_ctl(m_setup.ep, EPOLL_CTL_DEL, c.fd, nullptr);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (c.bWantOut ? EPOLLOUT : 0u);
        ev.data.u32 = uint32_t(c.nIndex);
        ::epoll_ctl(w.ep, EPOLL_CTL_ADD, c.fd, &ev);
        if (c.bTlsPending)
            w.vPending.push_back(c.nIndex);
    }
    m_setup.vPending.clear();

    // Everyone joins, on the threads; every client has been connected before
    // the first join, so on drovik-server each one sees every JOIN, on every
    // node of a cluster. The clock starts once all have, and what else the
    // joins brought has been read.
    std::vector<std::thread> vThreads;
    for (auto& pWorker : m_vWorkers)
        vThreads.emplace_back([this, &w = *pWorker] { LoadThread(w); });
    const char* pszError = nullptr;
    for (;;)
    {
        int nJoined = 0;
        for (const auto& pWorker : m_vWorkers)
            nJoined += pWorker->nJoined.load(std::memory_order_relaxed);
        if (nJoined == m_opt.nClients)
            break;
        if (m_nClosed > 0 || NowNs() > nSetupDeadline)
        {
            pszError = m_nClosed > 0 ? "closed while joining" : "timed out joining";
            break;
        }
        ::usleep(1000);
    }
    if (!pszError)
        ::usleep(200 * 1000);
    m_nStartCpuS = CpuSeconds(m_opt.vPids);
    const double nGenCpuStart = SelfCpuSeconds();
    m_nStartNs = NowNs();
    for (auto& pWorker : m_vWorkers)
        pWorker->nLastProgressNs.store(m_nStartNs);
    m_bStart.store(!pszError, std::memory_order_release);
    if (pszError)
        m_bStop = true;

    // Watches the threads' progress until the end.
    const int64_t nDeadline = m_nStartNs + int64_t(m_opt.timeoutS * 1e9);
    while (!pszError)
    {
        uint64_t nDelivered = 0;
        int64_t nLastProgress = 0;
        for (const auto& pWorker : m_vWorkers)
        {
            nDelivered += pWorker->nPublished.load(std::memory_order_relaxed);
            nLastProgress = std::max(nLastProgress, pWorker->nLastProgressNs.load(std::memory_order_relaxed));
        }
        if (nDelivered >= m_nExpected)
            break;
        const int64_t nNow = NowNs();
        if (nNow > nDeadline)
        {
            pszError = "timed out";
            break;
        }
        if (nNow - nLastProgress > int64_t(m_opt.idleS * 1e9))
        {
            pszError = "stalled: nothing arrived for a while";
            break;
        }
        if (m_nClosed == m_opt.nClients)
            break;
        ::usleep(1000);
    }
    m_bStop = true;
    for (std::thread& thread : vThreads)
        thread.join();
    m_nGenCpuS = SelfCpuSeconds() - nGenCpuStart;
    return pszError;
}

void Bench::LoadThread(Worker& w)
{
    t_pWorker = &w;
    for (int nIndex : w.vClients)
    {
        Client& c = m_vClients[size_t(nIndex)];
        Queue(c, m_opt.proto == Proto::Drovik ? "JOIN " + c.nick + "\r\n" : std::string("JOIN #bench\r\n"));
        Flush(c);
    }
    while (!m_bStart.load(std::memory_order_acquire))
    {
        if (m_bStop.load(std::memory_order_relaxed))
            return;
        Poll(5);
    }
    if (m_opt.mode != Mode::Room)
    {
        for (int nIndex : w.vClients)
        {
            Client& c = m_vClients[size_t(nIndex)];
            const int nFirst = m_opt.mode == Mode::Flood ? m_opt.nLines : 1;
            for (int k = 0; k < nFirst; ++k)
                SendSay(c, k);
            Flush(c);
        }
    }
    // The room: each sender says a line a second, the senders spread evenly
    // over the second.
    const int64_t nSecond = 1000 * 1000 * 1000;
    auto dueNs = [&](const Client& c) {
        return m_nStartNs + int64_t(c.nIndex) * nSecond / m_opt.nSenders + int64_t(c.nSaid) * nSecond;
    };
    while (!m_bStop.load(std::memory_order_relaxed))
    {
        int nWaitMs = 10;
        if (m_opt.mode == Mode::Room)
        {
            const int64_t nNow = NowNs();
            for (int nIndex : w.vClients)
            {
                Client& c = m_vClients[size_t(nIndex)];
                if (c.nIndex >= m_opt.nSenders || c.nSaid >= m_opt.nLines)
                    continue;
                if (dueNs(c) <= nNow)
                {
                    SendSay(c, c.nSaid++);
                    Flush(c);
                }
                if (c.nSaid < m_opt.nLines)
                    nWaitMs = int(std::clamp<int64_t>((dueNs(c) - nNow) / 1000000, 0, nWaitMs));
            }
        }
        Poll(nWaitMs);
        w.nPublished.store(w.nDeliveries, std::memory_order_relaxed);
    }
}

bool Bench::MakeWorkers()
{
    const int nThreads = std::max(1, std::min(m_opt.nThreads, m_opt.nClients));
    for (int t = 0; t < nThreads; ++t)
    {
        auto pWorker = std::make_unique<Worker>();
        pWorker->ep = ::epoll_create1(EPOLL_CLOEXEC);
        pWorker->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (pWorker->ep < 0 || pWorker->wake < 0)
            return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = kWakeId;
        ::epoll_ctl(pWorker->ep, EPOLL_CTL_ADD, pWorker->wake, &ev);
        m_vWorkers.push_back(std::move(pWorker));
    }
    return true;
}

void Bench::MergeWorkers()
{
    for (auto& pWorker : m_vWorkers)
    {
        Worker& w = *pWorker;
        m_setup.latency.Merge(w.latency);
        m_setup.nDeliveries += w.nDeliveries;
        m_setup.nOutOfOrder += w.nOutOfOrder;
        m_setup.nUnknown += w.nUnknown;
        m_setup.nLastDeliveryNs = std::max(m_setup.nLastDeliveryNs, w.nLastDeliveryNs);
        if (w.nMaxUs > m_setup.nMaxUs)
        {
            m_setup.nMaxUs = w.nMaxUs;
            m_setup.nMaxFirstUs = w.nMaxFirstUs;
            m_setup.nMaxSender = w.nMaxSender;
            m_setup.nMaxRecipient = w.nMaxRecipient;
        }
        ::close(w.ep);
        ::close(w.wake);
    }
}

bool ParseEndpoint(const std::string& text, Endpoint& ep)
{
    const size_t nColon = text.rfind(':');
    if (nColon == std::string::npos)
        return false;
    ep.text = text;
    ep.addr.sin_family = AF_INET;
    const long nPort = std::strtol(text.c_str() + nColon + 1, nullptr, 10);
    if (nPort <= 0 || nPort > 65535)
        return false;
    ep.addr.sin_port = htons(uint16_t(nPort));
    return ::inet_pton(AF_INET, text.substr(0, nColon).c_str(), &ep.addr.sin_addr) == 1;
}

std::vector<std::string> SplitCommas(const std::string& text)
{
    std::vector<std::string> v;
    size_t nStart = 0;
    while (nStart <= text.size())
    {
        const size_t nComma = text.find(',', nStart);
        const size_t nEnd = nComma == std::string::npos ? text.size() : nComma;
        if (nEnd > nStart)
            v.push_back(text.substr(nStart, nEnd - nStart));
        if (nComma == std::string::npos)
            break;
        nStart = nComma + 1;
    }
    return v;
}

// Prints a loopback TCP port that is free right now.
int PrintFreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) < 0)
    {
        std::perror("bench_compare: free port");
        return 1;
    }
    std::printf("%u\n", unsigned(ntohs(addr.sin_port)));
    ::close(fd);
    return 0;
}

void Usage()
{
    std::fprintf(stderr, "usage: bench_compare --proto drovik|irc --connect HOST:PORT[,HOST:PORT...]\n"
                         "         [--clients N] [--lines N] [--mode flood|closed|churn|handshake|room] [--timeout S]\n"
                         "         [--idle S] [--pids PID,...] [--extra-pids PID,...] [--label TEXT] [--tls]\n"
                         "         [--threads N] [--senders N]\n"
                         "       bench_compare --free-port\n"
                         "Clients are spread over the endpoints in turn. In churn mode each client\n"
                         "connects, joins and leaves --lines times; lines_per_s is then connections\n"
                         "per second, and the latencies are those of one whole connection. --threads:\n"
                         "the threads the load runs on (4; the setup runs on one).\n"
                         "Prints one line of key=value fields.\n");
}
}  // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    // A descriptor per client: the large room has 10,000 of them.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max)
    {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    Options opt;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--free-port")
            return PrintFreePort();
        if (arg == "--help" || arg == "-h")
        {
            Usage();
            return 0;
        }
        if (arg == "--tls")
        {
            opt.bTls = true;
            continue;
        }
        if (i + 1 >= argc)
        {
            Usage();
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--proto" && (value == "drovik" || value == "irc"))
            opt.proto = value == "drovik" ? Proto::Drovik : Proto::Irc;
        else if (arg == "--mode" && value == "flood")
            opt.mode = Mode::Flood;
        else if (arg == "--mode" && value == "closed")
            opt.mode = Mode::Closed;
        else if (arg == "--mode" && value == "churn")
            opt.mode = Mode::Churn;
        else if (arg == "--mode" && value == "handshake")
            opt.mode = Mode::Handshake;
        else if (arg == "--mode" && value == "room")
            opt.mode = Mode::Room;
        else if (arg == "--senders")
            opt.nSenders = std::atoi(value.c_str());
        else if (arg == "--connect")
        {
            for (const std::string& s : SplitCommas(value))
            {
                Endpoint ep;
                if (!ParseEndpoint(s, ep))
                {
                    std::fprintf(stderr, "bench_compare: not an IPv4 HOST:PORT: %s\n", s.c_str());
                    return 2;
                }
                opt.endpoints.push_back(ep);
            }
        }
        else if (arg == "--clients")
            opt.nClients = std::atoi(value.c_str());
        else if (arg == "--lines")
            opt.nLines = std::atoi(value.c_str());
        else if (arg == "--timeout")
            opt.timeoutS = std::atof(value.c_str());
        else if (arg == "--idle")
            opt.idleS = std::atof(value.c_str());
        else if (arg == "--pids" || arg == "--extra-pids")
        {
            for (const std::string& s : SplitCommas(value))
                (arg == "--pids" ? opt.vPids : opt.vExtraPids).push_back(std::atol(s.c_str()));
        }
        else if (arg == "--label")
            opt.label = value;
        else if (arg == "--threads")
            opt.nThreads = std::atoi(value.c_str());
        else
        {
            Usage();
            return 2;
        }
    }
    // Line numbers and nicks must fit the fields the servers allow.
    if (opt.endpoints.empty() || opt.nClients < 2 || opt.nClients > 100000 || opt.nLines < 1 || opt.timeoutS <= 0 ||
        opt.idleS <= 0 || opt.nThreads < 1 || opt.nThreads > 64)
    {
        Usage();
        return 2;
    }
    Bench bench(opt);
    return bench.Run();
}
