// What the operator tests share: client keys made with the openssl command
// (each a self-signed certificate, as a client makes one) with their
// fingerprints as openssl itself computes them, and drovikctl run as a
// program against a server's control socket.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class CClientKeys
{
public:
    CClientKeys();
    // Makes a key and a self-signed certificate named strName in the folder;
    // false with GetErrorString() when openssl fails.
    bool Make(const QString& strName);
    QString CertFile(const QString& strName) const;
    QString KeyFile(const QString& strName) const;
    // The SHA-256 of the key's SubjectPublicKeyInfo (DER), lower-case hex,
    // as openssl computes it.
    QString Fingerprint(const QString& strName) const;
    QString GetErrorString() const { return m_strError; }
    QString GetDirectory() const { return m_dir.path(); }

private:
    bool Run(const QString& strProgram, const QStringList& listArgs, QByteArray* pOut = nullptr,
             const QByteArray& baIn = {});

    QTemporaryDir m_dir;
    QString m_strError;
};

struct SCtlResult
{
    int nExit = -1;
    QByteArray baOut;
    QByteArray baErr;
};

// Runs drovikctl --socket strSocket with listArgs; with listPrefix it runs
// under that command (setpriv ... to be another user).
SCtlResult RunCtl(const QString& strSocket, const QStringList& listArgs, const QStringList& listPrefix = {});
// The drovikctl built alongside the tests.
QString CtlProgram();
