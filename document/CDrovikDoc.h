// The chat document: owns the connection and applies every server line.
#pragma once

#include "framework/docview/CDocument.h"

#include <QString>

#include <memory>

class CChatSocket;
class CDrovikView;
struct CCertificateInfo;
class CTlsIdentity;

class CDrovikDoc : public CDocument
{
public:
    CDrovikDoc();
    ~CDrovikDoc() override;

    void Serialize(CArchive& ar) override;
    BOOL OnNewDocument() override;

    // Handles the line the socket currently holds.
    void ProcessServerLine();
    void ConnectToServer();
    void Disconnect();
    // The server ended the connection (without a goodbye, or after DOWN): the
    // window shows nobody, the dead link is closed at once, and the next CONNECT
    // starts afresh.
    void OnLinkClosed(CChatSocket* pSocket);
    void RequestUserList();
    // A server certificate did not pass the check: TRUE when the user trusts it,
    // now or by an earlier "Always trust" of this very certificate.
    BOOL ConfirmCertificate(const CCertificateInfo& rInfo);
    // A TLS server asks who the user is: the key kept for it in the profile, made
    // on the first connection. FALSE (with rstrWhy) when that key's file is there
    // but cannot be used: another key would not be the user's to that server.
    BOOL ProvideIdentity(const CString& strHost, UINT nPort, std::unique_ptr<CTlsIdentity>& rpIdentity,
                         CString& rstrWhy);
    // Where the certificates the user always trusts and the keys are kept: the
    // application's profile unless set.
    QString GetProfilePath() const;
    void SetProfilePath(const QString& strPath) { m_strProfilePath = strPath; }

    CChatSocket* m_pSocket = nullptr;
    CDrovikView* m_pView = nullptr;
    int m_bServerDown = 0;
    int m_bWelcomed = 0;
    int m_bLinkClosed = 0;  // 1 once the server closed the held connection
    CString m_strRequestedNick;

    // Expires when the document is deleted.
    std::weak_ptr<const int> GetLifetime() const { return m_pLifetime; }

private:
    QString m_strProfilePath;
    // Expires when the document is deleted; checked after calls that may run an
    // event loop.
    std::shared_ptr<const int> m_pLifetime;
};
