/*
 * Keeps two hiredis connections to one Redis server running on a libevent loop. An attempt
 * optionally asks m_fnLocate for the address, resolves a host name through evdns, opens both
 * links, logs in if a password is set, and checks the role when the address was located. Once both
 * links are through, the state is Ready and Send accepts commands, whose reply functions wait in a
 * queue per link in sending order. Errors, missed deadlines and Drop meet in Fail, which closes
 * both links, tells the owner and then the waiting functions, and starts the retry timer. The
 * state and m_bDestroying decide which late callbacks still count.
 */
#include "server/cluster/RedisClient.h"

#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

namespace {
constexpr int kWatchdogMs = 500;

// Null once Detach has cut the context loose, so a callback of a link that was given up finds no
// client and returns.
CRedisClient* OwnerOf(const redisAsyncContext* pContext)
{
    return static_cast<CRedisClient*>(pContext->data);
}

// The view borrows the reply's memory, which hiredis frees after the callback, so anything kept
// longer has to be copied. Callers check the reply type first, since str is set only for
// string-like replies.
std::string_view StringOf(const redisReply* pReply)
{
    return std::string_view(pReply->str, pReply->len);
}

// A SHA-1 digest in hex, as SCRIPT LOAD answers and EVALSHA takes it.
bool IsDigest(std::string_view sv)
{
    if (sv.size() != 40)
        return false;
    for (char c : sv)
    {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// hiredis says when to watch its socket; this hooks that into libevent. A
// readable socket is read until it is empty, up to kReadsPerWake of hiredis's
// reads (16 KiB each): a stream of room events is then applied in large
// batches, and each client's output is written once per batch rather than
// once per 16 KiB.
constexpr int kReadsPerWake = 16;

// One per hooked context, passed to both events as their argument and kept in ev.data. It belongs
// to hiredis's cleanup call, except while OnHookReadable is running, which then deletes it itself.
struct SLoopHook
{
    redisAsyncContext* pContext = nullptr;
    event* pRead = nullptr;
    event* pWrite = nullptr;
    bool bInRead = false;
    bool bGone = false;  // hiredis let go of the context while it was being read
};

// Calls hiredis again as long as the socket still holds bytes. With 40 KiB waiting, three reads
// (16, 16 and 8 KiB) empty it and FIONREAD then gives 0. The limit of 16 reads, 256 KiB, gives the
// loop's other events their turn.
void OnHookReadable(evutil_socket_t fd, short, void* pArg)
{
    auto* pHook = static_cast<SLoopHook*>(pArg);
    pHook->bInRead = true;
    for (int i = 0; i < kReadsPerWake; ++i)
    {
        redisAsyncHandleRead(pHook->pContext);
        int nPending = 0;
        // bGone has to be tested first: after it is set the context is freed and its descriptor
        // closed, so neither may be used again.
        if (pHook->bGone || ::ioctl(fd, FIONREAD, &nPending) != 0 || nPending <= 0)
            break;
    }
    pHook->bInRead = false;
    if (pHook->bGone)
        delete pHook;
}

// Needs no bInRead guard, because the hook is not touched after hiredis returns, even if the call
// ended in HookCleanup.
void OnHookWritable(evutil_socket_t, short, void* pArg)
{
    redisAsyncHandleWrite(static_cast<SLoopHook*>(pArg)->pContext);
}

void HookAddRead(void* pData)
{
    event_add(static_cast<SLoopHook*>(pData)->pRead, nullptr);
}

void HookDelRead(void* pData)
{
    event_del(static_cast<SLoopHook*>(pData)->pRead);
}

// The write event is not persistent: it fires once, and hiredis adds it again while output
// remains. A persistent one would fire continuously on an idle, writable socket.
void HookAddWrite(void* pData)
{
    event_add(static_cast<SLoopHook*>(pData)->pWrite, nullptr);
}

void HookDelWrite(void* pData)
{
    event_del(static_cast<SLoopHook*>(pData)->pWrite);
}

// hiredis calls this when it lets go of the context, which can happen inside redisAsyncHandleRead.
// Deleting the hook at that moment would leave OnHookReadable's loop reading freed memory, so it
// is only marked and the loop deletes it.
void HookCleanup(void* pData)
{
    auto* pHook = static_cast<SLoopHook*>(pData);
    event_free(pHook->pRead);
    event_free(pHook->pWrite);
    pHook->pRead = pHook->pWrite = nullptr;
    if (pHook->bInRead)
        pHook->bGone = true;
    else
        delete pHook;
}

// The context must already have its socket, since both events are bound to its descriptor. On
// false the context is unchanged, and the caller still has to free it.
bool HookIntoLoop(redisAsyncContext* pContext, event_base* pBase)
{
    if (pContext->ev.data)
        return false;
    auto* pHook = new SLoopHook;
    pHook->pContext = pContext;
    pHook->pRead = event_new(pBase, pContext->c.fd, EV_READ | EV_PERSIST, &OnHookReadable, pHook);
    pHook->pWrite = event_new(pBase, pContext->c.fd, EV_WRITE, &OnHookWritable, pHook);
    if (!pHook->pRead || !pHook->pWrite)
    {
        if (pHook->pRead)
            event_free(pHook->pRead);
        if (pHook->pWrite)
            event_free(pHook->pWrite);
        // Nothing has been stored in the context yet, so freeing it later will not lead to
        // HookCleanup with this deleted hook.
        delete pHook;
        return false;
    }
    pContext->ev.addRead = &HookAddRead;
    pContext->ev.delRead = &HookDelRead;
    pContext->ev.addWrite = &HookAddWrite;
    pContext->ev.delWrite = &HookDelWrite;
    pContext->ev.cleanup = &HookCleanup;
    pContext->ev.data = pHook;
    // Both directions are watched from the start: a connect in progress shows its end as a
    // writable socket, and hiredis completes it from there.
    event_add(pHook->pRead, nullptr);
    event_add(pHook->pWrite, nullptr);
    return true;
}

// The address as text when strHost is a numeric IPv4 or IPv6 address.
bool NumericAddress(const std::string& strHost, std::string& strAddress)
{
    in6_addr addr6;
    in_addr addr4;
    if (::inet_pton(AF_INET, strHost.c_str(), &addr4) == 1 || ::inet_pton(AF_INET6, strHost.c_str(), &addr6) == 1)
    {
        strAddress = strHost;
        return true;
    }
    return false;
}
}  // namespace

// Only stores the address and prepares the timers; nothing connects before Start.
CRedisClient::CRedisClient(event_base* pBase, const std::string& strHost, uint16_t nPort)
    : m_pBase(pBase)
    , m_strHost(strHost)
    , m_nPort(nPort)
    , m_retryTimer(pBase, [this] { Attempt(); })
    , m_watchdog(pBase, [this] { OnWatchdog(); })
    , m_start(std::chrono::steady_clock::now())
{
    // Reply callbacks receive only the Link as private data and reach the client through this
    // pointer.
    m_cmd.pOwner = this;
    m_sub.pOwner = this;
}

CRedisClient::~CRedisClient()
{
    // Set before anything is closed, so that callbacks set off by the closing return early and
    // FlushPending discards the reply functions without calling them.
    m_bDestroying = true;
    CancelLookup();
    CloseLink(m_cmd);
    CloseLink(m_sub);
    if (m_pDns)
        evdns_base_free(m_pDns, 1);
}

// Milliseconds since construction on the steady clock, so a change of the system time can neither
// trigger nor delay a deadline.
int64_t CRedisClient::NowMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
}

std::string CRedisClient::Describe() const
{
    return m_strHost + ':' + std::to_string(m_nPort);
}

// The separate flag means that an empty password is still sent. The values are read each time a
// link connects.
void CRedisClient::SetPassword(const std::string& strUser, const std::string& strPassword)
{
    m_strUser = strUser;
    m_strPassword = strPassword;
    m_bPassword = true;
}

// Leaves the current links alone. With m_fnLocate set, the address it finds replaces this one.
void CRedisClient::SetAddress(const std::string& strHost, uint16_t nPort)
{
    m_strHost = strHost;
    m_nPort = nPort;
}

// Works once: no path leads back to Idle, and later attempts come from the retry timer.
void CRedisClient::Start()
{
    if (m_state == State::Idle)
        Attempt();
}

// Begins one try from scratch. The attempt number ties a locate answer to the try that asked for
// it.
void CRedisClient::Attempt()
{
    m_nAttemptStartMs = NowMs();
    m_bRoleAsked = false;
    const uint64_t nAttempt = ++m_nAttempt;
    if (!m_fnLocate)
    {
        Connect();
        return;
    }
    // Set before the call because the answer may come from inside it, and the lambda accepts an
    // answer only while Locating.
    m_state = State::Locating;
    m_fnLocate([this, nAttempt](bool bFound, const std::string& strHost, uint16_t nPort, const std::string& strWhy) {
        // Drops outdated answers. If attempt 4 is dropped while locating and attempt 5 has begun,
        // the answer to 4 fails the comparison 4 != 5 and changes nothing.
        if (m_bDestroying || nAttempt != m_nAttempt || m_state != State::Locating)
            return;
        if (!bFound)
        {
            Fail(strWhy);
            return;
        }
        m_strHost = strHost;
        m_nPort = nPort;
        // The clock starts again here, so the time spent locating does not count against
        // kConnectTimeoutMs.
        m_nAttemptStartMs = NowMs();
        Connect();
    });
}

void CRedisClient::Connect()
{
    m_watchdog.StartRepeating(kWatchdogMs);
    std::string strAddress;
    if (NumericAddress(m_strHost, strAddress))
    {
        m_state = State::Connecting;
        Open(strAddress);
        return;
    }
    // hiredis would resolve the name itself, blocking the loop.
    m_state = State::Resolving;
    // Created when a host name first needs it, then kept for later attempts until the destructor
    // frees it.
    if (!m_pDns)
        m_pDns = evdns_base_new(m_pBase, EVDNS_BASE_INITIALIZE_NAMESERVERS);
    if (!m_pDns)
    {
        Fail("cannot resolve " + m_strHost + ": no resolver");
        return;
    }
    // Both address families are accepted. Naming the socket type keeps the list from repeating
    // each address per type. No service is passed, as OpenLink supplies the port.
    evutil_addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The answer may come from inside the call, when the hosts file has it.
    m_pLookup = evdns_getaddrinfo(m_pDns, m_strHost.c_str(), nullptr, &hints, &CRedisClient::OnResolvedCb, this);
}

void CRedisClient::OnResolvedCb(int nResult, addrinfo* pFound, void* pArg)
{
    auto* pSelf = static_cast<CRedisClient*>(pArg);
    // The request is finished, so the pointer is cleared before OnResolved, which may reach Fail
    // and CancelLookup; that would otherwise cancel a request that has already ended.
    pSelf->m_pLookup = nullptr;
    if (pSelf->m_bDestroying || nResult == EVUTIL_EAI_CANCEL)
    {
        if (pFound)
            evutil_freeaddrinfo(pFound);
        return;
    }
    pSelf->OnResolved(nResult, pFound);
    if (pFound)
        evutil_freeaddrinfo(pFound);
}

void CRedisClient::OnResolved(int nResult, addrinfo* pFound)
{
    if (m_state != State::Resolving)
        return;
    // The first IPv4 or IPv6 address that can be written as text is used and the rest are not
    // tried. If it does not connect, the next attempt looks the name up again.
    for (addrinfo* p = nResult == 0 ? pFound : nullptr; p; p = p->ai_next)
    {
        char szHost[INET6_ADDRSTRLEN] = {};
        const void* pAddr = nullptr;
        if (p->ai_family == AF_INET)
            pAddr = &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
        else if (p->ai_family == AF_INET6)
            pAddr = &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr;
        if (pAddr && ::inet_ntop(p->ai_family, pAddr, szHost, sizeof szHost))
        {
            m_state = State::Connecting;
            Open(szHost);
            return;
        }
    }
    Fail("cannot resolve " + m_strHost + ": " +
         (nResult == 0 ? std::string("no address") : std::string(evutil_gai_strerror(nResult))));
}

void CRedisClient::CancelLookup()
{
    if (m_pLookup)
    {
        // The member is cleared before the cancel call, so a callback made from inside it finds no
        // lookup in progress.
        evdns_getaddrinfo_request* pLookup = m_pLookup;
        m_pLookup = nullptr;
        evdns_getaddrinfo_cancel(pLookup);
    }
}

void CRedisClient::Open(const std::string& strAddress)
{
    // The && matters: if the first link fails, Fail has already put the client in Waiting, and a
    // second link opened now would belong to no attempt. If the second fails, Fail closes the
    // first as well.
    OpenLink(m_cmd, strAddress) && OpenLink(m_sub, strAddress);
}

bool CRedisClient::OpenLink(Link& link, const std::string& strAddress)
{
    // Detach does not reset bLoggedIn, so it is cleared here; a leftover true would make
    // OnLinkConnected skip AUTH on the new connection.
    link.bConnected = false;
    link.bLoggedIn = false;
    link.pContext = redisAsyncConnect(strAddress.c_str(), m_nPort);
    if (!link.pContext)
    {
        Fail("out of memory");
        return false;
    }
    if (link.pContext->err)
    {
        const std::string strWhy = link.pContext->errstr;
        // Freed and cleared before Fail, whose CloseLink would otherwise free the same context a
        // second time.
        redisAsyncFree(link.pContext);
        link.pContext = nullptr;
        Fail(strWhy);
        return false;
    }
    link.pContext->data = this;
    if (!HookIntoLoop(link.pContext, m_pBase))
    {
        redisAsyncFree(link.pContext);
        link.pContext = nullptr;
        Fail("cannot watch the connection");
        return false;
    }
    // Set after the hook because hiredis asks for a write event when it is given a connect
    // callback, and that needs the ev functions in place.
    redisAsyncSetConnectCallback(link.pContext, &CRedisClient::OnConnectCb);
    redisAsyncSetDisconnectCallback(link.pContext, &CRedisClient::OnDisconnectCb);
    return true;
}

void CRedisClient::OnConnectCb(const redisAsyncContext* pContext, int nStatus)
{
    CRedisClient* pSelf = OwnerOf(pContext);
    if (!pSelf || pSelf->m_bDestroying)
        return;
    Link& link = pContext == pSelf->m_cmd.pContext ? pSelf->m_cmd : pSelf->m_sub;
    if (nStatus != REDIS_OK)
    {
        // hiredis frees the context after this call.
        const std::string strWhy = pContext->errstr;
        // Detached first so that CloseLink, reached through Fail, sees no context and leaves the
        // freeing to hiredis.
        pSelf->Detach(link);
        pSelf->Fail(strWhy);
        return;
    }
    pSelf->OnLinkConnected(link);
}

// With a password this runs twice per link: on connecting, when it sends AUTH and stops, and again
// from OnAuthReply with bLoggedIn set. The link that finishes second carries the client on to ROLE
// or Ready.
void CRedisClient::OnLinkConnected(Link& link)
{
    link.bConnected = true;
    if (m_bPassword && !link.bLoggedIn)
    {
        // Ahead of anything else on this connection. The password goes to
        // Redis alone and is never part of what we log.
        std::vector<const char*> vArgv{"AUTH"};
        std::vector<size_t> vLen{4};
        if (!m_strUser.empty())
        {
            vArgv.push_back(m_strUser.data());
            vLen.push_back(m_strUser.size());
        }
        vArgv.push_back(m_strPassword.data());
        vLen.push_back(m_strPassword.size());
        if (redisAsyncCommandArgv(link.pContext, &CRedisClient::OnAuthCb, &link, int(vArgv.size()), vArgv.data(),
                                  vLen.data()) != REDIS_OK)
            Fail("cannot send the password");
        return;
    }
    link.bLoggedIn = true;
    // Both up (and logged in): ready, once a Redis found through the
    // sentinels has said it is the master.
    if (!m_cmd.bLoggedIn || !m_sub.bLoggedIn || m_state != State::Connecting)
        return;
    if (!m_fnLocate)
    {
        BecomeReady();
        return;
    }
    if (m_bRoleAsked)
        return;
    // Limits an attempt to one ROLE; Attempt clears the flag.
    m_bRoleAsked = true;
    const char* apArgv[] = {"ROLE"};
    const size_t anLen[] = {4};
    if (redisAsyncCommandArgv(m_cmd.pContext, &CRedisClient::OnRoleCb, this, 1, apArgv, anLen) != REDIS_OK)
        Fail("cannot ask for the role");
}

// A null reply means the link is closing, and the failure is reported by whatever closed it, so
// nothing is done here.
void CRedisClient::OnRoleCb(redisAsyncContext*, void* pReply, void* pPrivate)
{
    auto* pSelf = static_cast<CRedisClient*>(pPrivate);
    if (!pReply || pSelf->m_bDestroying || pSelf->m_state != State::Connecting)
        return;
    pSelf->OnRole(static_cast<const redisReply*>(pReply));
}

// ROLE answers an array whose first element names the role. A replica says "slave", so the attempt
// fails with "HOST:PORT is not the master (it is a slave)". An error reply fails too, without the
// part in brackets.
void CRedisClient::OnRole(const redisReply* pReply)
{
    if (pReply->type == REDIS_REPLY_ARRAY && pReply->elements >= 1 &&
        (pReply->element[0]->type == REDIS_REPLY_STRING || pReply->element[0]->type == REDIS_REPLY_STATUS) &&
        StringOf(pReply->element[0]) == "master")
    {
        BecomeReady();
        return;
    }
    // Never written to: the sentinels have not promoted it, or not yet.
    Fail(Describe() + " is not the master" +
         (pReply->type == REDIS_REPLY_ARRAY && pReply->elements >= 1 && pReply->element[0]->type == REDIS_REPLY_STRING
              ? " (it is a " + std::string(StringOf(pReply->element[0])) + ")"
              : std::string()));
}

void CRedisClient::BecomeReady()
{
    // Must come before LoadScripts, because Send refuses commands in any other state.
    m_state = State::Ready;
    LoadScripts();
    if (m_fnReady)
        m_fnReady();
}

void CRedisClient::OnAuthCb(redisAsyncContext*, void* pReply, void* pPrivate)
{
    auto* pLink = static_cast<Link*>(pPrivate);
    CRedisClient* pSelf = pLink->pOwner;
    if (!pReply || pSelf->m_bDestroying)
        return;
    pSelf->OnAuthReply(*pLink, static_cast<const redisReply*>(pReply));
}

void CRedisClient::OnAuthReply(Link& link, const redisReply* pReply)
{
    if (m_state != State::Connecting)
        return;
    if (pReply->type == REDIS_REPLY_ERROR)
    {
        // WRONGPASS, or a Redis that wants no password: its own words say which.
        Fail("Redis refused the password: " + std::string(StringOf(pReply)));
        return;
    }
    // Set before the call, otherwise OnLinkConnected would send AUTH again after every successful
    // login.
    link.bLoggedIn = true;
    OnLinkConnected(link);
}

void CRedisClient::OnDisconnectCb(const redisAsyncContext* pContext, int nStatus)
{
    CRedisClient* pSelf = OwnerOf(pContext);
    if (!pSelf || pSelf->m_bDestroying)
        return;
    Link& link = pContext == pSelf->m_cmd.pContext ? pSelf->m_cmd : pSelf->m_sub;
    const std::string strWhy = nStatus == REDIS_OK ? std::string("connection closed") : std::string(pContext->errstr);
    // hiredis frees the context after this call; its pending replies have
    // already been run, empty, and found nothing.
    pSelf->Detach(link);
    pSelf->Fail(strWhy);
}

// Redis answers a connection's commands in order, so this reply belongs to the front of the queue.
// AUTH and ROLE have callbacks of their own and never take an entry. The queue is empty when Fail
// or CloseLink has already taken the functions over.
void CRedisClient::OnReplyCb(redisAsyncContext*, void* pReply, void* pPrivate)
{
    auto* pLink = static_cast<Link*>(pPrivate);
    if (pLink->pending.empty())
        return;
    // Moved out and popped before it is called, since the function may send more commands or drop
    // the link, and both change this queue.
    ReplyFn fn = std::move(pLink->pending.front().fn);
    const auto sent = pLink->pending.front().sent;
    pLink->pending.pop_front();
    CRedisClient* pSelf = pLink->pOwner;
    if (pReply && !pSelf->m_bDestroying && pSelf->m_fnRoundtrip)
        pSelf->m_fnRoundtrip(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    if (pSelf->m_bDestroying || !fn)
        return;
    // A null reply means the link is going: the function learns that no reply comes.
    fn(pReply && pSelf->m_state == State::Ready ? static_cast<const redisReply*>(pReply) : nullptr);
}

bool CRedisClient::Command(const std::vector<std::string>& vArgs, ReplyFn fn)
{
    return Send(m_cmd, vArgs, std::move(fn));
}

bool CRedisClient::Read(const std::vector<std::string>& vArgs, ReplyFn fn)
{
    return Send(m_sub, vArgs, std::move(fn));
}

// Returns false without ever calling fn, whether the link is not ready or hiredis refuses the
// command; in the second case the whole client has also gone through Fail.
bool CRedisClient::Send(Link& link, const std::vector<std::string>& vArgs, ReplyFn fn)
{
    if (m_state != State::Ready || !link.pContext)
        return false;
    // Pointers into vArgs are enough, as hiredis formats the command into its own buffer during
    // the call. The explicit lengths let arguments contain zero bytes.
    std::vector<const char*> vArgv;
    std::vector<size_t> vLen;
    vArgv.reserve(vArgs.size());
    vLen.reserve(vArgs.size());
    for (const std::string& strArg : vArgs)
    {
        vArgv.push_back(strArg.data());
        vLen.push_back(strArg.size());
    }
    if (redisAsyncCommandArgv(link.pContext, &CRedisClient::OnReplyCb, &link, int(vArgv.size()), vArgv.data(),
                              vLen.data()) != REDIS_OK)
    {
        Fail("cannot queue a command");
        return false;
    }
    // Added only after hiredis has accepted the command, which keeps the queue matched one to one
    // with the replies. The watchdog uses the first time, m_fnRoundtrip the second.
    link.pending.push_back({std::move(fn), NowMs(), std::chrono::steady_clock::now()});
    return true;
}

void CRedisClient::LoadScripts()
{
    // Ahead of everything else on this link, so that every script is run by
    // its digest from the first command on.
    m_mapScriptSha.clear();
    for (const char* pszScript : m_vScripts)
    {
        // Only a well-formed digest is stored. Until this reply arrives, or if loading fails, the
        // script has no entry and RunScript sends its text.
        Command({"SCRIPT", "LOAD", pszScript}, [this, pszScript](const redisReply* pReply) {
            if (pReply && pReply->type == REDIS_REPLY_STRING && IsDigest(StringOf(pReply)))
                m_mapScriptSha[pszScript] = std::string(StringOf(pReply));
        });
    }
}

// The "0" tells Redis that there are no keys. With arguments a and b it sends EVAL text 0 a b, or
// EVALSHA digest 0 a b once the digest is known.
bool CRedisClient::RunScript(const char* pszScript, const std::vector<std::string>& vArgs, ReplyFn fn)
{
    std::vector<std::string> vEval{"EVAL", pszScript, "0"};
    vEval.insert(vEval.end(), vArgs.begin(), vArgs.end());
    // The map compares pointers, not text: only the very pointer given to SetScripts finds its
    // digest. An equal string elsewhere in memory still runs, but by its full text.
    const auto itSha = m_mapScriptSha.find(pszScript);
    if (itSha == m_mapScriptSha.end())
        return Command(vEval, std::move(fn));
    std::vector<std::string> vEvalSha = vEval;
    vEvalSha[0] = "EVALSHA";
    vEvalSha[1] = itSha->second;
    // Keeps the full EVAL command for a second try. That try joins the end of the queue, so
    // commands sent in the meantime run before the script does.
    return Command(vEvalSha, [this, fn = std::move(fn), vEval = std::move(vEval)](const redisReply* pReply) {
        if (pReply && pReply->type == REDIS_REPLY_ERROR && StringOf(pReply).starts_with("NOSCRIPT"))
        {
            // Command does not call fn when it returns false, so the caller is told here instead.
            if (!Command(vEval, fn) && fn)
                fn(nullptr);
            return;
        }
        if (fn)
            fn(pReply);
    });
}

// BecomeReady does not do this; without a call from the owner the delay keeps growing, even across
// links that became ready.
void CRedisClient::ResetBackoff()
{
    m_nBackoffMs = kFirstBackoffMs;
}

// Does nothing in the other states, where an attempt is running, the link is up or Start has not
// been called. The back-off delay keeps its value.
void CRedisClient::RetryNow()
{
    if (m_state == State::Waiting)
        m_retryTimer.Start(0);
}

void CRedisClient::Drop(const std::string& strWhy)
{
    Fail(strWhy);
}

void CRedisClient::Detach(Link& link)
{
    // The context no longer leads here; hiredis or CloseLink frees it, and
    // with it the loop hook's events.
    if (link.pContext)
        link.pContext->data = nullptr;
    link.pContext = nullptr;
    link.bConnected = false;
}

void CRedisClient::CloseLink(Link& link)
{
    // Remembered before Detach clears it. Detaching first means that a disconnect callback made by
    // redisAsyncFree finds no owner and cannot start another Fail.
    redisAsyncContext* pContext = link.pContext;
    Detach(link);
    // Inside one of this context's callbacks hiredis defers the free until the
    // callback returns; its pending callbacks then run with null replies,
    // which find nothing left to call.
    if (pContext)
        redisAsyncFree(pContext);
    FlushPending(link);
}

void CRedisClient::FlushPending(Link& link)
{
    // Every queued reply function is told, once, that no reply will come.
    std::deque<Link::Pending> pending;
    // Swapped into a local queue so that a function which touches the link does not disturb the
    // loop.
    pending.swap(link.pending);
    if (m_bDestroying)
        return;
    for (Link::Pending& p : pending)
    {
        if (p.fn)
            p.fn(nullptr);
    }
}

// The one way out of a running attempt or a ready link. It may be called several times for one
// loss: the first call moves to Waiting and the later ones return at once.
void CRedisClient::Fail(const std::string& strWhy)
{
    if (m_state == State::Waiting || m_state == State::Idle || m_bDestroying)
        return;
    // Read before the state changes; it decides whether the owner hears the plain reason or one
    // starting with "cannot connect: ".
    const bool bWasReady = m_state == State::Ready;
    m_state = State::Waiting;
    m_watchdog.Stop();
    CancelLookup();
    // The owner hears of the loss before any pending command learns that its
    // reply will not come.
    std::deque<Link::Pending> pending;
    // Taken out before CloseLink, whose FlushPending would otherwise call these functions ahead of
    // m_fnLost.
    pending.swap(m_cmd.pending);
    std::deque<Link::Pending> reads;
    reads.swap(m_sub.pending);
    pending.insert(pending.end(), std::make_move_iterator(reads.begin()), std::make_move_iterator(reads.end()));
    CloseLink(m_cmd);
    CloseLink(m_sub);
    // Armed before the owner is told, so a RetryNow from inside m_fnLost comes after this start
    // and not before it. Without ResetBackoff the delays run 100, 200, 400, 800, 1600, 3200 and
    // then 5000 ms, as 6400 is capped.
    m_retryTimer.Start(m_nBackoffMs);
    m_nBackoffMs = std::min(m_nBackoffMs * 2, kMaxBackoffMs);
    if (m_fnLost)
        m_fnLost(bWasReady ? strWhy : "cannot connect: " + strWhy);
    // The state is already Waiting, so a function that tries to send again gets false.
    for (Link::Pending& p : pending)
    {
        if (p.fn)
            p.fn(nullptr);
    }
}

// Runs every 500 ms, so a deadline is noticed up to about that much late. Locating has no limit
// here.
void CRedisClient::OnWatchdog()
{
    const int64_t nNow = NowMs();
    if (m_state == State::Resolving || m_state == State::Connecting)
    {
        if (nNow - m_nAttemptStartMs > kConnectTimeoutMs)
            Fail("no connection within " + std::to_string(kConnectTimeoutMs) + " ms");
        return;
    }
    // Looking at the front is enough, since it is the oldest entry. A command queued at 10000 ms
    // is overdue once the clock passes 13000, a read only after 15000, because Redis may hold a
    // blocking read for up to kMaxBlockMs.
    if (m_state == State::Ready &&
        ((!m_cmd.pending.empty() && nNow - m_cmd.pending.front().nSentMs > kReplyTimeoutMs) ||
         (!m_sub.pending.empty() && nNow - m_sub.pending.front().nSentMs > kReplyTimeoutMs + kMaxBlockMs)))
        Fail("no reply within " + std::to_string(kReplyTimeoutMs) + " ms");
}
