/*
 * Serves one command per connection on the event loop without ever waiting for a peer. Listen
 * prepares the socket file and has OnAccept watch it; Accept checks each newcomer's credentials
 * and gives it an SPeer with an event and a timer. OnPeer sends the peer's events to Read until
 * Answer sets bWriting, and to Write from then on. Between the two the handler has the request and
 * may reply later. A served peer ends in Drop, which moves it from m_vPeers to m_vDropped for
 * m_reaper to free, so callers further up the stack still hold a valid pointer.
 */
#include "server/control/ControlSocket.h"

#include <event2/event.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

// The event's callback and the timer's hold a raw pointer to this. That works because the vectors
// own it through unique_ptr: moving the owner does not move the object.
struct CControlSocket::SPeer
{
    CControlSocket* pOwner = nullptr;
    // Counts up and is not reused, so a late reply cannot reach a newer connection.
    uint64_t nId = 0;
    int fd = -1;
    event* pEvent = nullptr;
    std::unique_ptr<CEventTimer> pTimer;
    uid_t nUid = 0;
    std::string strIn;
    std::string strOut;
    size_t nOutPos = 0;
    bool bWriting = false;

    ~SPeer();
};

CControlSocket::CControlSocket(event_base* pBase, Handler handler, LogLine log)
    : m_pBase(pBase)
    , m_handler(std::move(handler))
    , m_log(std::move(log))
    , m_reaper(pBase, [this] { m_vDropped.clear(); })
{}

CControlSocket::SPeer::~SPeer()
{
    // The event goes before its descriptor: libevent must not be left watching a number that the
    // system may hand out again.
    if (pEvent)
        event_free(pEvent);
    if (fd >= 0)
        ::close(fd);
}

CControlSocket::~CControlSocket()
{
    m_vPeers.clear();
    m_vDropped.clear();
    if (m_pAccept)
        event_free(m_pAccept);
    // The path is removed only if Listen got as far as taking it, so an instance that failed
    // earlier leaves the file alone.
    if (m_fd >= 0)
    {
        ::close(m_fd);
        ::unlink(m_strPath.c_str());
    }
}

bool CControlSocket::FindGroup(const std::string& strName, gid_t& nGroup)
{
    // Taken as a number only if the whole string is one: "27" gives group 27 without a lookup,
    // while "27a" stops short of the end and is looked up as a name.
    unsigned nNumber = 0;
    const auto result = std::from_chars(strName.data(), strName.data() + strName.size(), nNumber);
    if (!strName.empty() && result.ec == std::errc() && result.ptr == strName.data() + strName.size())
    {
        nGroup = gid_t(nNumber);
        return true;
    }
    const group* pGroup = ::getgrnam(strName.c_str());
    if (!pGroup)
        return false;
    nGroup = pGroup->gr_gid;
    return true;
}

bool CControlSocket::Listen(const std::string& strPath, gid_t nGroup)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // A path that just fills sun_path is refused too, as the terminating zero needs the last byte.
    if (strPath.empty() || strPath.size() >= sizeof addr.sun_path)
    {
        m_strError =
            "the control socket's path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) + " bytes";
        return false;
    }
    std::memcpy(addr.sun_path, strPath.c_str(), strPath.size() + 1);
    struct stat st = {};
    // lstat does not follow a symbolic link, so a link at this path counts as "not a socket" and
    // is left in place.
    if (::lstat(strPath.c_str(), &st) == 0)
    {
        if (!S_ISSOCK(st.st_mode))
        {
            m_strError = strPath + " is there and is not a socket";
            return false;
        }
        ::unlink(strPath.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        m_strError = std::strerror(errno);
        return false;
    }
    m_bHasGroup = nGroup != gid_t(-1);
    m_nGroup = nGroup;
    // Made with no access for others from the start; the mode is set after.
    const mode_t nOldMask = ::umask(0177);
    // The mask turns 0777 into 0600. It belongs to the whole process, so it is put back right
    // after bind.
    const int nBound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(nOldMask);
    bool bModeSet = true;
    if (nBound == 0 && m_bHasGroup)
    {
        // A server that is not in the group cannot hand the file to it (the
        // packaged service's user is made for each run): the file is then
        // open to all, and the credentials alone decide.
        if (::chown(strPath.c_str(), uid_t(-1), nGroup) == 0)
            bModeSet = ::chmod(strPath.c_str(), 0660) == 0;
        else
        {
            m_strNote = "the control socket cannot be given to group " + std::to_string(nGroup) + " (" +
                        std::strerror(errno) +
                        "): every local user may connect, and only root and the group's "
                        "members are served";
            bModeSet = ::chmod(strPath.c_str(), 0666) == 0;
        }
    }
    // listen comes last: until it succeeds a connect is refused, so nobody gets in before the
    // file's group and mode are settled.
    if (nBound != 0 || !bModeSet || ::listen(fd, 16) != 0)
    {
        m_strError = std::strerror(errno);
        ::close(fd);
        // If bind failed, the file at the path is not this socket's and must stay.
        if (nBound == 0)
            ::unlink(strPath.c_str());
        return false;
    }
    m_fd = fd;
    m_strPath = strPath;
    m_pAccept = event_new(m_pBase, fd, EV_READ | EV_PERSIST, &CControlSocket::OnAccept, this);
    if (!m_pAccept || event_add(m_pAccept, nullptr) != 0)
    {
        // m_fd and m_strPath are set by now, so closing and unlinking are left to the destructor.
        m_strError = "cannot watch the socket";
        return false;
    }
    return true;
}

void CControlSocket::OnAccept(int, short, void* pArg)
{
    static_cast<CControlSocket*>(pArg)->Accept();
}

bool CControlSocket::MayUse(int fd, uid_t& nUid) const
{
    ucred cred = {};
    socklen_t nLen = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &nLen) != 0)
        return false;
    // Set before the decision, so that Accept can log the uid of a refused peer as well.
    nUid = cred.uid;
    if (cred.uid == 0)
        return true;
    if (!m_bHasGroup)
        return false;
    if (cred.gid == m_nGroup)
        return true;
    // The kernel sets nLen to the bytes it filled in: 12 bytes are 3 groups of 4. A peer with more
    // than 256 groups makes the call fail and is refused.
    gid_t aGroups[256];
    nLen = sizeof aGroups;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, aGroups, &nLen) != 0)
        return false;
    const size_t nGroups = nLen / sizeof(gid_t);
    return std::find(aGroups, aGroups + nGroups, m_nGroup) != aGroups + nGroups;
}

void CControlSocket::Accept()
{
    for (;;)
    {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Checked before the credentials, so a connection over the limit is closed without a word,
        // whoever made it.
        if (m_vPeers.size() >= kMaxPeers)
        {
            ::close(fd);
            continue;
        }
        uid_t nUid = 0;
        if (!MayUse(fd, nUid))
        {
            // Once per refused peer would let anyone flood the log.
            if (m_nRefused++ % 100 == 0)
                m_log("control socket: refused uid " + std::to_string(nUid) +
                      ": neither root nor in the control group (" + std::to_string(m_nRefused) + " refused so far)");
            static constexpr char kRefused[] = "refused\nonly root and the control group may use this socket\n";
            (void)!::send(fd, kRefused, sizeof kRefused - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        auto pPeer = std::make_unique<SPeer>();
        pPeer->pOwner = this;
        pPeer->nId = m_nNextPeer++;
        pPeer->fd = fd;
        pPeer->nUid = nUid;
        SPeer* p = pPeer.get();
        pPeer->pEvent = event_new(m_pBase, fd, EV_READ | EV_PERSIST, &CControlSocket::OnPeer, p);
        pPeer->pTimer = std::make_unique<CEventTimer>(m_pBase, [this, p] { Drop(p); });
        // pPeer still owns everything here: leaving the turn frees the event and closes the
        // descriptor.
        if (!pPeer->pEvent || event_add(pPeer->pEvent, nullptr) != 0)
            continue;
        // This time covers both the sending of the command and the handler's work; Answer starts
        // it anew for the reply.
        pPeer->pTimer->Start(kTimeoutMs);
        m_vPeers.push_back(std::move(pPeer));
    }
}

void CControlSocket::OnPeer(int, short nWhat, void* pArg)
{
    auto* pPeer = static_cast<SPeer*>(pArg);
    if (pPeer->bWriting)
        pPeer->pOwner->Write(pPeer);
    else if (nWhat & EV_READ)
        pPeer->pOwner->Read(pPeer);
}

void CControlSocket::Read(SPeer* pPeer)
{
    char aBuffer[4096];
    for (;;)
    {
        const ssize_t n = ::recv(pPeer->fd, aBuffer, sizeof aBuffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0)
        {
            Drop(pPeer);
            return;
        }
        pPeer->strIn.append(aBuffer, size_t(n));
        const size_t nEol = pPeer->strIn.find('\n');
        // 8192 bytes without an LF are still within bounds, since the next byte may be the LF;
        // with 8193 the line is too long. The second test also catches an LF that arrived too late
        // in the same read.
        if (nEol == std::string::npos && pPeer->strIn.size() <= kMaxRequest)
            continue;
        if (nEol == std::string::npos || nEol > kMaxRequest)
        {
            Answer(pPeer, false, "the command is longer than " + std::to_string(kMaxRequest) + " bytes\n");
            return;
        }
        const std::string strLine = pPeer->strIn.substr(0, nEol);
        SRequest request;
        request.nUid = uint32_t(pPeer->nUid);
        // The form's word and the command's.
        if (size_t(std::count(strLine.begin(), strLine.end(), '\x1f')) + 1 > kMaxWords + 1)
        {
            Answer(pPeer, false, "a command has at most " + std::to_string(kMaxWords) + " words\n");
            return;
        }
        std::vector<std::string> vWords;
        size_t nStart = 0;
        // Empty words are kept, and a line without a separator gives one word, so front() below
        // always has something to return.
        for (;;)
        {
            const size_t nSep = strLine.find('\x1f', nStart);
            vWords.push_back(strLine.substr(nStart, nSep == std::string::npos ? std::string::npos : nSep - nStart));
            if (nSep == std::string::npos)
                break;
            nStart = nSep + 1;
        }
        // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would otherwise
        // be negative and count as control characters.
        const bool bControl = std::any_of(strLine.begin(), strLine.end(), [](char c) {
            return (static_cast<unsigned char>(c) < 0x20 && c != '\x1f') || c == '\x7f';
        });
        if (bControl)
        {
            Answer(pPeer, false, "a command may not hold control characters such as line breaks\n");
            return;
        }
        if (vWords.front() != "text" && vWords.front() != "json")
        {
            Answer(pPeer, false, "not a command of this server's control socket\n");
            return;
        }
        request.bJson = vWords.front() == "json";
        vWords.erase(vWords.begin());
        request.vWords = std::move(vWords);
        // Nothing more is read meanwhile.
        event_del(pPeer->pEvent);
        // The reply holds the peer's id, not its pointer, because the peer may have timed out by
        // then. The bWriting test ignores a second reply. The handler may also reply at once,
        // which can drop the peer inside this call, so pPeer is not touched afterwards.
        m_handler(request, [this, nId = pPeer->nId](const SReply& reply) {
            const auto it =
                std::find_if(m_vPeers.begin(), m_vPeers.end(), [nId](const auto& p) { return p->nId == nId; });
            if (it != m_vPeers.end() && !(*it)->bWriting)
                Answer(it->get(), reply.bOk, reply.strBody);
        });
        return;
    }
}

void CControlSocket::Answer(SPeer* pPeer, bool bOk, const std::string& strBody)
{
    // nOutPos is not reset here, so a peer gets one Answer only.
    pPeer->strOut = (bOk ? "ok\n" : "refused\n") + strBody;
    pPeer->bWriting = true;
    // Nothing more is read: whatever else the peer sends is dropped.
    event_del(pPeer->pEvent);
    event_free(pPeer->pEvent);
    pPeer->pEvent = event_new(m_pBase, pPeer->fd, EV_WRITE | EV_PERSIST, &CControlSocket::OnPeer, pPeer);
    if (!pPeer->pEvent || event_add(pPeer->pEvent, nullptr) != 0)
    {
        Drop(pPeer);
        return;
    }
    pPeer->pTimer->Start(kTimeoutMs);
    // Tried at once, as a short answer usually fits the socket's buffer; the event serves for what
    // is left.
    Write(pPeer);
}

void CControlSocket::Write(SPeer* pPeer)
{
    while (pPeer->nOutPos < pPeer->strOut.size())
    {
        const ssize_t n = ::send(pPeer->fd, pPeer->strOut.data() + pPeer->nOutPos,
                                 pPeer->strOut.size() - pPeer->nOutPos, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0)
            break;
        pPeer->nOutPos += size_t(n);
    }
    // Reached when all is sent and when sending failed; closing the connection is what tells the
    // peer that the answer is complete.
    Drop(pPeer);
}

void CControlSocket::Drop(SPeer* pPeer)
{
    auto it = std::find_if(m_vPeers.begin(), m_vPeers.end(), [pPeer](const auto& p) { return p.get() == pPeer; });
    if (it == m_vPeers.end())
        return;
    // Freed now rather than with the peer, so that no further event arrives for a peer already out
    // of m_vPeers.
    if (pPeer->pEvent)
    {
        event_free(pPeer->pEvent);
        pPeer->pEvent = nullptr;
    }
    pPeer->pTimer->Stop();
    // Freed at the next turn of the loop: this may be inside its own timer's call.
    m_vDropped.push_back(std::move(*it));
    m_vPeers.erase(it);
    m_reaper.Start(0);
}
