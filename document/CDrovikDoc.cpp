#include "document/CDrovikDoc.h"

#include "framework/core/TextCodec.h"
#include "framework/desktop/Attention.h"
#include "framework/docview/CArchive.h"
#include "framework/docview/CDocTemplate.h"
#include "framework/docview/CWinApp.h"
#include "framework/socket/CTlsIdentity.h"
#include "framework/socket/CTlsSession.h"
#include "net/CChatSocket.h"
#include "net/CClientKeys.h"
#include "net/CTrustedCertificates.h"
#include "protocol/ServerMessage.h"
#include "res/resource.h"
#include "ui/CCertificateDlg.h"
#include "ui/CDrovikView.h"

#include <QDir>
#include <QRegularExpression>

namespace {

// Whether the text names the nick as a word of its own, not as part of a longer
// word (letters, digits, underscores); letter case aside, as people write names.
bool MentionsNick(const CString& strText, const CString& strNick)
{
    if (strNick.IsEmpty())
        return false;
    const QRegularExpression re(
        QStringLiteral("(?<!\\w)") + QRegularExpression::escape(ToQString(strNick)) + QStringLiteral("(?!\\w)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return re.match(ToQString(strText)).hasMatch();
}

}  // namespace

CDrovikDoc::CDrovikDoc()
    : m_pLifetime(std::make_shared<const int>(0))
{}

CDrovikDoc::~CDrovikDoc()
{
    // The socket goes first, while the view it reports to still exists.
    CChatSocket* pSocket = m_pSocket;
    m_pSocket = nullptr;
    delete pSocket;
}

void CDrovikDoc::Serialize(CArchive& ar)
{
    // Saving writes the transcript as the window shows it, as UTF-8 text with CR LF
    // line ends: control characters and stray line breaks from the server are
    // written as the symbols shown for them, so no line in the file is forged.
    // Opening reads nothing: the conversation goes on as it is.
    if (!ar.IsStoring() || !m_pView)
        return;
    QString strShown = ToDisplayText(m_pView->m_strTranscript, true);
    strShown.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    const QByteArray bytes = strShown.toUtf8();
    ar.Write(bytes.constData(), bytes.size());
}

BOOL CDrovikDoc::OnNewDocument()
{
    if (!CDocument::OnNewDocument())
        return FALSE;
    POSITION pos = GetFirstViewPosition();
    m_pView = static_cast<CDrovikView*>(GetNextView(pos));
    return TRUE;
}

void CDrovikDoc::RequestUserList()
{
    if (m_pSocket)
        m_pSocket->SendLine(ClientLine::List());
}

void CDrovikDoc::ConnectToServer()
{
    if (!m_pView)
        return;
    // Only the document owns a socket: a connection it replaces goes first.
    delete m_pSocket;
    m_pSocket = nullptr;
    m_bLinkClosed = 0;

    auto* pSocket = new CChatSocket(this);
    m_pSocket = pSocket;
    if (!pSocket->Create())
    {
        delete pSocket;
        m_pSocket = nullptr;
        return;
    }
    // Connect runs paint and timer events while it waits; this document may be
    // gone, or have dropped this socket, when it returns.
    const std::weak_ptr<const int> lifetime = m_pLifetime;
    const BOOL bConnected = pSocket->Connect(m_pView->m_strServer, m_pView->m_nPort);
    if (lifetime.expired() || m_pSocket != pSocket)
        return;
    if (!bConnected)
    {
        // A secure connection says what went wrong; the CONNECT command then
        // reports the failure as for any other connection.
        if (!pSocket->GetTlsFailure().IsEmpty())
            m_pView->AppendTranscript(pSocket->GetTlsFailure() + "\r\n");
        delete pSocket;
        m_pSocket = nullptr;
        return;
    }
    m_bWelcomed = 0;
    m_bServerDown = 0;
    if (const CCertificateInfo* pCert = pSocket->GetPeerCertificate())
    {
        CString strLine = CString("The connection is encrypted with ") + pSocket->GetTlsVersion() +
                          "; the server's certificate is made out to " + pCert->m_strSubjectName;
        if (pCert->m_nProblems != TLS_PROBLEM_NONE)
            strLine += " (trusted by your choice, not by an authority)";
        m_pView->AppendTranscript(strLine + ".\r\n");
    }
}

QString CDrovikDoc::GetProfilePath() const
{
    if (!m_strProfilePath.isEmpty())
        return m_strProfilePath;
    CDocTemplate* pTemplate = GetDocTemplate();
    return pTemplate && pTemplate->GetApp() ? pTemplate->GetApp()->GetProfilePath() : QString();
}

BOOL CDrovikDoc::ConfirmCertificate(const CCertificateInfo& rInfo)
{
    CTrustedCertificates trusted(GetProfilePath());
    const CString strTrusted = trusted.Find(rInfo.m_strHost, rInfo.m_nPort);
    if (!strTrusted.IsEmpty() && strTrusted == rInfo.m_strFingerprint)
        return TRUE;  // the user chose to always trust this very certificate
    if (!m_pView)
        return FALSE;
    // Owned by the main window; the connection waits for the answer.
    const std::weak_ptr<const int> lifetime = m_pLifetime;
    CCertificateDlg dlg(rInfo, strTrusted, m_pView);
    const int nResult = dlg.DoModal();
    if (lifetime.expired())
        return FALSE;
    if (nResult == IDC_CERT_ALWAYS)
    {
        if (!trusted.Remember(rInfo.m_strHost, rInfo.m_nPort, rInfo.m_strFingerprint) && m_pView)
            m_pView->AppendTranscript(
                "The certificate could not be kept in your profile; it is trusted this once.\r\n");
        return TRUE;
    }
    return nResult == IDC_CERT_ONCE ? TRUE : FALSE;
}

BOOL CDrovikDoc::ProvideIdentity(const CString& strHost, UINT nPort, std::unique_ptr<CTlsIdentity>& rpIdentity,
                                 CString& rstrWhy)
{
    const QString strProfile = GetProfilePath();
    if (strProfile.isEmpty())
        return TRUE;  // nowhere to keep a key: the connection goes without one
    CClientKeys keys(strProfile);
    CString strProblem;
    switch (keys.Obtain(strHost, nPort, rpIdentity, strProblem))
    {
    case CClientKeys::KEY_FOUND:
    case CClientKeys::KEY_MADE:
        return TRUE;
    case CClientKeys::KEY_NOT_KEPT:
        // Better no key than one that is lost when this window closes: a nick
        // taken with it would be locked away from the user.
        if (m_pView)
            m_pView->AppendTranscript("No key could be kept for this server in " +
                                      FromQString(QDir::toNativeSeparators(keys.Folder())) + " (" + strProblem +
                                      "); this connection goes on without one, so the server will not keep your "
                                      "nick for you.\r\n");
        return TRUE;
    case CClientKeys::KEY_UNUSABLE:
        break;
    }
    // The key is what makes the nick the user's on that server: a new one would
    // not be, and the file may still be put right. Nothing is overwritten.
    rstrWhy = "Your key for this server, " + FromQString(keys.FileFor(strHost, nPort)) + ", cannot be used (" +
              strProblem +
              "), so the connection was not made. Put a good copy of that file back, or move it "
              "away to start afresh with a new key (a nick the old key owns stays out of reach until the "
              "server lets it go).";
    return FALSE;
}

void CDrovikDoc::Disconnect()
{
    if (!m_pSocket)
        return;
    if (m_pView)
        m_pView->AppendTranscript("You are DISCONNECTED\r\n");
    CChatSocket* pSocket = m_pSocket;
    m_pSocket = nullptr;
    m_bLinkClosed = 0;
    delete pSocket;
}

void CDrovikDoc::OnLinkClosed(CChatSocket* pSocket)
{
    if (!pSocket || pSocket != m_pSocket)
        return;
    // The object stays (it still counts as the connection for the commands until
    // CONNECT or DISCONNECT removes it), but its descriptor goes now: a link the
    // server closed must not linger half-open.
    pSocket->Close();
    m_bLinkClosed = 1;
    if (!m_pView)
        return;
    m_pView->m_lbUsers.ResetContent();
    m_pView->m_strNick = "";
    m_pView->AppendTranscript("You are DISCONNECTED\r\n");
}

void CDrovikDoc::ProcessServerLine()
{
    if (!m_pSocket || !m_pView)
        return;
    CChatSocket* pSocket = m_pSocket;
    CDrovikView* pView = m_pView;
    CServerMessage msg;
    msg.Parse(CString(pSocket->GetLine()));
    const CString strArg = msg.GetArg();
    const CString strText = msg.GetText();

    const auto refresh = [pView] { pView->UpdateData(FALSE); };
    const auto focus = [pView] { pView->m_editInput.SetFocus(); };

    switch (msg.GetKind())
    {
    case KIND_ERROR:
        if (strArg == Protocol::ErrorCode(Protocol::EError::UnknownCommand))
        {
            pView->m_strTranscript += "unknown command! \r\n";
            refresh();
        }
        else if (strArg == Protocol::ErrorCode(Protocol::EError::NickInUse))
        {
            pSocket->SetNick("");
            pView->m_strTranscript += "Nick in use! please try again\r\n";
            refresh();
            // The prompt is modal: further lines are handled before it returns,
            // and this document may be gone by then. Nothing follows it.
            pView->AskForNick();
        }
        else if (strArg == Protocol::ErrorCode(Protocol::EError::NotJoined))
        {
            pView->m_strTranscript += "Remember to use JOIN first.\r\n";
            pSocket->SetNick("");
            pSocket->SetJoined(0);
            refresh();
        }
        else if (strArg == Protocol::ErrorCode(Protocol::EError::NoSuchUser))
        {
            pView->m_strTranscript += "There is no: " + strText + " here.\r\n";
            refresh();
        }
        break;
    case KIND_SAY:
        pView->m_strTranscript += "<" + strArg + ">: " + strText + "\r\n";
        focus();
        refresh();
        // Somebody else names the user: the window asks for attention when the
        // user is elsewhere.
        if (!(strArg == pSocket->GetNick()) && MentionsNick(strText, pSocket->GetNick()))
            AfxRequestAttention(pView->GetSafeHwnd(), strArg, strText);
        break;
    case KIND_WHISPER:
        pView->m_strTranscript += "!!!<" + strArg + ">: " + strText + "\r\n";
        focus();
        refresh();
        AfxRequestAttention(pView->GetSafeHwnd(), strArg, strText);
        break;
    case KIND_JOIN:
        if (strArg == m_strRequestedNick)
        {
            pSocket->SetJoined(1);
            pSocket->SetNick(strArg);
            pView->m_strTranscript += "You JOINED the discussion\r\n";
            pView->m_strNick = pSocket->GetNick();
        }
        else
        {
            pView->m_strTranscript += strArg + " " + strText + "\r\n";
        }
        focus();
        refresh();
        RequestUserList();
        break;
    case KIND_NICK:
        if (strText == m_strRequestedNick)
        {
            pSocket->SetJoined(1);
            pSocket->SetNick(strText);
            pView->m_strTranscript += strArg + " is known as " + strText + "\r\n";
            refresh();
            pView->m_strNick = pSocket->GetNick();
        }
        else
        {
            pView->m_strTranscript += strArg + " is known as " + strText + "\r\n";
        }
        focus();
        refresh();
        RequestUserList();
        break;
    case KIND_BYE:
        if (strArg == m_strRequestedNick)
        {
            pSocket->SetJoined(0);
            pSocket->SetNick("");
            pView->m_strNick = "";
        }
        else
        {
            pView->m_strTranscript += strArg + " said BYE\r\n";
        }
        focus();
        refresh();
        RequestUserList();
        break;
    case KIND_LIST:
    {
        CString strNames = strArg + " " + strText;
        pView->FillUserList(strNames);
        break;
    }
    case KIND_WELCOME:
    {
        pView->m_strTranscript += "You are CONNECTED\r\n";
        refresh();
        // Sending may wait and run paint and timer events: look again afterwards.
        const std::weak_ptr<const int> lifetime = m_pLifetime;
        RequestUserList();
        if (lifetime.expired() || m_pSocket != pSocket)
            return;
        pSocket->SetJoined(0);
        m_bWelcomed = 1;
        break;
    }
    case KIND_DISCONNECT:
        pView->m_strTranscript += strArg + " DISCONNECTED\r\n";
        refresh();
        RequestUserList();
        break;
    case KIND_DOWN:
        pView->m_strTranscript += "Server is going down......\r\n";
        pView->m_lbUsers.ResetContent();
        pView->m_strNick = "";
        m_bServerDown = 1;
        refresh();
        break;
    default:
        break;
    }
}
