// The cost of keeping a single server's owners and bans at their bounds:
// the text of the state file, and a whole save (text, write, fsync, rename),
// and the parts of it: the snapshot the event loop takes, the text and the
// write the writer thread makes of it.
#include "server/operators/BanList.h"
#include "server/operators/OwnerBook.h"
#include "server/operators/StateFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {
double Ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string Key(size_t n)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string str(64, '0');
    for (size_t i = 0; i < 64; ++i)
        str[i] = kHex[(n * 2654435761u + i * 40503u) >> (i % 8) & 15];
    return str;
}

// Median and worst of nRuns runs of fn, in ms.
template <typename Fn>
void Report(const char* pszWhat, int nRuns, Fn fn)
{
    std::vector<double> v;
    for (int i = 0; i < nRuns; ++i)
    {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        v.push_back(Ms(std::chrono::steady_clock::now() - t0));
    }
    std::sort(v.begin(), v.end());
    std::printf("%-40s median %8.2f ms   worst %8.2f ms   (%d runs)\n", pszWhat, v[v.size() / 2], v.back(), nRuns);
}
}  // namespace

int main(int argc, char** argv)
{
    std::string strDir;
    if (argc > 1)
        strDir = argv[1];
    else
    {
        char aTemplate[] = "/tmp/bench-statefile-XXXXXX";
        if (!::mkdtemp(aTemplate))
        {
            std::perror("mkdtemp");
            return 1;
        }
        strDir = aTemplate;
    }

    COwnerBook owners;
    owners.SetLength(90 * 86400);
    const int64_t nNow = 1'800'000'000;
    for (size_t i = 0; i < COwnerBook::kMaxOwners; ++i)
    {
        SOwner owner;
        owner.strNick = "member" + std::to_string(i);
        owner.strKey = Key(i);
        owner.nLastHeld = nNow - int64_t(i % 86400);
        owners.Restore(std::move(owner));
    }
    CBanList bans;
    std::string strError;
    for (size_t i = 0; i < CBanList::kMaxBans; ++i)
    {
        SBan ban;
        const std::string strTarget = i % 2 ? "nick:ban" + std::to_string(i)
                                            : "10." + std::to_string(i / 65536 % 256) + '.' +
                                                  std::to_string(i / 256 % 256) + '.' + std::to_string(i % 256);
        if (!CBanList::ParseTarget(strTarget, ban, strError))
        {
            std::fprintf(stderr, "bad target %s: %s\n", strTarget.c_str(), strError.c_str());
            return 1;
        }
        ban.nSince = nNow;
        ban.nEnd = i % 3 ? nNow + 86400 : 0;
        ban.strReason = "flooding the room with the same line, again and again";
        if (!bans.Add(std::move(ban), strError))
        {
            std::fprintf(stderr, "cannot add ban %zu: %s\n", i, strError.c_str());
            return 1;
        }
    }

    const std::string strText = StateFile::Text(owners, bans);
    std::printf("state: %zu owners, %zu bans, %.1f MB of text, in %s\n", owners.GetCount(), bans.GetCount(),
                double(strText.size()) / 1e6, strDir.c_str());
    Report("StateFile::Text", 20, [&] {
        const std::string str = StateFile::Text(owners, bans);
        if (str.size() != strText.size())
            std::abort();
    });
    // What a save costs the event loop: the snapshot alone; the rest is
    // the writer thread's.
    Report("StateFile::Snapshot (on the loop)", 20, [&] {
        const StateFile::SSnapshot snapshot = StateFile::Snapshot(owners, bans);
        if (snapshot.vOwners.size() != owners.GetCount())
            std::abort();
    });
    const StateFile::SSnapshot snapshot = StateFile::Snapshot(owners, bans);
    Report("StateFile::Text of a snapshot (writer)", 20, [&] {
        if (StateFile::Text(snapshot).size() != strText.size())
            std::abort();
    });
    Report("StateFile::Write (write, fsync; writer)", 10, [&] {
        if (!StateFile::Write(strDir, strText, strError))
        {
            std::fprintf(stderr, "cannot write: %s\n", strError.c_str());
            std::exit(1);
        }
    });
    Report("StateFile::Save (text, write, fsync)", 10, [&] {
        if (!StateFile::Save(strDir, owners, bans, strError))
        {
            std::fprintf(stderr, "cannot save: %s\n", strError.c_str());
            std::exit(1);
        }
    });
    return 0;
}
