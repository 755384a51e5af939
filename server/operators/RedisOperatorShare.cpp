/*
 * Keeps nick owners, bans and kicks in step between the nodes of a cluster through Redis hashes
 * and one change stream. A change to owners or bans goes out as a Lua script that alters a hash
 * and appends to the stream in one atomic step; the nodes, the writer included, find the entry in
 * Poll and re-read what it names into COperators. Loading runs as a chain from OnReady through
 * LoadAll to LoadBans, and m_bLoaded, set at its end and cleared when the link is lost, gates
 * polling and sweeping. Who rows travel apart from the stream, in short-lived keys rewritten by a
 * timer.
 */
#include "server/operators/RedisOperatorShare.h"

#include "protocol/Nick.h"
#include "server/cluster/RedisClient.h"
#include "server/cluster/RedisFields.h"
#include "server/operators/Operators.h"
#include "server/operators/StateFile.h"
#include "server/ops/ServerLog.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

using RedisFields::StringOf;

namespace {
// The scripts below spell the owners, bans and stream keys out as literals, so a key renamed here
// must be renamed there as well.
const std::string kOwners = "drovik:owners";
const std::string kBans = "drovik:bans";
const std::string kOps = "drovik:ops";
// A set of node names without an expiry: Who drops a name once the rows key made from kWhoPrefix
// and that name has run out.
const std::string kWhoNodes = "drovik:who-nodes";
const std::string kWhoPrefix = "drovik:who:";
// Stream entries read at once.
constexpr const char* kReadCount = "500";

// Takes a nick for a key unless another key owns it now: 1 taken, 0 owned
// by another, -1 the owners are at their bound.
// ARGV: nick key, key, nick, now, length, slack, most owners.
constexpr const char* kTake = R"(
local cur = redis.call('HGET', 'drovik:owners', ARGV[1])
if cur then
  local st, t, k = string.match(cur, '^(%a) (%d+) (%x+) ')
  if k ~= ARGV[2] then
    local slack = 0
    if st == 'h' then slack = tonumber(ARGV[6]) end
    if tonumber(ARGV[4]) - tonumber(t) < tonumber(ARGV[5]) + slack then return 0 end
  end
elseif redis.call('HLEN', 'drovik:owners') >= tonumber(ARGV[7]) then
  return -1
end
redis.call('HSET', 'drovik:owners', ARGV[1], 'h ' .. ARGV[4] .. ' ' .. ARGV[2] .. ' ' .. ARGV[3])
redis.call('XADD', 'drovik:ops', 'MAXLEN', '~', '10000', '*', 'e', 'o ' .. ARGV[1])
return 1
)";

// Marks nicks as let go (l) or held (h) by their owners at a time: ARGV:
// state, now, then pairs of nick key and key; only l is told to the nodes.
constexpr const char* kMark = R"(
for i = 3, #ARGV, 2 do
  local cur = redis.call('HGET', 'drovik:owners', ARGV[i])
  if cur then
    local k, n = string.match(cur, '^%a %d+ (%x+) (.*)$')
    if k == ARGV[i + 1] then
      redis.call('HSET', 'drovik:owners', ARGV[i], ARGV[1] .. ' ' .. ARGV[2] .. ' ' .. k .. ' ' .. n)
      if ARGV[1] == 'l' then
        redis.call('XADD', 'drovik:ops', 'MAXLEN', '~', '10000', '*', 'e', 'o ' .. ARGV[i])
      end
    end
  end
end
return 1
)";

// ARGV: nick key. 1 released, 0 nobody owned it.
constexpr const char* kRelease = R"(
if redis.call('HDEL', 'drovik:owners', ARGV[1]) == 0 then return 0 end
redis.call('XADD', 'drovik:ops', 'MAXLEN', '~', '10000', '*', 'e', 'o ' .. ARGV[1])
return 1
)";

// ARGV: since, end, target, reason, most bans. The new id; -1 the list is
// full; -2 - ID: the target is banned as ID already.
constexpr const char* kAddBan = R"(
if redis.call('HLEN', 'drovik:bans') >= tonumber(ARGV[5]) then return -1 end
for _, v in ipairs(redis.call('HVALS', 'drovik:bans')) do
  local id, t = string.match(v, '^(%d+) %d+ %d+ (%S+)')
  if t == ARGV[3] then return -2 - tonumber(id) end
end
local id = redis.call('INCR', 'drovik:ban-id')
redis.call('HSET', 'drovik:bans', id, id .. ' ' .. ARGV[1] .. ' ' .. ARGV[2] .. ' ' .. ARGV[3] .. ' ' .. ARGV[4])
redis.call('XADD', 'drovik:ops', 'MAXLEN', '~', '10000', '*', 'e', 'b')
return id
)";

// ARGV: id. 1 removed, 0 no such ban.
constexpr const char* kRemoveBan = R"(
if redis.call('HDEL', 'drovik:bans', ARGV[1]) == 0 then return 0 end
redis.call('XADD', 'drovik:ops', 'MAXLEN', '~', '10000', '*', 'e', 'b')
return 1
)";

// Drops lapsed owners and ended bans. ARGV: now, length, slack.
constexpr const char* kSweep = R"(
local now = tonumber(ARGV[1])
local all = redis.call('HGETALL', 'drovik:owners')
for i = 1, #all, 2 do
  local st, t = string.match(all[i + 1], '^(%a) (%d+) ')
  local slack = 0
  if st == 'h' then slack = tonumber(ARGV[3]) end
  if t and now - tonumber(t) >= tonumber(ARGV[2]) + slack then
    redis.call('HDEL', 'drovik:owners', all[i])
    redis.call('XADD', 'drovik:ops', 'MAXLEN', '~', '10000', '*', 'e', 'o ' .. all[i])
  end
end
local bans = redis.call('HGETALL', 'drovik:bans')
local ended = false
for i = 1, #bans, 2 do
  local e = string.match(bans[i + 1], '^%d+ %d+ (%d+) ')
  if e and tonumber(e) ~= 0 and tonumber(e) <= now then
    redis.call('HDEL', 'drovik:bans', bans[i])
    ended = true
  end
end
if ended then redis.call('XADD', 'drovik:ops', 'MAXLEN', '~', '10000', '*', 'e', 'b') end
return 1
)";

// Whole seconds of the wall clock. Times in the owners hash come from whichever node wrote last
// and are compared with another node's clock, so the hosts' clocks have to agree closely for a
// nick to lapse on time.
int64_t Now()
{
    return int64_t(std::time(nullptr));
}

// A who row as it is kept: tab-separated fields, no tab or line break in any.
std::string RowText(const SWhoRow& row)
{
    // ParseRow reads these fields by position, so a change of order or number must be made in
    // both. The node is left out, because the reader knows it from the key the rows came from.
    return std::to_string(row.nId) + '\t' + row.strNick + '\t' + row.strAddress + '\t' + row.strTransport + '\t' +
           row.strKey + '\t' + std::to_string(row.nSince) + '\t' + std::to_string(row.nLines) + '\t' +
           (row.bSlowed ? '1' : '0');
}

// Reads back what RowText wrote on another node. An empty nick passes, but a row without exactly
// eight fields or with a bad number is refused whole. On false the row may be partly filled, so
// the caller must drop it.
bool ParseRow(std::string_view text, const std::string& strNode, SWhoRow& row)
{
    std::vector<std::string_view> v;
    size_t nStart = 0;
    for (;;)
    {
        const size_t nTab = text.find('\t', nStart);
        v.push_back(text.substr(nStart, nTab == std::string_view::npos ? std::string_view::npos : nTab - nStart));
        // Stops at a ninth field: enough for the count check below to refuse the row, while a text
        // full of tabs cannot grow the list further.
        if (nTab == std::string_view::npos || v.size() > 8)
            break;
        nStart = nTab + 1;
    }
    if (v.size() != 8 || (!v[1].empty() && !Nick::IsValid(v[1])) || v[2].size() > 64 || v[4].size() > 64 ||
        (v[3] != "plain" && v[3] != "tls"))
        return false;
    if (!RedisFields::ParseNumber(v[0], 20, row.nId) || !RedisFields::ParseNumber(v[5], 20, row.nSince) ||
        !RedisFields::ParseNumber(v[6], 20, row.nLines))
        return false;
    row.strNick = std::string(v[1]);
    row.strAddress = std::string(v[2]);
    row.strTransport = std::string(v[3]);
    row.strKey = std::string(v[4]);
    row.strNode = strNode;
    row.bSlowed = v[7] == "1";
    return true;
}

// Rules out both the null reply of a lost link and the error reply of a failed script, so
// pReply->integer may be read only after this said true.
bool IsInteger(const redisReply* pReply)
{
    return pReply && pReply->type == REDIS_REPLY_INTEGER;
}
}  // namespace

CRedisOperatorShare::CRedisOperatorShare(event_base* pBase, std::unique_ptr<CRedisClient> pClient,
                                         COperators& operators, CServerLog& log, int64_t nOwnershipSeconds)
    : m_pClient(std::move(pClient))
    , m_operators(operators)
    , m_log(log)
    , m_nLength(nOwnershipSeconds)
    , m_pollTimer(pBase, [this] { Poll(); })
    , m_whoTimer(pBase, [this] { PublishWho(); })
    , m_refreshTimer(pBase, [this] { Refresh(); })
    , m_sweepTimer(pBase, [this] { Sweep(); })
{
    // gethostname may leave a name that was cut without its ending zero; the zeroed buffer and the
    // size less one make sure there is one.
    char szHost[256] = {};
    ::gethostname(szHost, sizeof szHost - 1);
    // Host and process id together, so two servers on one host differ: process 4120 on host alpha
    // is alpha:4120.
    m_strNode = std::string(szHost) + ':' + std::to_string(::getpid());
    for (char& c : m_strNode)
    {
        // The name is one word of a "k NODE NICK REASON" entry, and a blank in it would shift the
        // words after it.
        if (static_cast<unsigned char>(c) <= ' ' || c == '\t')
            c = '_';
    }
    // RunScript is later given these same constants, so a new script belongs in this list too.
    m_pClient->SetScripts({kTake, kMark, kRelease, kAddBan, kRemoveBan, kSweep});
    m_pClient->m_fnReady = [this] { OnReady(); };
    m_pClient->m_fnLost = [this](const std::string& strWhy) {
        // Stops Poll and Sweep and makes IsUp false until LoadBans has finished on the next link.
        m_bLoaded = false;
        // A poll whose reply went down with the link must not hold up the next link, since Poll
        // starts nothing while this is set.
        m_bPolling = false;
        m_log.Write("operators: lost Redis (" + strWhy + "); owners and bans stay as they were");
    };
}

CRedisOperatorShare::~CRedisOperatorShare()
{
    // Set before the client goes: a callback that is run with a null reply during the teardown and
    // tests this flag returns without touching COperators.
    m_bClosing = true;
    m_pClient.reset();
}

void CRedisOperatorShare::Start()
{
    m_pClient->Start();
    m_pollTimer.StartRepeating(kPollMs);
    m_whoTimer.StartRepeating(kWhoMs);
    m_refreshTimer.StartRepeating(kRefreshMs);
    m_sweepTimer.StartRepeating(kSweepMs);
}

bool CRedisOperatorShare::IsUp() const
{
    // A ready link is not enough: until LoadBans ends, the copy here may be older than what Redis
    // holds.
    return m_pClient->IsReady() && m_bLoaded;
}

void CRedisOperatorShare::OnReady()
{
    m_pClient->ResetBackoff();
    // Where the stream is now, then everything: a change after that point is
    // read again by the poll, which only costs a look.
    m_pClient->Command({"XREVRANGE", kOps, "+", "-", "COUNT", "1"}, [this](const redisReply* pReply) {
        if (!pReply || m_bClosing)
            return;
        // Stands for an empty stream, which is then read from its beginning. Poll takes an empty
        // id for one not known yet.
        m_strLastId = "0-0";
        // The reply holds at most one entry, a pair of id and fields, and only the id is wanted.
        // Kicks up to that entry are not carried out again after a restart or a lost link.
        if (pReply->type == REDIS_REPLY_ARRAY && pReply->elements == 1 &&
            pReply->element[0]->type == REDIS_REPLY_ARRAY && pReply->element[0]->elements >= 1 &&
            RedisFields::IsStringReply(pReply->element[0]->element[0]))
            m_strLastId = std::string(StringOf(pReply->element[0]->element[0]));
        LoadAll();
    });
}

// Splits the value at its first three blanks. For example "l 1000 KEY bob", with a KEY of 64
// characters, gives nLastHeld 1000, nick bob and bHeldElsewhere false; a key of any other length
// is refused.
bool CRedisOperatorShare::ParseOwner(std::string_view text, SOwner& owner)
{
    std::vector<std::string_view> v;
    if (!RedisFields::SplitWords(text, 3, v) || v.size() != 4 || (v[0] != "h" && v[0] != "l") || v[2].size() != 64 ||
        !Nick::IsValid(v[3]) || !RedisFields::ParseNumber(v[1], 20, owner.nLastHeld))
        return false;
    owner.strKey = std::string(v[2]);
    owner.strNick = std::string(v[3]);
    owner.bHeldElsewhere = v[0] == "h";
    // The text names no connection, so there is no holder on this node; Refresh passes over owners
    // with 0 here.
    owner.nHeldBy = 0;
    return true;
}

void CRedisOperatorShare::LoadAll()
{
    m_pClient->Command({"HGETALL", kOwners}, [this](const redisReply* pReply) {
        if (!pReply || m_bClosing || pReply->type != REDIS_REPLY_ARRAY)
            return;
        std::vector<std::pair<std::string, SOwner>> vOwners;
        // HGETALL answers a flat list of field and value in turn, hence the step of two. Values
        // that do not parse are passed over, and reading stops at the book's bound.
        for (size_t i = 0; i + 1 < pReply->elements && vOwners.size() < COwnerBook::kMaxOwners; i += 2)
        {
            SOwner owner;
            if (RedisFields::IsStringReply(pReply->element[i]) && RedisFields::IsStringReply(pReply->element[i + 1]) &&
                ParseOwner(StringOf(pReply->element[i + 1]), owner))
                // Keyed by this node's Nick::Key, whatever the writer's was.
                vOwners.emplace_back(Nick::Key(owner.strNick), std::move(owner));
        }
        // Owners go in before the bans are asked for, because LoadBans is what marks the load as
        // done.
        m_operators.MirrorOwners(vOwners);
        LoadBans();
    });
}

void CRedisOperatorShare::LoadBans()
{
    // Runs at the end of a full load and again when Poll met a "b" entry. That entry does not say
    // which ban changed, so the whole list is read.
    m_pClient->Command({"HVALS", kBans}, [this](const redisReply* pReply) {
        if (!pReply || m_bClosing || pReply->type != REDIS_REPLY_ARRAY)
            return;
        std::vector<SBan> vBans;
        for (size_t i = 0; i < pReply->elements && vBans.size() < CBanList::kMaxBans; ++i)
        {
            SBan ban;
            if (RedisFields::IsStringReply(pReply->element[i]) &&
                StateFile::ParseBanText(StringOf(pReply->element[i]), ban))
                vBans.push_back(std::move(ban));
        }
        // A Redis hash promises no order; ids come from a counter, so this puts the oldest ban
        // first.
        std::sort(vBans.begin(), vBans.end(), [](const SBan& a, const SBan& b) { return a.nId < b.nId; });
        m_operators.MirrorBans(vBans);
        // Entered once per link: a re-read caused by a "b" entry finds the flag set and ends with
        // the mirrored list.
        if (!m_bLoaded)
        {
            m_bLoaded = true;
            m_log.Write("operators: " + std::to_string(m_operators.GetOwners().GetCount()) + " owned nicks and " +
                        std::to_string(vBans.size()) + " bans from Redis");
            // This node's own members' nicks, in case Redis lost them.
            Refresh();
            if (!m_bEverLoaded)
            {
                // Unlike m_bLoaded this stays set when the link is lost, so m_fnLoaded is not
                // called again after a reconnect.
                m_bEverLoaded = true;
                if (m_fnLoaded)
                    m_fnLoaded();
            }
        }
    });
}

void CRedisOperatorShare::LoadOwner(const std::string& strNickKey)
{
    m_pClient->Command({"HGET", kOwners, strNickKey}, [this, strNickKey](const redisReply* pReply) {
        if (!pReply || m_bClosing)
            return;
        SOwner owner;
        // A readable owner is mirrored, and a nil reply means the field is gone, so null is passed
        // for the nick. An error or an unreadable value changes nothing, so a passing failure in
        // Redis does not take a nick from its owner.
        if (RedisFields::IsStringReply(pReply) && ParseOwner(StringOf(pReply), owner))
            m_operators.MirrorOwner(Nick::Key(owner.strNick), &owner);
        else if (pReply->type == REDIS_REPLY_NIL)
            m_operators.MirrorOwner(strNickKey, nullptr);
    });
}

void CRedisOperatorShare::Poll()
{
    // One read at a time: two reads from the same id would apply the same entries twice, kicks
    // included.
    if (!m_pClient->IsReady() || m_strLastId.empty() || !m_bLoaded || m_bPolling)
        return;
    m_bPolling = true;
    m_pClient->Command({"XREAD", "COUNT", kReadCount, "STREAMS", kOps, m_strLastId}, [this](const redisReply* pReply) {
        if (m_bClosing)
            return;
        // Cleared before the reply is judged, so that a null or odd reply does not end polling,
        // and before the call of Poll below, which would otherwise return at once.
        m_bPolling = false;
        if (!pReply || pReply->type != REDIS_REPLY_ARRAY || pReply->elements != 1)
            return;
        // XREAD answers a pair of name and entries for each stream asked for, here one. With
        // nothing new the reply is no array and was turned away above.
        const redisReply* pStream = pReply->element[0];
        if (pStream->type != REDIS_REPLY_ARRAY || pStream->elements != 2 ||
            pStream->element[1]->type != REDIS_REPLY_ARRAY)
            return;
        const redisReply* pEntries = pStream->element[1];
        bool bBans = false;
        for (size_t i = 0; i < pEntries->elements; ++i)
        {
            const redisReply* pEntry = pEntries->element[i];
            if (pEntry->type != REDIS_REPLY_ARRAY || pEntry->elements != 2 ||
                !RedisFields::IsStringReply(pEntry->element[0]))
                continue;
            // Moved on before the fields are checked, so an entry this node cannot read is skipped
            // once and not met again at the next poll.
            m_strLastId = std::string(StringOf(pEntry->element[0]));
            const redisReply* pFields = pEntry->element[1];
            if (pFields->type != REDIS_REPLY_ARRAY || pFields->elements != 2 ||
                !RedisFields::IsStringReply(pFields->element[1]))
                continue;
            const std::string_view entry = StringOf(pFields->element[1]);
            if (entry == "b")
                bBans = true;
            else
                Apply(entry);
        }
        // Done after the loop, so ten ban changes in one read cost one load.
        if (bBans)
            LoadBans();
        // More waited than one read takes: the next poll comes at once.
        if (pEntries->elements >= size_t(std::atoi(kReadCount)))
            Poll();
    });
}

void CRedisOperatorShare::Apply(std::string_view entry)
{
    // The entry names only the nick key and the owner is fetched anew, so late or repeated entries
    // still end at what Redis holds now.
    if (entry.starts_with("o ") && entry.size() <= 2 + 64)
    {
        LoadOwner(std::string(entry.substr(2)));
        return;
    }
    if (entry.starts_with("k "))
    {
        // k NODE NICK REASON
        std::vector<std::string_view> v;
        // The reason comes last and may hold blanks: "k alpha:4120 bob too loud" gives alpha:4120,
        // bob and "too loud". Every node reads the entry, and only the one it names acts on it.
        if (!RedisFields::SplitWords(entry.substr(2), 2, v) || v.size() != 3 || v[0] != m_strNode)
            return;
        m_operators.KickLocal(std::string(v[1]), std::string(v[2]));
    }
}

void CRedisOperatorShare::PublishWho()
{
    if (!m_pClient->IsReady())
        return;
    // Without connections the text is empty, but the key is still set; Who needs that to tell an
    // idle node from one that is gone.
    std::string strRows;
    for (const SWhoRow& row : m_operators.LocalRows())
        strRows += RowText(row) + '\n';
    // The key lives 5000 ms and is rewritten every 1000 ms, so a few late writes do not make the
    // node vanish from Who.
    m_pClient->Command({"SET", kWhoPrefix + m_strNode, strRows, "PX", std::to_string(kWhoTtlMs)});
    // Added each time, because another node's Who may have removed the name while the key had run
    // out.
    m_pClient->Command({"SADD", kWhoNodes, m_strNode});
}

void CRedisOperatorShare::Refresh()
{
    if (!m_pClient->IsReady() || m_nLength <= 0)
        return;
    for (const SOwner* pOwner : m_operators.GetOwners().GetOwners())
    {
        // Taken again where Redis lost it, marked as held now otherwise.
        if (pOwner->nHeldBy != 0)
            Held(Nick::Key(pOwner->strNick), *pOwner, m_nLength);
    }
}

void CRedisOperatorShare::Sweep()
{
    if (!m_pClient->IsReady() || !m_bLoaded)
        return;
    // A held nick gets the slack on top of the length, a nick let go does not. With length 3600
    // and slack 60, a nick stamped 1000 is dropped from 4600 on if let go and from 4660 on if
    // held. A ban whose end is 0 stays. Several nodes may sweep: the later script finds the
    // entries gone.
    m_pClient->RunScript(kSweep,
                         {std::to_string(Now()), std::to_string(m_nLength > 0 ? m_nLength : 0),
                          std::to_string(COwnerBook::kHeldElsewhereSlack)},
                         {});
}

void CRedisOperatorShare::Held(const std::string& strNickKey, const SOwner& owner, int64_t nLength)
{
    // kTake gives the nick if nobody owns it, if the same key does, or if another key's time has
    // lapsed; the same key just gets a new time, which is how Refresh keeps a nick alive. Test and
    // write are one script, so of two nodes asking together the second sees the first one's entry.
    m_pClient->RunScript(kTake,
                         {strNickKey, owner.strKey, owner.strNick, std::to_string(Now()), std::to_string(nLength),
                          std::to_string(COwnerBook::kHeldElsewhereSlack), std::to_string(COwnerBook::kMaxOwners)},
                         [this, strNickKey](const redisReply* pReply) {
        if (m_bClosing)
            return;
        // Another key had it after all (a race between
        // nodes): this node's copy learns so.
        if (IsInteger(pReply) && pReply->integer == 0)
            LoadOwner(strNickKey);
    });
}

void CRedisOperatorShare::Let(const std::string& strNickKey, const SOwner& owner)
{
    // kMark compares the key first, so a nick that another key took meanwhile keeps its new owner.
    // The entry stays in the hash with state "l", and its time to lapse runs from now.
    m_pClient->RunScript(kMark, {"l", std::to_string(Now()), strNickKey, owner.strKey}, {});
}

void CRedisOperatorShare::Release(const std::string& strNickKey, Done done)
{
    // The local copy is left alone here and follows through the script's "o" entry in Poll. False
    // with a text means that Redis failed; false without one means that nobody owned the nick.
    const bool bSent = m_pClient->RunScript(kRelease, {strNickKey}, [this, done](const redisReply* pReply) {
        if (m_bClosing)
            return;
        if (!IsInteger(pReply))
            done(false, "the cluster's Redis did not answer; try again");
        else
            done(pReply->integer == 1, {});
    });
    // No reply is to be expected for a script that was not sent, so the caller is told here.
    if (!bSent)
        done(false, "the cluster's Redis cannot be reached now; try again once it is back");
}

void CRedisOperatorShare::AddBan(const SBan& ban, BanDone done)
{
    // Redis gives the id; the one in ban is not sent. One number carries three answers: a new id
    // above 0, -1 for a full list, or -2 less the id of the ban with the same target. Id 7 comes
    // back as -9, and -2 - (-9) is 7 again. Ids start at 1, so a duplicate is -3 or lower and
    // cannot be mistaken for a full list.
    const bool bSent = m_pClient->RunScript(kAddBan,
                                            {std::to_string(ban.nSince), std::to_string(ban.nEnd), ban.strTarget,
                                             ban.strReason, std::to_string(CBanList::kMaxBans)},
                                            [this, done, strTarget = ban.strTarget](const redisReply* pReply) {
        if (m_bClosing)
            return;
        if (!IsInteger(pReply))
            done(false, 0, "the cluster's Redis did not answer; try again");
        else if (pReply->integer == -1)
            done(false, 0, "the ban list is full (" + std::to_string(CBanList::kMaxBans) + " bans); remove some first");
        else if (pReply->integer < -1)
            done(false, 0, strTarget + " is banned already (id " + std::to_string(-2 - pReply->integer) + ")");
        else
            done(true, uint64_t(pReply->integer), {});
    });
    if (!bSent)
        done(false, 0, "the cluster's Redis cannot be reached now; try again once it is back");
}

void CRedisOperatorShare::RemoveBan(uint64_t nId, Done done)
{
    // An unknown id gives false without a text. The list here changes when the "b" entry comes
    // back through Poll.
    const bool bSent = m_pClient->RunScript(kRemoveBan, {std::to_string(nId)}, [this, done](const redisReply* pReply) {
        if (m_bClosing)
            return;
        if (!IsInteger(pReply))
            done(false, "the cluster's Redis did not answer; try again");
        else
            done(pReply->integer == 1, {});
    });
    if (!bSent)
        done(false, "the cluster's Redis cannot be reached now; try again once it is back");
}

void CRedisOperatorShare::Who(WhoDone done)
{
    // Takes two steps, the node names and then all their rows with one MGET. If either fails, done
    // still gets this node's own rows instead of an error.
    const bool bSent = m_pClient->Command({"SMEMBERS", kWhoNodes}, [this, done](const redisReply* pReply) {
        if (m_bClosing)
            return;
        if (!pReply || pReply->type != REDIS_REPLY_ARRAY)
        {
            done(m_operators.LocalRows());
            return;
        }
        std::vector<std::string> vNodes;
        std::vector<std::string> vArgs{"MGET"};
        for (size_t i = 0; i < pReply->elements && i < 10000; ++i)
        {
            if (!RedisFields::IsStringReply(pReply->element[i]))
                continue;
            vNodes.emplace_back(StringOf(pReply->element[i]));
            // Names and keys grow together, so element i of the MGET reply belongs to vNodes[i]; a
            // name skipped above must be in neither.
            vArgs.push_back(kWhoPrefix + vNodes.back());
        }
        if (vNodes.empty())
        {
            done(m_operators.LocalRows());
            return;
        }
        m_pClient->Command(vArgs, [this, done, vNodes](const redisReply* pRows) {
            if (m_bClosing)
                return;
            // This node as it is now; the others as they last told.
            std::vector<SWhoRow> vRows = m_operators.LocalRows();
            if (!pRows || pRows->type != REDIS_REPLY_ARRAY || pRows->elements != vNodes.size())
            {
                done(vRows);
                return;
            }
            for (size_t i = 0; i < vNodes.size(); ++i)
            {
                if (vNodes[i] == m_strNode)
                    continue;
                if (pRows->element[i]->type == REDIS_REPLY_NIL)
                {
                    // Gone for longer than its rows are kept.
                    m_pClient->Command({"SREM", kWhoNodes, vNodes[i]});
                    continue;
                }
                if (!RedisFields::IsStringReply(pRows->element[i]))
                    continue;
                std::string_view text = StringOf(pRows->element[i]);
                // One row per line. A row that does not parse is left out, and the node's other
                // rows still count.
                while (!text.empty())
                {
                    const size_t nEol = text.find('\n');
                    SWhoRow row;
                    if (ParseRow(text.substr(0, nEol), vNodes[i], row))
                        vRows.push_back(std::move(row));
                    if (nEol == std::string_view::npos)
                        break;
                    text.remove_prefix(nEol + 1);
                }
            }
            done(std::move(vRows));
        });
    });
    if (!bSent)
        done(m_operators.LocalRows());
}

void CRedisOperatorShare::Kick(const std::string& strNick, const std::string& strReason, Done done)
{
    Who([this, strNick, strReason, done](std::vector<SWhoRow> vRows) {
        if (m_bClosing)
            return;
        const std::string strKey = Nick::Key(strNick);
        for (const SWhoRow& row : vRows)
        {
            // Rows of this node are passed over, so done(false) without a text means that no other
            // node was found to have the nick.
            if (row.strNick.empty() || row.strNode.empty() || row.strNode == m_strNode ||
                Nick::Key(row.strNick) != strKey)
                continue;
            m_pClient->Command({"XADD", kOps, "MAXLEN", "~", "10000", "*", "e",
                                "k " + row.strNode + ' ' + row.strNick + ' ' + strReason},
                               [done](const redisReply* pReply) {
                // True means that the stream took the entry, not that the nick is gone: the node
                // named acts at a later poll and sends no answer.
                if (pReply && pReply->type != REDIS_REPLY_ERROR)
                    done(true, {});
                else
                    done(false, "the cluster's Redis did not take the kick; try again");
            });
            // One matching row is enough; going on could post a second kick and call done twice.
            return;
        }
        done(false, {});
    });
}
