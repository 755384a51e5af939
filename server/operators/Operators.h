// What operators do to a running server, and the rules they set: nicks that
// belong to a key, bans, and the commands of the control socket (who, kick,
// ban, release, announce). It stands between the server and its room as the
// gate of connections and of nicks, and keeps owners and bans in the state
// directory when there is one.
#pragma once

#include "server/AdmissionGate.h"
#include "server/operators/BanList.h"
#include "server/operators/OperatorShare.h"
#include "server/operators/OwnerBook.h"
#include "server/ops/EventTimer.h"
#include "server/room/NickGate.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CChatServer;
class CServerLog;
class CStateWriter;
struct event_base;

class COperators : public IAdmissionGate, public INickGate
{
public:
    // Bounds of operators' text: an announcement, and a kick's or ban's reason.
    static constexpr size_t kMaxAnnounce = 1000;
    static constexpr size_t kMaxReason = CBanList::kMaxReason;

    struct SSettings
    {
        // Seconds an ownership lasts after its nick was last held; 0: no ownership.
        int64_t nOwnershipSeconds = 0;
        // Where owners and bans are kept; empty: for the run only.
        std::string strStateDir;
    };

    struct SAnswer
    {
        bool bOk = false;
        std::string strText;  // for people: lines, each ending in '\n'
        std::string strJson;  // for scripts: one JSON value and '\n'
    };

    COperators(event_base* pBase, CChatServer& server, CServerLog& log, SSettings settings);
    ~COperators() override;
    COperators(const COperators&) = delete;
    COperators& operator=(const COperators&) = delete;

    // Reads the state directory, if any, and sets the server's gates; false
    // with strError when the state cannot be used (the server must not start).
    bool Start(std::string& strError);

    // In a cluster: where owners and bans are shared; set before Start.
    void SetShare(IOperatorShare* pShare) { m_pShare = pShare; }

    // Runs one command (its words, as drovikctl was given them) for the
    // operator with user id nUid; done gets the answer, later or at once.
    using AnswerFn = std::function<void(const SAnswer& answer)>;
    void Run(const std::vector<std::string>& vArgs, uint32_t nUid, AnswerFn done);

    // What the share tells of the cluster: one nick's owner (null: none),
    // every owner, every ban (matching connections of this node are closed).
    void MirrorOwner(const std::string& strNickKey, const SOwner* pOwner);
    void MirrorOwners(const std::vector<std::pair<std::string, SOwner>>& vOwners);
    void MirrorBans(const std::vector<SBan>& vBans);
    // Kicks this node's member holding strNick; false when none does.
    bool KickLocal(const std::string& strNick, const std::string& strReason);
    // This node's connections as who shows them.
    std::vector<SWhoRow> LocalRows() const;

    // Its families for the metrics endpoint.
    std::string RenderMetrics() const;

    bool MayServe(const CClientConnection& conn, std::string& strNotice) override;
    bool MayHold(uint64_t nConn, std::string_view nick, std::string& strNotice) override;
    void Held(uint64_t nConn, const std::string& strNick) override;
    void Released(uint64_t nConn, const std::string& strNick) override;

    const COwnerBook& GetOwners() const { return m_owners; }
    const CBanList& GetBans() const { return m_bans; }

private:
    enum EAction
    {
        Who,
        Kick,
        BanAdd,
        BanList,
        BanRemove,
        Release,
        Announce,
        ActionCount
    };
    static const char* ActionLabel(size_t nAction);

    void DoWho(AnswerFn done);
    void DoKick(const std::vector<std::string>& vArgs, uint32_t nUid, AnswerFn done);
    void DoBanAdd(const std::vector<std::string>& vArgs, uint32_t nUid, AnswerFn done);
    SAnswer DoBanList();
    void DoBanRemove(const std::vector<std::string>& vArgs, uint32_t nUid, AnswerFn done);
    void DoRelease(const std::vector<std::string>& vArgs, uint32_t nUid, AnswerFn done);
    SAnswer DoAnnounce(const std::vector<std::string>& vArgs, uint32_t nUid);
    static SAnswer WhoAnswer(const std::vector<SWhoRow>& vRows);
    // The ban is in the list now: its connections are closed, it is logged.
    SAnswer BanAdded(const SBan& ban, uint32_t nUid);
    // Closes the connections of this node that any ban matches; how many.
    int CloseAllMatching();
    // Closes the connections ban matches now; how many.
    int CloseMatching(const SBan& ban);

    static SAnswer Refuse(const std::string& strWhy);
    static SAnswer Done(const std::string& strText, const std::string& strJson);
    void LogAction(uint32_t nUid, const std::string& strWhat);
    // The state changed: it is saved within a second.
    void Changed() { m_bDirty = true; }
    // An operator's change: it is saved now, and done gets answer once it
    // is on disk (at once without a state directory).
    void AnswerSaved(AnswerFn done, SAnswer answer);
    // Hands the state to the writer; the number of that save, 0 when there
    // is no state directory.
    uint64_t Save();
    // On the loop: what came of save nSeq (and of every one before it).
    void Saved(uint64_t nSeq, bool bOk, const std::string& strError);
    void OnTick();
    static int64_t Now();

    struct SWaiting
    {
        uint64_t nSeq;
        AnswerFn done;
        SAnswer answer;
    };

    event_base* m_pBase;
    IOperatorShare* m_pShare = nullptr;
    CChatServer& m_server;
    CServerLog& m_log;
    SSettings m_settings;
    COwnerBook m_owners;
    CBanList m_bans;
    CEventTimer m_tick;
    int m_nTicks = 0;
    bool m_bDirty = false;
    bool m_bSaveFailed = false;
    // Saves off the loop; made with the first save.
    std::unique_ptr<CStateWriter> m_pWriter;
    // Answers to operators' changes not yet on disk, oldest first.
    std::vector<SWaiting> m_vWaiting;
    int64_t m_nFullLoggedAt = -1;
    std::array<uint64_t, ActionCount> m_aActions = {};
};
