// The Lua scripts a cluster node runs in Redis. Each runs atomically, so a
// change to the shared state and the event announcing it happen together: the
// events in the room's log are in the order of the changes, and every node
// applies them in that order.
//
// What Redis holds (all keys under "drovik:"):
//   log            stream of the room's events, capped; each entry has one
//                  field "e", the event. Every node reads it from the last
//                  entry it applied, so an event is never lost to a node that
//                  was away for a moment.
//   epoch          names the room's history; a new one starts when a node
//                  finds that Redis lost what it had seen (restarted empty, or
//                  a promoted replica that missed the last writes)
//   founded        the log entry that started the current epoch
//   replayed       hash: node -> the highest operation of that node put back
//                  into the log after a loss
//   seq            the last join number given
//   nicks          hash: nick key -> "JOINSEQ NODE CONN NICK", one entry per
//                  joined user of the cluster; JOINSEQ orders LIST
//   nodes          set of the node sessions that have registered
//   alive:NODE     a node session's heartbeat, with a time to live: the
//                  node's grace plus a few seconds, so that the others give
//                  a silent node up only after its own grace
//   ttl            hash: node -> that time to live in ms, the node's own word
//                  for how long it may be silent
//   users:NODE     set of the nick keys a node session holds
//   nickrule       the rule every node makes nick keys by (Nick::RuleName);
//                  a node of another rule joins only when no node is alive
//   fence:NODE     written by a node after each read of the log, before it
//                  WAITs for replicas (only where the master wants replicas)
// Events, "KIND NODE OP CONN ...": NODE and OP name the operation of a node
// that caused it (OP 0 for none), so that an event put back after a loss is
// applied once.
//   "J NODE OP CONN JOINSEQ NICK"      joined
//   "N NODE OP CONN OLD NEW"           nick changed
//   "B NODE OP CONN NICK"              left with BYE
//   "D NODE OP CONN NICK"              connection ended (its node's, or the node died)
//   "S NODE OP CONN NICK TEXT"         said
//   "W NODE OP CONN TO KEY FROM TEXT"  whispered to CONN of node TO, holding KEY
//   "R NODE 0 0 EPOCH"                 a new epoch starts
#pragma once

namespace RedisScripts {
// The log keeps about 100000 entries (Redis trims in whole blocks); the
// nodes' own XADDs use the same bound.
#define DROVIK_LUA_LOG                                                                                                 \
    "local function log(e)\n"                                                                                          \
    "  return redis.call('XADD', 'drovik:log', 'MAXLEN', '~', '100000', '*', 'e', e)\n"                                \
    "end\n"

// Frees everything a node session held, announcing each of its users as ended,
// in join order. Runs at most once per session: whoever removes it from the
// node set does it.
#define DROVIK_LUA_REAP                                                                                                \
    "local function reap(n)\n"                                                                                         \
    "  if redis.call('SREM', 'drovik:nodes', n) == 0 then return 0 end\n"                                              \
    "  redis.call('DEL', 'drovik:alive:' .. n)\n"                                                                      \
    "  redis.call('HDEL', 'drovik:ttl', n)\n"                                                                          \
    "  local keys = redis.call('SMEMBERS', 'drovik:users:' .. n)\n"                                                    \
    "  local found = {}\n"                                                                                             \
    "  for _, k in ipairs(keys) do\n"                                                                                  \
    "    local v = redis.call('HGET', 'drovik:nicks', k)\n"                                                            \
    "    if v then\n"                                                                                                  \
    "      local js, vn, vc, vnick = string.match(v, '^(%d+) (%S+) (%d+) (.+)$')\n"                                    \
    "      if vn == n then table.insert(found, {tonumber(js), k, vc, vnick}) end\n"                                    \
    "    end\n"                                                                                                        \
    "  end\n"                                                                                                          \
    "  table.sort(found, function(a, b) return a[1] < b[1] end)\n"                                                     \
    "  for _, e in ipairs(found) do\n"                                                                                 \
    "    redis.call('HDEL', 'drovik:nicks', e[2])\n"                                                                   \
    "    log('D ' .. n .. ' 0 ' .. e[3] .. ' ' .. e[4])\n"                                                             \
    "  end\n"                                                                                                          \
    "  redis.call('DEL', 'drovik:users:' .. n)\n"                                                                      \
    "  return #found\n"                                                                                                \
    "end\n"

// The last entry of the log, "0-0" when it has none.
#define DROVIK_LUA_LAST                                                                                                \
    "local function last()\n"                                                                                          \
    "  local r = redis.call('XREVRANGE', 'drovik:log', '+', '-', 'COUNT', 1)\n"                                        \
    "  if #r == 0 then return '0-0' end\n"                                                                             \
    "  return r[1][1]\n"                                                                                               \
    "end\n"

// Tells every node that the room founded again no longer waits: "O" with
// the epoch. Uses ARGV[1] (the node) and ARGV[2] (the epoch).
#define DROVIK_LUA_OPEN                                                                                                \
    "local function open()\n"                                                                                          \
    "  log('O ' .. ARGV[1] .. ' 0 0 ' .. ARGV[2])\n"                                                                   \
    "end\n"

// ARGV: node, ttl ms, an epoch to start when there is none, the node's nick
// rule. Returns {epoch, last log entry, entries of nicks}: the state the log
// after that entry builds on. Returns {-1, the room's rule} when the room
// compares nicks by another rule (none stored: a server from before the
// rule was stored) and another node is alive: two rules would make two keys
// for one nick. With no other node alive the node's rule becomes the room's;
// the sessions that are gone are reaped first, as their keys were made by
// the old rule.
inline constexpr const char* kRegister = DROVIK_LUA_LOG DROVIK_LUA_REAP DROVIK_LUA_LAST
    "local rule = redis.call('GET', 'drovik:nickrule')\n"
    "if rule ~= ARGV[4] then\n"
    "  local nodes = redis.call('SMEMBERS', 'drovik:nodes')\n"
    "  for _, n in ipairs(nodes) do\n"
    "    if redis.call('EXISTS', 'drovik:alive:' .. n) == 1 then return {-1, rule or ''} end\n"
    "  end\n"
    "  for _, n in ipairs(nodes) do reap(n) end\n"
    "  redis.call('SET', 'drovik:nickrule', ARGV[4])\n"
    "end\n"
    "redis.call('SET', 'drovik:alive:' .. ARGV[1], '1', 'PX', ARGV[2])\n"
    "redis.call('HSET', 'drovik:ttl', ARGV[1], ARGV[2])\n"
    "redis.call('SADD', 'drovik:nodes', ARGV[1])\n"
    "local e = redis.call('GET', 'drovik:epoch')\n"
    "if not e then e = ARGV[3]; redis.call('SET', 'drovik:epoch', e) end\n"
    "return {e, last(), redis.call('HVALS', 'drovik:nicks')}\n";

// ARGV: node, ttl ms. Renews the node's heartbeat (0 when it had already
// expired: the node has been given up by the others) and reaps every node
// session whose heartbeat is gone.
inline constexpr const char* kHeartbeat = DROVIK_LUA_LOG DROVIK_LUA_REAP
    "if redis.call('PEXPIRE', 'drovik:alive:' .. ARGV[1], ARGV[2]) == 0 then return 0 end\n"
    "for _, n in ipairs(redis.call('SMEMBERS', 'drovik:nodes')) do\n"
    "  if redis.call('EXISTS', 'drovik:alive:' .. n) == 0 then reap(n) end\n"
    "end\n"
    "return 1\n";

// ARGV: node. Frees a session of this process at once: the one that just
// ended, or the one Redis was lost under.
inline constexpr const char* kRelease = DROVIK_LUA_LOG DROVIK_LUA_REAP "return reap(ARGV[1])\n";

// ARGV: node, op, conn, key, nick. Returns the join number; 0 when the nick
// is held; -1 when the node is no longer alive.
inline constexpr const char* kJoin = DROVIK_LUA_LOG
    "if redis.call('EXISTS', 'drovik:alive:' .. ARGV[1]) == 0 then return -1 end\n"
    "if redis.call('HEXISTS', 'drovik:nicks', ARGV[4]) == 1 then return 0 end\n"
    "local seq = redis.call('INCR', 'drovik:seq')\n"
    "redis.call('HSET', 'drovik:nicks', ARGV[4], seq .. ' ' .. ARGV[1] .. ' ' .. ARGV[3] .. ' ' .. ARGV[5])\n"
    "redis.call('SADD', 'drovik:users:' .. ARGV[1], ARGV[4])\n"
    "log('J ' .. ARGV[1] .. ' ' .. ARGV[2] .. ' ' .. ARGV[3] .. ' ' .. seq .. ' ' .. ARGV[5])\n"
    "return seq\n";

// ARGV: node, op, conn, old key, new key, new nick. Keeps the join position.
// Returns 1 when done; 0 when the new nick is held by another; -1 when the
// node is no longer alive; -2 when the connection holds no nick (any more).
inline constexpr const char* kRename = DROVIK_LUA_LOG
    "if redis.call('EXISTS', 'drovik:alive:' .. ARGV[1]) == 0 then return -1 end\n"
    "local old = redis.call('HGET', 'drovik:nicks', ARGV[4])\n"
    "if not old then return -2 end\n"
    "local js, vn, vc, vnick = string.match(old, '^(%d+) (%S+) (%d+) (.+)$')\n"
    "if vn ~= ARGV[1] or vc ~= ARGV[3] then return -2 end\n"
    "if ARGV[5] ~= ARGV[4] then\n"
    "  if redis.call('HEXISTS', 'drovik:nicks', ARGV[5]) == 1 then return 0 end\n"
    "  redis.call('HDEL', 'drovik:nicks', ARGV[4])\n"
    "  redis.call('SREM', 'drovik:users:' .. ARGV[1], ARGV[4])\n"
    "  redis.call('SADD', 'drovik:users:' .. ARGV[1], ARGV[5])\n"
    "end\n"
    "redis.call('HSET', 'drovik:nicks', ARGV[5], js .. ' ' .. ARGV[1] .. ' ' .. ARGV[3] .. ' ' .. ARGV[6])\n"
    "log('N ' .. ARGV[1] .. ' ' .. ARGV[2] .. ' ' .. ARGV[3] .. ' ' .. vnick .. ' ' .. ARGV[6])\n"
    "return 1\n";

// ARGV: node, op, conn, key, kind (B or D). Returns 1 when done; -2 when the
// connection holds no nick (any more).
inline constexpr const char* kLeave =
    DROVIK_LUA_LOG "local old = redis.call('HGET', 'drovik:nicks', ARGV[4])\n"
                   "if not old then return -2 end\n"
                   "local js, vn, vc, vnick = string.match(old, '^(%d+) (%S+) (%d+) (.+)$')\n"
                   "if vn ~= ARGV[1] or vc ~= ARGV[3] then return -2 end\n"
                   "redis.call('HDEL', 'drovik:nicks', ARGV[4])\n"
                   "redis.call('SREM', 'drovik:users:' .. ARGV[1], ARGV[4])\n"
                   "log(ARGV[5] .. ' ' .. ARGV[1] .. ' ' .. ARGV[2] .. ' ' .. ARGV[3] .. ' ' .. vnick)\n"
                   "return 1\n";

#define DROVIK_LUA_RECLAIM                                                                                             \
    "local function reclaim(S)\n"                                                                                      \
    "  local mine = {}\n"                                                                                              \
    "  local lost = {}\n"                                                                                              \
    "  local seq = tonumber(redis.call('GET', 'drovik:seq') or '0')\n"                                                 \
    "  for i = 8, #ARGV, 5 do\n"                                                                                       \
    "    local js, n, c, k, nick = ARGV[i], ARGV[i + 1], ARGV[i + 2], ARGV[i + 3], ARGV[i + 4]\n"                      \
    "    local v = n == S and redis.call('HGET', 'drovik:nicks', k)\n"                                                 \
    "    local claim = n == S\n"                                                                                       \
    "    if v then\n"                                                                                                  \
    "      local hjs, hn, hc, hnick = string.match(v, '^(%d+) (%S+) (%d+) (.+)$')\n"                                   \
    "      if hn == S and hc == c then claim = false; mine[k] = true\n"                                                \
    "      else\n"                                                                                                     \
    "        local a, b = tonumber(js), tonumber(hjs)\n"                                                               \
    "        if a < b or (a == b and (S < hn or (S == hn and tonumber(c) < tonumber(hc)))) then\n"                     \
    "          redis.call('HDEL', 'drovik:nicks', k)\n"                                                                \
    "          redis.call('SREM', 'drovik:users:' .. hn, k)\n"                                                         \
    "          log('D ' .. hn .. ' 0 ' .. hc .. ' ' .. hnick)\n"                                                       \
    "        else claim = false; table.insert(lost, c) end\n"                                                          \
    "      end\n"                                                                                                      \
    "    end\n"                                                                                                        \
    "    if claim then\n"                                                                                              \
    "      redis.call('HSET', 'drovik:nicks', k, js .. ' ' .. S .. ' ' .. c .. ' ' .. nick)\n"                         \
    "      redis.call('SADD', 'drovik:users:' .. S, k)\n"                                                              \
    "      if tonumber(js) > seq then seq = tonumber(js) end\n"                                                        \
    "      log('J ' .. S .. ' 0 ' .. c .. ' ' .. js .. ' ' .. nick)\n"                                                 \
    "      mine[k] = true\n"                                                                                           \
    "    end\n"                                                                                                        \
    "  end\n"                                                                                                          \
    "  redis.call('SET', 'drovik:seq', seq)\n"                                                                         \
    "  for _, k in ipairs(redis.call('SMEMBERS', 'drovik:users:' .. S)) do\n"                                          \
    "    if not mine[k] then\n"                                                                                        \
    "      redis.call('SREM', 'drovik:users:' .. S, k)\n"                                                              \
    "      local v = redis.call('HGET', 'drovik:nicks', k)\n"                                                          \
    "      if v then\n"                                                                                                \
    "        local hjs, hn, hc, hnick = string.match(v, '^(%d+) (%S+) (%d+) (.+)$')\n"                                 \
    "        if hn == S then\n"                                                                                        \
    "          redis.call('HDEL', 'drovik:nicks', k)\n"                                                                \
    "          log('D ' .. S .. ' 0 ' .. hc .. ' ' .. hnick)\n"                                                        \
    "        end\n"                                                                                                    \
    "      end\n"                                                                                                      \
    "    end\n"                                                                                                        \
    "  end\n"                                                                                                          \
    "  return lost\n"                                                                                                  \
    "end\n"

// Comes back after a lost link. ARGV: node, ttl ms, the ttl to give a node
// that never said its own, the node's epoch, the last entry it applied, a new
// epoch, the node's nick rule, then the members it knows of as
// JOINSEQ NODE CONN KEY NICK, five arguments each.
//
// Returns {-3, the room's rule} when the room compares nicks by another rule
// now (a node of that rule joined while none of this one was alive); the
// node then cannot stay. Otherwise the node's rule is the room's, and it
// returns {1, last entry} when Redis still has everything the node applied:
// it reads on from where it was. {-1} when the cluster gave the node up.
// {2, founded, last entry, nicks, {}, epoch, 1}: Redis had lost what the
// node had seen, so the node founded a new epoch from its own copy of the
// members (every node's, all of them). {3, founded, last entry, nicks, lost,
// epoch, waiting}: somebody else founded a new epoch (or the log was trimmed
// past the node), so the node gets its own members back and takes the room
// from here.
//
// A room founded again waits for its lines: every node that had members
// (drovik:waiting) may have shown its clients lines the founder never saw,
// and puts them back (kReplay) before anyone says anything new, or the lines
// put back late would come after new ones for some clients and before them
// for others. The room opens with an "O" event once every such node has put
// its lines back, or once a node gives up waiting for the rest (kOpen).
// "waiting" (also the third element of {1, ...}) says whether the room still
// waits.
//
// Getting its own members back: a nick free in Redis is claimed again under
// its old join number; one held by the same member stays. One held by
// another member is a true conflict (only possible after lost writes): the
// earlier join number keeps the nick (on a tie, the smaller node name, then
// connection); the other member is announced as ended, and "lost" lists the
// node's own connections that lost this way. Members of the node that Redis
// holds and the node does not are announced as ended too.
//
// Sessions that were in the room get their heartbeat back for their own time
// to live, so that nodes that are still on their way back (Redis restarted,
// or promoted a replica, under all of them) are not given up meanwhile.
inline constexpr const char* kRestore = DROVIK_LUA_LOG DROVIK_LUA_LAST DROVIK_LUA_RECLAIM
    "local function id(s)\n"
    "  local a, b = string.match(s, '^(%d+)-(%d+)$')\n"
    "  return tonumber(a or '0'), tonumber(b or '0')\n"
    "end\n"
    "local function before(x, y)\n"
    "  local xa, xb = id(x); local ya, yb = id(y)\n"
    "  return xa < ya or (xa == ya and xb < yb)\n"
    "end\n"
    "local function keepalive()\n"
    "  for _, n in ipairs(redis.call('SMEMBERS', 'drovik:nodes')) do\n"
    "    if n == ARGV[1] then\n"
    "      redis.call('SET', 'drovik:alive:' .. n, '1', 'PX', ARGV[2])\n"
    "      redis.call('HSET', 'drovik:ttl', n, ARGV[2])\n"
    "    elseif redis.call('EXISTS', 'drovik:alive:' .. n) == 0 then\n"
    "      local t = tonumber(redis.call('HGET', 'drovik:ttl', n) or '') or tonumber(ARGV[3])\n"
    "      redis.call('SET', 'drovik:alive:' .. n, '1', 'PX', t)\n"
    "    end\n"
    "  end\n"
    "end\n"
    "local rule = redis.call('GET', 'drovik:nickrule')\n"
    "if rule and rule ~= ARGV[7] then return {-3, rule} end\n"
    "redis.call('SET', 'drovik:nickrule', ARGV[7])\n"
    "local e = redis.call('GET', 'drovik:epoch')\n"
    "local tip = last()\n"
    "if e and e == ARGV[4] and not before(tip, ARGV[5]) then\n"
    "  local held = ARGV[5] == '0-0' or #redis.call('XRANGE', 'drovik:log', ARGV[5], ARGV[5]) > 0\n"
    "  if held then\n"
    "    if redis.call('SISMEMBER', 'drovik:nodes', ARGV[1]) == 0 then return {-1} end\n"
    "    keepalive()\n"
    "    return {1, tip, redis.call('EXISTS', 'drovik:waiting')}\n"
    "  end\n"
    "end\n"
    "if e and (e ~= ARGV[4] or not before(tip, ARGV[5])) then\n"
    "  local f = redis.call('GET', 'drovik:founded') or '0-0'\n"
    "  if e == ARGV[4] then f = '0-0' end\n"
    "  redis.call('SADD', 'drovik:nodes', ARGV[1])\n"
    "  keepalive()\n"
    "  local lost = reclaim(ARGV[1])\n"
    "  return {3, f, last(), redis.call('HVALS', 'drovik:nicks'), lost, e, redis.call('EXISTS', 'drovik:waiting')}\n"
    "end\n"
    // Empty, or behind what this node applied: its copy is the newer truth.
    "for _, n in ipairs(redis.call('SMEMBERS', 'drovik:nodes')) do\n"
    "  redis.call('DEL', 'drovik:users:' .. n, 'drovik:alive:' .. n)\n"
    "end\n"
    "redis.call('DEL', 'drovik:nicks', 'drovik:nodes', 'drovik:replayed', 'drovik:waiting')\n"
    "redis.call('SADD', 'drovik:nodes', ARGV[1])\n"
    "redis.call('SADD', 'drovik:waiting', ARGV[1])\n"
    "local seq = tonumber(redis.call('GET', 'drovik:seq') or '0')\n"
    "for i = 8, #ARGV, 5 do\n"
    "  local js, n, c, k, nick = ARGV[i], ARGV[i + 1], ARGV[i + 2], ARGV[i + 3], ARGV[i + 4]\n"
    "  redis.call('HSET', 'drovik:nicks', k, js .. ' ' .. n .. ' ' .. c .. ' ' .. nick)\n"
    "  redis.call('SADD', 'drovik:users:' .. n, k)\n"
    "  redis.call('SADD', 'drovik:nodes', n)\n"
    "  redis.call('SADD', 'drovik:waiting', n)\n"
    "  if tonumber(js) > seq then seq = tonumber(js) end\n"
    "end\n"
    "redis.call('SET', 'drovik:seq', seq)\n"
    "local ttl = redis.call('HGETALL', 'drovik:ttl')\n"
    "for i = 1, #ttl, 2 do\n"
    "  if redis.call('SISMEMBER', 'drovik:nodes', ttl[i]) == 0 then redis.call('HDEL', 'drovik:ttl', ttl[i]) end\n"
    "end\n"
    "keepalive()\n"
    "redis.call('SET', 'drovik:epoch', ARGV[6])\n"
    "local f = log('R ' .. ARGV[1] .. ' 0 0 ' .. ARGV[6])\n"
    "redis.call('SET', 'drovik:founded', f)\n"
    "return {2, f, f, redis.call('HVALS', 'drovik:nicks'), {}, ARGV[6], 1}\n";

// Puts back events a node had applied that Redis lost, each once. ARGV: node,
// its epoch, then NODE OP EVENT, three arguments each, in the order they
// happened. The node's lines are then back: when it was the last the room
// waited for, the room opens. Returns how many events were put back.
inline constexpr const char* kReplay = DROVIK_LUA_LOG DROVIK_LUA_OPEN
    "local n = 0\n"
    "for i = 3, #ARGV, 3 do\n"
    "  local done = tonumber(redis.call('HGET', 'drovik:replayed', ARGV[i]) or '0')\n"
    "  if tonumber(ARGV[i + 1]) > done then\n"
    "    redis.call('HSET', 'drovik:replayed', ARGV[i], ARGV[i + 1])\n"
    "    log(ARGV[i + 2])\n"
    "    n = n + 1\n"
    "  end\n"
    "end\n"
    "if redis.call('GET', 'drovik:epoch') == ARGV[2] and redis.call('SREM', 'drovik:waiting', ARGV[1]) == 1 and\n"
    "   redis.call('EXISTS', 'drovik:waiting') == 0 then\n"
    "  open()\n"
    "end\n"
    "return n\n";

// ARGV: node, its epoch. Opens a room that still waits for the lines of
// nodes that have not come back (they may never). Returns 1 when it opened
// it, 0 when it was open already or the epoch is another.
inline constexpr const char* kOpen = DROVIK_LUA_LOG DROVIK_LUA_OPEN
    "if redis.call('GET', 'drovik:epoch') ~= ARGV[2] or redis.call('EXISTS', 'drovik:waiting') == 0 then\n"
    "  return 0\n"
    "end\n"
    "redis.call('DEL', 'drovik:waiting')\n"
    "open()\n"
    "return 1\n";

#undef DROVIK_LUA_LOG
#undef DROVIK_LUA_OPEN
#undef DROVIK_LUA_REAP
#undef DROVIK_LUA_LAST
#undef DROVIK_LUA_RECLAIM
}  // namespace RedisScripts
