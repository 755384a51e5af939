#include "net/CClientKeys.h"

#include "framework/core/TextCodec.h"
#include "framework/socket/CTlsIdentity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The name inside every certificate made here: the same for everybody.
constexpr const char* kCommonName = "Drovik";
// The longest host part of a file name before it is shortened.
constexpr qsizetype kMaxHostPart = 200;

// Wipes a buffer that held a private key before its memory is given back.
void Wipe(std::string& text)
{
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    text.clear();
}

CString ErrorText(int nError)
{
    return CString(std::strerror(nError));
}

}  // namespace

CClientKeys::CClientKeys(const QString& strProfilePath)
{
    if (strProfilePath.isEmpty())
        return;
    const QFileInfo profile(strProfilePath);
    m_strFolder = profile.absolutePath() + QLatin1Char('/') + profile.completeBaseName() + QStringLiteral(".keys");
}

QString CClientKeys::FileFor(const CString& strHost, UINT nPort) const
{
    // Host names are the same in any letter case (as for trusted certificates).
    const QByteArray host = ToQString(strHost).toLower().toUtf8();
    QByteArray name;
    for (const char c : host)
    {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '.' || b == '-' || b == ':')
        {
            name += c;
        }
        else
        {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", b);
            name += escaped;
        }
    }
    // No file name may be longer than 255 bytes.
    if (name.size() > kMaxHostPart)
        name = name.left(kMaxHostPart - 17) + '~' +
               QCryptographicHash::hash(host, QCryptographicHash::Sha256).toHex().left(16);
    return m_strFolder + QLatin1Char('/') + QString::fromLatin1(name) + QLatin1Char('_') + QString::number(nPort) +
           QStringLiteral(".pem");
}

CClientKeys::EResult CClientKeys::Obtain(const CString& strHost, UINT nPort, std::unique_ptr<CTlsIdentity>& rpIdentity,
                                         CString& rstrWhy)
{
    rpIdentity.reset();
    if (m_strFolder.isEmpty())
        return KEY_NOT_KEPT;
    const QString strFile = FileFor(strHost, nPort);
    const EResult eRead = Read(strFile, rpIdentity, rstrWhy);
    if (eRead == KEY_FOUND)
        Tighten(QFile::encodeName(m_strFolder));  // a folder copied from elsewhere, say
    if (eRead != KEY_NOT_KEPT)
        return eRead;

    // The first connection to this server: a key of its own.
    if (!MakeFolder(rstrWhy))
        return KEY_NOT_KEPT;
    std::unique_ptr<CTlsIdentity> pNew = CTlsIdentity::Generate(kCommonName);
    if (!pNew)
    {
        rstrWhy = "no key could be made";
        return KEY_NOT_KEPT;
    }
    CString strPem = pNew->ToPem();
    bool bRaced = false;
    const bool bKept = !strPem.IsEmpty() && Keep(strFile, strPem, bRaced, rstrWhy);
    Wipe(strPem.str());
    if (!bKept)
        return KEY_NOT_KEPT;
    if (bRaced)
    {
        // Another window made one first: that one is the key from now on.
        const EResult eOther = Read(strFile, rpIdentity, rstrWhy);
        if (eOther != KEY_NOT_KEPT)
            return eOther;
        rstrWhy = "it went away as it was made";
        return KEY_UNUSABLE;
    }
    rpIdentity = std::move(pNew);
    return KEY_MADE;
}

CClientKeys::EResult CClientKeys::Read(const QString& strFile, std::unique_ptr<CTlsIdentity>& rpIdentity,
                                       CString& rstrWhy) const
{
    const QByteArray path = QFile::encodeName(strFile);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
    {
        const int nError = errno;
        struct stat link
        {};
        if (nError == ENOENT && ::lstat(path.constData(), &link) == 0 && S_ISLNK(link.st_mode))
        {
            // The key lives elsewhere (on a stick, say) that is not there now.
            rstrWhy = "it links to a file that is not there";
            return KEY_UNUSABLE;
        }
        if (nError == ENOENT || nError == ENOTDIR)
            return KEY_NOT_KEPT;  // no key yet (or no folder for keys at all)
        rstrWhy = ErrorText(nError);
        return KEY_UNUSABLE;
    }
    struct stat info
    {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        rstrWhy = "it is not a file";
        ::close(fd);
        return KEY_UNUSABLE;
    }
    if (info.st_size > kMaxKeyFile)
    {
        rstrWhy = "it is far too large to be a key";
        ::close(fd);
        return KEY_UNUSABLE;
    }
    // A copy brought from elsewhere may have come with a looser mode.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) && info.st_uid == ::geteuid())
        ::fchmod(fd, info.st_mode & S_IRWXU);
    std::string text(static_cast<size_t>(kMaxKeyFile) + 1, '\0');
    size_t nRead = 0;
    for (;;)
    {
        const ssize_t n = ::read(fd, text.data() + nRead, text.size() - nRead);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            const int nError = errno;
            ::close(fd);
            Wipe(text);
            rstrWhy = ErrorText(nError);
            return KEY_UNUSABLE;
        }
        if (n == 0 || (nRead += static_cast<size_t>(n)) == text.size())
            break;
    }
    ::close(fd);
    if (nRead > static_cast<size_t>(kMaxKeyFile))
    {
        Wipe(text);
        rstrWhy = "it is far too large to be a key";
        return KEY_UNUSABLE;
    }
    // The same buffer, no copy of the secret: it is wiped below.
    text.resize(nRead);
    CString strPem(std::move(text));
    CString strWhy;
    rpIdentity = CTlsIdentity::FromPem(strPem, strWhy);
    Wipe(strPem.str());
    if (!rpIdentity)
    {
        rstrWhy = strWhy;
        return KEY_UNUSABLE;
    }
    return KEY_FOUND;
}

bool CClientKeys::MakeFolder(CString& rstrWhy) const
{
    const QFileInfo folder(m_strFolder);
    QDir().mkpath(folder.absolutePath());
    const QByteArray path = QFile::encodeName(m_strFolder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
    {
        rstrWhy = ErrorText(errno);
        return false;
    }
    struct stat info
    {};
    if (::stat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
    {
        rstrWhy = "it is not a folder";
        return false;
    }
    Tighten(path);
    return true;
}

void CClientKeys::Tighten(const QByteArray& folder)
{
    // Nobody else may even see which servers have a key.
    struct stat info
    {};
    if (::stat(folder.constData(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & (S_IRWXG | S_IRWXO)) &&
        info.st_uid == ::geteuid())
        ::chmod(folder.constData(), info.st_mode & S_IRWXU);
}

bool CClientKeys::Keep(const QString& strFile, const CString& strPem, bool& rbRaced, CString& rstrWhy) const
{
    rbRaced = false;
    // mkstemp makes the file with mode 0600, whatever the umask says.
    QByteArray temporary = QFile::encodeName(m_strFolder + QStringLiteral("/.new-key-XXXXXX"));
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
    {
        rstrWhy = ErrorText(errno);
        return false;
    }
    const char* p = strPem.GetString();
    size_t nLeft = static_cast<size_t>(strPem.GetLength());
    int nError = 0;
    while (nLeft > 0)
    {
        const ssize_t n = ::write(fd, p, nLeft);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            nError = n < 0 ? errno : EIO;
            break;
        }
        p += n;
        nLeft -= static_cast<size_t>(n);
    }
    // On the disk before it has its name: a crash leaves the old state or the new.
    if (nError == 0 && ::fsync(fd) != 0)
        nError = errno;
    if (::close(fd) != 0 && nError == 0)
        nError = errno;
    const QByteArray target = QFile::encodeName(strFile);
    bool bMoved = false;
    if (nError == 0)
    {
        // Never in place of a file that is there: a key there already stays.
        int r = ::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
        bMoved = r == 0;
        if (r != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP))
        {
            // A file system that cannot do that: a link does the same.
            r = ::link(temporary.constData(), target.constData());
        }
        if (r != 0)
        {
            if (errno == EEXIST)
                rbRaced = true;
            else
                nError = errno;
        }
    }
    if (!bMoved)
        ::unlink(temporary.constData());
    if (nError != 0)
    {
        rstrWhy = ErrorText(nError);
        return false;
    }
    const QByteArray folder = QFile::encodeName(m_strFolder);
    const int dirfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0)
    {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return true;
}
