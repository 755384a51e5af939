// The keys that identify the user to TLS servers that ask: one per server and
// port, so that two servers cannot tell that they see the same person. Each is a
// PEM file of its own (the private key and a certificate it signed itself) in a
// folder beside the profile: "Drovik.keys" next to "Drovik.conf". The folder is
// made with mode 0700 and every file with 0600, written whole under a temporary
// name and then moved in place, so that no key is ever readable by others, not
// even while it is written, and no half-written key is ever found.
#pragma once

#include "framework/core/Afx.h"
#include "framework/core/CString.h"

#include <QString>

#include <memory>

class CTlsIdentity;

class CClientKeys
{
public:
    // Beside the profile file; with an empty path nothing is found and nothing kept.
    explicit CClientKeys(const QString& strProfilePath);

    enum EResult
    {
        KEY_FOUND,     // read from its file
        KEY_MADE,      // the first connection to this server: made and kept
        KEY_NOT_KEPT,  // none can be kept (no profile, or the folder cannot be written)
        KEY_UNUSABLE,  // the file is there but cannot be read or is not a key; left as it is
    };
    // The identity for this server and port (host names in any letter case are
    // the same), read from its file or made and kept there. rpIdentity is set for
    // KEY_FOUND and KEY_MADE; rstrWhy says why for the others (not for a missing
    // profile).
    EResult Obtain(const CString& strHost, UINT nPort, std::unique_ptr<CTlsIdentity>& rpIdentity, CString& rstrWhy);

    // The folder of the keys; empty without a profile.
    QString Folder() const { return m_strFolder; }
    // The file for this server and port: "chat.example.org_7000.pem", with every
    // byte of the name other than letters, digits, '.', '-' and ':' written as
    // "%XX" (and a very long name shortened with a hash of it).
    QString FileFor(const CString& strHost, UINT nPort) const;

    // The longest file that is read as a key.
    static constexpr long kMaxKeyFile = 64 * 1024;

private:
    // Reads the file: KEY_FOUND, KEY_UNUSABLE, or KEY_NOT_KEPT when it is not there.
    EResult Read(const QString& strFile, std::unique_ptr<CTlsIdentity>& rpIdentity, CString& rstrWhy) const;
    bool MakeFolder(CString& rstrWhy) const;
    // Takes from a folder of the user's what others may do with it.
    static void Tighten(const QByteArray& folder);
    // Writes the new key in place unless a file is there already (another window
    // was faster): true when the file holds a key now, rbRaced when it was another's.
    bool Keep(const QString& strFile, const CString& strPem, bool& rbRaced, CString& rstrWhy) const;

    QString m_strFolder;
};
