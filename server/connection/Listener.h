// The listening socket: accepts connections on the event loop and hands each
// to its owner. It keeps one descriptor in reserve: when the process has no
// other, the reserve is given up to accept the waiting peer, which the owner
// refuses (with a line it can read), and taken again. When accepting fails
// otherwise it rests for a moment instead of spinning on the error, and logs
// so at most once a minute.
#pragma once

#include "server/ops/EventTimer.h"

#include <cstdint>
#include <functional>
#include <string>

#include <sys/socket.h>

struct event_base;
struct evconnlistener;

class CListener
{
public:
    static constexpr int kAcceptRetryMs = 100;
    // Many clients may arrive at once, faster than one turn accepts them.
    static constexpr int kBacklog = 1024;

    // Gets an accepted socket (now the owner's), its peer as text and the
    // key its address is counted under (CAddressCount::KeyOf), both taken
    // from the accept: a peer that has reset already has no address left
    // to ask the socket for.
    using Accepted = std::function<void(int fd, const std::string& strPeer, const std::string& strAddressKey)>;

    // fnAccept gets each accepted socket; fnLog the lines worth logging.
    CListener(event_base* pBase, Accepted fnAccept, std::function<void(const std::string& strLine)> fnLog);
    ~CListener();
    CListener(const CListener&) = delete;
    // Gets a peer accepted on the reserve descriptor; it must close fd at once.
    void SetOnNoDescriptor(Accepted fnRefuse) { m_fnRefuse = std::move(fnRefuse); }
    CListener& operator=(const CListener&) = delete;

    // strAddress is a numeric IPv4 or IPv6 address; false with
    // GetErrorString() set when it cannot listen there.
    bool Listen(const std::string& strAddress, uint16_t nPort);
    // Stops accepting for good and closes the socket.
    void Close();
    std::string GetErrorString() const { return m_strError; }
    // The address listened on, numeric; IPv6 ones in brackets.
    std::string GetAddress() const;
    uint16_t GetPort() const;

private:
    static void OnAccept(evconnlistener* pListener, int fd, sockaddr* pAddr, int nLen, void* pArg);
    static void OnAcceptError(evconnlistener* pListener, void* pArg);
    // Accepts one peer on the reserve descriptor; false if that failed too.
    bool AcceptOnReserve();

    event_base* m_pBase;
    Accepted m_fnAccept;
    std::function<void(const std::string&)> m_fnLog;
    evconnlistener* m_pListener = nullptr;
    sockaddr_storage m_bound = {};
    std::string m_strError;
    CEventTimer m_retryTimer;
    Accepted m_fnRefuse;
    int m_fdReserve = -1;
    // Accept errors since the last one logged, and when that was.
    uint64_t m_nErrorsUnlogged = 0;
    int64_t m_nErrorLoggedMs = -1;
};
