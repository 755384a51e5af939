#include "ui/CDrovikView.h"

#include "document/CDrovikDoc.h"
#include "framework/controls/transcript/CTranscriptView.h"
#include "net/CChatSocket.h"
#include "protocol/ServerMessage.h"
#include "res/resource.h"
#include "ui/CConnectDlg.h"
#include "ui/CHelpDlg.h"
#include "ui/CInputHistory.h"
#include "ui/CJoinDlg.h"
#include "ui/CNickDlg.h"
#include "ui/NickRule.h"

#include "framework/core/TextCodec.h"
#include "framework/dialogs/DataExchange.h"

#include <QLineEdit>
#include <QShortcut>
#include <QWidget>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {
const MessageMapEntry<CDrovikView> kMessageMap[] = {
    {IDC_HELP_BUTTON, BN_CLICKED, &CDrovikView::OnButtonHelp},
    {IDC_CHANGE_NICK, BN_CLICKED, &CDrovikView::OnButtonChangeNick},
    {IDC_CONNECT, BN_CLICKED, &CDrovikView::OnButtonConnect},
    {IDC_WHISPER, BN_CLICKED, &CDrovikView::OnButtonWhisper},
    {IDC_DISCONNECT, BN_CLICKED, &CDrovikView::OnButtonDisconnect},
    {IDC_SAY, BN_CLICKED, &CDrovikView::OnButtonSay},
    {IDC_JOIN, BN_CLICKED, &CDrovikView::OnButtonJoin},
    {IDC_BYE, BN_CLICKED, &CDrovikView::OnButtonBye},
};

struct AccessibleName
{
    int id;
    const char* name;
};
// The form's labels are painted into its picture; screen readers get these instead.
const AccessibleName kAccessibleNames[] = {
    {IDC_TRANSCRIPT, "Transcript"},
    {IDC_USER_LIST, "Users"},
    {IDC_INPUT, "Message"},
    {IDC_NICK_DISPLAY, "Nick"},
    {IDC_CONNECT, "CONNECT"},
    {IDC_DISCONNECT, "DISCONNECT"},
    {IDC_JOIN, "JOIN"},
    {IDC_BYE, "BYE"},
    {IDC_HELP_BUTTON, "HELP"},
    {IDC_CHANGE_NICK, "CHANGE NICK"},
    {IDC_SAY, "SAY"},
    {IDC_WHISPER, "WHISPER"},
};

// The transcript line for a link that could not be opened.
CString LinkNotOpenedLine(const QString& strUrl, CLinkOpener::Failure failure, const QString& strProgram)
{
    QString why;
    switch (failure)
    {
    case CLinkOpener::Failure::NoOpener:
        why = QStringLiteral("the program that opens links (%1) is not installed.").arg(strProgram);
        break;
    case CLinkOpener::Failure::NoBrowser:
        why = QStringLiteral("no web browser is set up.");
        break;
    case CLinkOpener::Failure::Failed:
        why = QStringLiteral("the web browser could not be started.");
        break;
    case CLinkOpener::Failure::BadAddress:
        why = QStringLiteral("it is not a web address a browser can open.");
        break;
    }
    return FromQString(QStringLiteral("Couldn't open the link ") + strUrl + QStringLiteral(": ") + why) + "\r\n";
}
}  // namespace

CDrovikView::CDrovikView()
    : CFormView(IDD_CHAT_FORM)
{}

CDrovikView::~CDrovikView() = default;

BOOL CDrovikView::Create(QWidget* pParent)
{
    if (!CFormView::Create(pParent))
        return FALSE;
    for (const AccessibleName& entry : kAccessibleNames)
        if (QWidget* pControl = GetDlgItem(entry.id))
            pControl->setAccessibleName(QString::fromUtf8(entry.name));
    if (auto* pInput = qobject_cast<QLineEdit*>(GetDlgItem(IDC_INPUT)))
        m_pHistory = new CInputHistory(pInput);
    // Ctrl+L takes the keyboard to the newest link in the transcript; there, Tab
    // and Shift+Tab go from link to link and Enter opens one.
    if (auto* pTranscript = qobject_cast<CTranscriptView*>(GetDlgItem(IDC_TRANSCRIPT)))
    {
        auto* pShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), GetSafeHwnd());
        pShortcut->setContext(Qt::WidgetWithChildrenShortcut);
        QObject::connect(pShortcut, &QShortcut::activated, pTranscript, [pTranscript] {
            pTranscript->Flush();
            pTranscript->FocusLink(pTranscript->LinkCount() - 1);
        });
        // Links open without the window waiting; a failure is told in the transcript.
        QObject::connect(pTranscript, &CTranscriptView::LinkOpenFailed, pTranscript,
                         [this](const QString& strUrl, CLinkOpener::Failure failure, const QString& strProgram) {
            AppendTranscript(LinkNotOpenedLine(strUrl, failure, strProgram));
        });
    }
    return TRUE;
}

void CDrovikView::RememberSent(const CString& strLine)
{
    if (m_pHistory)
        m_pHistory->Add(ToQString(strLine));
}

BOOL CDrovikView::OnCmdMsg(UINT nID, int nCode)
{
    return RouteMessage(this, kMessageMap, nID, nCode) || CFormView::OnCmdMsg(nID, nCode);
}

void CDrovikView::DoDataExchange(CDataExchange* pDX)
{
    CFormView::DoDataExchange(pDX);
    if (!pDX->m_bSaveAndValidate)
        TrimTranscript();
    DDX_Control(pDX, IDC_JOIN, m_btnJoin);
    DDX_Control(pDX, IDC_USER_LIST, m_lbUsers);
    DDX_Control(pDX, IDC_INPUT, m_editInput);
    DDX_Text(pDX, IDC_INPUT, m_strInput);
    DDX_Text(pDX, IDC_TRANSCRIPT, m_strTranscript);
    DDX_Text(pDX, IDC_NICK_DISPLAY, m_strNick);
    DDV_MaxChars(pDX, m_strNick, kMaxNickChars);
}

void CDrovikView::OnInitialUpdate()
{
    CFormView::OnInitialUpdate();
    RecalcParentLayout();
    ResizeParentToFit(FALSE);
    m_pChatDoc = static_cast<CDrovikDoc*>(m_pDocument);
}

void CDrovikView::SetTranscriptLimit(int nLimit, int nKeep)
{
    m_nTranscriptLimit = nLimit;
    m_nTranscriptKeep = nKeep;
}

void CDrovikView::TrimTranscript()
{
    const int nLength = m_strTranscript.GetLength();
    if (nLength <= m_nTranscriptLimit)
        return;
    // Cut after a line end, so that only whole lines go.
    const int nLineEnd = m_strTranscript.Find("\r\n", nLength - m_nTranscriptKeep);
    const int nCut = nLineEnd < 0 ? nLength - m_nTranscriptKeep : nLineEnd + 2;
    // Dropped from the front in place: the transcript control learns that from
    // the string and removes just those lines.
    m_strTranscript.Delete(0, nCut);
}

void CDrovikView::AppendTranscript(const CString& strText)
{
    m_strTranscript += strText;
    UpdateData(FALSE);
}

void CDrovikView::FillUserList(CString& strNames)
{
    // One sort over the names as they came: a LIST of a hundred thousand names
    // must not freeze the window.
    std::string names = std::move(strNames.str());
    strNames.Empty();
    m_lbUsers.ResetContent();
    m_lbUsers.AddStrings(std::move(names), ' ');
}

void CDrovikView::AskForNick()
{
    // One prompt at a time. Each prompt runs an event loop of its own in which
    // further lines are handled, so a prompt for every refusal would let a server
    // stack loops until the stack runs out.
    if (m_bAskingForNick)
        return;
    const std::weak_ptr<const int> docLifetime = m_pChatDoc ? m_pChatDoc->GetLifetime() : std::weak_ptr<const int>();
    CNickDlg dlg;
    m_bAskingForNick = true;
    const int nResult = dlg.DoModal();
    m_bAskingForNick = false;
    // Lines keep arriving while the prompt is open: the connection is looked at as
    // it stands now, and it (or the whole document) may be gone.
    if (docLifetime.expired())
        return;
    CChatSocket* pSocket = m_pChatDoc->m_pSocket;
    if (nResult == IDOK)
    {
        if (!pSocket || dlg.m_strNick.IsEmpty())
            return;
        const CString strLine = pSocket->IsJoined() ? ClientLine::Nick(dlg.m_strNick) : ClientLine::Join(dlg.m_strNick);
        m_pChatDoc->m_strRequestedNick = dlg.m_strNick;
        pSocket->SendLine(strLine);
    }
    else if (nResult == IDCANCEL)
    {
        if (!pSocket)
            return;
        AppendTranscript(pSocket->IsJoined() ? "Your NICK is unchanged.\r\n" : "You haven't JOINED.\r\n");
    }
}

// ---------------------------------------------------------------- commands
// Every command tests the conversation state before any dialog opens. A dialog
// runs its own event loop, in which server lines keep arriving; afterwards the
// command works with the connection as it then stands, and with none, sends nothing.

void CDrovikView::OnButtonConnect()
{
    CDrovikDoc* pDoc = m_pChatDoc;
    if ((pDoc->m_bWelcomed && pDoc->m_bServerDown) || pDoc->m_bLinkClosed)
    {
        // The server announced its shutdown, or hung up: the old connection goes
        // without a word.
        delete pDoc->m_pSocket;
        pDoc->m_pSocket = nullptr;
        pDoc->m_bLinkClosed = 0;
    }
    if (pDoc->m_pSocket)
    {
        if (pDoc->m_bWelcomed)
            AppendTranscript("You have already CONNECTED to server.\r\n");
        return;
    }
    CConnectDlg dlg;
    if (dlg.DoModal() != IDOK || pDoc->m_pSocket)
        return;
    m_nPort = dlg.m_nPort;
    m_strServer = dlg.m_strServer;
    pDoc->ConnectToServer();
    if (!pDoc->m_pSocket)
        AppendTranscript("Couldn't connect to server.......  TRY AGAIN!\r\n");
}

void CDrovikView::OnButtonDisconnect()
{
    if (!m_pChatDoc->m_pSocket)
    {
        AppendTranscript("You are DISCONNECTED.\r\n");
        return;
    }
    m_pChatDoc->Disconnect();
    if (!m_pChatDoc->m_pSocket)
        m_lbUsers.ResetContent();
}

void CDrovikView::OnButtonJoin()
{
    CChatSocket* pSocket = m_pChatDoc->m_pSocket;
    if (!pSocket)
    {
        AppendTranscript("First connect to server,then use JOIN.\r\n");
        return;
    }
    if (pSocket->IsJoined())
    {
        AppendTranscript("You have already JOINED. \r\n");
        return;
    }
    CJoinDlg dlg;
    if (dlg.DoModal() != IDOK)
        return;
    pSocket = m_pChatDoc->m_pSocket;
    if (!pSocket)
    {
        AppendTranscript("First connect to server,then use JOIN.\r\n");
        return;
    }
    pSocket->SendLine(ClientLine::Join(dlg.m_strNick));
    m_pChatDoc->m_strRequestedNick = dlg.m_strNick;
    pSocket->SetJoined(FALSE);
}

void CDrovikView::OnButtonBye()
{
    CChatSocket* pSocket = m_pChatDoc->m_pSocket;
    if (!pSocket)
    {
        AppendTranscript("You aren't even CONNECTED. \r\n");
        return;
    }
    if (!pSocket->IsJoined())
    {
        AppendTranscript("You are CONNECTED but you haven't JOINED,noone hears you. \r\n");
        return;
    }
    pSocket->SendLine(ClientLine::Bye(pSocket->GetNick()));
    pSocket->SetJoined(FALSE);
    pSocket->SetNick("");
    AppendTranscript("Now you are away. \r\n");
}

void CDrovikView::OnButtonHelp()
{
    CHelpDlg dlg;
    dlg.DoModal();
}

void CDrovikView::OnButtonChangeNick()
{
    CChatSocket* pSocket = m_pChatDoc->m_pSocket;
    if (!pSocket)
    {
        AppendTranscript("You aren't even CONNECTED. \r\n");
        return;
    }
    if (!pSocket->IsJoined())
    {
        AppendTranscript("You are CONNECTED but you have no nick. Use JOIN first.\r\n");
        return;
    }
    CNickDlg dlg;
    if (dlg.DoModal() != IDOK || dlg.m_strNick.IsEmpty())
        return;
    pSocket = m_pChatDoc->m_pSocket;
    if (!pSocket)
    {
        AppendTranscript("You aren't even CONNECTED. \r\n");
        return;
    }
    const CString strLine = ClientLine::Nick(dlg.m_strNick);
    m_pChatDoc->m_strRequestedNick = dlg.m_strNick;
    pSocket->SendLine(strLine);
}

void CDrovikView::OnButtonSay()
{
    CChatSocket* pSocket = m_pChatDoc->m_pSocket;
    if (!pSocket || !pSocket->IsJoined())
        return;
    // A failed pull shows a message box, whose loop may end the connection.
    if (!UpdateData(TRUE) || !(pSocket = m_pChatDoc->m_pSocket))
        return;
    pSocket->SendLine(ClientLine::Say(m_strInput));
    RememberSent(m_strInput);
    m_strInput.Empty();
    UpdateData(FALSE);
    m_editInput.SetFocus();
}

void CDrovikView::OnButtonWhisper()
{
    CChatSocket* pSocket = m_pChatDoc->m_pSocket;
    if (!pSocket)
    {
        AppendTranscript("You can't WHISPER, you aren't CONNECTED.\r\n");
        return;
    }
    if (!pSocket->IsJoined())
    {
        AppendTranscript("You can't WHISPER, you haven't JOINED.\r\n");
        return;
    }
    if (!UpdateData(TRUE) || !(pSocket = m_pChatDoc->m_pSocket))
        return;
    CString strTarget;
    const int nSelected = m_lbUsers.GetCurSel();
    if (nSelected >= 0)
        m_lbUsers.GetText(nSelected, strTarget);
    pSocket->SendLine(ClientLine::Whisper(strTarget, m_strInput));
    m_strTranscript += "!!!<" + pSocket->GetNick() + ">: " + m_strInput + "\r\n";
    RememberSent(m_strInput);
    m_strInput.Empty();
    UpdateData(FALSE);
    m_editInput.SetFocus();
}
