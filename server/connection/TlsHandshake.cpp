#include "server/connection/TlsHandshake.h"

#include "server/connection/TlsContext.h"

#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

CTlsHandshake::CTlsHandshake(event_base* pBase, int fd, SSL* pSsl, std::string strPeer, Finished fnFinished)
    : m_pBase(pBase)
    , m_fd(fd)
    , m_pSsl(pSsl)
    , m_strPeer(std::move(strPeer))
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
    m_timer.Start(nTimeoutMs);
    Step();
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
    static_cast<CTlsHandshake*>(pArg)->Step();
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

void CTlsHandshake::Step()
{
    if (m_bFinished)
        return;
    ERR_clear_error();
    errno = 0;
    const int nResult = SSL_do_handshake(m_pSsl);
    if (nResult == 1)
    {
        Finish(true, {});
        return;
    }
    switch (SSL_get_error(m_pSsl, nResult))
    {
    case SSL_ERROR_WANT_READ:
        Watch(EV_READ);
        return;
    case SSL_ERROR_WANT_WRITE:
        Watch(EV_WRITE);
        return;
    case SSL_ERROR_ZERO_RETURN:
        Finish(false, "the peer closed the connection");
        return;
    case SSL_ERROR_SYSCALL:
    {
        const int nErrno = errno;
        ERR_clear_error();
        Finish(false, nErrno == 0 ? std::string("the peer closed the connection") : std::strerror(nErrno));
        return;
    }
    default:
        Finish(false, CTlsContext::TakeError("protocol error"));
        return;
    }
}

void CTlsHandshake::Finish(bool bOk, const std::string& strWhy)
{
    if (m_bFinished)
        return;
    m_bFinished = true;
    m_timer.Stop();
    if (m_pEvent)
        event_del(m_pEvent);
    m_fnFinished(this, bOk, strWhy);
}
