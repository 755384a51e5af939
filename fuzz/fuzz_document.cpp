// The chat document with its form, offscreen, fed an arbitrary stream of server
// lines over a real loopback connection. The nick prompt that a refused nick opens
// is answered as a user would (typing, OK, Enter, CANCEL, Esc), sometimes only
// after more lines have arrived, and only while it is the window on top. Whatever
// comes:
//  - nothing crashes and no sanitizer complains;
//  - one nick prompt at a time: refusals that arrive while it is open open none;
//  - the transcript stays within its bound, and the widget shows exactly its text;
//  - the user list stays sorted and holds the names of the last LIST line (none
//    after DOWN);
//  - the far end receives only the client's own line forms: one "LIST " for each
//    WELCOME, JOIN, NICK, BYE and DISCONNECT line, and a JOIN or NICK for each
//    prompt confirmed with a nick, carrying that nick; nothing else.
#include "document/CDrovikDoc.h"
#include "framework/controls/CListBoxWidget.h"
#include "framework/controls/transcript/CTranscriptView.h"
#include "framework/core/TextCodec.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/LineModel.h"
#include "net/CChatSocket.h"
#include "res/resource.h"
#include "ui/CDrovikView.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what)
{
    Fuzz::Fail("document", what);
}

struct Answer
{
    int action = 2;  // 0 OK, 1 Enter, 2 CANCEL, 3 Esc
    bool bDeliverFirst = false;
    QString nick;
};

// The client as the application holds it: the form on a window, its document.
struct Client
{
    QWidget host;
    std::unique_ptr<CDrovikDoc> doc = std::make_unique<CDrovikDoc>();
    CDrovikView view;
    Client()
    {
        view.Create(&host);
        view.SetDocument(doc.get());
        doc->OnNewDocument();
        view.OnInitialUpdate();
        host.show();
    }
};

struct Run
{
    Client* pClient = nullptr;
    int peerFd = -1;
    int clientFd = -1;
    int limit = 0;
    std::vector<std::string> chunks;
    size_t nextChunk = 0;
    std::vector<Answer> answers;
    size_t nextAnswer = 0;
    std::vector<QByteArray> confirmedNicks;  // prompts ended with IDOK and a nick
    int promptsOpen = 0;

    bool Consumed() const { return Fuzz::IsConsumed(peerFd, clientFd); }

    bool DeliverNext()
    {
        if (nextChunk == chunks.size())
            return false;
        if (!Fuzz::WriteAll(peerFd, QByteArray::fromStdString(chunks[nextChunk++])))
            Fail("the far end could not write");
        if (!Fuzz::SpinUntil([this] { return Consumed(); }, 30000))
            Fail("the client stopped reading");
        CheckForm();
        return true;
    }

    // What must hold whenever the client waits for the next event.
    void CheckForm() const
    {
        CDrovikView& view = pClient->view;
        if (view.m_strTranscript.GetLength() > limit)
            Fail("the transcript passed its bound");
        auto* pList = qobject_cast<CListBoxWidget*>(view.GetDlgItem(IDC_USER_LIST));
        for (int i = 1; i < pList->count(); ++i)
        {
            const QString a = pList->text(i - 1), b = pList->text(i);
            const int folded = QString::compare(a, b, Qt::CaseInsensitive);
            if (folded > 0 || (folded == 0 && QString::compare(a, b, Qt::CaseSensitive) > 0))
                Fail("the user list is out of order");
        }
    }
};

Run* g_pRun = nullptr;

// Answers each modal window once, from a timer of its own, and only while it is
// the window on top: a person cannot reach a window under another.
struct Responder
{
    QTimer timer;
    std::vector<QPointer<QWidget>> seen;  // answered, or about to be

    Responder()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { Look(); });
        timer.start(0);
    }
    void Look()
    {
        QWidget* pTop = QApplication::activeModalWidget();
        if (!pTop || !pTop->isVisible() || !g_pRun)
            return;
        std::erase_if(seen, [](const QPointer<QWidget>& p) { return p.isNull(); });
        for (const QPointer<QWidget>& p : seen)
            if (p == pTop)
                return;
        seen.emplace_back(pTop);
        QPointer<QWidget> prompt(pTop);
        QTimer::singleShot(0, [this, prompt] {
            // Another window came over it in the meantime: it is looked at again
            // once it is on top.
            if (prompt && prompt != QApplication::activeModalWidget())
            {
                std::erase(seen, prompt);
                return;
            }
            Respond(prompt);
        });
    }
    static bool OnTop(const QPointer<QWidget>& prompt)
    {
        return prompt && prompt->isVisible() && prompt == QApplication::activeModalWidget();
    }
    static int OpenPrompts()
    {
        int n = 0;
        for (QWidget* pWindow : QApplication::topLevelWidgets())
            if (pWindow->isVisible() && pWindow->windowTitle() == QLatin1String("Change Nick"))
                ++n;
        return n;
    }
    static void Respond(QPointer<QWidget> prompt)
    {
        if (!prompt || !prompt->isVisible())
            return;
        if (prompt->windowTitle() == QLatin1String("HELP"))
        {
            for (QPushButton* pButton : prompt->findChildren<QPushButton*>())
                pButton->click();
            return;
        }
        if (prompt->windowTitle() != QLatin1String("Change Nick"))
            Fail("an unexpected modal window opened");
        Run& run = *g_pRun;
        const Answer answer = run.nextAnswer < run.answers.size() ? run.answers[run.nextAnswer] : Answer();
        ++run.nextAnswer;
        if (answer.bDeliverFirst)
            run.DeliverNext();
        if (!prompt || !prompt->isVisible())
            Fail("the nick prompt closed without an answer");
        if (OpenPrompts() != 1)
            Fail("a second nick prompt opened while one was open");
        if (!OnTop(prompt))
            Fail("a window stayed open over the nick prompt");
        auto* pField = prompt->findChild<QLineEdit*>();
        QPushButton* pOk = nullptr;
        QPushButton* pCancel = nullptr;
        for (QPushButton* pButton : prompt->findChildren<QPushButton*>())
        {
            if (pButton->text() == QLatin1String("OK"))
                pOk = pButton;
            else if (pButton->text() == QLatin1String("CANCEL"))
                pCancel = pButton;
        }
        if (!pField || !pOk || !pCancel)
            Fail("the nick prompt lacks its field or a button");
        for (QChar c : answer.nick)
        {
            // A blank shows the rules over the prompt; they are answered before the
            // key returns.
            if (!OnTop(prompt))
                Fail("the nick prompt went away or was covered while typing");
            pField->setFocus();
            QTest::sendKeyEvent(QTest::Click, pField, Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
        const QString nick = pField->text();
        if (nick.contains(QLatin1Char(' ')) || nick.toUcs4().size() > 10)
            Fail("the nick prompt holds a nick against the rule");
        switch (answer.action)
        {
        case 0:
            if (!nick.isEmpty())
                run.confirmedNicks.push_back(nick.toUtf8());
            pOk->click();
            break;
        case 1:
            if (!nick.isEmpty())
                run.confirmedNicks.push_back(nick.toUtf8());
            pField->setFocus();
            QTest::keyClick(pField, Qt::Key_Return);
            break;
        case 2:
            pCancel->click();
            break;
        default:
            pField->setFocus();
            QTest::keyClick(pField, Qt::Key_Escape);
            break;
        }
        if (prompt && prompt->isVisible())
            Fail("the nick prompt stayed open after its answer");
    }
};

// The names a LIST line shows: every word after the keyword's blank.
std::vector<QByteArray> ListNames(const std::string& line)
{
    std::vector<QByteArray> names;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return names;
    QByteArray word;
    for (size_t i = blank + 1; i <= line.size(); ++i)
    {
        if (i == line.size() || line[i] == ' ')
        {
            if (!word.isEmpty())
                names.push_back(word);
            word.clear();
        }
        else
        {
            word += line[i];
        }
    }
    return names;
}

QString TypedText(FuzzedDataProvider& provider)
{
    QString text;
    for (char32_t c : QString::fromUtf8(QByteArray::fromStdString(provider.ConsumeRandomLengthString(14))).toUcs4())
        if (QChar::isPrint(c) && c < 0x10000)
            text += QChar(static_cast<char16_t>(c));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::EnsureApplication();
    new Responder;  // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    Run run;
    run.limit = provider.ConsumeIntegralInRange<int>(64, 2048);
    const std::string requested = provider.ConsumeRandomLengthString(12);
    const int nAnswers = provider.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < nAnswers; ++i)
    {
        Answer answer;
        answer.action = provider.ConsumeIntegralInRange<int>(0, 3);
        answer.bDeliverFirst = provider.ConsumeBool();
        answer.nick = TypedText(provider);
        run.answers.push_back(answer);
    }
    std::string stream;
    while (provider.remaining_bytes() > 0)
    {
        run.chunks.push_back(provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange<size_t>(1, 400)));
        stream += run.chunks.back();
    }

    // One form for the whole run (building it costs far more than a run), brought
    // back to the state of a fresh start.
    static Client* pClient = new Client;
    Client* client = pClient;
    run.pClient = client;
    client->view.m_strTranscript.Empty();
    client->view.m_strNick.Empty();
    client->view.m_strInput.Empty();
    client->view.m_lbUsers.ResetContent();
    client->view.SetTranscriptLimit(run.limit, run.limit * 3 / 4);
    client->view.UpdateData(FALSE);
    client->doc->m_bWelcomed = 0;
    client->doc->m_bServerDown = 0;
    client->view.m_strServer = "127.0.0.1";
    client->view.m_nPort = Fuzz::Listener::Instance().Port();
    client->doc->m_strRequestedNick = CString(requested);
    client->doc->ConnectToServer();
    if (!client->doc->m_pSocket)
        Fail("cannot connect to the loopback listener");
    run.clientFd = client->doc->m_pSocket->GetSocketHandle();
    run.peerFd = Fuzz::Listener::Instance().Accept();
    if (run.peerFd < 0)
        Fail("cannot accept the connection");
    g_pRun = &run;

    while (run.DeliverNext())
    {}
    // Prompts still open are answered before the end.
    if (!Fuzz::SpinUntil([] { return QApplication::activeModalWidget() == nullptr; }, 30000))
        Fail("a prompt was never answered");
    if (!Fuzz::SpinUntil([&run] { return run.Consumed(); }))
        Fail("the client stopped reading");
    run.CheckForm();
    g_pRun = nullptr;

    // What the far end received.
    CDrovikDoc& doc = *client->doc;
    if (!doc.m_pSocket || doc.m_pSocket->GetSocketHandle() != run.clientFd)
        Fail("the connection was replaced or dropped");
    if (!Fuzz::SpinUntil([&run] { return Fuzz::IsSent(run.clientFd); }))
        Fail("the client's lines did not arrive");
    const QByteArray sent = Fuzz::ReadAvailable(run.peerFd);
    if (!sent.isEmpty() && !sent.endsWith("\r\n"))
        Fail("the client sent an unfinished line");
    const std::vector<std::string> lines = Fuzz::SplitLines(stream);
    size_t wantLists = 0;
    for (const std::string& line : lines)
    {
        const int kind = LineModel::KindOf(LineModel::Split(line).command);
        if (kind == LineModel::kWelcome || kind == LineModel::kJoin || kind == LineModel::kNick ||
            kind == LineModel::kBye || kind == LineModel::kDisconnect)
            ++wantLists;
    }
    size_t lists = 0, nicks = 0;
    for (const std::string& line : Fuzz::SplitLines(sent.toStdString()))
    {
        if (line == "LIST ")
        {
            ++lists;
            continue;
        }
        const bool bJoin = line.rfind("JOIN ", 0) == 0, bNick = line.rfind("NICK ", 0) == 0;
        if (!bJoin && !bNick)
            Fail("the client sent a line that is none of its forms");
        if (nicks >= run.confirmedNicks.size() ||
            QByteArray::fromStdString(line.substr(5)) != run.confirmedNicks[nicks])
            Fail("a JOIN or NICK line does not carry the nick the prompt was answered with");
        ++nicks;
    }
    if (lists != wantLists)
        Fail("not one LIST request for each line that asks for one");
    if (nicks != run.confirmedNicks.size())
        Fail("a nick the prompt was answered with was not sent");
    const QByteArray lastAsked = nicks ? run.confirmedNicks.back() : QByteArray::fromStdString(requested);
    if (QByteArray::fromStdString(doc.m_strRequestedNick.str()) != lastAsked)
        Fail("the requested nick is not the one asked for last");

    // The user list holds the names of the last LIST line, none after DOWN.
    std::vector<QByteArray> wantNames;
    for (const std::string& line : lines)
    {
        const int kind = LineModel::KindOf(LineModel::Split(line).command);
        if (kind == LineModel::kList)
            wantNames = ListNames(line);
        else if (kind == LineModel::kDown)
            wantNames.clear();
    }
    std::vector<QByteArray> names;
    for (int i = 0; i < client->view.m_lbUsers.GetCount(); ++i)
    {
        CString name;
        client->view.m_lbUsers.GetText(i, name);
        names.emplace_back(name.GetString(), name.GetLength());
    }
    std::sort(names.begin(), names.end());
    std::sort(wantNames.begin(), wantNames.end());
    if (names != wantNames)
        Fail("the user list does not hold the names of the last LIST line");

    // The transcript widget shows exactly the transcript's text.
    auto* pTranscript = dynamic_cast<CTranscriptView*>(client->view.GetDlgItem(IDC_TRANSCRIPT));
    pTranscript->Flush();
    // Every notice ends its line, so nothing at the end waits to be shown.
    const std::string& text = client->view.m_strTranscript.str();
    const QString shown = pTranscript->toPlainText();
    if (shown != ToDisplayText(text.data(), text.size(), true))
        Fail("the transcript widget does not show the transcript");

    Fuzz::CloseHard(run.peerFd);
    delete doc.m_pSocket;
    doc.m_pSocket = nullptr;
    return 0;
}
