// The chat window: the form with the transcript, the user list, the nick display,
// the input field and the eight command buttons.
#pragma once

#include "framework/controls/CButton.h"
#include "framework/controls/CEdit.h"
#include "framework/controls/CListBox.h"
#include "framework/docview/CView.h"

#include <QPointer>

class CDrovikDoc;
class CInputHistory;

class CDrovikView : public CFormView
{
public:
    CDrovikView();
    ~CDrovikView() override;

    BOOL Create(QWidget* pParent);

    // Appends whole lines (each ending in CR LF) to the transcript and refreshes the form.
    void AppendTranscript(const CString& strText);
    // Replaces the user list with the blank-separated names (the string is used up).
    void FillUserList(CString& strNames);
    // Asks for another nick after the server refused one, and sends NICK or JOIN.
    // While the prompt is open, a further call does nothing: the open prompt
    // answers for every refusal that arrives meanwhile.
    void AskForNick();

    BOOL OnCmdMsg(UINT nID, int nCode) override;
    void DoDataExchange(CDataExchange* pDX) override;
    void OnInitialUpdate() override;

    // The eight commands of the form.
    void OnButtonHelp();
    void OnButtonChangeNick();
    void OnButtonConnect();
    void OnButtonWhisper();
    void OnButtonDisconnect();
    void OnButtonSay();
    void OnButtonJoin();
    void OnButtonBye();

    CButton m_btnJoin;
    CListBox m_lbUsers;
    CEdit m_editInput;
    CString m_strInput;
    CString m_strTranscript;
    CString m_strNick;
    UINT m_nPort = 0;
    CString m_strServer;
    CDrovikDoc* m_pChatDoc = nullptr;

    // The transcript keeps at most nLimit bytes: past that, the oldest lines go,
    // down to nKeep bytes, so a flood of lines cannot use up the memory.
    void SetTranscriptLimit(int nLimit, int nKeep);

private:
    void TrimTranscript();
    // Remembers a line sent from the input field for Up and Down.
    void RememberSent(const CString& strLine);

    QPointer<CInputHistory> m_pHistory;
    // The nick prompt is open.
    bool m_bAskingForNick = false;

    int m_nTranscriptLimit = 8 << 20;
    int m_nTranscriptKeep = 6 << 20;
};
