/*
 * Builds a set of PEM keys and certificates by running the openssl command in a temporary folder.
 * Create() has to succeed before the path getters mean anything: it writes the configuration
 * files, makes the authority, then the leaf certificates, and last the chain files that join each
 * leaf with the authority. Every step goes through Run() or WriteFile(), which leave their reason
 * in m_strError, and the first failure ends the work. The getters only put names together from
 * BaseName() and the folder; they do not look whether a file exists.
 */
#include "tests/tls/TestCertificates.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

namespace {
// Extensions of the authority and of the certificates it signs.
constexpr const char* kExtensions = R"(
[req]
distinguished_name = subject

[subject]

[authority]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[localhost]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[selfsigned]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash

[other]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// A minimal "openssl ca" set-up, used only for the expired certificate: it is
// the command of this openssl version that takes explicit validity dates.
constexpr const char* kCaConfig = R"(
[ca]
default_ca = testca

[testca]
dir = .
database = ca-index.txt
new_certs_dir = .
serial = ca-serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none

[anything]
commonName = supplied
organizationName = optional
)";

// Applied to the start and to the end of a command separately, so one openssl call can hold Run()
// for up to two minutes.
constexpr int kTimeoutMs = 60000;
}  // namespace

CTestCertificates::CTestCertificates() = default;
// Destroying m_pDir removes the folder and all that is in it, so paths handed out earlier lead
// nowhere afterwards.
CTestCertificates::~CTestCertificates() = default;

// The stem shared by the key, request, certificate and chain of one kind. It must differ for each
// kind, or one certificate would overwrite another.
QString CTestCertificates::BaseName(EKind eKind)
{
    switch (eKind)
    {
    case EKind::Server:
        return QStringLiteral("server");
    case EKind::ServerRenewed:
        return QStringLiteral("server-renewed");
    case EKind::SelfSigned:
        return QStringLiteral("self-signed");
    case EKind::Expired:
        return QStringLiteral("expired");
    case EKind::OtherName:
        return QStringLiteral("other-name");
    }
    // Reached only by a value that is no enumerator. As the switch has no default label, a
    // compiler that checks switches can report a new kind left out above.
    return {};
}

QString CTestCertificates::CommonName(EKind eKind)
{
    // A new kind gets "localhost" unless it is named here; the name has to agree with the
    // subjectAltName of the section its certificate is made with.
    return eKind == EKind::OtherName ? QStringLiteral("other.example") : QStringLiteral("localhost");
}

QString CTestCertificates::GetDirectory() const
{
    // Empty until Create() has made the folder. Path() would then give names such as
    // "/server.pem".
    return m_pDir ? m_pDir->path() : QString();
}

QString CTestCertificates::Path(const QString& strName) const
{
    return GetDirectory() + QLatin1Char('/') + strName;
}

QString CTestCertificates::AuthorityFile() const
{
    return Path(QStringLiteral("authority.pem"));
}

QString CTestCertificates::CertificateFile(EKind eKind) const
{
    return Path(BaseName(eKind) + QStringLiteral(".pem"));
}

QString CTestCertificates::KeyFile(EKind eKind) const
{
    return Path(BaseName(eKind) + QStringLiteral(".key"));
}

QString CTestCertificates::ChainFile(EKind eKind) const
{
    return Path(BaseName(eKind) + QStringLiteral("-chain.pem"));
}

// Runs one command to its end with the temporary folder as working directory, which is what makes
// bare names such as authority.pem, and the "dir = ." of ca.cnf, resolve. True only for a normal
// exit with code 0.
bool CTestCertificates::Run(const QStringList& listArgs)
{
    QProcess process;
    process.setWorkingDirectory(GetDirectory());
    process.start(QStringLiteral("openssl"), listArgs);
    // An openssl that is not installed shows up here, as a failed start, and has no exit code.
    if (!process.waitForStarted(kTimeoutMs))
    {
        m_strError = QStringLiteral("cannot run openssl: %1").arg(process.errorString());
        return false;
    }
    if (!process.waitForFinished(kTimeoutMs))
    {
        process.kill();
        // Lets the killed process end before the QProcess is destroyed, which would otherwise
        // complain about a running process.
        process.waitForFinished();
        m_strError = QStringLiteral("openssl %1 did not finish").arg(listArgs.value(0));
        return false;
    }
    // The exit code means something only after a normal exit, so the status is tested first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
    {
        // The two-argument arg() fills both places in one pass, so a "%2" inside the arguments is
        // not taken for a place.
        m_strError =
            QStringLiteral("openssl %1 failed: %2")
                .arg(listArgs.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

bool CTestCertificates::WriteFile(const QString& strName, const QByteArray& baText)
{
    QFile file(Path(strName));
    // A short write counts as a failure too; the write is tried only when the file could be
    // opened.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(baText) != baText.size())
    {
        m_strError = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

bool CTestCertificates::Create()
{
    // On a second call the assignment deletes the former folder with its files, and everything is
    // made anew.
    m_pDir = std::make_unique<QTemporaryDir>();
    if (!m_pDir->isValid())
    {
        m_strError = QStringLiteral("cannot make a temporary folder: %1").arg(m_pDir->errorString());
        // Brings GetDirectory() back to empty; the error text has to be read before this.
        m_pDir.reset();
        return false;
    }
    const QString strExt = QStringLiteral("extensions.cnf");
    // "openssl ca" needs its database to exist, and an empty one means nothing issued yet. The
    // serial file is read as hexadecimal, so the expired certificate gets 0x1000, clear of the
    // 0x1001 to 0x1003 given below; an authority must not use a serial twice.
    if (!WriteFile(strExt, kExtensions) || !WriteFile(QStringLiteral("ca.cnf"), kCaConfig) ||
        !WriteFile(QStringLiteral("ca-index.txt"), {}) || !WriteFile(QStringLiteral("ca-serial"), "1000\n"))
        return false;

    // P-256 keys: quick to make, and what most servers use today.
    const auto newKey = [this](const QString& strFile) {
        // Takes a bare name or a full path: the first resolves in the working directory, the
        // second is used as it is.
        return Run({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("EC"),
                    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-out"),
                    strFile});
    };
    const auto subject = [](const QString& strOrg, const QString& strName) {
        // Gives for instance "/O=Drovik tests/CN=localhost". openssl splits this at the slashes,
        // so neither part may hold one.
        return QStringLiteral("/O=%1/CN=%2").arg(strOrg, strName);
    };
    const auto request = [this](EKind eKind, const QString& strSubject) {
        // Needs the key of eKind. The request carries only the subject and the public key; the
        // extensions are added when it is signed.
        return Run({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"), KeyFile(eKind),
                    QStringLiteral("-subj"), strSubject, QStringLiteral("-out"),
                    BaseName(eKind) + QStringLiteral(".csr")});
    };
    const auto signByAuthority = [this, &strExt](EKind eKind, const QString& strSection, const QString& strSerial) {
        // Needs the request of eKind and the authority's files. strSection must name a section of
        // kExtensions, and strSerial must be new for this authority.
        return Run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    BaseName(eKind) + QStringLiteral(".csr"), QStringLiteral("-CA"), QStringLiteral("authority.pem"),
                    QStringLiteral("-CAkey"), QStringLiteral("authority.key"), QStringLiteral("-set_serial"), strSerial,
                    QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-sha256"),
                    QStringLiteral("-extfile"), strExt, QStringLiteral("-extensions"), strSection,
                    QStringLiteral("-out"), CertificateFile(eKind)});
    };

    // The authority comes first because the later signing reads its key and certificate. "req"
    // also needs the [req] section of the -config file, although -subj gives the subject.
    if (!newKey(QStringLiteral("authority.key")) ||
        !Run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new"), QStringLiteral("-key"),
              QStringLiteral("authority.key"), QStringLiteral("-subj"),
              subject(QStringLiteral("Drovik tests"), QStringLiteral("Drovik Test Authority")), QStringLiteral("-days"),
              QStringLiteral("30"), QStringLiteral("-sha256"), QStringLiteral("-config"), strExt,
              QStringLiteral("-extensions"), QStringLiteral("authority"), QStringLiteral("-out"), AuthorityFile()}))
        return false;

    struct SSigned
    {
        EKind eKind;
        const char* pszOrg;
        const char* pszSection;
        const char* pszSerial;
    };
    // Server and ServerRenewed share section and common name and differ in organization, serial
    // and key. Expired is not in this table, as "x509" is run here with a number of days from now.
    const SSigned signedKinds[] = {
        {EKind::Server, "Drovik tests", "localhost", "0x1001"},
        {EKind::ServerRenewed, "Drovik tests renewed", "localhost", "0x1002"},
        {EKind::OtherName, "Drovik tests", "other", "0x1003"},
    };
    for (const SSigned& s : signedKinds)
    {
        // The order is fixed: the request needs the key, the signature needs the request.
        // ServerRenewed, for example, goes from server-renewed.key through server-renewed.csr to
        // server-renewed.pem.
        if (!newKey(KeyFile(s.eKind)) ||
            !request(s.eKind, subject(QString::fromLatin1(s.pszOrg), CommonName(s.eKind))) ||
            !signByAuthority(s.eKind, QString::fromLatin1(s.pszSection), QString::fromLatin1(s.pszSerial)))
            return false;
    }

    // With -x509 the key signs its own certificate, so there is no request file and the authority
    // has no part in it.
    if (!newKey(KeyFile(EKind::SelfSigned)) ||
        !Run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new"), QStringLiteral("-key"),
              KeyFile(EKind::SelfSigned), QStringLiteral("-subj"),
              subject(QStringLiteral("Drovik tests self-signed"), QStringLiteral("localhost")), QStringLiteral("-days"),
              QStringLiteral("30"), QStringLiteral("-sha256"), QStringLiteral("-config"), strExt,
              QStringLiteral("-extensions"), QStringLiteral("selfsigned"), QStringLiteral("-out"),
              CertificateFile(EKind::SelfSigned)}))
        return false;

    // -batch answers the questions "ca" would ask, which would otherwise wait for input. -notext
    // keeps the readable dump out of the file, so it starts with the PEM block. The name
    // expired.csr must stay in step with BaseName().
    if (!newKey(KeyFile(EKind::Expired)) ||
        !request(EKind::Expired, subject(QStringLiteral("Drovik tests expired"), QStringLiteral("localhost"))) ||
        !Run({QStringLiteral("ca"),
              QStringLiteral("-batch"),
              QStringLiteral("-notext"),
              QStringLiteral("-config"),
              QStringLiteral("ca.cnf"),
              QStringLiteral("-cert"),
              QStringLiteral("authority.pem"),
              QStringLiteral("-keyfile"),
              QStringLiteral("authority.key"),
              QStringLiteral("-startdate"),
              QStringLiteral("20200101000000Z"),
              QStringLiteral("-enddate"),
              QStringLiteral("20200201000000Z"),
              QStringLiteral("-extfile"),
              strExt,
              QStringLiteral("-extensions"),
              QStringLiteral("localhost"),
              QStringLiteral("-in"),
              QStringLiteral("expired.csr"),
              QStringLiteral("-out"),
              CertificateFile(EKind::Expired)}))
        return false;

    QFile authority(AuthorityFile());
    if (!authority.open(QIODevice::ReadOnly))
    {
        m_strError = QStringLiteral("cannot read %1").arg(authority.fileName());
        return false;
    }
    const QByteArray baAuthority = authority.readAll();
    // A new kind must be added to this list too, or its ChainFile() names a file that was not
    // written.
    for (EKind eKind : {EKind::Server, EKind::ServerRenewed, EKind::SelfSigned, EKind::Expired, EKind::OtherName})
    {
        QFile leaf(CertificateFile(eKind));
        if (!leaf.open(QIODevice::ReadOnly))
        {
            m_strError = QStringLiteral("cannot read %1").arg(leaf.fileName());
            return false;
        }
        // The leaf comes first, the order a TLS server sends. WriteFile() adds the folder itself,
        // so it gets the bare name and not ChainFile(). The self-signed leaf gets the authority
        // appended as well, though it was not signed by it.
        if (!WriteFile(BaseName(eKind) + QStringLiteral("-chain.pem"), leaf.readAll() + baAuthority))
            return false;
    }
    return true;
}
