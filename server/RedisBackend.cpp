#include "server/RedisBackend.h"

#include "server/Nick.h"
#include "server/RedisClient.h"
#include "server/RedisScripts.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTimer>

#include <hiredis/hiredis.h>

namespace
{
const QByteArray kRoomChannel = QByteArrayLiteral("drovik:room");
const QByteArray kWhisperPrefix = QByteArrayLiteral("drovik:to:");
constexpr qsizetype kProcessIdLength = 16;
// The longest text relayed; lines are bounded at 4096 bytes before this.
constexpr qsizetype kMaxText = 4096;

bool IsDigits(const QByteArray& ba, qsizetype nMaxLen)
{
    if (ba.isEmpty() || ba.size() > nMaxLen)
        return false;
    for (char c : ba)
    {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// "PROCESS.COUNT": 16 hex digits, a dot, a decimal count.
bool IsSession(const QByteArray& ba)
{
    if (ba.size() < kProcessIdLength + 2 || ba[kProcessIdLength] != '.')
        return false;
    for (qsizetype i = 0; i < kProcessIdLength; ++i)
    {
        const char c = ba[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return IsDigits(ba.mid(kProcessIdLength + 1), 10);
}

bool ParseConn(const QByteArray& ba, quint64& nConn)
{
    bool bOk = false;
    nConn = IsDigits(ba, 20) ? ba.toULongLong(&bOk) : 0;
    return bOk;
}

bool ParseSeq(const QByteArray& ba, long long& nSeq)
{
    bool bOk = false;
    nSeq = IsDigits(ba, 18) ? ba.toLongLong(&bOk) : 0;
    return bOk;
}

bool IsRelayableText(const QByteArray& ba)
{
    return ba.size() <= kMaxText && !ba.contains('\r') && !ba.contains('\n');
}

// Splits off the first nWords blank-separated words; the rest, blanks and
// all, is the last element. False when there are fewer words.
bool SplitWords(const QByteArray& ba, int nWords, QList<QByteArray>& listOut)
{
    listOut.clear();
    qsizetype nStart = 0;
    for (int i = 0; i < nWords; ++i)
    {
        const qsizetype nBlank = ba.indexOf(' ', nStart);
        if (nBlank < 0)
            return false;
        listOut << ba.mid(nStart, nBlank - nStart);
        nStart = nBlank + 1;
    }
    listOut << ba.mid(nStart);
    return true;
}

// A script's SHA-1 digest in hex, as EVALSHA names it.
const QByteArray& ScriptSha(const char* pszScript)
{
    static QHash<const char*, QByteArray> s_mapSha;
    auto it = s_mapSha.find(pszScript);
    if (it == s_mapSha.end())
        it = s_mapSha.insert(pszScript,
                             QCryptographicHash::hash(QByteArray(pszScript), QCryptographicHash::Sha1).toHex());
    return it.value();
}

const char* const kScripts[] = {RedisScripts::kHeartbeat, RedisScripts::kRelease, RedisScripts::kJoin,
                                RedisScripts::kRename, RedisScripts::kLeave};

QByteArray NewProcessId()
{
    const quint64 nRandom = QRandomGenerator::system()->generate64();
    return QByteArray::number(nRandom, 16).rightJustified(kProcessIdLength, '0');
}
}

CRedisBackend::CRedisBackend(const QString& strHost, quint16 nPort, QObject* pParent)
    : QObject(pParent)
    , m_pHeartbeat(new QTimer(this))
    , m_baProcess(NewProcessId())
{
    m_pClient = new CRedisClient(strHost, nPort, {kRoomChannel, kWhisperPrefix + m_baProcess}, this);
    connect(m_pClient, &CRedisClient::Ready, this, &CRedisBackend::OnReady);
    connect(m_pClient, &CRedisClient::Lost, this, &CRedisBackend::OnLost);
    connect(m_pClient, &CRedisClient::Message, this, &CRedisBackend::OnMessage);
    connect(m_pHeartbeat, &QTimer::timeout, this, &CRedisBackend::OnHeartbeat);
}

CRedisBackend::~CRedisBackend()
{
    // Nobody is left to answer.
    m_mapAfterEvent.clear();
    m_mapSayDone.clear();
}

void CRedisBackend::Start()
{
    emit LogLine("cluster: connecting to Redis at " + m_pClient->Describe().toUtf8());
    m_pClient->Start();
}

void CRedisBackend::OnReady()
{
    if (m_state == State::Released)
        return;
    emit LogLine("cluster: connected to Redis at " + m_pClient->Describe().toUtf8());
    // Loaded ahead of everything else on this connection, so that the
    // scripts can be run by their digest from now on.
    for (const char* pszScript : kScripts)
        m_pClient->Command({"SCRIPT", "LOAD", pszScript});
    if (!m_baStaleSession.isEmpty())
    {
        // The members of the session Redis was lost under are gone: the rest
        // of the room hears it now rather than when the heartbeat runs out.
        RunScript(RedisScripts::kRelease, {m_baStaleSession}, [](std::optional<long long>) {});
        m_baStaleSession.clear();
    }
    m_baSession = m_baProcess + '.' + QByteArray::number(++m_nSessionCount);
    m_state = State::Joining;
    m_vEarlyEvents.clear();
    m_mapMembers.clear();
    m_mapByKey.clear();
    m_pClient->Command(
        {"EVAL", RedisScripts::kRegister, "0", m_baSession, QByteArray::number(kHeartbeatTtlMs)},
        [this](const redisReply* pReply) {
            if (pReply)
                OnRegistered(pReply);
        });
}

void CRedisBackend::OnRegistered(const redisReply* pReply)
{
    if (m_state != State::Joining)
        return;
    if (pReply->type != REDIS_REPLY_ARRAY || pReply->elements != 2
        || pReply->element[0]->type != REDIS_REPLY_INTEGER
        || pReply->element[1]->type != REDIS_REPLY_ARRAY || pReply->element[0]->integer < 0
        || pReply->element[1]->elements > size_t(kMaxMembers))
    {
        Fault(QStringLiteral("unexpected answer to joining the cluster"));
        return;
    }
    const redisReply* pEntries = pReply->element[1];
    for (size_t i = 0; i < pEntries->elements; ++i)
    {
        const redisReply* pEntry = pEntries->element[i];
        QList<QByteArray> listFields;
        long long nJoinSeq = 0;
        SMember member;
        if (pEntry->type != REDIS_REPLY_STRING
            || !SplitWords(QByteArray(pEntry->str, qsizetype(pEntry->len)), 3, listFields)
            || !ParseSeq(listFields[0], nJoinSeq) || !IsSession(listFields[1])
            || !ParseConn(listFields[2], member.nConn) || !Nick::IsValid(listFields[3]))
        {
            Fault(QStringLiteral("a member entry in Redis is malformed"));
            return;
        }
        member.baSession = listFields[1];
        member.baNick = listFields[3];
        const QByteArray baKey = Nick::Key(member.baNick);
        if (m_mapByKey.contains(baKey) || m_mapMembers.count(nJoinSeq))
        {
            Fault(QStringLiteral("a nick or join number is held twice in Redis"));
            return;
        }
        m_mapByKey.insert(baKey, nJoinSeq);
        m_mapMembers.emplace(nJoinSeq, std::move(member));
    }
    m_nLastSeq = pReply->element[0]->integer;

    // Events published after the snapshot came in before it; the older ones
    // are already part of it.
    std::vector<QByteArray> vEarly;
    vEarly.swap(m_vEarlyEvents);
    for (const QByteArray& baPayload : vEarly)
    {
        if (!HandleRoomEvent(baPayload))
            return;
    }
    m_state = State::Serving;
    m_pClient->ResetBackoff();
    m_pHeartbeat->start(kHeartbeatMs);
    emit LogLine("cluster: serving as node " + m_baSession + " with "
                 + QByteArray::number(qulonglong(m_mapMembers.size())) + " members in the room");
    emit AvailabilityChanged(true);
}

void CRedisBackend::OnHeartbeat()
{
    if (m_state != State::Serving)
        return;
    RunScript(RedisScripts::kHeartbeat, {m_baSession, QByteArray::number(kHeartbeatTtlMs)},
              [this](std::optional<long long> nResult) {
                  if (nResult && *nResult == 0 && m_state == State::Serving)
                      Fault(QStringLiteral("this node's heartbeat ran out and the cluster gave it up"));
              });
}

void CRedisBackend::OnLost(const QString& strWhy)
{
    emit LogLine("cluster: Redis unavailable: " + strWhy.toUtf8());
    if (m_state == State::Joining || m_state == State::Serving)
        m_baStaleSession = m_baSession;
    BecomeUnavailable();
}

void CRedisBackend::Fault(const QString& strWhy)
{
    // Rejoining from a fresh snapshot is the one way back to a state all
    // nodes agree on.
    m_pClient->Drop(strWhy);
}

void CRedisBackend::BecomeUnavailable()
{
    const bool bWasServing = m_state == State::Serving;
    if (m_state != State::Released)
        m_state = State::Connecting;
    m_pHeartbeat->stop();
    m_mapMembers.clear();
    m_mapByKey.clear();
    m_vEarlyEvents.clear();
    if (bWasServing)
        emit AvailabilityChanged(false);
    FlushWaiting();
}

void CRedisBackend::FlushWaiting()
{
    // What waited for an event that will not come now ends; the server has
    // already turned the peers away, so the answers reach nobody.
    std::multimap<long long, std::function<void()>> mapAfter;
    mapAfter.swap(m_mapAfterEvent);
    QHash<quint64, std::deque<Done>> mapSay;
    mapSay.swap(m_mapSayDone);
    for (auto& [nSeq, fn] : mapAfter)
        fn();
    for (auto& deq : mapSay)
    {
        for (Done& done : deq)
            done();
    }
}

void CRedisBackend::Release(Done done)
{
    const bool bLinked = m_state == State::Serving || m_state == State::Joining;
    m_state = State::Released;
    m_pHeartbeat->stop();
    if (!bLinked)
    {
        done();
        return;
    }
    emit LogLine("cluster: giving up node " + m_baSession);
    RunScript(RedisScripts::kRelease, {m_baSession}, [done](std::optional<long long>) { done(); });
}

void CRedisBackend::RunScript(const char* pszScript, const QList<QByteArray>& listArgs,
                              std::function<void(std::optional<long long>)> fn)
{
    auto pFn = std::make_shared<std::function<void(std::optional<long long>)>>(std::move(fn));
    auto onReply = [this, pFn](const redisReply* pReply) {
        if (!pReply)
        {
            (*pFn)(std::nullopt);
            return;
        }
        if (pReply->type != REDIS_REPLY_INTEGER)
        {
            emit LogLine("cluster: a script failed: "
                         + (pReply->type == REDIS_REPLY_ERROR ? QByteArray(pReply->str, qsizetype(pReply->len))
                                                              : QByteArray("not a number")));
            Fault(QStringLiteral("a script failed"));
            (*pFn)(std::nullopt);
            return;
        }
        (*pFn)(pReply->integer);
    };
    // By its digest; the whole text goes only when Redis has lost the script
    // since it was loaded (SCRIPT FLUSH), which loads it again.
    QList<QByteArray> listAll{"EVALSHA", ScriptSha(pszScript), "0"};
    listAll += listArgs;
    const bool bSent = m_pClient->Command(listAll, [this, pFn, onReply, listAll, pszScript](const redisReply* pReply) {
        if (pReply && pReply->type == REDIS_REPLY_ERROR
            && QByteArray::fromRawData(pReply->str, qsizetype(pReply->len)).startsWith("NOSCRIPT"))
        {
            QList<QByteArray> listEval = listAll;
            listEval[0] = "EVAL";
            listEval[1] = pszScript;
            if (!m_pClient->Command(listEval, onReply))
                (*pFn)(std::nullopt);
            return;
        }
        onReply(pReply);
    });
    if (!bSent)
        (*pFn)(std::nullopt);
}

void CRedisBackend::AfterEvent(long long nSeq, std::function<void()> fn)
{
    if (nSeq <= m_nLastSeq)
        fn();
    else
        m_mapAfterEvent.emplace(nSeq, std::move(fn));
}

void CRedisBackend::Join(quint64 nConn, const QByteArray& baNick, ClaimAnswer answer)
{
    RunScript(RedisScripts::kJoin,
              {m_baSession, QByteArray::number(nConn), Nick::Key(baNick), baNick},
              [this, answer](std::optional<long long> nResult) {
                  if (nResult && *nResult > 0)
                      AfterEvent(*nResult, [answer] { answer(Claimed); });
                  else
                  {
                      if (nResult && *nResult < 0)
                          Fault(QStringLiteral("the cluster gave this node up"));
                      answer(Taken);
                  }
              });
}

void CRedisBackend::Rename(quint64 nConn, const QByteArray& baOld, const QByteArray& baNew,
                           ClaimAnswer answer)
{
    RunScript(RedisScripts::kRename,
              {m_baSession, QByteArray::number(nConn), Nick::Key(baOld), Nick::Key(baNew), baNew},
              [this, answer](std::optional<long long> nResult) {
                  if (nResult && *nResult > 0)
                      AfterEvent(*nResult, [answer] { answer(Claimed); });
                  else
                  {
                      if (nResult && *nResult == -1)
                          Fault(QStringLiteral("the cluster gave this node up"));
                      else if (nResult && *nResult == -2)
                          Fault(QStringLiteral("a member of this node is missing in Redis"));
                      answer(Taken);
                  }
              });
}

void CRedisBackend::Say(quint64 nConn, const QByteArray& baNick, const QByteArray& baText, Done done)
{
    // Every node drops a say it cannot relay as one line; this node's own
    // would then never come back to end the command.
    if (!IsRelayableText(baText))
    {
        done();
        return;
    }
    const QByteArray baEvent =
        "0 S " + m_baSession + ' ' + QByteArray::number(nConn) + ' ' + baNick + ' ' + baText;
    if (m_state != State::Serving || !m_pClient->Command({"PUBLISH", kRoomChannel, baEvent}))
    {
        done();
        return;
    }
    // Several says of one connection may be on their way. Every command goes
    // on the one command connection, which Redis runs in order, and Redis
    // hands a channel's messages to each subscriber in the order it ran the
    // PUBLISHes: they come back here, and reach every node, in the order
    // they were said, which is the order of these Dones.
    m_mapSayDone[nConn].push_back(std::move(done));
}

void CRedisBackend::Leave(quint64 nConn, const QByteArray& baNick, bool bDisconnected, Done done)
{
    RunScript(RedisScripts::kLeave,
              {m_baSession, QByteArray::number(nConn), Nick::Key(baNick), bDisconnected ? "D" : "B"},
              [this, done](std::optional<long long> nResult) {
                  // -2: the member is already gone (its node was given up).
                  if (nResult && *nResult > 0)
                      AfterEvent(*nResult, done);
                  else
                      done();
              });
}

void CRedisBackend::Whisper(const QByteArray& baFrom, const QByteArray& baTarget,
                            const QByteArray& baText, FoundAnswer answer)
{
    const QByteArray baKey = Nick::Key(baTarget);
    const SMember* pMember = FindByKey(baKey);
    if (!pMember)
    {
        answer(false);
        return;
    }
    if (const std::optional<quint64> nLocal = LocalConn(*pMember))
    {
        if (m_pListener)
            m_pListener->DeliverWhisper(*nLocal, baFrom, baText);
        answer(true);
        return;
    }
    // Only the target's node hears it. Answering once Redis has taken it keeps
    // it ahead of whatever the sender says next.
    const QByteArray baChannel = kWhisperPrefix + pMember->baSession.left(kProcessIdLength);
    const QByteArray baMessage =
        "W " + QByteArray::number(pMember->nConn) + ' ' + baKey + ' ' + baFrom + ' ' + baText;
    if (!m_pClient->Command({"PUBLISH", baChannel, baMessage},
                            [answer](const redisReply*) { answer(true); }))
        answer(true);
}

void CRedisBackend::List(ListAnswer answer)
{
    QList<QByteArray> listNicks;
    listNicks.reserve(qsizetype(m_mapMembers.size()));
    for (const auto& [nSeq, member] : m_mapMembers)
        listNicks << member.baNick;
    answer(listNicks);
}

std::optional<quint64> CRedisBackend::LocalConn(const SMember& member) const
{
    if (m_state == State::Serving && member.baSession == m_baSession)
        return member.nConn;
    return std::nullopt;
}

const CRedisBackend::SMember* CRedisBackend::FindByKey(const QByteArray& baKey) const
{
    const auto it = m_mapByKey.constFind(baKey);
    if (it == m_mapByKey.constEnd())
        return nullptr;
    const auto itMember = m_mapMembers.find(it.value());
    return itMember == m_mapMembers.end() ? nullptr : &itMember->second;
}

void CRedisBackend::OnMessage(const QByteArray& baChannel, const QByteArray& baPayload)
{
    if (m_state == State::Connecting)
        return;
    if (baChannel == kRoomChannel)
    {
        if (m_state == State::Joining)
        {
            if (qsizetype(m_vEarlyEvents.size()) >= kMaxEarlyEvents)
                Fault(QStringLiteral("too many events before the snapshot"));
            else
                m_vEarlyEvents.push_back(baPayload);
            return;
        }
        HandleRoomEvent(baPayload);
    }
    else if (m_state == State::Serving)
    {
        HandleWhisper(baPayload);
    }
}

bool CRedisBackend::HandleRoomEvent(const QByteArray& baPayload)
{
    QList<QByteArray> listWords;
    if (!SplitWords(baPayload, 4, listWords) || listWords[1].size() != 1)
    {
        DropMalformed("room event");
        return true;
    }
    long long nSeq = 0;
    quint64 nConn = 0;
    const char cKind = listWords[1][0];
    if (!ParseSeq(listWords[0], nSeq) || !IsSession(listWords[2]) || !ParseConn(listWords[3], nConn))
    {
        DropMalformed("room event");
        return true;
    }
    if (cKind == 'S')
    {
        // SESSION CONN then "NICK TEXT"; changes nothing, so has no number.
        const QByteArray& baRest = listWords[4];
        const qsizetype nBlank = baRest.indexOf(' ');
        const QByteArray baNick = nBlank < 0 ? QByteArray() : baRest.left(nBlank);
        const QByteArray baText = nBlank < 0 ? QByteArray() : baRest.mid(nBlank + 1);
        if (nSeq != 0 || !Nick::IsValid(baNick) || !IsRelayableText(baText))
        {
            DropMalformed("say event");
            return true;
        }
        if (m_state != State::Serving)
            return true;
        const bool bOwn = listWords[2] == m_baSession;
        SRoomEvent event;
        event.nKind = SRoomEvent::Say;
        if (bOwn)
            event.nLocalConn = nConn;
        event.baNick = baNick;
        event.baText = baText;
        if (m_pListener)
            m_pListener->ApplyEvent(event);
        if (bOwn)
        {
            const auto it = m_mapSayDone.find(nConn);
            if (it != m_mapSayDone.end() && !it->empty())
            {
                Done done = std::move(it->front());
                it->pop_front();
                if (it->empty())
                    m_mapSayDone.erase(it);
                done();
            }
        }
        return true;
    }
    if (cKind != 'J' && cKind != 'N' && cKind != 'B' && cKind != 'D')
    {
        DropMalformed("room event");
        return true;
    }
    if (nSeq <= m_nLastSeq)
        return true;   // already part of the snapshot
    if (nSeq != m_nLastSeq + 1)
    {
        Fault(QStringLiteral("room events were lost"));
        return false;
    }
    QList<QByteArray> listFields{listWords[2], listWords[3]};
    listFields += listWords[4].split(' ');
    if (!ApplyStateEvent(nSeq, cKind, listFields))
    {
        Fault(QStringLiteral("a room event does not fit the member list"));
        return false;
    }
    return true;
}

bool CRedisBackend::ApplyStateEvent(long long nSeq, char cKind, const QList<QByteArray>& listFields)
{
    // listFields: SESSION CONN and the kind's own words.
    const QByteArray& baSession = listFields[0];
    quint64 nConn = 0;
    ParseConn(listFields[1], nConn);
    const QByteArray baNick = listFields.value(2);
    if (!Nick::IsValid(baNick))
        return false;
    const QByteArray baKey = Nick::Key(baNick);
    SRoomEvent event;
    event.baNick = baNick;
    auto isHolder = [&](const SMember* pMember) {
        return pMember && pMember->baSession == baSession && pMember->nConn == nConn;
    };

    switch (cKind)
    {
    case 'J':
    {
        if (listFields.size() != 3 || m_mapByKey.contains(baKey)
            || m_mapMembers.size() >= size_t(kMaxMembers))
            return false;
        m_mapByKey.insert(baKey, nSeq);
        m_mapMembers.emplace(nSeq, SMember{baSession, nConn, baNick});
        event.nKind = SRoomEvent::Join;
        break;
    }
    case 'N':
    {
        if (listFields.size() != 4 || !Nick::IsValid(listFields[3]))
            return false;
        const QByteArray& baNew = listFields[3];
        const QByteArray baNewKey = Nick::Key(baNew);
        const auto it = m_mapByKey.constFind(baKey);
        if (it == m_mapByKey.constEnd() || !isHolder(FindByKey(baKey))
            || (baNewKey != baKey && m_mapByKey.contains(baNewKey)))
            return false;
        const long long nJoinSeq = it.value();
        m_mapByKey.remove(baKey);
        m_mapByKey.insert(baNewKey, nJoinSeq);
        m_mapMembers[nJoinSeq].baNick = baNew;
        event.nKind = SRoomEvent::Nick;
        event.baNewNick = baNew;
        break;
    }
    case 'B':
    case 'D':
    {
        if (listFields.size() != 3 || !isHolder(FindByKey(baKey)))
            return false;
        m_mapMembers.erase(m_mapByKey.take(baKey));
        event.nKind = cKind == 'B' ? SRoomEvent::Bye : SRoomEvent::Disconnect;
        break;
    }
    default:
        return false;
    }
    m_nLastSeq = nSeq;
    if (m_state == State::Serving)
    {
        if (baSession == m_baSession)
            event.nLocalConn = nConn;
        if (m_pListener)
            m_pListener->ApplyEvent(event);
        // What waited for this event (the answer to its own command) runs now.
        while (!m_mapAfterEvent.empty() && m_mapAfterEvent.begin()->first <= nSeq)
        {
            auto node = m_mapAfterEvent.extract(m_mapAfterEvent.begin());
            node.mapped()();
        }
    }
    return true;
}

void CRedisBackend::DropMalformed(const char* pszWhat)
{
    // None of our nodes sends these: somebody else writes to our channels.
    // Ignoring them keeps the room going; a state event that really was lost
    // shows as a gap in the numbers and makes the node join again.
    ++m_nMalformed;
    if (m_nMalformed <= kMaxLoggedMalformed)
        emit LogLine(QByteArray("cluster: a malformed ") + pszWhat + " from Redis was dropped");
    if (m_nMalformed == kMaxLoggedMalformed)
        emit LogLine("cluster: further malformed messages not logged");
}

void CRedisBackend::HandleWhisper(const QByteArray& baPayload)
{
    // "W CONN KEY FROM TEXT"
    QList<QByteArray> listWords;
    quint64 nConn = 0;
    if (!SplitWords(baPayload, 4, listWords) || listWords[0] != "W" || !ParseConn(listWords[1], nConn)
        || !Nick::IsValid(listWords[3]) || !IsRelayableText(listWords[4]))
    {
        DropMalformed("whisper");
        return;
    }
    // Delivered only if that connection still holds the nick it was sent to.
    const SMember* pMember = FindByKey(listWords[2]);
    if (!pMember || pMember->baSession != m_baSession || pMember->nConn != nConn)
        return;
    if (m_pListener)
        m_pListener->DeliverWhisper(nConn, listWords[3], listWords[4]);
}
