// Certificates and keys for tests, made at run time with the openssl command in a
// temporary folder that goes with the object: a test authority, two server
// certificates it signed for localhost, 127.0.0.1 and ::1 (the second stands for a
// renewed one), a self-signed one, an expired one and one for another name. Every
// file is PEM; nothing private ever lives in the source tree.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

class CTestCertificates
{
public:
    enum class EKind
    {
        Server,         // signed by the authority; localhost, 127.0.0.1, ::1
        ServerRenewed,  // the same names, another key and serial: what a renewal brings
        SelfSigned,     // localhost, 127.0.0.1, ::1, signed by its own key
        Expired,        // signed by the authority, valid only in 2020
        OtherName,      // signed by the authority for other.example only
    };

    CTestCertificates();
    ~CTestCertificates();
    CTestCertificates(const CTestCertificates&) = delete;
    CTestCertificates& operator=(const CTestCertificates&) = delete;

    // Makes every certificate and key; false when openssl is missing or fails,
    // with the reason in GetErrorString(). Takes a second or two.
    bool Create();
    QString GetErrorString() const { return m_strError; }

    // The folder that holds the files (gone with this object).
    QString GetDirectory() const;
    // The authority's certificate: what a client trusts to accept Server,
    // ServerRenewed, Expired (but for its dates) and OtherName (but for its name).
    QString AuthorityFile() const;
    QString CertificateFile(EKind eKind) const;
    QString KeyFile(EKind eKind) const;
    // The certificate of eKind followed by the authority's: a chain file.
    QString ChainFile(EKind eKind) const;
    // The subject's common name of eKind ("localhost" or "other.example").
    static QString CommonName(EKind eKind);

private:
    static QString BaseName(EKind eKind);
    bool Run(const QStringList& listArgs);
    bool WriteFile(const QString& strName, const QByteArray& baText);
    QString Path(const QString& strName) const;

    std::unique_ptr<QTemporaryDir> m_pDir;
    QString m_strError;
};
