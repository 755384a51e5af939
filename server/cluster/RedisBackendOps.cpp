// This node's operations on the shared room: each is kept until done,
// and they go to Redis in batches, one log entry for many lines.
#include "server/cluster/RedisBackend.h"

#include "protocol/Nick.h"
#include "server/cluster/RedisClient.h"
#include "server/cluster/RedisFields.h"
#include "server/cluster/RedisScripts.h"

#include <hiredis/hiredis.h>

using namespace RedisFields;

void CRedisBackend::RunScript(const char* pszScript, std::vector<std::string> vArgs,
                              std::function<void(std::optional<long long>)> fn)
{
    // After the lines before it.
    FlushBatch();
    auto pFn = std::make_shared<std::function<void(std::optional<long long>)>>(std::move(fn));
    const bool bSent = m_pClient->RunScript(pszScript, vArgs, [this, pFn](const redisReply* pReply) {
        if (!pReply)
        {
            (*pFn)(std::nullopt);
            return;
        }
        if (IsWriteRefused(pReply))
        {
            WriteRefused(pReply);
            (*pFn)(std::nullopt);
            return;
        }
        if (pReply->type != REDIS_REPLY_INTEGER)
        {
            LogLine("cluster: a script failed: " + (pReply->type == REDIS_REPLY_ERROR
                                                        ? std::string(pReply->str, pReply->len)
                                                        : std::string("not a number")));
            Fault("a script failed");
            (*pFn)(std::nullopt);
            return;
        }
        (*pFn)(pReply->integer);
    });
    if (!bSent)
        (*pFn)(std::nullopt);
}

void CRedisBackend::Submit(SOp op)
{
    if (m_state != State::Serving && !m_bHolding)
    {
        // Nobody is served: the answers reach nobody.
        op.AnswerNobody();
        return;
    }
    const long long nOp = ++m_nNextOp;
    m_mapOps.emplace(nOp, std::move(op));
    if (CanSend())
        SendOp(nOp);
}

void CRedisBackend::Complete(long long nOp, bool bClaimed)
{
    const auto it = m_mapOps.find(nOp);
    if (it == m_mapOps.end())
        return;
    SOp op = std::move(it->second);
    m_mapOps.erase(it);
    if (op.claim)
        op.claim(bClaimed ? Claimed : Taken);
    if (op.done)
        op.done();
    if (op.found)
        op.found(true);
}

void CRedisBackend::SendOp(long long nOp)
{
    SOp& op = m_mapOps.at(nOp);
    op.bSent = true;
    const std::string strOp = std::to_string(nOp);
    const std::string strConn = std::to_string(op.nConn);
    switch (op.nKind)
    {
    case SOp::Join:
        // key, nick
        RunScript(RedisScripts::kJoin, {m_strSession, strOp, strConn, op.vArgs[0], op.vArgs[1]},
                  [this, nOp](std::optional<long long> nResult) {
            if (!nResult || *nResult > 0)
                return;  // done by its event, or sent again
            if (*nResult < 0)
                Fault("the cluster gave this node up");
            Complete(nOp, false);
        });
        break;
    case SOp::Rename:
        // old key, new key, new nick
        RunScript(RedisScripts::kRename, {m_strSession, strOp, strConn, op.vArgs[0], op.vArgs[1], op.vArgs[2]},
                  [this, nOp](std::optional<long long> nResult) {
            if (!nResult || *nResult > 0)
                return;
            if (*nResult == -1)
                Fault("the cluster gave this node up");
            else if (*nResult == -2)
                Fault("a member of this node is missing in Redis");
            Complete(nOp, false);
        });
        break;
    case SOp::Leave:
        // key, kind
        RunScript(RedisScripts::kLeave, {m_strSession, strOp, strConn, op.vArgs[0], op.vArgs[1]},
                  [this, nOp](std::optional<long long> nResult) {
            // -2: the member is already gone (its node was given up).
            if (nResult && *nResult <= 0)
                Complete(nOp, false);
        });
        break;
    case SOp::Say:
    case SOp::Whisper:
    {
        // Say: nick, text. Whisper: target conn, target node, key, from, text.
        std::string strEvent = op.nKind == SOp::Say ? "S " : "W ";
        strEvent += m_strSession + ' ' + strOp + ' ';
        if (op.nKind == SOp::Say)
            strEvent += strConn + ' ' + op.vArgs[0] + ' ' + op.vArgs[1];
        else
            strEvent += op.vArgs[0] + ' ' + op.vArgs[1] + ' ' + op.vArgs[2] + ' ' + op.vArgs[3] + ' ' + op.vArgs[4];
        // Lines go out together, one log entry per turn of the loop: every
        // command goes on the one command connection, which Redis runs in
        // order, so a connection's SAYs reach the log, and every node, in
        // the order they were said (a script flushes the lines before it).
        m_vBatch.push_back(std::move(strEvent));
        m_vBatchOps.push_back({nOp, op.nKind == SOp::Whisper});
        if (m_vBatch.size() >= kMaxBatch)
            FlushBatch();
        else if (m_vBatch.size() == 1)
            m_batchTimer.Start(0);
        break;
    }
    }
}

void CRedisBackend::WriteRefused(const redisReply* pReply)
{
    // As if the link were lost: input is held, and what was not written goes
    // again once a master takes it. Going on would let this node's clients
    // see lines that the rest of the room may never see.
    LogLine("cluster: Redis takes no writes: " + Str(StringOf(pReply)));
    if (m_pClient->IsReady())
        m_pClient->Drop("Redis takes no writes");
}

void CRedisBackend::FlushBatch()
{
    m_batchTimer.Stop();
    if (m_vBatch.empty())
        return;
    std::vector<std::string> vArgs{"XADD", kLog, "MAXLEN", "~", "100000", "*"};
    vArgs.reserve(vArgs.size() + 2 * m_vBatch.size());
    for (std::string& strEvent : m_vBatch)
    {
        vArgs.emplace_back("e");
        vArgs.push_back(std::move(strEvent));
    }
    m_vBatch.clear();
    std::vector<std::pair<long long, bool>> vOps;
    vOps.swap(m_vBatchOps);
    // A whisper is answered once Redis has it, which keeps it ahead of
    // whatever the sender says next; a SAY once its event is back.
    m_pClient->Command(vArgs, [this, vOps = std::move(vOps)](const redisReply* pReply) {
        if (!pReply)
            return;  // sent again once the link is back
        if (IsWriteRefused(pReply))
        {
            WriteRefused(pReply);
            return;  // the same: Redis has none of them
        }
        const bool bRefused = pReply->type == REDIS_REPLY_ERROR;
        if (bRefused)
            LogLine("cluster: Redis refused lines: " + Str(StringOf(pReply)));
        for (const auto& [nOp, bWhisper] : vOps)
        {
            if (bRefused || bWhisper)
                Complete(nOp, !bRefused);
        }
    });
}

void CRedisBackend::Join(uint64_t nConn, const std::string& strNick, ClaimAnswer answer)
{
    SOp op;
    op.nKind = SOp::Join;
    op.nConn = nConn;
    op.vArgs = {Nick::Key(strNick), strNick};
    op.claim = std::move(answer);
    Submit(std::move(op));
}

void CRedisBackend::Rename(uint64_t nConn, const std::string& strOld, const std::string& strNew, ClaimAnswer answer)
{
    SOp op;
    op.nKind = SOp::Rename;
    op.nConn = nConn;
    op.vArgs = {Nick::Key(strOld), Nick::Key(strNew), strNew};
    op.claim = std::move(answer);
    Submit(std::move(op));
}

void CRedisBackend::Say(uint64_t nConn, const std::string& strNick, std::string_view text, Done done)
{
    // Every node drops a say it cannot relay as one line; this node's own
    // would then never come back to end the command.
    if (!IsRelayableText(text))
    {
        done();
        return;
    }
    SOp op;
    op.nKind = SOp::Say;
    op.nConn = nConn;
    op.vArgs = {strNick, Str(text)};
    op.done = std::move(done);
    Submit(std::move(op));
}

void CRedisBackend::Leave(uint64_t nConn, const std::string& strNick, bool bDisconnected, Done done)
{
    SOp op;
    op.nKind = SOp::Leave;
    op.nConn = nConn;
    op.vArgs = {Nick::Key(strNick), bDisconnected ? "D" : "B"};
    op.done = std::move(done);
    Submit(std::move(op));
}

void CRedisBackend::Whisper(const std::string& strFrom, std::string_view target, std::string_view text,
                            FoundAnswer answer)
{
    const std::string strKey = Nick::Key(target);
    const SMember* pMember = m_members.FindByKey(strKey);
    if (!pMember)
    {
        answer(false);
        return;
    }
    if (const std::optional<uint64_t> nLocal = LocalConn(*pMember))
    {
        if (m_pListener)
            m_pListener->DeliverWhisper(*nLocal, strFrom, text);
        answer(true);
        return;
    }
    if (!IsRelayableText(text))
    {
        answer(true);
        return;
    }
    SOp op;
    op.nKind = SOp::Whisper;
    op.vArgs = {std::to_string(pMember->nConn), pMember->strNode, strKey, strFrom, Str(text)};
    op.found = std::move(answer);
    Submit(std::move(op));
}

void CRedisBackend::List(ListAnswer answer)
{
    answer(m_members.Nicks());
}

std::optional<uint64_t> CRedisBackend::LocalConn(const SMember& member) const
{
    if (member.strNode == m_strSession)
        return member.nConn;
    return std::nullopt;
}
