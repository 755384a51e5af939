/*
 * Decides which connections are served and which nicks they may hold, and carries out operators'
 * commands on the owners and bans. The server asks through the two gates that Start sets; commands
 * enter at Run, which picks one action and hands its outcome to a callback, at once or later.
 * Without a share the local lists are changed directly; with one, a change goes to the share first
 * and is applied here once it agrees, while the Mirror calls bring in what the cluster decided.
 * The tick drops ended bans, sweeps owners and saves a dirty state, and some answers wait for the
 * writer's report on their save.
 */
#include "server/operators/Operators.h"

#include "protocol/Nick.h"
#include "server/ChatServer.h"
#include "server/connection/ClientConnection.h"
#include "server/operators/Duration.h"
#include "server/operators/StateFile.h"
#include "server/operators/StateWriter.h"
#include "server/ops/Metrics.h"
#include "server/ops/ServerLog.h"
#include "server/room/ChatRoom.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <unordered_set>

namespace {
constexpr int kTickMs = 1000;
// Owners are swept (lapsed ones dropped, held ones marked) this often, in ticks.
constexpr int kSweepTicks = 60;

std::string JsonString(std::string_view text)
{
    std::string str = "\"";
    for (const char c : text)
    {
        switch (c)
        {
        case '"':
            str += "\\\"";
            break;
        case '\\':
            str += "\\\\";
            break;
        default:
            // The cast matters where char is signed: the bytes of a UTF-8 sequence would be
            // negative there and be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20)
            {
                static constexpr char kHex[] = "0123456789abcdef";
                str += "\\u00";
                str += kHex[(c >> 4) & 15];
                str += kHex[c & 15];
            }
            else
                str += c;
        }
    }
    return str + '"';
}

// With nFrom at or past the end the result is empty, which is how a kick without a reason gets an
// empty one.
std::string Joined(const std::vector<std::string>& vArgs, size_t nFrom)
{
    std::string str;
    for (size_t i = nFrom; i < vArgs.size(); ++i)
    {
        if (i > nFrom)
            str += ' ';
        str += vArgs[i];
    }
    return str;
}

// strText comes without closing punctuation: the full stop is added only when no reason follows.
std::string WithReason(std::string strText, const std::string& strReason)
{
    if (strReason.empty())
        return strText + '.';
    return strText + ": " + strReason;
}

std::string BanNotice(const SBan& ban)
{
    return WithReason("You are banned from this server by an operator", ban.strReason);
}

std::string EndText(const SBan& ban)
{
    return ban.nEnd == 0 ? std::string("until removed") : "until " + Duration::UtcText(ban.nEnd);
}

// A ban without an end gets null rather than a text, so that a program reading it need not tell
// words from times.
std::string BanJson(const SBan& ban)
{
    return "{\"id\":" + std::to_string(ban.nId) + ",\"target\":" + JsonString(ban.strTarget) +
           ",\"reason\":" + JsonString(ban.strReason) + ",\"since\":" + JsonString(Duration::UtcText(ban.nSince)) +
           ",\"end\":" + (ban.nEnd == 0 ? std::string("null") : JsonString(Duration::UtcText(ban.nEnd))) + '}';
}

// Columns padded to their widest cell, two blanks apart.
std::string Table(const std::vector<std::vector<std::string>>& vRows)
{
    std::vector<size_t> vWidth;
    for (const auto& vRow : vRows)
    {
        // Rows may differ in length; the widths grow to the longest row, so that every cell below
        // has one.
        vWidth.resize(std::max(vWidth.size(), vRow.size()), 0);
        for (size_t i = 0; i < vRow.size(); ++i)
            vWidth[i] = std::max(vWidth[i], vRow[i].size());
    }
    std::string str;
    for (const auto& vRow : vRows)
    {
        std::string strLine;
        for (size_t i = 0; i < vRow.size(); ++i)
        {
            strLine += vRow[i];
            // The last cell of a row is not padded, which keeps blanks off the line's end.
            if (i + 1 < vRow.size())
                strLine += std::string(vWidth[i] - vRow[i].size() + 2, ' ');
        }
        str += strLine + '\n';
    }
    return str;
}
}  // namespace

COperators::COperators(event_base* pBase, CChatServer& server, CServerLog& log, SSettings settings)
    : m_pBase(pBase)
    , m_server(server)
    , m_log(log)
    , m_settings(std::move(settings))
    , m_tick(pBase, [this] { OnTick(); })
{
    // Read from m_settings, as the parameter was moved from above. It is set before Start loads
    // any owners.
    m_owners.SetLength(m_settings.nOwnershipSeconds);
}

// The gates come off first, so that the server no longer asks an object that is going away. The
// writer goes last, after the final snapshot has been posted to it.
COperators::~COperators()
{
    m_server.SetAdmissionGate(nullptr);
    m_server.SetNickGate(nullptr);
    // The loop has stopped: the last state is written before the server
    // ends. Answers still waiting are dropped, their peers gone with the
    // control socket.
    m_vWaiting.clear();
    // Save only posts a snapshot; whether it was written is learned from Finish below.
    if (m_bDirty)
        Save();
    std::string strError;
    if (m_pWriter && !m_pWriter->Finish(strError))
    {
        m_log.Write("cannot save the state as the server stops: " + strError);
        m_log.Flush(100);
    }
    // The writer's callback uses this object, so it is ended here, while the other members still
    // exist.
    m_pWriter.reset();
}

// Wall-clock time, since the ends of bans are kept as seconds since the epoch and must mean the
// same after a restart.
int64_t COperators::Now()
{
    return int64_t(std::time(nullptr));
}

// The state is loaded before the gates are set, so that no connection is judged against lists
// still empty. On false neither the gates nor the tick have been started.
bool COperators::Start(std::string& strError)
{
    if (!m_settings.strStateDir.empty())
    {
        if (!StateFile::Load(m_settings.strStateDir, m_owners, m_bans, strError))
            return false;
        // Bans that ended while the server was down go before they are counted in the log line.
        if (m_bans.Expire(Now()) > 0)
            Changed();
        m_log.Write("state from " + m_settings.strStateDir + ": " + std::to_string(m_owners.GetCount()) +
                    " owned nicks, " + std::to_string(m_bans.GetCount()) + " bans");
    }
    // A cluster node keeps them in Redis and says nothing here: its first
    // lines tell that it is joining the cluster.
    else if (!m_pShare && m_settings.nOwnershipSeconds > 0)
        m_log.Write("no --state-dir: owners of nicks and bans last only until the server stops");
    else if (!m_pShare)
        m_log.Write("no --state-dir: bans last only until the server stops");
    if (m_settings.nOwnershipSeconds > 0)
        m_log.Write("nicks belong to their TLS key for " + Duration::Text(m_settings.nOwnershipSeconds) +
                    " after last use");
    m_server.SetAdmissionGate(this);
    m_server.SetNickGate(this);
    m_tick.StartRepeating(kTickMs);
    return true;
}

// The address is tried before the key, and the first ban found gives the notice. A connection
// without a key passes the second test, as MatchKey finds nothing for an empty one. The peer is
// told the reason, while the ban's target and id go only to the log.
bool COperators::MayServe(const CClientConnection& conn, std::string& strNotice)
{
    const int64_t nNow = Now();
    const SBan* pBan = m_bans.MatchAddress(conn.m_strAddress, nNow);
    if (!pBan)
        pBan = m_bans.MatchKey(conn.m_strKey, nNow);
    if (!pBan)
        return true;
    m_log.Write('#' + std::to_string(conn.GetId()) + " refused: banned by " + pBan->strTarget + " (ban " +
                std::to_string(pBan->nId) + ")");
    strNotice = BanNotice(*pBan);
    return false;
}

// The tests run from the strictest on: the server's own nick, then nick bans, then ownership, so
// that even its owner cannot hold a banned nick. strNotice is set only for a ban; the other
// refusals leave it as it was.
bool COperators::MayHold(uint64_t nConn, std::string_view nick, std::string& strNotice)
{
    // Compared by key, so that another spelling with the same key is refused as well.
    if (Nick::Key(nick) == Nick::Key(CChatRoom::kServerNick))
        return false;
    const int64_t nNow = Now();
    if (const SBan* pBan = m_bans.MatchNick(nick, nNow))
    {
        strNotice = WithReason("The nick " + std::string(nick) + " is banned by an operator", pBan->strReason);
        return false;
    }
    if (m_settings.nOwnershipSeconds <= 0)
        return true;
    const SOwner* pOwner = m_owners.Find(nick, nNow);
    if (!pOwner)
        return true;
    const CClientConnection* pConn = m_server.FindConnection(nConn);
    // A connection without a key never passes for the owner, whatever key the owner's record
    // holds.
    return pConn && !pConn->m_strKey.empty() && pConn->m_strKey == pOwner->strKey;
}

// Makes the connection's key the owner of the nick, or renews its hold. A connection without a key
// may hold a nick but never comes to own it.
void COperators::Held(uint64_t nConn, const std::string& strNick)
{
    if (m_settings.nOwnershipSeconds <= 0)
        return;
    const CClientConnection* pConn = m_server.FindConnection(nConn);
    if (!pConn || pConn->m_strKey.empty())
        return;
    const int64_t nNow = Now();
    std::string strEvicted;
    if (!m_owners.Hold(strNick, pConn->m_strKey, nConn, nNow, &strEvicted))
    {
        // A negative time means the line was never logged. After that it comes at most once in 60
        // seconds, however many nicks are taken meanwhile.
        if (m_nFullLoggedAt < 0 || nNow - m_nFullLoggedAt >= 60)
        {
            m_nFullLoggedAt = nNow;
            m_log.Write("owners are at their bound of " + std::to_string(COwnerBook::kMaxOwners) +
                        ": nicks taken now are not owned (logged once a minute)");
        }
        return;
    }
    if (m_pShare)
    {
        // An owner pushed out to make room is released in the share as well, or the next
        // MirrorOwners could bring it back. Nobody waits for the outcome, so it is dropped.
        if (!strEvicted.empty())
            m_pShare->Release(strEvicted, [](bool, const std::string&) {});
        // The record is read back, so that the share gets it as the book now has it, and only if
        // it names this connection's key.
        const SOwner* pOwner = m_owners.Find(strNick, nNow);
        if (pOwner && pOwner->strKey == pConn->m_strKey)
            m_pShare->Held(Nick::Key(strNick), *pOwner, m_settings.nOwnershipSeconds);
    }
    Changed();
}

void COperators::Released(uint64_t nConn, const std::string& strNick)
{
    if (m_settings.nOwnershipSeconds <= 0)
        return;
    const int64_t nNow = Now();
    const SOwner* pBefore = m_owners.Find(strNick, nNow);
    // Taken before Let runs, because the share is told only of nicks this very connection held as
    // the owner's.
    const bool bHeldHere = pBefore && pBefore->nHeldBy == nConn;
    m_owners.Let(strNick, nConn, nNow);
    if (m_pShare && bHeldHere)
    {
        // Looked up again rather than using pBefore, which was found before the change.
        if (const SOwner* pOwner = m_owners.Find(strNick, nNow))
            m_pShare->Let(Nick::Key(strNick), *pOwner);
    }
    Changed();
}

// Both forms are filled in, text and JSON, as the choice between them is not made here.
COperators::SAnswer COperators::Refuse(const std::string& strWhy)
{
    SAnswer answer;
    answer.bOk = false;
    answer.strText = strWhy + '\n';
    answer.strJson = "{\"error\":" + JsonString(strWhy) + "}\n";
    return answer;
}

// strText must bring its own newline, being often a table of several lines; strJson gets its
// newline here.
COperators::SAnswer COperators::Done(const std::string& strText, const std::string& strJson)
{
    SAnswer answer;
    answer.bOk = true;
    answer.strText = strText;
    answer.strJson = strJson + '\n';
    return answer;
}

// Actions that change something or reach members are logged with the operator's uid; who and ban
// list do not come here.
void COperators::LogAction(uint32_t nUid, const std::string& strWhat)
{
    m_log.Write("operator (uid " + std::to_string(nUid) + "): " + strWhat);
}

// The labels must stand in the order of EAction, which indexes them, and nAction must be below
// ActionCount. They are also label values in the metrics, so renaming one starts a new series.
const char* COperators::ActionLabel(size_t nAction)
{
    static const char* const kLabels[ActionCount] = {"who",        "kick",    "ban_add", "ban_list",
                                                     "ban_remove", "release", "announce"};
    return kLabels[nAction];
}

// done may be called before Run returns, or later, once the share or the state writer has
// reported. The caller has to keep whatever done uses alive until then.
void COperators::Run(const std::vector<std::string>& vArgs, uint32_t nUid, AnswerFn done)
{
    static const std::string kCommands =
        "the commands are who, kick NICK [REASON], ban add TARGET [--for DURATION] [--reason TEXT], "
        "ban list, ban remove ID, release NICK and announce TEXT";
    if (vArgs.empty())
    {
        done(Refuse("no command; " + kCommands));
        return;
    }
    // A ban that has ended is never shown, though its tick has not come yet.
    if (m_bans.Expire(Now()) > 0)
        Changed();
    const std::string& strCommand = vArgs[0];
    // Extra words after who or ban list make the command unknown. The other commands are
    // recognised by name alone, so that their own methods can say which argument is missing or
    // wrong.
    EAction nAction = ActionCount;
    if (strCommand == "who" && vArgs.size() == 1)
        nAction = Who;
    else if (strCommand == "kick")
        nAction = Kick;
    else if (strCommand == "ban" && vArgs.size() >= 2 && vArgs[1] == "add")
        nAction = BanAdd;
    else if (strCommand == "ban" && vArgs.size() == 2 && vArgs[1] == "list")
        nAction = BanList;
    else if (strCommand == "ban" && vArgs.size() >= 2 && vArgs[1] == "remove")
        nAction = BanRemove;
    else if (strCommand == "release")
        nAction = Release;
    else if (strCommand == "announce")
        nAction = Announce;
    else
    {
        // At most 100 bytes of what was typed are echoed.
        done(Refuse("unknown command: " + Joined(vArgs, 0).substr(0, 100) + "; " + kCommands));
        return;
    }
    // Changes need the cluster's store; looking does not.
    if (m_pShare && !m_pShare->IsUp() && nAction != BanList && nAction != Announce)
    {
        // This holds for who as well, whose rows come through the share, and for a kick, even of a
        // member on this node.
        done(Refuse("the cluster's Redis cannot be reached now; try again once it is back"));
        return;
    }
    // Counts an action when its answer is given and only if it succeeded, so a kick the share
    // turns down later is not counted. The methods below need not count anything themselves.
    AnswerFn counted = [this, nAction, done = std::move(done)](const SAnswer& answer) {
        if (answer.bOk)
            ++m_aActions[nAction];
        done(answer);
    };
    switch (nAction)
    {
    case Who:
        DoWho(std::move(counted));
        break;
    case Kick:
        DoKick(vArgs, nUid, std::move(counted));
        break;
    case BanAdd:
        DoBanAdd(vArgs, nUid, std::move(counted));
        break;
    case BanList:
        counted(DoBanList());
        break;
    case BanRemove:
        DoBanRemove(vArgs, nUid, std::move(counted));
        break;
    case Release:
        DoRelease(vArgs, nUid, std::move(counted));
        break;
    case Announce:
        counted(DoAnnounce(vArgs, nUid));
        break;
    // Not reached, as a command that set no action has returned above.
    case ActionCount:
        break;
    }
}

// Without a share strNode stays empty, and WhoAnswer takes that as the sign to leave the node
// column out.
std::vector<SWhoRow> COperators::LocalRows() const
{
    std::vector<SWhoRow> vRows;
    CChatRoom& room = m_server.GetRoom();
    const std::string strNode = m_pShare ? m_pShare->GetNodeName() : std::string();
    // The braces fill SWhoRow by position, so a change to the order of its fields must be made
    // here too.
    for (const CClientConnection* pConn : m_server.GetConnections())
        vRows.push_back({pConn->GetId(), room.NickOf(pConn->GetId()), pConn->m_strAddress, pConn->GetTransport(),
                         pConn->m_strKey, strNode, pConn->m_nSince, pConn->m_nLines, pConn->IsThrottled()});
    return vRows;
}

// One row that names a node is enough to give the whole table a NODE column. The JSON has the same
// fields either way, with node as null on a single server. A missing nick or key is "-" in the
// table and null in the JSON.
COperators::SAnswer COperators::WhoAnswer(const std::vector<SWhoRow>& vRows)
{
    const bool bNodes =
        std::any_of(vRows.begin(), vRows.end(), [](const SWhoRow& row) { return !row.strNode.empty(); });
    std::vector<std::vector<std::string>> vTable = {
        {"ID", "NICK", "ADDRESS", "TRANSPORT", "KEY", "SINCE", "LINES", "SLOWED"}};
    if (bNodes)
        vTable[0].push_back("NODE");
    std::string strJson = "{\"connections\":[";
    bool bFirst = true;
    for (const SWhoRow& row : vRows)
    {
        const std::string strSince = Duration::UtcText(row.nSince);
        vTable.push_back({std::to_string(row.nId), row.strNick.empty() ? "-" : row.strNick,
                          row.strAddress.empty() ? "-" : row.strAddress, row.strTransport,
                          row.strKey.empty() ? "-" : row.strKey, strSince, std::to_string(row.nLines),
                          row.bSlowed ? "yes" : "no"});
        if (bNodes)
            vTable.back().push_back(row.strNode);
        if (!bFirst)
            strJson += ',';
        bFirst = false;
        strJson += "{\"id\":" + std::to_string(row.nId) +
                   ",\"nick\":" + (row.strNick.empty() ? std::string("null") : JsonString(row.strNick)) +
                   ",\"address\":" + JsonString(row.strAddress) + ",\"transport\":" + JsonString(row.strTransport) +
                   ",\"key\":" + (row.strKey.empty() ? std::string("null") : JsonString(row.strKey)) +
                   ",\"node\":" + (row.strNode.empty() ? std::string("null") : JsonString(row.strNode)) +
                   ",\"since\":" + JsonString(strSince) + ",\"lines\":" + std::to_string(row.nLines) +
                   ",\"slowed\":" + (row.bSlowed ? "true" : "false") + '}';
    }
    strJson += "]}";
    return Done(Table(vTable), strJson);
}

void COperators::DoWho(AnswerFn done)
{
    if (!m_pShare)
    {
        done(WhoAnswer(LocalRows()));
        return;
    }
    // The share's rows cover this node too, so LocalRows is not added to them.
    m_pShare->Who([done = std::move(done)](std::vector<SWhoRow> vRows) { done(WhoAnswer(vRows)); });
}

// Id 0 stands for nobody. An invalid nick is not looked up and counts as held by nobody.
bool COperators::KickLocal(const std::string& strNick, const std::string& strReason)
{
    const uint64_t nConn = Nick::IsValid(strNick) ? m_server.GetRoom().FindByNick(strNick) : 0;
    return nConn != 0 &&
           m_server.CloseByOperator(nConn, WithReason("You were removed from the room by an operator", strReason));
}

// This node's room is tried first, and the share is asked only when nobody here holds the nick.
void COperators::DoKick(const std::vector<std::string>& vArgs, uint32_t nUid, AnswerFn done)
{
    if (vArgs.size() < 2)
    {
        done(Refuse("kick needs a NICK: kick NICK [REASON]"));
        return;
    }
    const std::string strNick = vArgs[1];
    const std::string strReason = Joined(vArgs, 2);
    if (strReason.size() > kMaxReason)
    {
        done(Refuse("a reason is at most " + std::to_string(kMaxReason) + " bytes"));
        return;
    }
    // Looked up here as well as in KickLocal, because the id chooses between the local way and the
    // share, and is named in the log.
    const uint64_t nConn = Nick::IsValid(strNick) ? m_server.GetRoom().FindByNick(strNick) : 0;
    if (nConn != 0)
    {
        KickLocal(strNick, strReason);
        LogAction(nUid, "kicked #" + std::to_string(nConn) + " (" + strNick + ")");
        done(Done("kicked " + strNick + '\n', "{\"kicked\":" + JsonString(strNick) + '}'));
        return;
    }
    // An invalid nick is refused here and is not sent to the other nodes.
    if (!m_pShare || !Nick::IsValid(strNick))
    {
        done(Refuse("nobody here holds the nick " + strNick));
        return;
    }
    m_pShare->Kick(strNick, strReason,
                   [this, nUid, strNick, done = std::move(done)](bool bOk, const std::string& strError) {
        // An empty strError means that no node had the nick; any other failure is passed on in the
        // share's words.
        if (!bOk)
        {
            done(Refuse(strError.empty() ? "nobody here holds the nick " + strNick : strError));
            return;
        }
        LogAction(nUid, "kicked " + strNick + " on another node");
        done(Done("kicked " + strNick + '\n', "{\"kicked\":" + JsonString(strNick) + '}'));
    });
}

// Closes the connections on this node that one ban covers, and counts those the server did close.
// Only this ban is tested, so that others in the list do not add to the number reported for it.
int COperators::CloseMatching(const SBan& ban)
{
    int nClosed = 0;
    CChatRoom& room = m_server.GetRoom();
    // The ban alone, to match addresses with.
    CBanList one;
    std::string strError;
    // The list is empty, so Add finds neither a duplicate nor a full list, and strError needs no
    // look.
    one.Add(ban, strError);
    const int64_t nNow = Now();
    for (const CClientConnection* pConn : m_server.GetConnections())
    {
        bool bMatch = false;
        switch (ban.nKind)
        {
        case SBan::Address:
            bMatch = one.MatchAddress(pConn->m_strAddress, nNow) != nullptr;
            break;
        case SBan::KeyBan:
            bMatch = !pConn->m_strKey.empty() && pConn->m_strKey == ban.strMatch;
            break;
        case SBan::NickBan:
        {
            const std::string strNick = room.NickOf(pConn->GetId());
            // Compared by Nick::Key on both sides, as MatchNick does.
            bMatch = !strNick.empty() && Nick::Key(strNick) == Nick::Key(ban.strMatch);
            break;
        }
        }
        if (bMatch && m_server.CloseByOperator(pConn->GetId(), BanNotice(ban)))
            ++nClosed;
    }
    return nClosed;
}

// Enforces the whole list on connections that are already in, which MayServe only judges as they
// arrive. Nicks are tested here too, and the first match in the order address, key, nick gives the
// notice.
int COperators::CloseAllMatching()
{
    int nClosed = 0;
    const int64_t nNow = Now();
    CChatRoom& room = m_server.GetRoom();
    for (const CClientConnection* pConn : m_server.GetConnections())
    {
        const SBan* pBan = m_bans.MatchAddress(pConn->m_strAddress, nNow);
        if (!pBan)
            pBan = m_bans.MatchKey(pConn->m_strKey, nNow);
        const std::string strNick = room.NickOf(pConn->GetId());
        if (!pBan && !strNick.empty())
            pBan = m_bans.MatchNick(strNick, nNow);
        if (pBan && m_server.CloseByOperator(pConn->GetId(), BanNotice(*pBan)))
            ++nClosed;
    }
    return nClosed;
}

// Needs a ban that already has its id, as log and answer both name it. In a cluster the number
// closed is this node's; another node closes its own connections when its MirrorBans runs.
COperators::SAnswer COperators::BanAdded(const SBan& ban, uint32_t nUid)
{
    const int nClosed = CloseMatching(ban);
    LogAction(nUid, "banned " + ban.strTarget + " as ban " + std::to_string(ban.nId) + ' ' + EndText(ban) + "; " +
                        std::to_string(nClosed) + " connections closed");
    return Done("ban " + std::to_string(ban.nId) + ": " + ban.strTarget + ' ' + EndText(ban) + "; " +
                    std::to_string(nClosed) + " connections closed\n",
                "{\"ban\":" + BanJson(ban) + ",\"closed\":" + std::to_string(nClosed) + '}');
}

// All checks come before any change, so a refused command leaves the bans, the share and the
// connections untouched.
void COperators::DoBanAdd(const std::vector<std::string>& vArgs, uint32_t nUid, AnswerFn done)
{
    static const std::string kUsage = "ban add TARGET [--for DURATION] [--reason TEXT]";
    if (vArgs.size() < 3)
    {
        done(Refuse("ban add needs a TARGET: " + kUsage));
        return;
    }
    SBan ban;
    std::string strError;
    if (!CBanList::ParseTarget(vArgs[2], ban, strError))
    {
        done(Refuse(strError));
        return;
    }
    const int64_t nNow = Now();
    ban.nSince = nNow;
    // The options may come in either order, and a repeated one replaces the earlier. One without a
    // value, such as a closing --for, falls through to the last branch and is refused.
    for (size_t i = 3; i < vArgs.size(); ++i)
    {
        if (vArgs[i] == "--for" && i + 1 < vArgs.size())
        {
            const std::optional<int64_t> seconds = Duration::Parse(vArgs[++i]);
            if (!seconds)
            {
                done(Refuse("not a duration (a number and d, h, m or s, such as 90d or 30s): " + vArgs[i]));
                return;
            }
            // Given at second 1000, --for 30s ends the ban at 1030, and from 1030 on it no longer
            // matches. Without --for nEnd stays 0.
            ban.nEnd = nNow + *seconds;
        }
        else if (vArgs[i] == "--reason" && i + 1 < vArgs.size())
            ban.strReason = vArgs[++i];
        else
        {
            done(Refuse("unexpected " + vArgs[i].substr(0, 100) + ": " + kUsage));
            return;
        }
    }
    if (ban.strReason.size() > kMaxReason)
    {
        done(Refuse("a reason is at most " + std::to_string(kMaxReason) + " bytes"));
        return;
    }
    // The copy tells of a ban there already and of a full list; in a cluster
    // the store has the last word.
    CBanList trial = m_bans;
    // Tried on a copy because Add also gives the ban an id, which in a cluster is the share's to
    // give. ban itself still has id 0 afterwards.
    if (!trial.Add(ban, strError))
    {
        done(Refuse(strError));
        return;
    }
    if (!m_pShare)
    {
        uint64_t nId = 0;
        // The copy has just accepted the same ban, so this call accepts it too.
        m_bans.Add(ban, strError, &nId);
        ban.nId = nId;
        Changed();
        // BanAdded closes connections and logs at once; only the answer waits for the save.
        AnswerSaved(std::move(done), BanAdded(ban, nUid));
        return;
    }
    m_pShare->AddBan(
        ban, [this, ban, nUid, done = std::move(done)](bool bOk, uint64_t nId, const std::string& strWhy) mutable {
            if (!bOk)
            {
                done(Refuse(strWhy));
                return;
            }
            // ban is the callback's own copy, and it takes the id the share chose before it goes
            // into the list and the answer.
            ban.nId = nId;
            std::string strIgnored;
            // Entered at once, without waiting for the next mirror. If MirrorBans was quicker, Add
            // refuses the duplicate, which is no failure here, so its error is ignored.
            m_bans.Add(ban, strIgnored);
            done(BanAdded(ban, nUid));
        });
}

// Lists this node's copy, so it also works while the share is down. With no bans the text says so,
// while the JSON is an empty list.
COperators::SAnswer COperators::DoBanList()
{
    std::vector<std::vector<std::string>> vRows = {{"ID", "TARGET", "END", "REASON"}};
    std::string strJson = "{\"bans\":[";
    bool bFirst = true;
    for (const SBan& ban : m_bans.GetBans())
    {
        vRows.push_back({std::to_string(ban.nId), ban.strTarget,
                         ban.nEnd == 0 ? "until removed" : Duration::UtcText(ban.nEnd),
                         ban.strReason.empty() ? "-" : ban.strReason});
        if (!bFirst)
            strJson += ',';
        bFirst = false;
        strJson += BanJson(ban);
    }
    strJson += "]}";
    return Done(m_bans.GetCount() == 0 ? std::string("no bans\n") : Table(vRows), strJson);
}

void COperators::DoBanRemove(const std::vector<std::string>& vArgs, uint32_t nUid, AnswerFn done)
{
    uint64_t nId = 0;
    const std::string strId = vArgs.size() == 3 ? vArgs[2] : std::string();
    // For an unsigned number from_chars takes neither a sign nor leading blanks, and reports one
    // that is too large. The pointer test refuses "12x".
    const auto result = std::from_chars(strId.data(), strId.data() + strId.size(), nId);
    if (vArgs.size() != 3 || strId.empty() || result.ec != std::errc() || result.ptr != strId.data() + strId.size())
    {
        done(Refuse("ban remove needs the ban's ID, as ban list shows it"));
        return;
    }
    // The target is kept now, since log and answer name it after the ban is gone. Empty afterwards
    // means not found, as ParseTarget gives each ban a target.
    std::string strTarget;
    for (const SBan& ban : m_bans.GetBans())
    {
        if (ban.nId == nId)
            strTarget = ban.strTarget;
    }
    if (strTarget.empty())
    {
        done(Refuse("no ban has the id " + strId));
        return;
    }
    // One ending for both ways: called directly on a single server, or by the share when it has
    // decided. What it needs is captured by value, because vArgs and the locals may be gone by
    // then.
    auto removed = [this, nUid, nId, strId, strTarget, done](bool bOk, const std::string& strWhy) {
        if (!bOk)
        {
            done(Refuse(strWhy.empty() ? "no ban has the id " + strId : strWhy));
            return;
        }
        // The result is not looked at, as a mirror of the share's list may already have taken the
        // ban out.
        m_bans.Remove(nId);
        Changed();
        LogAction(nUid, "removed ban " + strId + " (" + strTarget + ")");
        AnswerSaved(done, Done("removed ban " + strId + ": " + strTarget + '\n',
                               "{\"removed\":" + strId + ",\"target\":" + JsonString(strTarget) + '}'));
    };
    if (m_pShare)
        m_pShare->RemoveBan(nId, std::move(removed));
    else
        removed(true, {});
}

// Ends only the ownership: no connection is closed, and whoever holds the nick is not removed by
// this.
void COperators::DoRelease(const std::vector<std::string>& vArgs, uint32_t nUid, AnswerFn done)
{
    if (vArgs.size() != 2 || !Nick::IsValid(vArgs[1]))
    {
        done(Refuse("release needs one NICK"));
        return;
    }
    const std::string strNick = vArgs[1];
    if (m_settings.nOwnershipSeconds <= 0)
    {
        done(Refuse("nicks are not owned on this server (--nick-ownership off)"));
        return;
    }
    // Judged by this node's copy, in a cluster too, before the share is asked.
    if (!m_owners.Find(strNick, Now()))
    {
        done(Refuse("nobody owns the nick " + strNick));
        return;
    }
    // Runs directly or from the share's callback, like its counterpart in DoBanRemove, so it
    // captures by value as well.
    auto released = [this, nUid, strNick, done](bool bOk, const std::string& strWhy) {
        if (!bOk)
        {
            done(Refuse(strWhy.empty() ? "nobody owns the nick " + strNick : strWhy));
            return;
        }
        m_owners.Release(strNick);
        Changed();
        LogAction(nUid, "released the nick " + strNick);
        AnswerSaved(done, Done("released " + strNick + '\n', "{\"released\":" + JsonString(strNick) + '}'));
    };
    if (m_pShare)
        m_pShare->Release(Nick::Key(strNick), std::move(released));
    else
        released(true, {});
}

// A null pOwner tells that nobody owns the nick any more.
void COperators::MirrorOwner(const std::string& strNickKey, const SOwner* pOwner)
{
    m_owners.Mirror(strNickKey, pOwner);
}

void COperators::MirrorOwners(const std::vector<std::pair<std::string, SOwner>>& vOwners)
{
    // Owners the cluster no longer has go; the rest are mirrored one by
    // one, so that who holds what on this node stays known.
    std::unordered_set<std::string> setKeys;
    // Gathered first, so that each owner in the book needs one look-up instead of a walk through
    // vOwners.
    for (const auto& [strKey, owner] : vOwners)
        setKeys.insert(strKey);
    for (const SOwner* pOwner : m_owners.GetOwners())
    {
        // One a member of this node holds stays: the share takes it back
        // into a Redis that lost it.
        const std::string strKey = Nick::Key(pOwner->strNick);
        if (!setKeys.contains(strKey) && pOwner->nHeldBy == 0)
            m_owners.Mirror(strKey, nullptr);
    }
    for (const auto& [strKey, owner] : vOwners)
        m_owners.Mirror(strKey, &owner);
}

// The new list is built aside and put in place whole, so that bans the cluster dropped disappear
// as well. Bans keep the ids they bring. Pointers from earlier matches do not survive the
// exchange.
void COperators::MirrorBans(const std::vector<SBan>& vBans)
{
    CBanList bans;
    std::string strError;
    for (const SBan& ban : vBans)
        bans.Add(ban, strError);
    m_bans = std::move(bans);
    // A ban set on another node reaches the members here only through this call, as they were let
    // in before it was known.
    CloseAllMatching();
}

// The answer is given at once, because an announcement changes nothing that is saved.
COperators::SAnswer COperators::DoAnnounce(const std::vector<std::string>& vArgs, uint32_t nUid)
{
    const std::string strText = Joined(vArgs, 1);
    if (strText.empty())
        return Refuse("announce needs a TEXT");
    if (strText.size() > kMaxAnnounce)
        return Refuse("an announcement is at most " + std::to_string(kMaxAnnounce) + " bytes");
    m_server.GetRoom().Announce(strText);
    // What was said is not logged, only that it was.
    LogAction(nUid, "announced " + std::to_string(strText.size()) + " bytes");
    return Done("announced\n", "{\"announced\":true}");
}

// Holds an answer back until the writer has reported on a snapshot that contains the change. The
// change must therefore be made before this is called.
void COperators::AnswerSaved(AnswerFn done, SAnswer answer)
{
    const uint64_t nSeq = Save();
    // Zero means there is no state directory and so nothing to wait for.
    if (nSeq == 0)
    {
        done(answer);
        return;
    }
    m_vWaiting.push_back({nSeq, std::move(done), std::move(answer)});
}

// Hands the writer a snapshot of owners and bans together and returns its number, by which Saved
// finds the answers that wait for it.
uint64_t COperators::Save()
{
    // Cleared before the snapshot is posted, so that a failure reported later can set it again. It
    // is cleared without a state directory too, which keeps the tick from coming back here each
    // second.
    m_bDirty = false;
    if (m_settings.strStateDir.empty())
        return 0;
    if (!m_pWriter)
        m_pWriter = std::make_unique<CStateWriter>(m_pBase, m_settings.strStateDir,
                                                   [this](uint64_t nSeq, bool bOk, const std::string& strError) {
            Saved(nSeq, bOk, strError);
        });
    // The snapshot holds the state as of now; a change made after this line needs another save.
    return m_pWriter->Post(StateFile::Snapshot(m_owners, m_bans));
}

void COperators::Saved(uint64_t nSeq, bool bOk, const std::string& strError)
{
    if (!bOk)
    {
        // Only the first failure in a row is logged, and the first success after it, so a full
        // disk does not add a line each second.
        if (!m_bSaveFailed)
            m_log.Write("cannot save the state, trying again each second: " + strError);
        m_bSaveFailed = true;
        // Tried again at the next tick, with whatever the state is then.
        m_bDirty = true;
    }
    else
    {
        if (m_bSaveFailed)
            m_log.Write("state saved again");
        m_bSaveFailed = false;
    }
    // The due ones are taken out first: an answer may come back here.
    std::vector<SWaiting> vDue;
    auto it = m_vWaiting.begin();
    // A report covers every lower number too, since each snapshot holds the whole state. With 5, 6
    // and 8 waiting, a report for 7 answers 5 and 6 and leaves 8. This relies on the numbers
    // rising in the order they were queued.
    while (it != m_vWaiting.end() && it->nSeq <= nSeq)
        vDue.push_back(std::move(*it++));
    m_vWaiting.erase(m_vWaiting.begin(), it);
    for (SWaiting& waiting : vDue)
        waiting.done(waiting.answer);
}

// Saving comes last, so that what expiry and the sweep changed is written in the same tick.
void COperators::OnTick()
{
    const int64_t nNow = Now();
    if (m_bans.Expire(nNow) > 0)
        Changed();
    // 60 ticks of 1000 ms make one sweep a minute.
    if (++m_nTicks >= kSweepTicks)
    {
        m_nTicks = 0;
        if (m_owners.Sweep(nNow))
            Changed();
    }
    if (m_bDirty)
        Save();
}

std::string COperators::RenderMetrics() const
{
    CMetricsText text;
    text.Family("drovik_operator_actions_total", "counter", "Commands operators ran on this server, by action.");
    // Each action gets a sample, including those not run so far, so the set of series does not
    // change while the server runs.
    for (size_t i = 0; i < ActionCount; ++i)
        text.Sample("drovik_operator_actions_total", std::string("action=\"") + ActionLabel(i) + '"', m_aActions[i]);
    text.Family("drovik_bans", "gauge", "Bans in force.");
    // This is the length of the list, so a ban that has just ended is counted until the next tick
    // or command drops it.
    text.Sample("drovik_bans", {}, int64_t(m_bans.GetCount()));
    text.Family("drovik_owned_nicks", "gauge", "Nicks owned by a TLS key.");
    text.Sample("drovik_owned_nicks", {}, int64_t(m_owners.GetCount()));
    return text.GetText();
}
