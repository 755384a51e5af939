// A TLS handshake with a new peer, driven by the event loop without ever
// waiting for it: each step goes as far as the bytes at hand allow, and the
// socket is watched for whatever OpenSSL needs next. A peer that has not
// finished within the time allowed is given up. Until it has finished, the
// peer is nobody in the room: it is not welcomed and costs only its socket
// and OpenSSL's state.
//
// A step is in two halves, so that the owner can take the costly one on any
// thread: when the socket is ready (and at the start) the owner is told that
// the handshake is due; Advance, on whichever thread, runs OpenSSL as far as
// it goes and touches nothing but this handshake; Apply, back on the loop's
// thread, watches the socket for the next step or finishes.
#pragma once

#include "server/ops/EventTimer.h"

#include <functional>
#include <string>

struct event;
struct event_base;
typedef struct ssl_st SSL;

class CTlsHandshake
{
public:
    // Called once: bOk, or the reason it failed (OpenSSL's words, or the
    // time limit). The handshake must not be destroyed inside the call.
    using Finished = std::function<void(CTlsHandshake* pHandshake, bool bOk, const std::string& strWhy)>;
    // Called on the loop's thread when a step can be taken (Advance, then
    // Apply); at most once until Apply.
    using Due = std::function<void(CTlsHandshake* pHandshake)>;

    // Takes fd and pSsl (a server session on fd) until Release.
    CTlsHandshake(event_base* pBase, int fd, SSL* pSsl, std::string strPeer, Due fnDue, Finished fnFinished);
    ~CTlsHandshake();
    CTlsHandshake(const CTlsHandshake&) = delete;
    CTlsHandshake& operator=(const CTlsHandshake&) = delete;

    // The first step is due now; gives up after nTimeoutMs.
    void Start(int nTimeoutMs);
    // The step's halves (above). Advance does nothing once finished.
    void Advance();
    void Apply();
    const std::string& GetPeer() const { return m_strPeer; }
    // What the peer's address is counted under, for the per-address limit.
    void SetAddressKey(std::string strKey) { m_strAddressKey = std::move(strKey); }
    const std::string& GetAddressKey() const { return m_strAddressKey; }
    bool IsFinished() const { return m_bFinished; }
    // It failed because its time ran out.
    bool IsTimedOut() const { return m_bTimedOut; }

    // After a successful finish: hands the socket and the session to the
    // caller, who owns them from now on.
    void Release(int& fd, SSL*& pSsl);

private:
    enum class EStep
    {
        None,
        Done,
        WantRead,
        WantWrite,
        Failed,
    };

    static void OnReady(int fd, short nWhat, void* pArg);
    void MarkDue();
    void Watch(short nWhat);
    void Finish(bool bOk, const std::string& strWhy);

    event_base* m_pBase;
    int m_fd;
    SSL* m_pSsl;
    std::string m_strPeer;
    std::string m_strAddressKey;
    Due m_fnDue;
    Finished m_fnFinished;
    bool m_bDue = false;
    // What Advance found, for Apply.
    EStep m_nStep = EStep::None;
    std::string m_strStepError;
    event* m_pEvent = nullptr;
    short m_nWatched = 0;
    CEventTimer m_timer;
    bool m_bFinished = false;
    bool m_bTimedOut = false;
};
