// The room's rules, written once: what each command line does, which errors
// it answers, who hears what and in which words. Shared state (nicks, join
// order) and the order of events belong to the backend; the room applies the
// events the backend hands back, whether it runs alone or in a cluster.
#pragma once

#include "protocol/LineProtocol.h"
#include "server/room/BroadcastLog.h"
#include "server/room/RoomBackend.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class INickGate;
class IRoomParticipant;
class CServerLog;
class CSharedLine;

class CChatRoom : public IRoomListener
{
public:
    // SAYs of one connection on their way through the backend at once, and
    // the text of all of them on this server: past either bound the
    // connection's input is held until its next SAY is done.
    static constexpr int kMaxSaysInFlight = 64;
    static constexpr size_t kMaxSayBytesInFlight = 1024 * 1024;

    CChatRoom(IRoomBackend* pBackend, CServerLog* pLog);
    ~CChatRoom() override;

    // A new peer: it is welcomed and hears the room's news from now on. It
    // stays the caller's, and must be removed before it goes.
    void AddParticipant(IRoomParticipant* pConn);
    // A peer whose connection ended: its nick, if any, is given up as a disconnect.
    void RemoveParticipant(IRoomParticipant* pConn);

    // Runs a line, or keeps it until the peer's pending SAY is done; the
    // command it names either way, none for an empty line (which is ignored).
    std::optional<Protocol::ECommand> HandleLine(IRoomParticipant* pConn, std::string_view line);
    // A line past the length bound, which is not run.
    void HandleTooLong(IRoomParticipant* pConn);

    // Tells every peer DOWN; the peers are sent nothing after it.
    void AnnounceDown();

    // Asked before any nick is claimed, and told of nicks held and given up;
    // none by default. Set before the first participant comes.
    void SetGate(INickGate* pGate) { m_pGate = pGate; }
    // The name the server speaks under to the room; no member may hold it.
    static constexpr const char* kServerNick = "operator";
    // A line from the server to everybody joined, on every node, as a SAY
    // of kServerNick; text must be relayable (no line break, within bounds).
    void Announce(std::string_view text);
    // The id of this server's member holding nick, or 0.
    uint64_t FindByNick(std::string_view nick) const;
    // The nick the peer on nConn holds; empty when none.
    std::string NickOf(uint64_t nConn) const;

    // Peers of this server that have joined.
    size_t GetJoinedCount() const { return m_vJoined.size(); }

    // What the room has said to many peers and they have not all taken yet.
    CBroadcastLog& GetBroadcasts() { return m_broadcasts; }

    // "#id" or "#id (nick)", for the log.
    std::string Who(const IRoomParticipant* pConn) const;

    void ApplyEvent(const SRoomEvent& event) override;
    void DeliverWhisper(uint64_t nConn, std::string_view from, std::string_view text) override;

private:
    struct SPeer
    {
        IRoomParticipant* pConn = nullptr;
        std::string strNick;    // empty while not joined
        int nSaying = 0;        // SAYs on their way through the backend
        bool bSayHold = false;  // input held for a bound on them
        // The line that waits until they are all done (empty for a line past
        // the length bound); input is held meanwhile.
        std::optional<std::string> optWaiting;
    };

    void DoList(IRoomParticipant* pConn);
    void DoJoin(IRoomParticipant* pConn, std::string_view nick);
    void DoNick(IRoomParticipant* pConn, std::string_view nick);
    void DoSay(IRoomParticipant* pConn, std::string_view text);
    void DoWhisper(IRoomParticipant* pConn, std::string_view rest);
    void DoBye(IRoomParticipant* pConn);
    void Rename(IRoomParticipant* pConn, std::string_view nick);
    // Anything but a SAY of a joined peer runs only once the peer's SAYs are
    // done, so that it is never answered ahead of their echoes: true when the
    // line was kept for then.
    bool WaitForSays(IRoomParticipant* pConn, std::string_view line);
    void SayDone(uint64_t nConn, size_t nBytes);

    // Holds the peer's input until the answer comes; the answer runs only if
    // the peer is still there.
    template <typename Fn>
    auto Answer(IRoomParticipant* pConn, Fn fn);

    SPeer* Find(uint64_t nConn);
    const SPeer* Find(uint64_t nConn) const;
    bool IsJoined(const IRoomParticipant* pConn) const;
    const std::string& NickOf(const IRoomParticipant* pConn) const;

    // text, the name not found, goes only with NoSuchUser.
    void SendError(IRoomParticipant* pConn, Protocol::EError nError, std::string_view text = {});
    void Send(IRoomParticipant* pConn, std::string_view line);
    void SendToAll(std::string_view line);
    // bTimed: the line tells how long until its last copy is written.
    void SendToJoined(std::string_view line, bool bTimed = false);
    void Log(std::string_view line);

    // Whether the gate lets pConn claim nick; tells it why not when it does not.
    bool MayHold(IRoomParticipant* pConn, std::string_view nick);

    IRoomBackend* m_pBackend;
    CServerLog* m_pLog;
    INickGate* m_pGate = nullptr;
    bool m_bDown = false;
    size_t m_nSayBytes = 0;  // text of the SAYs on their way
    CBroadcastLog m_broadcasts;
    std::unordered_map<uint64_t, SPeer> m_mapPeers;
    std::vector<IRoomParticipant*> m_vJoined;  // in the order they joined
};
