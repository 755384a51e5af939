#include "framework/socket/CTlsIdentity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

struct CTlsIdentity::Handles
{
    EVP_PKEY* pKey = nullptr;
    X509* pCertificate = nullptr;
    ~Handles()
    {
        EVP_PKEY_free(pKey);
        X509_free(pCertificate);
    }
};

namespace {

// Dates that say nothing about when the key was made: from the start of 2000 to
// the value that stands for "no well-defined end" in certificates.
constexpr const char* kNotBefore = "20000101000000Z";
constexpr const char* kNotAfter = "99991231235959Z";

// An encrypted key would need a password; nobody is asked for one.
int NoPassword(char*, int, int, void*)
{
    return -1;
}

bool SetRandomSerial(X509* pCert)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    bytes[0] &= 0x7F;  // positive
    bytes[0] |= 0x01;  // and without leading zero bytes
    BIGNUM* pNumber = BN_bin2bn(bytes, sizeof bytes, nullptr);
    const bool bSet = pNumber && BN_to_ASN1_INTEGER(pNumber, X509_get_serialNumber(pCert)) != nullptr;
    BN_free(pNumber);
    return bSet;
}

}  // namespace

CTlsIdentity::CTlsIdentity()
    : m_pHandles(std::make_unique<Handles>())
{}

CTlsIdentity::~CTlsIdentity() = default;

std::unique_ptr<CTlsIdentity> CTlsIdentity::Generate(const CString& strCommonName)
{
    std::unique_ptr<CTlsIdentity> pIdentity(new CTlsIdentity);
    Handles& h = *pIdentity->m_pHandles;
    h.pKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    h.pCertificate = X509_new();
    if (!h.pKey || !h.pCertificate)
    {
        ERR_clear_error();
        return nullptr;
    }
    X509* pCert = h.pCertificate;
    X509_NAME* pName = X509_get_subject_name(pCert);
    // Nothing but the key tells one person from another: every certificate
    // made here has the same name and dates, and a serial number by chance.
    const bool bMade = X509_set_version(pCert, X509_VERSION_3) == 1 && SetRandomSerial(pCert) &&
                       X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_UTF8,
                                                  reinterpret_cast<const unsigned char*>(strCommonName.GetString()),
                                                  strCommonName.GetLength(), -1, 0) == 1 &&
                       X509_set_issuer_name(pCert, pName) == 1 &&
                       ASN1_TIME_set_string_X509(X509_getm_notBefore(pCert), kNotBefore) == 1 &&
                       ASN1_TIME_set_string_X509(X509_getm_notAfter(pCert), kNotAfter) == 1 &&
                       X509_set_pubkey(pCert, h.pKey) == 1 &&
                       X509_sign(pCert, h.pKey, nullptr) > 0;  // Ed25519 signs without a separate digest
    ERR_clear_error();
    return bMade ? std::move(pIdentity) : nullptr;
}

std::unique_ptr<CTlsIdentity> CTlsIdentity::FromPem(const CString& strPem, CString& rstrWhy)
{
    std::unique_ptr<CTlsIdentity> pIdentity(new CTlsIdentity);
    Handles& h = *pIdentity->m_pHandles;
    // Each read looks through the whole text for its own kind of block.
    if (BIO* pBio = BIO_new_mem_buf(strPem.GetString(), strPem.GetLength()))
    {
        h.pKey = PEM_read_bio_PrivateKey(pBio, nullptr, NoPassword, nullptr);
        BIO_free(pBio);
    }
    if (BIO* pBio = BIO_new_mem_buf(strPem.GetString(), strPem.GetLength()))
    {
        h.pCertificate = PEM_read_bio_X509(pBio, nullptr, NoPassword, nullptr);
        BIO_free(pBio);
    }
    ERR_clear_error();
    if (!h.pKey)
    {
        rstrWhy = "it holds no private key that can be read";
        return nullptr;
    }
    if (!h.pCertificate)
    {
        rstrWhy = "it holds no certificate that can be read";
        return nullptr;
    }
    const bool bMatch = X509_check_private_key(h.pCertificate, h.pKey) == 1;
    ERR_clear_error();
    if (!bMatch)
    {
        rstrWhy = "its certificate is not the one of its private key";
        return nullptr;
    }
    return pIdentity;
}

CString CTlsIdentity::ToPem() const
{
    // A memory buffer that is wiped when it is freed: it holds the secret.
    BIO* pBio = BIO_new(BIO_s_secmem());
    if (!pBio)
        return CString();
    CString strPem;
    if (PEM_write_bio_PrivateKey(pBio, m_pHandles->pKey, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
        PEM_write_bio_X509(pBio, m_pHandles->pCertificate) == 1)
    {
        char* pData = nullptr;
        const long nLength = BIO_get_mem_data(pBio, &pData);
        if (pData && nLength > 0)
            strPem = CString(pData, static_cast<int>(nLength));
    }
    BIO_free(pBio);
    ERR_clear_error();
    return strPem;
}

bool CTlsIdentity::UseFor(SSL* pSsl) const
{
    const bool bUsed =
        SSL_use_certificate(pSsl, m_pHandles->pCertificate) == 1 && SSL_use_PrivateKey(pSsl, m_pHandles->pKey) == 1;
    ERR_clear_error();
    return bUsed;
}
