// Asks what to do with a server certificate that did not pass the check: says why
// in plain words, shows what the certificate says, and offers "Connect once",
// "Always trust" and "Cancel" (the default: Enter and Esc both cancel). When the
// certificate differs from the one the user chose to trust for this server, the
// dialog warns of that, and the two ways on stay off until the user ticks that
// they know why it changed.
#pragma once

#include "framework/dialogs/CDialog.h"
#include "framework/socket/CTlsSession.h"

class CCertificateDlg : public CDialog
{
public:
    // strTrustedBefore: the fingerprint trusted for this server and port until
    // now; empty when there is none.
    CCertificateDlg(const CCertificateInfo& rInfo, const CString& strTrustedBefore, CWnd* pParent = nullptr);

    // IDC_CERT_ONCE, IDC_CERT_ALWAYS, or IDCANCEL (also for any other way out).
    int DoModal() override;

    BOOL OnCmdMsg(UINT nID, int nCode) override;
    BOOL OnInitDialog() override;
    void OnOK() override;

    void OnConnectOnce();
    void OnAlwaysTrust();
    void OnReplace();

    BOOL IsChanged() const { return m_strTrustedBefore.IsEmpty() ? FALSE : TRUE; }
    // The dialog's texts: why it asks, and what the certificate says.
    CString WarningText() const;
    CString DetailsText() const;

private:
    void FitToTexts();

    CCertificateInfo m_info;
    CString m_strTrustedBefore;
};
