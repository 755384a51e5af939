/*
 * Keeps one certificate fingerprint per host and port in a section of the user's INI profile;
 * looking up and storing build the same entry name and open the file anew on each call.
 */
#include "net/CTrustedCertificates.h"

#include "framework/core/TextCodec.h"
#include "framework/docview/CWinApp.h"

#include <QSettings>

namespace {
const QString kSection = QStringLiteral("Trusted certificates");
}

CTrustedCertificates::CTrustedCertificates(const QString& strProfilePath)
    : m_strPath(strProfilePath)
{}

QString CTrustedCertificates::Key(const CString& strHost, UINT nPort)
{
    // Host names are the same in any letter case; the key is written escaped by
    // QSettings, so an IPv6 address's colons are safe in it.
    return ToQString(strHost).toLower() + QLatin1Char(' ') + QString::number(nPort);
}

CString CTrustedCertificates::Find(const CString& strHost, UINT nPort) const
{
    if (m_strPath.isEmpty())
        return CString();
    QSettings profile(m_strPath, QSettings::IniFormat);
    profile.beginGroup(kSection);
    // A server without an entry gives an invalid value, whose string is empty.
    return FromQString(profile.value(Key(strHost, nPort)).toString());
}

BOOL CTrustedCertificates::Remember(const CString& strHost, UINT nPort, const CString& strFingerprint)
{
    if (m_strPath.isEmpty())
        return FALSE;
    QSettings profile(m_strPath, QSettings::IniFormat);
    profile.beginGroup(kSection);
    profile.setValue(Key(strHost, nPort), ToQString(strFingerprint));
    profile.endGroup();
    // setValue changes only what QSettings holds in memory. The sync writes it out now, so that
    // the status read next tells whether that worked.
    profile.sync();
    const bool bWritten = profile.status() == QSettings::NoError;
    CWinApp::EnsureSettingsSection(m_strPath);
    return bWritten ? TRUE : FALSE;
}
