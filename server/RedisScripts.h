// The Lua scripts a cluster node runs in Redis. Each runs atomically, so a
// change to the shared state and the event announcing it happen together: the
// events on the room channel are in the order of the changes, and every node
// applies them in that order.
//
// What Redis holds (all keys under "drovik:"):
//   seq            the number of the last state event
//   nicks          hash: nick key -> "JOINSEQ NODE CONN NICK", one entry per
//                  joined user of the cluster; JOINSEQ orders LIST
//   nodes          set of the node sessions that have registered
//   alive:NODE     a node session's heartbeat, with a time to live
//   users:NODE     set of the nick keys a node session holds
// Events on the channel "drovik:room":
//   "SEQ J NODE CONN NICK"        joined
//   "SEQ N NODE CONN OLD NEW"     nick changed
//   "SEQ B NODE CONN NICK"        left with BYE
//   "SEQ D NODE CONN NICK"        connection ended (its node's, or the node died)
//   "0 S NODE CONN NICK TEXT"     said; changes nothing, so it has no number
// Whispers go to the target's node alone, on "drovik:to:PROCESS".
#pragma once

namespace RedisScripts
{
// Frees everything a node session held, announcing each of its users as ended,
// in join order. Runs at most once per session: whoever removes it from the
// node set does it.
#define DROVIK_LUA_REAP                                                                      \
    "local function reap(n)\n"                                                               \
    "  if redis.call('SREM', 'drovik:nodes', n) == 0 then return 0 end\n"                    \
    "  redis.call('DEL', 'drovik:alive:' .. n)\n"                                            \
    "  local keys = redis.call('SMEMBERS', 'drovik:users:' .. n)\n"                          \
    "  local found = {}\n"                                                                   \
    "  for _, k in ipairs(keys) do\n"                                                        \
    "    local v = redis.call('HGET', 'drovik:nicks', k)\n"                                  \
    "    if v then\n"                                                                        \
    "      local js, vn, vc, vnick = string.match(v, '^(%d+) (%S+) (%d+) (.+)$')\n"          \
    "      if vn == n then table.insert(found, {tonumber(js), k, vc, vnick}) end\n"          \
    "    end\n"                                                                              \
    "  end\n"                                                                                \
    "  table.sort(found, function(a, b) return a[1] < b[1] end)\n"                           \
    "  for _, e in ipairs(found) do\n"                                                       \
    "    redis.call('HDEL', 'drovik:nicks', e[2])\n"                                         \
    "    local seq = redis.call('INCR', 'drovik:seq')\n"                                     \
    "    redis.call('PUBLISH', 'drovik:room', seq .. ' D ' .. n .. ' ' .. e[3] .. ' ' .. e[4])\n" \
    "  end\n"                                                                                \
    "  redis.call('DEL', 'drovik:users:' .. n)\n"                                            \
    "  return #found\n"                                                                      \
    "end\n"

// ARGV: node, ttl ms. Returns {seq, entries of nicks}: the state the events
// after seq build on.
inline constexpr const char* kRegister =
    "redis.call('SET', 'drovik:alive:' .. ARGV[1], '1', 'PX', ARGV[2])\n"
    "redis.call('SADD', 'drovik:nodes', ARGV[1])\n"
    "local seq = tonumber(redis.call('GET', 'drovik:seq') or '0')\n"
    "return {seq, redis.call('HVALS', 'drovik:nicks')}\n";

// ARGV: node, ttl ms. Renews the node's heartbeat (0 when it had already
// expired: the node has been given up by the others) and reaps every node
// session whose heartbeat is gone.
inline constexpr const char* kHeartbeat = DROVIK_LUA_REAP
    "if redis.call('PEXPIRE', 'drovik:alive:' .. ARGV[1], ARGV[2]) == 0 then return 0 end\n"
    "for _, n in ipairs(redis.call('SMEMBERS', 'drovik:nodes')) do\n"
    "  if redis.call('EXISTS', 'drovik:alive:' .. n) == 0 then reap(n) end\n"
    "end\n"
    "return 1\n";

// ARGV: node. Frees a session of this process at once: the one that just
// ended, or the one Redis was lost under.
inline constexpr const char* kRelease = DROVIK_LUA_REAP
    "return reap(ARGV[1])\n";

// ARGV: node, conn, key, nick. Returns the event's number; 0 when the nick
// is held; -1 when the node is no longer alive.
inline constexpr const char* kJoin =
    "if redis.call('EXISTS', 'drovik:alive:' .. ARGV[1]) == 0 then return -1 end\n"
    "if redis.call('HEXISTS', 'drovik:nicks', ARGV[3]) == 1 then return 0 end\n"
    "local seq = redis.call('INCR', 'drovik:seq')\n"
    "redis.call('HSET', 'drovik:nicks', ARGV[3], seq .. ' ' .. ARGV[1] .. ' ' .. ARGV[2] .. ' ' .. ARGV[4])\n"
    "redis.call('SADD', 'drovik:users:' .. ARGV[1], ARGV[3])\n"
    "redis.call('PUBLISH', 'drovik:room', seq .. ' J ' .. ARGV[1] .. ' ' .. ARGV[2] .. ' ' .. ARGV[4])\n"
    "return seq\n";

// ARGV: node, conn, old key, new key, new nick. Keeps the join position.
// Returns the event's number; 0 when the new nick is held by another; -1 when
// the node is no longer alive; -2 when the connection holds no nick (any more).
inline constexpr const char* kRename =
    "if redis.call('EXISTS', 'drovik:alive:' .. ARGV[1]) == 0 then return -1 end\n"
    "local old = redis.call('HGET', 'drovik:nicks', ARGV[3])\n"
    "if not old then return -2 end\n"
    "local js, vn, vc, vnick = string.match(old, '^(%d+) (%S+) (%d+) (.+)$')\n"
    "if vn ~= ARGV[1] or vc ~= ARGV[2] then return -2 end\n"
    "if ARGV[4] ~= ARGV[3] then\n"
    "  if redis.call('HEXISTS', 'drovik:nicks', ARGV[4]) == 1 then return 0 end\n"
    "  redis.call('HDEL', 'drovik:nicks', ARGV[3])\n"
    "  redis.call('SREM', 'drovik:users:' .. ARGV[1], ARGV[3])\n"
    "  redis.call('SADD', 'drovik:users:' .. ARGV[1], ARGV[4])\n"
    "end\n"
    "redis.call('HSET', 'drovik:nicks', ARGV[4], js .. ' ' .. ARGV[1] .. ' ' .. ARGV[2] .. ' ' .. ARGV[5])\n"
    "local seq = redis.call('INCR', 'drovik:seq')\n"
    "redis.call('PUBLISH', 'drovik:room', seq .. ' N ' .. ARGV[1] .. ' ' .. ARGV[2] .. ' ' .. vnick .. ' ' .. ARGV[5])\n"
    "return seq\n";

// ARGV: node, conn, key, kind (B or D). Returns the event's number; -2 when
// the connection holds no nick (any more).
inline constexpr const char* kLeave =
    "local old = redis.call('HGET', 'drovik:nicks', ARGV[3])\n"
    "if not old then return -2 end\n"
    "local js, vn, vc, vnick = string.match(old, '^(%d+) (%S+) (%d+) (.+)$')\n"
    "if vn ~= ARGV[1] or vc ~= ARGV[2] then return -2 end\n"
    "redis.call('HDEL', 'drovik:nicks', ARGV[3])\n"
    "redis.call('SREM', 'drovik:users:' .. ARGV[1], ARGV[3])\n"
    "local seq = redis.call('INCR', 'drovik:seq')\n"
    "redis.call('PUBLISH', 'drovik:room', seq .. ' ' .. ARGV[4] .. ' ' .. ARGV[1] .. ' ' .. ARGV[2] .. ' ' .. vnick)\n"
    "return seq\n";

#undef DROVIK_LUA_REAP
}
