// The whole client in a real window on a virtual X display of its own, driven by
// real X input (xdotool) as a user would drive it: connect to tls://localhost on
// the real drovik-server, answer the certificate question, join, chat and
// whisper with a plain client in the same room, disconnect and connect again.
#include "net/CTrustedCertificates.h"
#include "tests/app/AppHarness.h"
#include "tests/server/LineClient.h"
#include "tests/server/ServerProcess.h"
#include "tests/tls/TestCertificates.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
using EKind = CTestCertificates::EKind;
// Long enough for the sanitizer build on a busy machine; only a lost step reaches it.
constexpr int kStepMs = 60000;

// An X server of this test's own (Xvfb), gone with the object.
class CVirtualDisplay
{
public:
    bool Start()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        m_pid = ::fork();
        if (m_pid == 0)
        {
            // Goes with the test, however the test ends, and keeps none of its
            // output channels open (ctest waits for them to close).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // The display number comes back on descriptor 3.
            if (fds[0] != 3)
                ::close(fds[0]);
            if (fds[1] != 3)
            {
                ::dup2(fds[1], 3);
                ::close(fds[1]);
            }
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        QByteArray number;
        for (;;)
        {
            pollfd pfd{fds[0], POLLIN, 0};
            if (::poll(&pfd, 1, 30000) <= 0)
                break;
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        ::close(fds[0]);
        if (number.isEmpty())
            return false;
        m_display = ":" + number;
        return true;
    }
    ~CVirtualDisplay()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    QByteArray Display() const { return m_display; }

private:
    pid_t m_pid = -1;
    QByteArray m_display;
};

// Runs the user's steps one after another from a timer, so that they go on
// inside the modal loops the steps themselves open. Each step waits for what the
// user would wait for (a dialog, a line), then acts with real X input.
class CUser
{
public:
    struct Step
    {
        QString what;
        std::function<bool()> ready;
        std::function<void()> act;
    };

    void Add(const QString& what, std::function<bool()> ready, std::function<void()> act)
    {
        m_steps.push_back({what, std::move(ready), std::move(act)});
    }

    // Runs every step; false with the reason in Failure() when one never became ready.
    bool Run()
    {
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [this] { Tick(); });
        timer.start(20);
        m_clock.start();
        const bool bEnded = QTest::qWaitFor(
            [this] { return (m_nNext == m_steps.size() && !Busy()) || !m_failure.isEmpty(); }, kStepMs * 20);
        if (m_pXdo && Busy())
            m_pXdo->kill();
        return bEnded && m_failure.isEmpty();
    }
    QString Failure() const { return m_failure; }

    // xdotool with these arguments, without waiting for it (a click may open a
    // modal loop that only returns when later steps have answered it).
    void Xdo(const QStringList& args)
    {
        m_queue.push_back(args);
        StartQueued();
    }
    void Click(QWidget* pWidget, QPoint at = QPoint(-1, -1))
    {
        if (at.x() < 0)
            at = pWidget->rect().center();
        const QPoint global = pWidget->mapToGlobal(at);
        Xdo({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y()), "click", "1"});
    }
    // Gives pWindow the keyboard, then types: each entry is text to type, or a
    // key name in braces ("{Return}").
    void Type(QWidget* pWindow, const QStringList& input)
    {
        Xdo({"windowfocus", QString::number(pWindow->window()->winId()), "sleep", "0.2"});
        for (const QString& entry : input)
        {
            if (entry.startsWith('{') && entry.endsWith('}'))
                Xdo({"key", entry.mid(1, entry.size() - 2)});
            else
                Xdo({"type", "--delay", "20", entry});
        }
    }

private:
    bool Running() const { return m_pXdo && m_pXdo->state() != QProcess::NotRunning; }
    bool Busy() const { return Running() || !m_queue.isEmpty(); }
    // One xdotool at a time, in order.
    void StartQueued()
    {
        if (Running() || m_queue.isEmpty() || XdoFailed())
            return;
        m_pXdo = std::make_unique<QProcess>();
        m_pXdo->start(QStringLiteral("xdotool"), m_queue.takeFirst());
    }
    bool XdoFailed() const
    {
        return m_pXdo && !Running() && (m_pXdo->exitStatus() != QProcess::NormalExit || m_pXdo->exitCode() != 0);
    }
    void Tick()
    {
        if (m_bInTick)
            return;
        if (!m_failure.isEmpty())
        {
            // Gives up: every window the steps left open goes, so that the test ends.
            if (QWidget* pModal = QApplication::activeModalWidget())
            {
                for (QLineEdit* pEdit : pModal->findChildren<QLineEdit*>())
                    m_failure += "\n" + pModal->windowTitle() + " shows \"" + pEdit->text() + "\"";
                pModal->close();
            }
            return;
        }
        StartQueued();
        if (Busy() && !XdoFailed())
        {
            if (m_clock.elapsed() > kStepMs)
                m_failure = QStringLiteral("xdotool did not end after: ") + m_steps[m_nNext - 1].what;
            return;
        }
        if (m_nNext >= m_steps.size())
            return;
        if (XdoFailed())
        {
            m_failure = QStringLiteral("xdotool failed before: ") + m_steps[m_nNext].what +
                        QString::fromLocal8Bit(m_pXdo->readAllStandardError());
            return;
        }
        const Step& step = m_steps[m_nNext];
        if (!step.ready())
        {
            if (m_clock.elapsed() > kStepMs)
                m_failure = QStringLiteral("waited in vain for: ") + step.what;
            return;
        }
        m_bInTick = true;
        qInfo("step: %s", qPrintable(step.what));
        ++m_nNext;
        m_clock.restart();
        step.act();
        m_bInTick = false;
    }

    QList<Step> m_steps;
    qsizetype m_nNext = 0;
    QElapsedTimer m_clock;
    std::unique_ptr<QProcess> m_pXdo;
    QList<QStringList> m_queue;
    QString m_failure;
    bool m_bInTick = false;
};

QWidget* ModalTitled(const QString& title)
{
    QWidget* pTop = QApplication::activeModalWidget();
    return pTop && pTop->isVisible() && pTop->windowTitle() == title ? pTop : nullptr;
}

QPushButton* ButtonOf(QWidget* pDialog, const QString& text)
{
    for (QPushButton* pButton : pDialog->findChildren<QPushButton*>())
        if (pButton->text() == text)
            return pButton;
    return nullptr;
}
}  // namespace

class TestTlsWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void chatOverTlsAsAUser();
    void certificateQuestionPictures();

private:
    // Starts server with a TLS port beside the plain one, on the test's
    // server certificate.
    bool StartTlsServer(CServerProcess& server)
    {
        return server.Start({"--tls-port", "0", "--tls-cert", m_certs.ChainFile(EKind::Server), "--tls-key",
                             m_certs.KeyFile(EKind::Server)});
    }

    QTemporaryDir m_config;
    CTestCertificates m_certs;
};

void TestTlsWindow::initTestCase()
{
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
    qunsetenv("SSL_CERT_FILE");  // the test authority is unknown to this computer
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY2(m_certs.Create(), qPrintable(m_certs.GetErrorString()));
}

void TestTlsWindow::chatOverTlsAsAUser()
{
    CServerProcess server;
    QVERIFY2(StartTlsServer(server), qPrintable(server.GetErrorString()));
    const QString port = QString::number(server.GetTlsPort());
    // Another user on the plain port, in the same room.
    CLineClient bob;
    QVERIFY(bob.ConnectWelcomed(server.GetAddress(), server.GetPort()));
    bob.SendLine("JOIN bob");
    QVERIFY(!bob.ReadThrough("JOIN bob").isEmpty());
    QList<QByteArray> bobHeard;
    const auto heard = [&](const QByteArray& line) {
        bobHeard += bob.TakeLines();
        return bobHeard.contains(line);
    };

    RunningApp run;
    QVERIFY(run.bStarted);
    QVERIFY(QTest::qWaitForWindowExposed(run.Window()));
    const auto transcript = [&] { return run.Transcript()->toPlainText(); };
    const auto button = [&](int nID) { return run.View()->GetDlgItem(nID); };
    int nQuestions = 0;
    QString question;

    CUser user;
    const auto connectSteps = [&] {
        user.Add(
            "the main window", [&] { return run.Window()->isVisible(); }, [&] { user.Click(button(IDC_CONNECT)); });
        user.Add(
            "the Connect dialog", [&] { return ModalTitled("Connect"); },
            [&] {
            // The server field has the focus with its text selected: typing replaces it.
            user.Type(ModalTitled("Connect"), {"tls://localhost", "{Tab}", port, "{Return}"});
            });
    };
    connectSteps();
    user.Add(
        "the certificate question", [&] { return ModalTitled("Server certificate"); },
        [&] {
        QWidget* pDialog = ModalTitled("Server certificate");
        ++nQuestions;
        for (QLabel* pLabel : pDialog->findChildren<QLabel*>())
            question += pLabel->text() + "\n";
        user.Click(ButtonOf(pDialog, "Always trust"));
        });
    const auto joinSteps = [&](int nConnected) {
        user.Add(
            "connected", [&, nConnected] { return transcript().count("You are CONNECTED") == nConnected; },
            [&] { user.Click(button(IDC_JOIN)); });
        user.Add(
            "the Join dialog", [&] { return ModalTitled("Join"); },
            [&] {
            user.Type(ModalTitled("Join"), {"alice", "{Return}"});
            });
    };
    joinSteps(1);
    user.Add(
        "joined, bob in the list",
        [&] { return transcript().contains("You JOINED the discussion") && run.ShownUsers().contains("bob"); },
        [&] { bob.SendLine("SAY hi alice"); });
    user.Add(
        "bob's words", [&] { return transcript().contains("<bob>: hi alice"); }, [&] { user.Click(run.Input()); });
    user.Add(
        "the input field's focus", [&] { return run.Input()->hasFocus(); },
        [&] {
        user.Type(run.Window(), {"hello bob, all encrypted", "{Return}"});
        });
    user.Add(
        "bob hears alice", [&] { return heard("SAY alice hello bob, all encrypted"); },
        [&] {
        // Picks bob in the list.
        CListBoxWidget* pUsers = run.Users();
        for (int i = 0; i < pUsers->count(); ++i)
            if (pUsers->text(i) == "bob")
                user.Click(pUsers->viewport(), pUsers->visualRect(pUsers->model()->index(i, 0)).center());
        });
    user.Add(
        "bob selected", [&] { return run.Users()->currentRow() >= 0; }, [&] { user.Click(run.Input()); });
    user.Add(
        "the input field again", [&] { return run.Input()->hasFocus(); }, [&] { user.Type(run.Window(), {"psst"}); });
    user.Add(
        "the whisper typed", [&] { return run.Input()->text() == "psst"; }, [&] { user.Click(button(IDC_WHISPER)); });
    user.Add(
        "bob gets the whisper", [&] { return heard("WHISPER alice psst"); },
        [&] { bob.SendLine("WHISPER alice back at you"); });
    user.Add(
        "bob's whisper", [&] { return transcript().contains("!!!<bob>: back at you"); },
        [&] { user.Click(button(IDC_DISCONNECT)); });
    user.Add(
        "disconnected", [&] { return !run.Doc()->m_pSocket && transcript().count("You are DISCONNECTED") == 1; },
        [] {});
    // Again: the certificate is trusted now, nothing is asked.
    connectSteps();
    joinSteps(2);
    user.Add(
        "joined again", [&] { return transcript().count("You JOINED the discussion") == 2; },
        [&] { user.Click(run.Input()); });
    user.Add(
        "the input field's focus once more", [&] { return run.Input()->hasFocus(); },
        [&] {
        user.Type(run.Window(), {"back again", "{Return}"});
        });
    user.Add(
        "bob hears alice again", [&] { return heard("SAY alice back again"); }, [] {});

    QVERIFY2(user.Run(), qPrintable(user.Failure() + "\n--- transcript:\n" + transcript()));

    QCOMPARE(nQuestions, 1);
    QVERIFY2(question.contains("could not be confirmed") &&
                 question.contains("comes from an authority this computer does not know"),
             qPrintable(question));
    const QString encrypted = "The connection is encrypted with TLS 1.3; the server's certificate is made out to "
                              "localhost (trusted by your choice, not by an authority).";
    QCOMPARE(transcript().count(encrypted), 2);
    QVERIFY(!CTrustedCertificates(run.app->GetProfilePath()).Find("localhost", server.GetTlsPort()).IsEmpty());
    // Bob saw the first connection end.
    QVERIFY(heard("DISCONNECT alice"));
    run.Doc()->Disconnect();
    QCOMPARE(server.Stop(), 0);
}

void TestTlsWindow::certificateQuestionPictures()
{
    // Pictures of the question as the X server shows it, for review.
    const QString dir = qEnvironmentVariable("DROVIK_SCREENSHOT_DIR");
    if (dir.isEmpty())
        QSKIP("set DROVIK_SCREENSHOT_DIR to take pictures of the certificate question");
    QDir().mkpath(dir);
    CServerProcess server;
    QVERIFY2(StartTlsServer(server), qPrintable(server.GetErrorString()));
    const QString port = QString::number(server.GetTlsPort());
    RunningApp run;
    QVERIFY(run.bStarted);
    QVERIFY(QTest::qWaitForWindowExposed(run.Window()));
    // Another certificate was trusted for this server before: the second showing
    // is the warning about a changed one.
    const CString strOther(
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");

    QStringList saved;
    // The main window and the dialog over it, as the screen shows them.
    const auto picture = [&](QWidget* pDialog, const QString& name) {
        const QRect area = run.Window()->frameGeometry().united(pDialog->frameGeometry()).adjusted(-8, -8, 8, 8);
        const QPixmap shot = pDialog->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        if (shot.save(dir + "/" + name))
            saved << name;
    };
    CUser user;
    for (const QString& kind : {QStringLiteral("unknown-issuer"), QStringLiteral("changed")})
    {
        user.Add(
            "the main window", [&] { return !ModalTitled("Server certificate") && !run.Doc()->m_pSocket; },
            [&, kind] {
            if (kind == "changed")
                CTrustedCertificates(run.app->GetProfilePath()).Remember("localhost", server.GetTlsPort(), strOther);
            user.Click(run.View()->GetDlgItem(IDC_CONNECT));
            });
        user.Add(
            "the Connect dialog", [&] { return ModalTitled("Connect"); },
            [&] {
            user.Type(ModalTitled("Connect"), {"tls://localhost", "{Tab}", port, "{Return}"});
            });
        user.Add(
            "the certificate question", [&] { return ModalTitled("Server certificate"); },
            [&, kind] {
            QWidget* pDialog = ModalTitled("Server certificate");
            // Painted on the screen first.
            QTest::qWait(500);
            picture(pDialog, "trust-" + kind + ".png");
            if (kind == "changed")
            {
                user.Click(pDialog->findChild<QCheckBox*>(), QPoint(6, 6));
            }
            else
            {
                user.Click(ButtonOf(pDialog, "Cancel"));
            }
            });
        if (kind == "changed")
        {
            user.Add(
                "the box ticked",
                [&] {
                QWidget* pDialog = ModalTitled("Server certificate");
                return pDialog && ButtonOf(pDialog, "Always trust")->isEnabled();
                },
                [&] {
                QWidget* pDialog = ModalTitled("Server certificate");
                QTest::qWait(300);
                picture(pDialog, "trust-changed-ticked.png");
                user.Click(ButtonOf(pDialog, "Cancel"));
            });
        }
    }
    QVERIFY2(user.Run(), qPrintable(user.Failure()));
    QCOMPARE(saved, QStringList({"trust-unknown-issuer.png", "trust-changed.png", "trust-changed-ticked.png"}));
    QCOMPARE(server.Stop(), 0);
}

int main(int argc, char** argv)
{
    // Qt's X11 platform copies X replies with strndup, which reads at most the
    // given length; the sanitizer's strict string checks want a NUL within the
    // buffer all the same and stop the start. This program alone runs again
    // without those checks; every other check stays on.
    const QByteArray asan = qgetenv("ASAN_OPTIONS");
    if (asan.contains("strict_string_checks=1"))
    {
        QByteArray relaxed = asan;
        relaxed.replace("strict_string_checks=1", "strict_string_checks=0");
        ::setenv("ASAN_OPTIONS", relaxed.constData(), 1);
        ::execv("/proc/self/exe", argv);
        return 1;
    }
    // A display of the test's own: real windows, real X input.
    CVirtualDisplay display;
    if (!display.Start())
    {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    qputenv("DISPLAY", display.Display());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    TestTlsWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_tls_window.moc"
