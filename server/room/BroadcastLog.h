// What the room says to many at once, recorded once: each line with its
// audience (every participant, or every joined one), in the room's order.
//
// Handing a line said to 2,000 members to each of their queues costs the
// thread that runs the room 2,000 steps; recording it here costs one. Each
// participant keeps a cursor into the log (CBroadcastCursor): the entries it
// has taken, and the audiences it is in. What it has not taken yet is its
// output all the same: its bytes are known from running sums, so the rules
// that read a connection's output see what they would see with every copy
// queued. A participant takes what is for it, in order, before anything else
// reaches it (a line to it alone, a change to its audiences): so it gets
// exactly the lines, and in exactly the order, that handing each line to
// every member at once would have given. The rest it takes when its output
// is written, on whichever thread writes it.
//
// References: when a line is added, its count is raised by the number of
// participants in its audience (on the thread that owns the lines), and each
// of them takes one of those without touching the count. Taking entries on
// several threads at once therefore changes nothing that they share; the log
// and the lines' bytes are only read meanwhile.
//
// Entries are numbered from the log's start for good; Clear forgets those
// recorded so far, once every participant has taken what was for it.
// A participant must leave its audiences (CBroadcastCursor::Leave) before
// it goes, so the log must outlive the participants.
#pragma once

#include "server/room/SharedLine.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class CBroadcastLog
{
public:
    // The audiences, as bits: a participant is in a set of them, an entry
    // is for one. Everybody joined is in the room as well.
    static constexpr uint8_t kEveryone = 1;
    static constexpr uint8_t kJoined = 2;

    CBroadcastLog() = default;
    CBroadcastLog(const CBroadcastLog&) = delete;
    CBroadcastLog& operator=(const CBroadcastLog&) = delete;

    // Participants in nAudience (kEveryone or kJoined).
    uint32_t GetMembers(uint8_t nAudience) const { return m_anMembers[Index(nAudience)]; }
    // Records line for every participant in nAudience now; the count of
    // them, which have each been given a reference to take.
    uint32_t Add(CSharedLine line, uint8_t nAudience);
    // Told with the number of references handed out, after each Add.
    void SetOnAdd(std::function<void(uint32_t nRefs)> fn) { m_fnAdded = std::move(fn); }

    bool IsEmpty() const { return m_vEntries.empty(); }
    // The number the next entry gets.
    uint64_t GetEnd() const { return m_nBase + m_vEntries.size(); }
    // Forgets the entries recorded so far (dropping the log's own
    // references): every participant must have taken its own.
    void Clear();

private:
    friend class CBroadcastCursor;
    struct SEntry
    {
        CSharedLine line;
        uint8_t nAudience;
        // What the entries before this one came to, for each audience.
        uint32_t anCountBefore[2];
        int64_t anBytesBefore[2];
    };
    static size_t Index(uint8_t nAudience) { return nAudience == kJoined ? 1 : 0; }
    // nOld and nNew are sets of audiences.
    void Move(uint8_t nOld, uint8_t nNew);
    // The first entry of those numbered nFrom and on that the log still holds.
    size_t Offset(uint64_t nFrom) const { return nFrom <= m_nBase ? 0 : size_t(nFrom - m_nBase); }

    std::vector<SEntry> m_vEntries;
    uint64_t m_nBase = 0;
    uint32_t m_anMembers[2] = {0, 0};
    uint32_t m_anCount[2] = {0, 0};
    int64_t m_anBytes[2] = {0, 0};
    std::function<void(uint32_t)> m_fnAdded;
};

// One participant's place in the log: the entries before it are taken (or
// were not for it), and the audiences it is in; one word, as every
// connection has one. The log is handed to each call, and the participant
// leaves it (Leave) before it goes.
class CBroadcastCursor
{
public:
    // In no audience: its place is set when it enters one.
    CBroadcastCursor() = default;

    uint8_t GetAudience() const { return uint8_t(m_nState & kAudienceMask); }
    // Enters exactly the audiences of nAudience from the log's end on; what
    // it had not taken must have been taken first.
    void SetAudience(CBroadcastLog& log, uint8_t nAudience)
    {
        assert(GetPending(log) == 0);
        log.Move(GetAudience(), nAudience);
        m_nState = log.GetEnd() << kAudienceBits | nAudience;
    }
    // Drops what it has not taken (releasing their references) and leaves
    // its audiences.
    void Leave(CBroadcastLog& log)
    {
        Take(log, [](CSharedLine&&) {});
        SetAudience(log, 0);
    }

    // The entries for it not yet taken, and their bytes.
    uint32_t GetPending(const CBroadcastLog& log) const
    {
        return Sum(log, &CBroadcastLog::SEntry::anCountBefore, log.m_anCount);
    }
    int64_t GetPendingBytes(const CBroadcastLog& log) const
    {
        return Sum(log, &CBroadcastLog::SEntry::anBytesBefore, log.m_anBytes);
    }

    // Calls fn(CSharedLine&&) with a reference to each line for it not yet
    // taken, in order, and moves to the end; the number of lines.
    template <typename Fn>
    uint32_t Take(const CBroadcastLog& log, Fn&& fn)
    {
        const uint32_t nPending = GetPending(log);
        const uint8_t nAudience = GetAudience();
        if (nPending > 0)
        {
            const std::vector<CBroadcastLog::SEntry>& vEntries = log.m_vEntries;
            for (size_t i = log.Offset(GetNext()); i < vEntries.size(); ++i)
            {
                if (vEntries[i].nAudience & nAudience)
                    fn(CSharedLine(vEntries[i].line, CSharedLine::kReserved));
            }
        }
        m_nState = log.GetEnd() << kAudienceBits | nAudience;
        return nPending;
    }

private:
    static constexpr int kAudienceBits = 2;
    static constexpr uint64_t kAudienceMask = (uint64_t(1) << kAudienceBits) - 1;
    uint64_t GetNext() const { return m_nState >> kAudienceBits; }

    template <typename T>
    T Sum(const CBroadcastLog& log, T (CBroadcastLog::SEntry::*pBefore)[2], const T (&anTotal)[2]) const
    {
        const uint8_t nAudience = GetAudience();
        if (nAudience == 0)
            return 0;
        const size_t nOffset = log.Offset(GetNext());
        if (nOffset >= log.m_vEntries.size())
            return 0;
        const CBroadcastLog::SEntry& first = log.m_vEntries[nOffset];
        T nSum = anTotal[0] - (first.*pBefore)[0];
        if (nAudience & CBroadcastLog::kJoined)
            nSum += anTotal[1] - (first.*pBefore)[1];
        return nSum;
    }

    // The number of the next entry to look at, and the audiences below it.
    uint64_t m_nState = 0;
};
