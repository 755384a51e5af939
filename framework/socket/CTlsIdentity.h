// What a TLS client shows when a server asks who it is: a private key and a
// certificate for it, signed by that key itself (no authority is involved; the
// key is the identity). Kept by the caller as PEM text.
#pragma once

#include "framework/core/CString.h"

#include <memory>

struct ssl_st;

class CTlsIdentity
{
public:
    ~CTlsIdentity();
    CTlsIdentity(const CTlsIdentity&) = delete;
    CTlsIdentity& operator=(const CTlsIdentity&) = delete;

    // A new Ed25519 key and a certificate for it made out to strCommonName, with no
    // end date; null when OpenSSL cannot make them.
    static std::unique_ptr<CTlsIdentity> Generate(const CString& strCommonName);
    // Reads a private key and its certificate from PEM text (in either order);
    // null when the text is not that, rstrWhy then says why in a few words.
    static std::unique_ptr<CTlsIdentity> FromPem(const CString& strPem, CString& rstrWhy);

    // The private key (PKCS #8, not encrypted), then the certificate. The text
    // holds the secret: whoever asks for it keeps it from everyone else.
    CString ToPem() const;

private:
    friend class CTlsSession;
    CTlsIdentity();
    // Makes the connection show this identity; it holds references of its own.
    bool UseFor(ssl_st* pSsl) const;
    struct Handles;
    std::unique_ptr<Handles> m_pHandles;
};
