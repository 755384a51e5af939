/*
 * Drives one TLS handshake in steps: MarkDue asks the owner for a step, Advance runs OpenSSL and
 * notes the outcome in m_nStep, and Apply turns that into a socket watch or the end. Watch leads
 * back to MarkDue when the socket is ready. Finish reports once, whether from Apply, the timer or
 * a failed watch; the owner can then take the socket and session with Release, or leave them to
 * the destructor.
 */
#include "server/connection/TlsHandshake.h"

#include "server/connection/TlsContext.h"

#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

CTlsHandshake::CTlsHandshake(event_base* pBase, int fd, SSL* pSsl, std::string strPeer, Due fnDue, Finished fnFinished)
    : m_pBase(pBase)
    , m_fd(fd)
    , m_pSsl(pSsl)
    , m_strPeer(std::move(strPeer))
    , m_fnDue(std::move(fnDue))
    , m_fnFinished(std::move(fnFinished))
    , m_timer(pBase, [this] {
        m_bTimedOut = true;
        Finish(false, "not finished within the time allowed");
    })
{}

CTlsHandshake::~CTlsHandshake()
{
    if (m_pEvent)
        event_free(m_pEvent);
    if (m_pSsl)
        SSL_free(m_pSsl);
    if (m_fd >= 0)
        ::close(m_fd);
}

void CTlsHandshake::Start(int nTimeoutMs)
{
    // One timer spans the whole handshake and no step restarts it, so a slow peer gains no time by
    // trickling bytes.
    m_timer.Start(nTimeoutMs);
    MarkDue();
}

void CTlsHandshake::Release(int& fd, SSL*& pSsl)
{
    if (m_pEvent)
    {
        event_free(m_pEvent);
        m_pEvent = nullptr;
    }
    fd = m_fd;
    pSsl = m_pSsl;
    m_fd = -1;
    m_pSsl = nullptr;
}

void CTlsHandshake::OnReady(int, short, void* pArg)
{
    static_cast<CTlsHandshake*>(pArg)->MarkDue();
}

void CTlsHandshake::MarkDue()
{
    // The persistent event fires again while unread bytes wait; m_bDue holds further requests back
    // until Apply has run.
    if (m_bDue || m_bFinished)
        return;
    m_bDue = true;
    m_fnDue(this);
}

void CTlsHandshake::Watch(short nWhat)
{
    if (m_pEvent && m_nWatched == nWhat)
        return;
    if (m_pEvent)
        event_free(m_pEvent);
    m_nWatched = nWhat;
    m_pEvent = event_new(m_pBase, m_fd, short(nWhat | EV_PERSIST), &CTlsHandshake::OnReady, this);
    if (!m_pEvent || event_add(m_pEvent, nullptr) != 0)
        Finish(false, "cannot watch the socket");
}

void CTlsHandshake::Advance()
{
    m_nStep = EStep::None;
    if (m_bFinished)
        return;
    // OpenSSL's error queue and errno belong to the calling thread: both are
    // read here, on the thread that ran the step.
    ERR_clear_error();
    // A stale errno would pass for this step's error: below, 0 after SSL_ERROR_SYSCALL is taken as
    // the peer closing.
    errno = 0;
    const int nResult = SSL_do_handshake(m_pSsl);
    if (nResult == 1)
    {
        m_nStep = EStep::Done;
        return;
    }
    m_nStep = EStep::Failed;
    switch (SSL_get_error(m_pSsl, nResult))
    {
    case SSL_ERROR_WANT_READ:
        m_nStep = EStep::WantRead;
        return;
    case SSL_ERROR_WANT_WRITE:
        m_nStep = EStep::WantWrite;
        return;
    case SSL_ERROR_ZERO_RETURN:
        m_strStepError = "the peer closed the connection";
        return;
    case SSL_ERROR_SYSCALL:
    {
        const int nErrno = errno;
        ERR_clear_error();
        char aText[128];
        // The GNU strerror_r returns its text, which need not lie in aText.
        m_strStepError = nErrno == 0 ? std::string("the peer closed the connection")
                                     : std::string(::strerror_r(nErrno, aText, sizeof aText));
        return;
    }
    default:
        m_strStepError = CTlsContext::TakeError("protocol error");
        return;
    }
}

void CTlsHandshake::Apply()
{
    m_bDue = false;
    const EStep nStep = m_nStep;
    m_nStep = EStep::None;
    // The timer may have finished the handshake after Advance ran; even a Done step is then
    // dropped.
    if (m_bFinished)
        return;
    switch (nStep)
    {
    case EStep::None:
        return;
    case EStep::Done:
        Finish(true, {});
        return;
    case EStep::WantRead:
        Watch(EV_READ);
        return;
    case EStep::WantWrite:
        Watch(EV_WRITE);
        return;
    case EStep::Failed:
        Finish(false, m_strStepError);
        return;
    }
}

void CTlsHandshake::Finish(bool bOk, const std::string& strWhy)
{
    if (m_bFinished)
        return;
    // Set before the callback, so that nothing it triggers can report a second time.
    m_bFinished = true;
    m_timer.Stop();
    if (m_pEvent)
        event_del(m_pEvent);
    m_fnFinished(this, bOk, strWhy);
}
