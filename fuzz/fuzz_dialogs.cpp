// The dialogs' data exchange for the fields a user fills in, with arbitrary text:
//  - Connect: whatever the port field holds, OK gives a port from 1 to 65000, or
//    the number message (the port kept), or the range message (the number read);
//    the server field's text is taken as it is.
//  - Join and Change Nick: whatever is typed or pasted, the field and the dialog's
//    nick stay equal, hold at most 10 characters and never a blank; a blank that
//    gets in empties the field and shows the rules once; OK, Enter, CANCEL and Esc
//    end the dialog with the result the nick rule gives.
// Both sides are checked against a statement of the rules written here.
#include "fuzz/FuzzSupport.h"
#include "res/resource.h"
#include "ui/CConnectDlg.h"
#include "ui/CJoinDlg.h"
#include "ui/CNickDlg.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdint>
#include <optional>
#include <string>

namespace {

[[noreturn]] void Fail(const char* what)
{
    Fuzz::Fail("dialogs", what);
}

const QString kNotNumber = QStringLiteral("Please enter a positive integer.");
const QString kRange = QStringLiteral("Please enter an integer between 1 and 65000.");

// Answers the modal windows that the dialogs open on their own: the message boxes
// of a refused field and the nick rules, recording what they were.
struct Responder
{
    QStringList messages;
    int rulesShown = 0;
    QTimer timer;
    QPointer<QWidget> last;

    Responder()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { Answer(); });
        timer.start(0);
    }
    void Answer()
    {
        QWidget* pTop = QApplication::activeModalWidget();
        if (!pTop || pTop == last || !pTop->isVisible())
            return;
        if (auto* pBox = qobject_cast<QMessageBox*>(pTop))
        {
            last = pTop;
            messages << pBox->text();
            pBox->button(QMessageBox::Ok)->click();
        }
        else if (pTop->windowTitle() == QLatin1String("HELP"))
        {
            last = pTop;
            ++rulesShown;
            for (QPushButton* pButton : pTop->findChildren<QPushButton*>())
                if (pButton->text() == QLatin1String("OK"))
                    pButton->click();
        }
    }
};

Responder* g_pResponder = nullptr;

// The port rule: an unsigned decimal read from the first 31 characters, blanks
// and tabs around it, an optional plus sign, saturating at 32 bits; a zero must be
// written with the digit 0. Nothing when the text is no such number.
std::optional<uint32_t> PortNumber(const QString& text)
{
    std::u32string s;
    for (char32_t c : text.toUcs4())
    {
        if (s.size() == 31)
            break;
        s += c;
    }
    size_t i = 0;
    auto blank = [&s](size_t k) { return k < s.size() && (s[k] == U' ' || s[k] == U'\t'); };
    while (blank(i))
        ++i;
    const size_t first = i;
    if (i < s.size() && s[i] == U'-')
        return std::nullopt;
    if (i < s.size() && s[i] == U'+')
        ++i;
    const size_t digits = i;
    uint64_t value = 0;
    while (i < s.size() && s[i] >= U'0' && s[i] <= U'9')
    {
        value = std::min<uint64_t>(value * 10 + (s[i] - U'0'), uint64_t(1) << 32);
        ++i;
    }
    if (i == digits || (value == 0 && s[first] != U'0'))
        return std::nullopt;
    while (blank(i))
        ++i;
    if (i != s.size())
        return std::nullopt;
    return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

// Text for a field: any UTF-8 (broken sequences become replacement characters),
// control characters included.
QString FieldText(FuzzedDataProvider& provider, size_t maxBytes)
{
    return QString::fromUtf8(QByteArray::fromStdString(provider.ConsumeRandomLengthString(maxBytes)));
}

// What a pasted text becomes in an editable field: one line, each line break
// (CR LF, CR or LF) one blank, the other C0 control characters left out, a tab kept.
QString OneLine(const QString& text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i)
    {
        const char16_t c = text.at(i).unicode();
        if (c == u'\r' || c == u'\n')
        {
            out += QLatin1Char(' ');
            if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
        }
        else if (c >= 0x20 || c == u'\t')
        {
            out += QChar(c);
        }
    }
    return out;
}

int CodePoints(const QString& s)
{
    return static_cast<int>(s.toUcs4().size());
}

QString LeftCodePoints(const QString& s, int n)
{
    const QList<uint> all = s.toUcs4();
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(all.constData()), std::min<qsizetype>(n, all.size()));
}

QByteArray Bytes(const CString& s)
{
    return QByteArray(s.GetString(), s.GetLength());
}

// ---------------------------------------------------------------- Connect

void FuzzConnect(FuzzedDataProvider& provider)
{
    CConnectDlg dlg;
    int nExpected = IDCANCEL;
    QByteArray expectedServer;
    uint32_t nExpectedPort = 0;
    QTimer::singleShot(0, [&] {
        auto* pServer = qobject_cast<QLineEdit*>(dlg.GetDlgItem(IDC_SERVER));
        auto* pPort = qobject_cast<QLineEdit*>(dlg.GetDlgItem(IDC_PORT));
        auto* pOk = qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_DLG_OK));
        auto* pCancel = qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_DLG_CANCEL));
        if (!pServer || !pPort || !pOk || !pCancel)
            Fail("the Connect dialog lacks a field or a button");
        if (pServer->text() != QLatin1String("localhost") || pPort->text() != QLatin1String("9999"))
            Fail("the Connect dialog does not open with localhost and 9999");
        for (int attempt = 0; attempt < 8 && provider.remaining_bytes() > 0; ++attempt)
        {
            if (provider.ConsumeBool())
                pServer->setText(FieldText(provider, 40));
            pPort->setText(FieldText(provider, 48));
            const QString portText = pPort->text();
            const uint32_t nBefore = dlg.m_nPort;
            g_pResponder->messages.clear();
            if (provider.ConsumeBool())
            {
                pOk->click();
            }
            else
            {
                pPort->setFocus();
                QTest::keyClick(pPort, Qt::Key_Return);
            }
            const std::optional<uint32_t> port = PortNumber(portText);
            const QStringList& shown = g_pResponder->messages;
            if (!dlg.GetSafeHwnd()->isVisible())
            {
                if (!port || *port < 1 || *port > 65000 || !shown.isEmpty())
                    Fail("the Connect dialog took a port outside the rule");
                nExpected = IDOK;
                nExpectedPort = *port;
                expectedServer = pServer->text().toUtf8();
                return;
            }
            if (!port)
            {
                if (shown != QStringList{kNotNumber} || dlg.m_nPort != nBefore)
                    Fail("a text that is no number did not give the number message alone");
            }
            else if (*port < 1 || *port > 65000)
            {
                if (shown != QStringList{kRange} || dlg.m_nPort != *port)
                    Fail("a number out of range did not give the range message alone");
            }
            else
            {
                Fail("a port within the range was refused");
            }
            // The refused field is ready to be typed over.
            if (!portText.isEmpty() && pPort->selectedText() != pPort->text())
                Fail("the refused port field is not selected");
        }
        pCancel->click();
    });
    const int nResult = dlg.DoModal();
    if (nResult != nExpected)
        Fail("the Connect dialog ended with another result");
    if (nResult == IDOK && (dlg.m_nPort != nExpectedPort || Bytes(dlg.m_strServer) != expectedServer))
        Fail("the Connect dialog's members are not what was accepted");
}

// ---------------------------------------------------------------- nick dialogs

void FuzzNick(FuzzedDataProvider& provider, bool bJoin)
{
    CJoinDlg join;
    CNickDlg nick;
    CDialog& dlg = bJoin ? static_cast<CDialog&>(join) : nick;
    CString& member = bJoin ? join.m_strNick : nick.m_strNick;
    const int nField = bJoin ? IDC_JOIN_NICK : IDC_NEW_NICK;
    int nExpected = -1;
    QString expectedNick;
    QTimer::singleShot(0, [&] {
        auto* pField = qobject_cast<QLineEdit*>(dlg.GetDlgItem(nField));
        auto* pOk = qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_DLG_OK));
        auto* pCancel = qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_DLG_CANCEL));
        if (!pField || !pOk || !pCancel)
            Fail("a nick dialog lacks its field or a button");
        QString model;  // what the field must hold
        for (int step = 0; step < 12 && provider.remaining_bytes() > 0; ++step)
        {
            const int rulesBefore = g_pResponder->rulesShown;
            int rulesWanted = 0;
            switch (provider.ConsumeIntegralInRange<int>(0, 3))
            {
            case 0:
            {  // typed, one character at a time
                const QString text = FieldText(provider, 12);
                for (const char32_t c : text.toUcs4())
                {
                    const QString ch = QString::fromUcs4(&c, 1);
                    if (!QChar::isPrint(c) || ch.size() != 1)
                        continue;  // keys type printable characters of the basic plane
                    pField->setFocus();
                    QTest::sendKeyEvent(QTest::Click, pField, Qt::Key_unknown, ch, Qt::NoModifier);
                    if (CodePoints(model) < 10)
                        model += ch;
                    if (model.contains(QLatin1Char(' ')))
                    {
                        model.clear();
                        ++rulesWanted;
                    }
                }
                break;
            }
            case 1:
            {  // pasted at the end
                const QString text = FieldText(provider, 40);
                pField->setFocus();
                pField->end(false);
                QGuiApplication::clipboard()->setText(text);
                QTest::keyClick(pField, Qt::Key_V, Qt::ControlModifier);
                const int room = 10 - CodePoints(model);
                if (!text.isEmpty() && room > 0)
                {
                    model += LeftCodePoints(OneLine(text), room);
                    if (model.contains(QLatin1Char(' ')))
                    {
                        model.clear();
                        ++rulesWanted;
                    }
                }
                break;
            }
            case 3:
            {  // pasted over the whole field
                const QString text = FieldText(provider, 40);
                pField->setFocus();
                pField->selectAll();
                QGuiApplication::clipboard()->setText(text);
                QTest::keyClick(pField, Qt::Key_V, Qt::ControlModifier);
                if (!text.isEmpty() || !model.isEmpty())
                {
                    model = LeftCodePoints(OneLine(text), 10);
                    if (model.contains(QLatin1Char(' ')))
                    {
                        model.clear();
                        ++rulesWanted;
                    }
                }
                break;
            }
            default:  // everything deleted
                pField->setFocus();
                pField->selectAll();
                QTest::keyClick(pField, Qt::Key_Delete);
                model.clear();
                break;
            }
            if (pField->text() != model)
                Fail("the nick field does not hold what the rule leaves");
            if (Bytes(member) != pField->text().toUtf8())
                Fail("the dialog's nick differs from its field");
            if (g_pResponder->rulesShown - rulesBefore != rulesWanted)
                Fail("the rules were not shown once for each blank that got in");
            if (!g_pResponder->messages.isEmpty())
                Fail("a nick field gave a message");
        }
        const QString final = pField->text();
        switch (provider.ConsumeIntegralInRange<int>(0, 3))
        {
        case 0:
            pOk->click();
            nExpected = final.isEmpty() ? IDCANCEL : IDOK;
            break;
        case 1:
            pField->setFocus();
            QTest::keyClick(pField, Qt::Key_Return);
            // Change Nick has no default button: Enter ends it with IDOK whatever it holds.
            nExpected = bJoin && final.isEmpty() ? IDCANCEL : IDOK;
            break;
        case 2:
            pCancel->click();
            nExpected = IDCANCEL;
            break;
        default:
            pField->setFocus();
            QTest::keyClick(pField, Qt::Key_Escape);
            nExpected = IDCANCEL;
            break;
        }
        expectedNick = final;
        if (dlg.GetSafeHwnd() && dlg.GetSafeHwnd()->isVisible())
        {
            nExpected = -2;  // reported below
            dlg.EndDialog(-2);
        }
    });
    const int nResult = dlg.DoModal();
    if (nExpected == -2)
        Fail("a nick dialog stayed open after it was answered");
    if (nResult != nExpected)
        Fail("a nick dialog ended with another result");
    if (nResult == IDOK && Bytes(member) != expectedNick.toUtf8())
        Fail("a nick dialog's result does not carry its field");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::EnsureApplication();
    g_pResponder = new Responder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    switch (provider.ConsumeIntegralInRange<int>(0, 2))
    {
    case 0:
        FuzzConnect(provider);
        break;
    case 1:
        FuzzNick(provider, true);
        break;
    default:
        FuzzNick(provider, false);
        break;
    }
    g_pResponder->messages.clear();
    return 0;
}
