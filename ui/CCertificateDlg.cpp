/*
 * Builds the texts of the certificate question from a CCertificateInfo, lays the dialog out around
 * them and turns the user's click into one of three results. DoModal runs the dialog; on opening,
 * OnInitDialog fills the labels, sets the buttons through OnReplace and then lets FitToTexts
 * measure. IsChanged, which tests whether an earlier trusted fingerprint was given, steers the
 * wording, the checkbox and whether the two ways on are open. Nothing is stored or sent from here:
 * the caller acts on the result.
 */
#include "ui/CCertificateDlg.h"

#include "framework/core/TextCodec.h"
#include "framework/window/DialogTemplate.h"
#include "res/resource.h"

#include <QLabel>
#include <QPushButton>

#include <string>

namespace {
// The checkbox IDC_CERT_REPLACE is routed as well, so each tick or untick runs OnReplace and
// updates the two buttons at once.
const MessageMapEntry<CCertificateDlg> kMessageMap[] = {
    {IDC_CERT_ONCE, BN_CLICKED, &CCertificateDlg::OnConnectOnce},
    {IDC_CERT_ALWAYS, BN_CLICKED, &CCertificateDlg::OnAlwaysTrust},
    {IDC_CERT_REPLACE, BN_CLICKED, &CCertificateDlg::OnReplace},
};

CString Server(const CCertificateInfo& info)
{
    return info.m_strHost + " port " + std::to_string(info.m_nPort).c_str();
}

// A fingerprint on two lines of 16 bytes each, so that it fits the dialog.
CString Wrapped(const CString& strFingerprint)
{
    // Works on a copy and swaps one character for another, so the length stays the same. Sixteen
    // bytes written as "AA:" take 48 characters, which puts the sixteenth colon at index 47. A
    // text that is shorter, or has something else there, comes back unchanged.
    std::string text = strFingerprint.str();
    if (text.size() > 48 && text[47] == ':')
        text[47] = '\n';
    return CString(text);
}
}  // namespace

// Both arguments are kept as members, because the texts are built only later, when the dialog
// opens. An empty strTrustedBefore selects the plain question; any other value selects the
// changed-certificate warning.
CCertificateDlg::CCertificateDlg(const CCertificateInfo& rInfo, const CString& strTrustedBefore, CWnd* pParent)
    : CDialog(IDD_CERTIFICATE, pParent)
    , m_info(rInfo)
    , m_strTrustedBefore(strTrustedBefore)
{}

int CCertificateDlg::DoModal()
{
    // Only the two ways on pass through; any other result becomes IDCANCEL. A caller can therefore
    // treat everything except IDC_CERT_ONCE and IDC_CERT_ALWAYS as a refusal.
    const int nResult = CDialog::DoModal();
    return nResult == IDC_CERT_ONCE || nResult == IDC_CERT_ALWAYS ? nResult : IDCANCEL;
}

BOOL CCertificateDlg::OnCmdMsg(UINT nID, int nCode)
{
    return RouteMessage(this, kMessageMap, nID, nCode) || CDialog::OnCmdMsg(nID, nCode);
}

CString CCertificateDlg::WarningText() const
{
    CString strText;
    if (IsChanged())
        strText = CString("WARNING: the certificate of the server at ") + Server(m_info) +
                  " has CHANGED since you chose to always trust it. The server may simply have a new "
                  "certificate, or someone may be in the middle of the connection, reading and changing "
                  "everything that is said. Ask the server's administrator before you go on.\n";
    else
        strText = CString("The identity of the server at ") + Server(m_info) + " could not be confirmed:\n";
    // The problems are bit flags and are tested independently, so one certificate can collect
    // several lines: self-signed and expired together give two. A changed certificate with no flag
    // set shows the warning paragraph alone.
    const unsigned n = m_info.m_nProblems;
    if (n & TLS_PROBLEM_SELF_SIGNED)
        strText += "- Its certificate is signed by itself: nobody vouches for it.\n";
    if (n & TLS_PROBLEM_UNKNOWN_ISSUER)
        strText += "- Its certificate comes from an authority this computer does not know.\n";
    if (n & TLS_PROBLEM_EXPIRED)
        strText += CString("- Its certificate expired on ") + m_info.m_strNotAfter + ".\n";
    if (n & TLS_PROBLEM_NOT_YET_VALID)
        strText += CString("- Its certificate is not valid before ") + m_info.m_strNotBefore + ".\n";
    if (n & TLS_PROBLEM_WRONG_NAME)
        strText += CString("- Its certificate is made out for ") + m_info.m_strSubjectName + ", not for " +
                   m_info.m_strHost + ".\n";
    if (n & TLS_PROBLEM_OTHER)
        strText += CString("- Its certificate cannot be used: ") + m_info.m_strOtherProblem + ".\n";
    // The changed-certificate text already carries its own advice, so this closing paragraph is
    // left to the other case.
    if (!IsChanged())
        strText += "\nConnect only if you know that this certificate belongs to the server: compare its "
                   "fingerprint with the one the server's administrator gives you.";
    return strText;
}

CString CCertificateDlg::DetailsText() const
{
    CString strText = CString("Subject: ") + m_info.m_strSubject + "\nIssuer: " + m_info.m_strIssuer + "\nValid from " +
                      m_info.m_strNotBefore + " until " + m_info.m_strNotAfter + "\nSHA-256 fingerprint:\n" +
                      Wrapped(m_info.m_strFingerprint);
    // The old fingerprint goes through the same wrapping as the new one, so the two can be
    // compared line by line.
    if (IsChanged())
        strText +=
            CString("\nSHA-256 fingerprint of the certificate trusted until now:\n") + Wrapped(m_strTrustedBefore);
    return strText;
}

BOOL CCertificateDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // The texts come from the network: plain text only, never markup.
    const auto show = [this](int nID, const CString& strText, bool bSelectable) {
        auto* pLabel = qobject_cast<QLabel*>(GetDlgItem(nID));
        if (!pLabel)
            return;
        pLabel->setTextFormat(Qt::PlainText);
        pLabel->setWordWrap(true);
        pLabel->setText(ToQString(strText));
        pLabel->setAccessibleName(pLabel->text());
        // The fingerprint can be copied to compare it.
        if (bSelectable)
            pLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    };
    show(IDC_CERT_WARNING, WarningText(), false);
    show(IDC_CERT_DETAILS, DetailsText(), true);
    // Bold must be set before FitToTexts runs, since bold text can be wider and wrap onto more
    // lines.
    if (auto* pWarning = GetDlgItem(IDC_CERT_WARNING); pWarning && IsChanged())
    {
        QFont font = pWarning->font();
        font.setBold(true);
        pWarning->setFont(font);
    }
    if (QWidget* pReplace = GetDlgItem(IDC_CERT_REPLACE))
        pReplace->setVisible(IsChanged() != FALSE);
    // Called directly to set the starting state: with a changed certificate and the box unticked,
    // both ways on begin disabled.
    OnReplace();
    FitToTexts();
    // Cancel has the focus: a key pressed without reading goes nowhere.
    if (QWidget* pCancel = GetDlgItem(IDCANCEL))
        pCancel->setFocus(Qt::OtherFocusReason);
    // FALSE reports that the focus was set here, following the MFC convention, so that it stays on
    // Cancel.
    return FALSE;
}

void CCertificateDlg::FitToTexts()
{
    // The texts differ from one certificate to the next: each control gets the
    // height its text needs, one under the other, and the dialog fits around them.
    QWidget* pDialog = GetSafeHwnd();
    QWidget* pWarning = GetDlgItem(IDC_CERT_WARNING);
    QWidget* pDetails = GetDlgItem(IDC_CERT_DETAILS);
    QWidget* pReplace = GetDlgItem(IDC_CERT_REPLACE);
    QWidget* pCancel = GetDlgItem(IDCANCEL);
    // Everything is looked up before anything moves: if one control is missing, the template's
    // layout stays whole instead of half rearranged.
    if (!pDialog || !pWarning || !pDetails || !pReplace || !pCancel)
        return;
    const int nGap = DluToPixelsY(6);
    int y = pWarning->y();
    for (QWidget* pText : {pWarning, pDetails})
    {
        // heightForWidth gives -1 when a widget's height does not depend on its width; the size
        // hint is used then. With the warning at y 10, a height of 60 and a gap of 12, the details
        // start at 82.
        const int nForWidth = pText->heightForWidth(pText->width());
        const int nHeight = nForWidth > 0 ? nForWidth : pText->sizeHint().height();
        pText->setGeometry(pText->x(), y, pText->width(), nHeight);
        y += nHeight + nGap;
    }
    // The hidden checkbox takes no room, so without a change the buttons follow the details
    // directly.
    if (IsChanged())
    {
        pReplace->move(pReplace->x(), y);
        y += pReplace->height() + nGap;
    }
    for (int nID : {IDC_CERT_ONCE, IDC_CERT_ALWAYS, IDCANCEL})
        if (QWidget* pButton = GetDlgItem(nID))
            pButton->move(pButton->x(), y);
    pDialog->setFixedSize(pDialog->width(), y + pCancel->height() + DluToPixelsY(8));
}

void CCertificateDlg::OnReplace()
{
    // A changed certificate is taken only behind a deliberate choice.
    const bool bAllowed = !IsChanged() || IsDlgButtonChecked(IDC_CERT_REPLACE) == BST_CHECKED;
    for (int nID : {IDC_CERT_ONCE, IDC_CERT_ALWAYS})
        if (QWidget* pButton = GetDlgItem(nID))
            pButton->setEnabled(bAllowed);
}

void CCertificateDlg::OnOK()
{
    // No way on without one of its own buttons.
    EndDialog(IDCANCEL);
}

// Repeats the test from OnReplace, so the dialog does not depend on the button's enabled state
// alone: a command that arrives while the box is unticked leaves it open.
void CCertificateDlg::OnConnectOnce()
{
    if (!IsChanged() || IsDlgButtonChecked(IDC_CERT_REPLACE) == BST_CHECKED)
        EndDialog(IDC_CERT_ONCE);
}

void CCertificateDlg::OnAlwaysTrust()
{
    if (!IsChanged() || IsDlgButtonChecked(IDC_CERT_REPLACE) == BST_CHECKED)
        EndDialog(IDC_CERT_ALWAYS);
}
