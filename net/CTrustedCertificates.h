// The certificates the user chose to trust always, one per server and port, kept
// as SHA-256 fingerprints in the user's profile. Only certificates that did not
// pass the check against the system's authorities are ever kept here.
#pragma once

#include "framework/core/Afx.h"
#include "framework/core/CString.h"

#include <QString>

class CTrustedCertificates
{
public:
    // The profile file (an INI file); with an empty path nothing is found and
    // nothing is kept.
    explicit CTrustedCertificates(const QString& strProfilePath);

    // The fingerprint trusted for this server and port, or empty.
    CString Find(const CString& strHost, UINT nPort) const;
    // Trusts this fingerprint for this server and port from now on, in place of
    // any other; FALSE when the profile cannot be written.
    BOOL Remember(const CString& strHost, UINT nPort, const CString& strFingerprint);

private:
    static QString Key(const CString& strHost, UINT nPort);
    QString m_strPath;
};
