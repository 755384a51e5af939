/*
 * Turns nick owners and bans into a checksummed text file and back, and keeps the file whole
 * through a crash. Saving goes from Snapshot through Text to Write, which puts the new file in
 * place by a rename. Load reads the file up to a size limit and hands it to ParseState, which
 * checks header, checksum and entry count. A marker file tells a new directory, which may start
 * empty, from one whose state file was lost, where Load refuses. ParseBanText also reads the bans
 * kept in Redis, so a change of that format touches both.
 */
#include "server/operators/StateFile.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr std::string_view kHeader = "drovik-server state 1\n";

// Gives two digits per byte, high half first: 0xa7 becomes "a7", and a whole digest 64 characters.
// ParseState compares the sums as text, so the letters must stay lower-case.
std::string Sha256Hex(std::string_view data)
{
    unsigned char aDigest[EVP_MAX_MD_SIZE];
    unsigned int nDigest = 0;
    if (EVP_Digest(data.data(), data.size(), aDigest, &nDigest, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string str;
    for (unsigned int i = 0; i < nDigest; ++i)
    {
        str += kHex[aDigest[i] >> 4];
        str += kHex[aDigest[i] & 15];
    }
    return str;
}

// Takes the whole text or refuses it: "12" gives 12, while "12x", " 12", "+12", an empty text and
// a number too large for T give false. n may have changed even then.
template <typename T>
bool Number(std::string_view sv, T& n)
{
    const auto result = std::from_chars(sv.data(), sv.data() + sv.size(), n);
    return !sv.empty() && result.ec == std::errc() && result.ptr == sv.data() + sv.size();
}

// Splits off nWords blank-separated words; the rest of the line is the last.
std::vector<std::string_view> Words(std::string_view line, size_t nWords)
{
    std::vector<std::string_view> v;
    // With nWords 4, "5 100 0 TARGET too loud" gives five pieces, the last being "too loud". Too
    // few blanks give fewer pieces, which callers notice by the size. A blank at the very end
    // gives an empty last piece, so a ban without a reason still has five.
    while (v.size() < nWords)
    {
        const size_t nBlank = line.find(' ');
        if (nBlank == std::string_view::npos)
        {
            v.push_back(line);
            return v;
        }
        v.push_back(line.substr(0, nBlank));
        line.remove_prefix(nBlank + 1);
    }
    v.push_back(line);
    return v;
}

std::string Join(const std::string& strDir, const char* pszName)
{
    return strDir + '/' + pszName;
}

// write may take only a part of the data, so the rest is offered again, and a call interrupted by
// a signal is repeated. A result of 0 counts as a failure, or the loop might not end.
bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty())
    {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

// A rename is sure to outlast a power cut only once the directory holding the name is synced too.
bool SyncDir(const std::string& strDir)
{
    const int fd = ::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool bOk = ::fsync(fd) == 0;
    ::close(fd);
    return bOk;
}

// Writes data to strDir/pszName atomically.
bool Replace(const std::string& strDir, const char* pszName, std::string_view data, std::string& strError)
{
    const std::string strFinal = Join(strDir, pszName);
    // Kept in the same directory, as rename works only within one file system. The name is fixed,
    // so two calls for one file must not overlap; what a crash left behind is emptied by O_TRUNC.
    const std::string strTemp = strFinal + ".new";
    const int fd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        strError = "cannot write " + strTemp + ": " + std::strerror(errno);
        return false;
    }
    // The data has to be on disk before the rename, or a crash could leave an empty or partial
    // file where the good old one was.
    if (!WriteAll(fd, data) || ::fsync(fd) != 0)
    {
        strError = "cannot write " + strTemp + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(strTemp.c_str());
        return false;
    }
    ::close(fd);
    if (::rename(strTemp.c_str(), strFinal.c_str()) != 0)
    {
        strError = "cannot replace " + strFinal + ": " + std::strerror(errno);
        ::unlink(strTemp.c_str());
        return false;
    }
    // The new file is in place by now, so false here means that it may not outlast a crash, not
    // that the old content is back.
    if (!SyncDir(strDir))
    {
        strError = "cannot sync " + strDir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The books are filled line by line while a later line or the final count may still fail. After
// false they can hold a part of the state and must not be used.
bool ParseState(std::string_view text, COwnerBook& owners, CBanList& bans, std::string& strWhy)
{
    if (!text.starts_with(kHeader))
    {
        strWhy = "it does not start as a state file does";
        return false;
    }
    if (text.empty() || text.back() != '\n')
    {
        strWhy = "it is cut short";
        return false;
    }
    // The last line: "end ENTRIES SHA256".
    const size_t nLastStart = text.rfind('\n', text.size() - 2) + 1;
    // Everything before the last line, header included: the same bytes that Text took its sum of.
    const std::string_view body = text.substr(0, nLastStart);
    const std::vector<std::string_view> vEnd = Words(text.substr(nLastStart, text.size() - 1 - nLastStart), 2);
    size_t nEntries = 0;
    // A text of the header alone ends here too, as its only line does not begin with "end"; below,
    // the body is thus known to hold the whole header.
    if (vEnd.size() != 3 || vEnd[0] != "end" || !Number(vEnd[1], nEntries))
    {
        strWhy = "it is cut short";
        return false;
    }
    // Compared before the first entry is read, so a file that fails here leaves the books
    // untouched.
    if (vEnd[2] != Sha256Hex(body))
    {
        strWhy = "its checksum does not match its content";
        return false;
    }
    std::string_view rest = body.substr(kHeader.size());
    size_t nSeen = 0;
    while (!rest.empty())
    {
        const size_t nEol = rest.find('\n');
        const std::string_view line = rest.substr(0, nEol);
        // The body ends with a line break, so nEol was found for each line that gets here.
        rest.remove_prefix(nEol + 1);
        ++nSeen;
        if (line.starts_with("owner "))
        {
            // owner LASTHELD KEY NICK
            const std::vector<std::string_view> v = Words(line, 3);
            SOwner owner;
            if (v.size() != 4 || !Number(v[1], owner.nLastHeld) || v[2].size() != 64 || v[3].empty())
            {
                strWhy = "an owner's line is damaged";
                return false;
            }
            owner.strKey = std::string(v[2]);
            owner.strNick = std::string(v[3]);
            owners.Restore(std::move(owner));
        }
        else if (line.starts_with("ban "))
        {
            SBan ban;
            std::string strError;
            if (!StateFile::ParseBanText(line.substr(4), ban))
            {
                strWhy = "a ban's line is damaged";
                return false;
            }
            if (!bans.Add(std::move(ban), strError))
            {
                strWhy = "a ban's line is damaged: " + strError;
                return false;
            }
        }
        else if (line.starts_with("next-ban "))
        {
            uint64_t nNext = 0;
            if (!Number(line.substr(9), nNext) || nNext == 0)
            {
                strWhy = "its next ban id is damaged";
                return false;
            }
            // The larger of the two wins, so the line can raise the next id but not lower it.
            bans.SetNextId(std::max(nNext, bans.GetNextId()));
            // Text does not count this line as an entry: two owners, one ban and this line leave
            // nSeen at 3, as in "end 3 SUM".
            --nSeen;
        }
        else
        {
            strWhy = "it holds a line of an unknown kind";
            return false;
        }
    }
    if (nSeen != nEntries)
    {
        strWhy = "it holds " + std::to_string(nSeen) + " entries where it says " + std::to_string(nEntries);
        return false;
    }
    return true;
}
}  // namespace

bool StateFile::Load(const std::string& strDir, COwnerBook& owners, CBanList& bans, std::string& strError)
{
    struct stat st = {};
    if (::stat(strDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
        strError = "the state directory " + strDir +
                   " is not there: " + (errno ? std::string(std::strerror(errno)) : std::string("not a directory"));
        return false;
    }
    const std::string strFile = Join(strDir, kFileName);
    const std::string strMarker = Join(strDir, kMarkerName);
    const int fd = ::open(strFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        // Saved at once, since later calls may change errno. Only ENOENT can mean a new directory;
        // a file that exists but cannot be opened must not be taken for none.
        const int nError = errno;
        if (nError != ENOENT)
        {
            strError = "cannot read " + strFile + ": " + std::strerror(nError);
            return false;
        }
        if (::access(strMarker.c_str(), F_OK) == 0)
        {
            strError = "the state file " + strFile +
                       " is missing, but this directory held one: the owners of "
                       "nicks and the bans would be lost. Put it back from a backup, or remove " +
                       strMarker + " to start with none";
            return false;
        }
        // A new directory: its empty state goes in first, then the marker.
        if (!Save(strDir, owners, bans, strError))
            return false;
        // The order matters: a crash between the two writes leaves a state file without a marker,
        // which the next Load mends, whereas a marker alone would make it refuse.
        return Replace(strDir, kMarkerName, "drovik-server keeps its state here\n", strError);
    }
    std::string strText;
    char aBuffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(fd, aBuffer, sizeof aBuffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            strError = "cannot read " + strFile + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        strText.append(aBuffer, size_t(n));
        // Tested after each piece, so the text held grows past the limit by one buffer at most,
        // however long the file is.
        if (strText.size() > kMaxBytes)
        {
            ::close(fd);
            strError = "the state file " + strFile + " is larger than any state can be";
            return false;
        }
    }
    ::close(fd);
    std::string strWhy;
    if (!ParseState(strText, owners, bans, strWhy))
    {
        strError = "the state file " + strFile + " is damaged (" + strWhy +
                   "); it is left as it is. Put a good copy back, or remove it and " + strMarker +
                   " to start with no owners and no bans";
        return false;
    }
    // A marker missing beside a good file is put back.
    if (::access(strMarker.c_str(), F_OK) != 0)
        return Replace(strDir, kMarkerName, "drovik-server keeps its state here\n", strError);
    return true;
}

StateFile::SSnapshot StateFile::Snapshot(const COwnerBook& owners, const CBanList& bans)
{
    // Holds values of its own, so Text and Write can work from it while the books go on changing.
    SSnapshot snapshot;
    snapshot.vOwners = owners.Copy();
    snapshot.vBans = bans.GetBans();
    snapshot.nNextBan = bans.GetNextId();
    return snapshot;
}

std::string StateFile::Text(SSnapshot snapshot)
{
    // Sorted by nick, so the text does not depend on the order in which the book gave its owners.
    std::sort(snapshot.vOwners.begin(), snapshot.vOwners.end(),
              [](const SOwner& a, const SOwner& b) { return a.strNick < b.strNick; });
    // Serves reserve only; a wrong estimate costs time, not correctness. Besides key and nick an
    // owner's line takes at most 6 + 20 + 2 + 1 = 29 characters, which the 30 covers.
    size_t nSize = kHeader.size() + 200;
    for (const SOwner& owner : snapshot.vOwners)
        nSize += 30 + owner.strKey.size() + owner.strNick.size();
    for (const SBan& ban : snapshot.vBans)
        nSize += 80 + ban.strTarget.size() + ban.strReason.size();
    std::string strText;
    strText.reserve(nSize);
    strText += kHeader;
    // A 64-bit number takes at most 20 characters, sign included. to_chars writes no ending zero,
    // so the text is appended up to result.ptr.
    char aNumber[24];
    const auto number = [&](auto n) {
        const auto result = std::to_chars(aNumber, aNumber + sizeof aNumber, n);
        strText.append(aNumber, result.ptr);
    };
    for (const SOwner& owner : snapshot.vOwners)
    {
        strText += "owner ";
        number(owner.nLastHeld);
        strText += ' ';
        strText += owner.strKey;
        strText += ' ';
        strText += owner.strNick;
        strText += '\n';
    }
    for (const SBan& ban : snapshot.vBans)
    {
        strText += "ban ";
        strText += BanText(ban);
        strText += '\n';
    }
    // Has a line of its own because the remaining bans do not show it: with 1 and 2 left after 3
    // was removed, the next id may still be 4.
    strText += "next-ban ";
    number(snapshot.nNextBan);
    strText += '\n';
    // Taken before the end line is begun, as ParseState sums only what stands before that line.
    const std::string strSum = Sha256Hex(strText);
    strText += "end ";
    number(snapshot.vOwners.size() + snapshot.vBans.size());
    strText += ' ';
    strText += strSum;
    strText += '\n';
    return strText;
}

std::string StateFile::Text(const COwnerBook& owners, const CBanList& bans)
{
    return Text(Snapshot(owners, bans));
}

bool StateFile::Parse(std::string_view text, COwnerBook& owners, CBanList& bans, std::string& strWhy)
{
    return ParseState(text, owners, bans, strWhy);
}

bool StateFile::Save(const std::string& strDir, const COwnerBook& owners, const CBanList& bans, std::string& strError)
{
    return Write(strDir, Text(owners, bans), strError);
}

bool StateFile::Write(const std::string& strDir, std::string_view text, std::string& strError)
{
    return Replace(strDir, kFileName, text, strError);
}

std::string StateFile::BanText(const SBan& ban)
{
    // The reason goes last because it may hold blanks; the other fields must have none. The blank
    // before it is written even when it is empty, so ParseBanText still finds five pieces.
    return std::to_string(ban.nId) + ' ' + std::to_string(ban.nSince) + ' ' + std::to_string(ban.nEnd) + ' ' +
           ban.strTarget + ' ' + ban.strReason;
}

bool StateFile::ParseBanText(std::string_view text, SBan& ban)
{
    const std::vector<std::string_view> v = Words(text, 4);
    std::string strError;
    // The checks write into ban as they go, so after false it may be partly filled and is to be
    // dropped.
    if (v.size() != 5 || !Number(v[0], ban.nId) || ban.nId == 0 || !Number(v[1], ban.nSince) ||
        !Number(v[2], ban.nEnd) || !CBanList::ParseTarget(v[3], ban, strError) || v[4].size() > CBanList::kMaxReason)
        return false;
    ban.strReason = std::string(v[4]);
    for (const char c : ban.strReason)
    {
        // A line break in a reason would split the ban's line in the state file. The cast lets
        // bytes from 0x80 up pass, as in UTF-8 text, where a signed char would be negative and be
        // refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f')
            return false;
    }
    return true;
}
