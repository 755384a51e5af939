// Which key owns which nick, and since when nobody has used it. A nick is
// owned by the first key that holds it while nobody owns it; the ownership
// lapses once its owner has not held the nick for the ownership's length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct SOwner
{
    std::string strNick;    // as it was last held
    std::string strKey;     // the owner's key fingerprint
    int64_t nLastHeld = 0;  // seconds since the epoch
    uint64_t nHeldBy = 0;   // the connection of this server holding it now, or 0
    // Held on another node of a cluster, which said so at nLastHeld.
    bool bHeldElsewhere = false;
    // Orders changes within one second (which nick a key gave up longest ago).
    uint64_t nSeq = 0;
};

class COwnerBook
{
public:
    // Nicks one key may own at once: a key that takes another past this
    // gives up the one it held longest ago. Stops one key from locking
    // names by the thousand with NICK after NICK.
    static constexpr size_t kMaxPerKey = 8;
    // Owners in all: past this, a nick nobody owns can still be taken but
    // does not become owned (logged), until ownerships lapse or are released.
    static constexpr size_t kMaxOwners = 100000;
    // A nick held on another node that has not said so again for this long
    // (the node is gone) counts as let go when it last did.
    static constexpr int64_t kHeldElsewhereSlack = 120;

    // nLength: seconds an ownership lasts after its nick was last held.
    void SetLength(int64_t nSeconds) { m_nLength = nSeconds; }
    int64_t GetLength() const { return m_nLength; }

    // The live owner of nick, or null.
    const SOwner* Find(std::string_view nick, int64_t nNow) const;
    // strKey's connection nConn holds nick now: it becomes or stays its
    // owner, unless someone else owns it. False when it could not be
    // recorded because the book is full.
    // pEvicted, when given, is set to the key of a nick the key gave up for it.
    bool Hold(std::string_view nick, const std::string& strKey, uint64_t nConn, int64_t nNow,
              std::string* pEvicted = nullptr);
    // nConn no longer holds nick.
    void Let(std::string_view nick, uint64_t nConn, int64_t nNow);
    // Ends nick's ownership; false when nobody owned it.
    bool Release(std::string_view nick);
    // Drops lapsed ownerships and marks the held ones as held now; whether
    // anything changed that is worth saving.
    bool Sweep(int64_t nNow);

    // Restores one from the state (Hold's rules do not apply).
    void Restore(SOwner owner);
    // A cluster's word on one nick (by its key): its owner, or none. Whether
    // a connection of this server holds it is kept.
    void Mirror(const std::string& strNickKey, const SOwner* pOwner);
    void Clear() { m_mapOwners.clear(); }
    // The owner under the nick's key, lapsed or not; null when none.
    const SOwner* FindByKey(const std::string& strNickKey) const;
    // Every owner, by nick.
    std::vector<const SOwner*> GetOwners() const;
    // Every owner, copied, in no order.
    std::vector<SOwner> Copy() const;
    size_t GetCount() const { return m_mapOwners.size(); }

private:
    bool Lapsed(const SOwner& owner, int64_t nNow) const;

    int64_t m_nLength = 0;
    uint64_t m_nSeq = 0;
    std::unordered_map<std::string, SOwner> m_mapOwners;  // by Nick::Key
};
