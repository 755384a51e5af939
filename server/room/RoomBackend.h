// Where the room's shared state lives and where its events go.
//
// The room (CChatRoom) holds the rules; a backend holds what must be one for
// every server that serves the room: which nick is held by whom, who has
// joined and in which order, and the one order of the room's events. Alone,
// CLocalBackend keeps all of it in this process; in a cluster a backend keeps
// it in a shared store and several servers run the same room on top of it.
//
// Contract, for every implementation:
// - Members are named by the id of their connection on this node (a uint64_t);
//   a backend that spans nodes makes those names unique itself and hands back
//   in events only the ids of members that live on this node.
// - Nicks are compared by Nick::Key. A nick is held by at most one member in
//   the whole room; a member may claim a nick it already holds (another
//   letter case or a look-alike of it, or JOIN with the own nick).
// - Join, Rename and Leave change the shared state atomically and publish the
//   matching event; Say publishes one. Every node's listener gets every event
//   through ApplyEvent, in one order that is the same on every node, and the
//   room changes its local view of members only there. An event is applied
//   on this node before the Done of the operation that published it runs.
// - Each operation's Done (or answer) is called exactly once, later or from
//   inside the call, on the event-loop thread. Done is still called when the
//   member's connection has gone meanwhile; the room looks its connection up
//   again by id. A backend that is destroyed with operations still open may
//   answer them from its destructor.
// - The room may call Say for one connection again before the Done of its
//   previous Say (a bounded number of them). The backend publishes them in
//   the order of the calls, so every node applies them in that order, and
//   calls their Dones in that order. Any other operation for a connection
//   is called only once all its Says are done, and nothing more is called
//   for that connection until its answer (the room holds the connection's
//   input meanwhile); the one exception is Leave for a connection that has
//   gone, which may come while its operations are still open.
// - Whisper reaches only its target's node, through DeliverWhisper there.
// - List answers the nicks of every joined member, in the order they joined.
// - Nothing in a backend may block the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SRoomEvent
{
    enum Kind
    {
        Join,        // strNick joined
        Nick,        // strNick is now called strNewNick
        Say,         // strNick said strText
        Bye,         // strNick left, its connection stays
        Disconnect,  // strNick's connection ended
    };

    Kind nKind = Say;
    // The member's connection when it lives on this node.
    std::optional<uint64_t> nLocalConn;
    std::string strNick;
    std::string strNewNick;
    std::string strText;
};

class IRoomListener
{
public:
    virtual ~IRoomListener() = default;

    virtual void ApplyEvent(const SRoomEvent& event) = 0;
    // A whisper, from the nick from, for the member of this node on connection nConn.
    virtual void DeliverWhisper(uint64_t nConn, std::string_view from, std::string_view text) = 0;
};

class IRoomBackend
{
public:
    enum ClaimResult
    {
        Claimed,
        Taken,  // held by another member
    };
    using Done = std::function<void()>;
    using ClaimAnswer = std::function<void(ClaimResult)>;
    using FoundAnswer = std::function<void(bool bFound)>;
    using ListAnswer = std::function<void(const std::vector<std::string>& vNicks)>;

    virtual ~IRoomBackend() = default;

    // The room that applies the events; set once, before any other call.
    virtual void SetListener(IRoomListener* pListener) = 0;

    // Claims nick for a member that has not joined, adds it at the end of
    // the join order and publishes Join.
    virtual void Join(uint64_t nConn, const std::string& strNick, ClaimAnswer answer) = 0;
    // Claims strNew for a joined member, frees strOld, keeps its place in the
    // join order and publishes Nick.
    virtual void Rename(uint64_t nConn, const std::string& strOld, const std::string& strNew, ClaimAnswer answer) = 0;
    virtual void Say(uint64_t nConn, const std::string& strNick, std::string_view text, Done done) = 0;
    // Frees whatever nick the member holds, takes it out of the join order and
    // publishes Bye, or Disconnect when bDisconnected (then nobody waits for
    // done); strNick is the nick the room knows it by.
    virtual void Leave(uint64_t nConn, const std::string& strNick, bool bDisconnected, Done done) = 0;
    // Sends to the member holding target; false when nobody holds it.
    virtual void Whisper(const std::string& strFrom, std::string_view target, std::string_view text,
                         FoundAnswer answer) = 0;
    virtual void List(ListAnswer answer) = 0;

    // Called once as the server stops, after its last connection is gone:
    // gives up whatever this node still holds in the shared state. The
    // server exits once done has run.
    virtual void Release(Done done) { done(); }
};
