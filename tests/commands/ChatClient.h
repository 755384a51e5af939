// One chat client as a test drives it: the real form, document and connection,
// with the dialogs answered like a user would answer them.
#pragma once

#include "document/CDrovikDoc.h"
#include "framework/controls/CListBoxWidget.h"
#include "net/CChatSocket.h"
#include "res/resource.h"
#include "tests/dialogs/ModalWatch.h"
#include "ui/CDrovikView.h"

#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>

// The local port a socket descriptor is bound to; 0 when it has none.
inline quint16 LocalPortOf(int fd)
{
    sockaddr_storage addr{};
    socklen_t nLength = sizeof addr;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLength) != 0)
        return 0;
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return 0;
}

// Whether a TCP socket of this machine bound to the local port waits in CLOSE-WAIT:
// the other side has closed and this side still holds its descriptor.
inline bool IsInCloseWait(quint16 nLocalPort)
{
    for (const char* pszTable : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        QFile table(QString::fromLatin1(pszTable));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        table.readLine();  // the header
        while (!table.atEnd())
        {
            // "sl local_address rem_address st ...", addresses as HEXADDR:HEXPORT
            const QList<QByteArray> fields = table.readLine().simplified().split(' ');
            if (fields.size() < 4)
                continue;
            const QByteArray& local = fields[1];
            const bool bPort = local.mid(local.lastIndexOf(':') + 1).toUShort(nullptr, 16) == nLocalPort;
            if (bPort && fields[3] == "08")
                return true;
        }
    }
    return false;
}

struct CChatClient
{
    QWidget host;
    CDrovikView view;
    CDrovikDoc doc;

    CChatClient()
    {
        // The view has its window and its document before OnInitialUpdate runs, so that call finds
        // both.
        view.Create(&host);
        view.SetDocument(&doc);
        doc.OnNewDocument();
        view.OnInitialUpdate();
        host.show();
    }
    // Members die in reverse order, the document before the view, so the view lets go of the
    // document first.
    ~CChatClient() { view.SetDocument(nullptr); }

    QPushButton* Button(int nID) { return qobject_cast<QPushButton*>(view.GetDlgItem(nID)); }
    QLineEdit* Input() { return qobject_cast<QLineEdit*>(view.GetDlgItem(IDC_INPUT)); }
    CListBoxWidget* Users() { return qobject_cast<CListBoxWidget*>(view.GetDlgItem(IDC_USER_LIST)); }
    QByteArray Transcript() const { return QByteArray::fromStdString(view.m_strTranscript.str()); }
    QByteArray NickShown() const { return QByteArray::fromStdString(view.m_strNick.str()); }
    // Null without a connection, but non-null does not prove a live link: the pointer stays set
    // after the server closes its end.
    CChatSocket* Socket() const { return doc.m_pSocket; }
    bool IsJoined() const { return doc.m_pSocket && doc.m_pSocket->IsJoined(); }
    QStringList UserNames()
    {
        QStringList names;
        for (int i = 0; i < Users()->count(); ++i)
            names << Users()->text(i);
        return names;
    }

    // Presses CONNECT and answers the Connect dialog with this address and port.
    void Connect(const QString& server, quint16 port)
    {
        ModalWatch watch(QStringLiteral("Connect"), [server, port](QWidget* pDialog) {
            auto fields = pDialog->findChildren<QLineEdit*>();
            for (QLineEdit* pField : fields)
            {
                if (pField->accessibleName() == QLatin1String("Server's address"))
                    pField->setText(server);
                else if (pField->accessibleName() == QLatin1String("Port number"))
                    pField->setText(QString::number(port));
            }
            QTest::keyClick(pDialog->focusWidget() ? pDialog->focusWidget() : pDialog, Qt::Key_Return);
        });
        Button(IDC_CONNECT)->click();
    }

    // Presses JOIN or CHANGE NICK and types the nick into the dialog, then Enter.
    void AnswerNick(int nButton, const QString& title, const QString& nick)
    {
        ModalWatch watch(title, [nick](QWidget* pDialog) {
            QLineEdit* pField = pDialog->findChild<QLineEdit*>();
            pField->setFocus();
            // An empty nick types nothing, and the Enter below still confirms the dialog.
            QTest::keyClicks(pField, nick);
            QTest::keyClick(pField, Qt::Key_Return);
        });
        Button(nButton)->click();
    }
    void Join(const QString& nick) { AnswerNick(IDC_JOIN, QStringLiteral("Join"), nick); }
    void ChangeNick(const QString& nick) { AnswerNick(IDC_CHANGE_NICK, QStringLiteral("Change Nick"), nick); }

    // Types into the input field and presses Enter there (SAY).
    void Say(const QString& text)
    {
        Input()->setFocus();
        QTest::keyClicks(Input(), text);
        QTest::keyClick(Input(), Qt::Key_Return);
    }
    void Whisper(const QString& target, const QString& text)
    {
        // If the target is not in the list, the selection stays as it was.
        for (int i = 0; i < Users()->count(); ++i)
            if (Users()->text(i) == target)
                Users()->setCurrentRow(i);
        Input()->setText(text);
        Button(IDC_WHISPER)->click();
    }
};
