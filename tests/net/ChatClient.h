// The client as the tests drive it: the chat form on a plain top-level window,
// its document, and the document's connection to a loopback peer.
#pragma once

#include "document/CDrovikDoc.h"
#include "framework/controls/CListBoxWidget.h"
#include "framework/controls/transcript/CTranscriptView.h"
#include "net/CChatSocket.h"
#include "res/resource.h"
#include "ui/CDrovikView.h"

#include <QByteArray>
#include <QLineEdit>
#include <QStringList>

#include <memory>

class ChatClient
{
public:
    // The view goes before the document (it detaches itself from it), the
    // document deletes its socket.
    QWidget host;
    std::unique_ptr<CDrovikDoc> doc = std::make_unique<CDrovikDoc>();
    CDrovikView view;

    explicit ChatClient(quint16 port, const char* server = "127.0.0.1")
    {
        view.Create(&host);
        view.SetDocument(doc.get());
        doc->OnNewDocument();
        view.OnInitialUpdate();
        host.show();
        view.m_strServer = server;
        view.m_nPort = port;
    }

    CChatSocket* Socket() const { return doc->m_pSocket; }
    int SocketFd() const { return doc->m_pSocket ? doc->m_pSocket->GetSocketHandle() : -1; }

    QByteArray Transcript() const { return QByteArray::fromStdString(view.m_strTranscript.str()); }
    CTranscriptView* TranscriptWidget() const
    {
        return qobject_cast<CTranscriptView*>(view.GetDlgItem(IDC_TRANSCRIPT));
    }
    QString ShownTranscript() const
    {
        TranscriptWidget()->Flush();
        return TranscriptWidget()->toPlainText();
    }
    QLineEdit* Input() const { return qobject_cast<QLineEdit*>(view.GetDlgItem(IDC_INPUT)); }
    QLineEdit* NickDisplay() const { return qobject_cast<QLineEdit*>(view.GetDlgItem(IDC_NICK_DISPLAY)); }
    QStringList ShownUsers() const
    {
        auto* pList = qobject_cast<CListBoxWidget*>(view.GetDlgItem(IDC_USER_LIST));
        QStringList names;
        for (int i = 0; i < pList->count(); ++i)
            names << pList->text(i);
        return names;
    }
};
