/*
 * Runs external programs for the tests and collects their output. Make() and Fingerprint() call
 * openssl through Run(), which takes any exit code but 0 as failure and keeps the reason in
 * m_strError. RunCtl() starts its own process and passes the exit code on.
 */
#include "tests/server/OperatorTools.h"

#include <QProcess>

CClientKeys::CClientKeys() = default;

bool CClientKeys::Run(const QString& strProgram, const QStringList& listArgs, QByteArray* pOut, const QByteArray& baIn)
{
    QProcess process;
    process.start(strProgram, listArgs);
    if (!process.waitForStarted(30000))
    {
        m_strError = strProgram + QStringLiteral(" does not start");
        return false;
    }
    if (!baIn.isEmpty())
        process.write(baIn);
    // Gives the program its end of input; one that reads to the end would otherwise hang until the
    // 60 s limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
    {
        m_strError = strProgram + QLatin1Char(' ') + listArgs.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                     QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    if (pOut)
        *pOut = process.readAllStandardOutput();
    return true;
}

QString CClientKeys::CertFile(const QString& strName) const
{
    return m_dir.filePath(strName + QStringLiteral(".crt"));
}

QString CClientKeys::KeyFile(const QString& strName) const
{
    return m_dir.filePath(strName + QStringLiteral(".key"));
}

bool CClientKeys::Make(const QString& strName)
{
    return Run(QStringLiteral("openssl"),
               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                KeyFile(strName), "-out", CertFile(strName), "-subj", "/CN=" + strName, "-days", "2"});
}

QString CClientKeys::Fingerprint(const QString& strName) const
{
    // Run() is not const because it records m_strError.
    auto* pSelf = const_cast<CClientKeys*>(this);
    QByteArray baPem;
    QByteArray baDer;
    QByteArray baDigest;
    // Each output feeds the next step: certificate to PEM public key, to DER, to SHA-256. The
    // digest covers the key alone, so certificates sharing a key share it.
    if (!pSelf->Run(QStringLiteral("openssl"), {"x509", "-in", CertFile(strName), "-pubkey", "-noout"}, &baPem) ||
        !pSelf->Run(QStringLiteral("openssl"), {"pkey", "-pubin", "-outform", "DER"}, &baDer, baPem) ||
        !pSelf->Run(QStringLiteral("openssl"), {"dgst", "-sha256", "-r"}, &baDigest, baDer))
        return {};
    // SHA-256 has 32 bytes, 64 hex digits, and -r prints them first; the file name after them is
    // dropped.
    return QString::fromLatin1(baDigest.left(64));
}

QString CtlProgram()
{
    return QStringLiteral(DROVIKCTL_PATH);
}

SCtlResult RunCtl(const QString& strSocket, const QStringList& listArgs, const QStringList& listPrefix)
{
    QStringList listAll = listPrefix;
    listAll << CtlProgram() << QStringLiteral("--socket") << strSocket << listArgs;
    QProcess process;
    // With a prefix, its first entry is the program started and the tool becomes one of its
    // arguments.
    process.start(listAll.first(), listAll.mid(1));
    SCtlResult result;
    if (!process.waitForStarted(30000) || !process.waitForFinished(60000) ||
        process.exitStatus() != QProcess::NormalExit)
        return result;
    // A nonzero exit code is a result here; only a failed start, a timeout or a crash returns the
    // untouched SCtlResult.
    result.nExit = process.exitCode();
    result.baOut = process.readAllStandardOutput();
    result.baErr = process.readAllStandardError();
    return result;
}
