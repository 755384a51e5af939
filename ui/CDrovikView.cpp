#include "ui/CDrovikView.h"

#include "document/CDrovikDoc.h"
#include "net/CChatSocket.h"
#include "protocol/ServerMessage.h"
#include "res/resource.h"
#include "ui/CNickDlg.h"

#include <QWidget>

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
    {IDC_TRANSCRIPT, "Transcript"}, {IDC_USER_LIST, "Users"},        {IDC_INPUT, "Message"},
    {IDC_NICK_DISPLAY, "Nick"},     {IDC_CONNECT, "CONNECT"},         {IDC_DISCONNECT, "DISCONNECT"},
    {IDC_JOIN, "JOIN"},             {IDC_BYE, "BYE"},                 {IDC_HELP_BUTTON, "HELP"},
    {IDC_CHANGE_NICK, "CHANGE NICK"}, {IDC_SAY, "SAY"},               {IDC_WHISPER, "WHISPER"},
};
}  // namespace

CDrovikView::CDrovikView() : CFormView(IDD_CHAT_FORM) {}

CDrovikView::~CDrovikView() = default;

BOOL CDrovikView::Create(QWidget* pParent)
{
    if (!CFormView::Create(pParent))
        return FALSE;
    for (const AccessibleName& entry : kAccessibleNames)
        if (QWidget* pControl = GetDlgItem(entry.id))
            pControl->setAccessibleName(QString::fromUtf8(entry.name));
    return TRUE;
}

BOOL CDrovikView::OnCmdMsg(UINT nID, int nCode)
{
    return RouteMessage(this, kMessageMap, nID, nCode) || CFormView::OnCmdMsg(nID, nCode);
}

void CDrovikView::DoDataExchange(CDataExchange* pDX)
{
    CFormView::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_JOIN, m_btnJoin);
    DDX_Control(pDX, IDC_USER_LIST, m_lbUsers);
    DDX_Control(pDX, IDC_INPUT, m_editInput);
    DDX_Text(pDX, IDC_INPUT, m_strInput);
    DDX_Text(pDX, IDC_TRANSCRIPT, m_strTranscript);
    DDX_Text(pDX, IDC_NICK_DISPLAY, m_strNick);
    DDV_MaxChars(pDX, m_strNick, 10);
}

void CDrovikView::OnInitialUpdate()
{
    CFormView::OnInitialUpdate();
    RecalcParentLayout();
    ResizeParentToFit(FALSE);
    m_pChatDoc = static_cast<CDrovikDoc*>(m_pDocument);
}

void CDrovikView::AppendTranscript(const CString& strText)
{
    m_strTranscript += strText;
    UpdateData(FALSE);
}

void CDrovikView::FillUserList(CString& strNames)
{
    m_lbUsers.ResetContent();
    while (!strNames.IsEmpty()) {
        const int nBlank = strNames.Find(' ');
        const CString strName = nBlank < 0 ? strNames : strNames.Left(nBlank);
        strNames = nBlank < 0 ? CString() : strNames.Mid(nBlank + 1);
        if (!strName.IsEmpty())
            m_lbUsers.AddString(strName);
    }
}

void CDrovikView::AskForNick()
{
    const std::weak_ptr<const int> docLifetime =
        m_pChatDoc ? m_pChatDoc->GetLifetime() : std::weak_ptr<const int>();
    CNickDlg dlg;
    const int nResult = dlg.DoModal();
    // Lines keep arriving while the prompt is open: the connection is looked at as
    // it stands now, and it (or the whole document) may be gone.
    if (docLifetime.expired())
        return;
    CChatSocket* pSocket = m_pChatDoc->m_pSocket;
    if (nResult == IDOK) {
        if (!pSocket || dlg.m_strNick.IsEmpty())
            return;
        const CString strLine = pSocket->IsJoined() ? ClientLine::Nick(dlg.m_strNick) : ClientLine::Join(dlg.m_strNick);
        m_pChatDoc->m_strRequestedNick = dlg.m_strNick;
        pSocket->SendLine(strLine);
    } else if (nResult == IDCANCEL) {
        if (!pSocket)
            return;
        AppendTranscript(pSocket->IsJoined() ? "Your NICK is unchanged.\r\n" : "You haven't JOINED.\r\n");
    }
}

// ---------------------------------------------------------------- commands
// The bodies of the commands come with the connection and the dialogs.
void CDrovikView::OnButtonHelp() {}
void CDrovikView::OnButtonChangeNick() {}
void CDrovikView::OnButtonConnect() {}
void CDrovikView::OnButtonWhisper() {}
void CDrovikView::OnButtonDisconnect() {}
void CDrovikView::OnButtonSay() {}
void CDrovikView::OnButtonJoin() {}
void CDrovikView::OnButtonBye() {}
