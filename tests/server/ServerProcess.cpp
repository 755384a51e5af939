/*
 * Starts the server program, learns its ports from the lines it prints, and follows it until it
 * exits. Drain moves both output channels into m_baStdout and m_baStderr, which Start parses and
 * ReportIfFailed prints. Start resets the buffers, ports and flags, so one object can run a server
 * several times. Waiting in Start and WaitForExit runs the event loop, while the destructor blocks
 * without one.
 */
#include "tests/server/ServerProcess.h"

#include "tests/server/EventWait.h"

#include <QEventLoop>
#include <QFile>

#include <cstdio>
#include <signal.h>
#include <unistd.h>

#ifndef DROVIK_SERVER_PATH
#error "DROVIK_SERVER_PATH must name the drovik-server executable"
#endif

namespace {
// Runs the event loop until bDone() holds or the deadline passes, waking on
// the process's own signals and on a short tick.
template <typename Pred>
bool WaitFor(QProcess& process, Pred bDone, int nTimeoutMs)
{
    // The 50 ms tick has the condition checked again even when none of the connected signals
    // arrives.
    return RunEventLoopUntil(bDone, nTimeoutMs, 50, [&process](QEventLoop& loop) {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
        QObject::connect(&process, &QProcess::readyReadStandardError, &loop, &QEventLoop::quit);
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    });
}
}  // namespace

CServerProcess::CServerProcess(QObject* pParent)
    : QObject(pParent)
    , m_strProgram(DefaultProgram())
{
    connect(&m_process, &QProcess::readyReadStandardError, this, &CServerProcess::Drain);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &CServerProcess::Drain);
}

CServerProcess::~CServerProcess()
{
    if (IsRunning())
    {
        Signal(SIGTERM);
        if (!m_process.waitForFinished(10000))
        {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Draining first puts the server's last words into the log that ReportIfFailed prints.
    Drain();
    ReportIfFailed();
}

QString CServerProcess::DefaultProgram()
{
    return QStringLiteral(DROVIK_SERVER_PATH);
}

bool CServerProcess::Start(const QStringList& listArgs, int nTimeoutMs)
{
    QStringList listAll = listArgs;
    // Port 0 lets the system choose, so tests running side by side do not collide; the real port
    // is read from the output below.
    if (!listAll.contains(QStringLiteral("--port")))
        listAll << QStringLiteral("--port") << QStringLiteral("0");
    // ctest runs each server test once with every thread count it names here.
    const QString strThreads = qEnvironmentVariable("DROVIK_TEST_SERVER_THREADS");
    if (!strThreads.isEmpty() && !listAll.contains(QStringLiteral("--threads")))
        listAll << QStringLiteral("--threads") << strThreads;
    // Lines left from an earlier run would otherwise count as this server's answer and give its
    // old port.
    m_baStdout.clear();
    m_baStderr.clear();
    m_bReported = false;
    m_bStarted = false;
    m_nPort = 0;
    m_nTlsPort = 0;
    if (m_fdStandardError >= 0)
    {
        const int fd = m_fdStandardError;
        // The modifier runs in the child just before the program is executed, so it does no more
        // than one dup2. It replaces the pipe, and m_baStderr then receives nothing from the
        // server.
        m_process.setChildProcessModifier([fd] { ::dup2(fd, STDERR_FILENO); });
    }
    // setEnvironment replaces the whole environment, so the inherited entries have to be passed
    // along with the extra ones.
    if (!m_listEnvironment.isEmpty())
        m_process.setEnvironment(QProcess::systemEnvironment() + m_listEnvironment);
    m_process.start(m_strProgram, listAll);
    if (!m_process.waitForStarted(nTimeoutMs))
    {
        m_strError = QStringLiteral("cannot start %1: %2").arg(m_strProgram, m_process.errorString());
        return false;
    }
    m_bStarted = true;

    // For "--port off --tls-port 0" bPlain is false and bTls true, so one line is awaited. value()
    // gives an empty string when an option is the last argument.
    const int nPortArg = int(listAll.indexOf(QStringLiteral("--port")));
    const bool bPlain = listAll.value(nPortArg + 1) != QStringLiteral("off");
    const int nTlsArg = int(listAll.indexOf(QStringLiteral("--tls-port")));
    const bool bTls = nTlsArg >= 0 && listAll.value(nTlsArg + 1) != QStringLiteral("off");
    // With neither listener the server refuses to start: one line or the exit.
    const int nLines = qMax(1, (bPlain ? 1 : 0) + (bTls ? 1 : 0));
    // An exit also ends the wait, so a server that refuses to start fails at once instead of using
    // up the timeout.
    auto linesReady = [this, nLines] { return m_baStdout.count('\n') >= nLines || !IsRunning(); };
    if (!WaitFor(
            m_process,
            [&] {
        Drain();
        return linesReady();
            },
            nTimeoutMs))
    {
        m_strError = QStringLiteral("no \"listening on\" line in time");
        return false;
    }
    // "PREFIX ADDR:PORT"; false when the line is not that.
    const auto parse = [](const QByteArray& baLine, const QByteArray& baPrefix, QHostAddress& address, quint16& nPort) {
        // The last colon is the one before the port, since an IPv6 host has colons of its own:
        // "listening on [::1]:4000" gives port 4000 and, without the brackets, host ::1.
        const qsizetype nColon = baLine.lastIndexOf(':');
        bool bOk = false;
        if (baLine.startsWith(baPrefix) && nColon > 0)
            nPort = baLine.mid(nColon + 1).toUShort(&bOk);
        if (!bOk || nPort == 0)
            return false;
        QByteArray baHost = baLine.mid(baPrefix.size(), nColon - baPrefix.size());
        if (baHost.startsWith('[') && baHost.endsWith(']'))
            baHost = baHost.mid(1, baHost.size() - 2);
        address = QHostAddress(QString::fromLatin1(baHost));
        // A wildcard address is reached through loopback.
        if (address == QHostAddress::AnyIPv4)
            address = QHostAddress::LocalHost;
        else if (address == QHostAddress::AnyIPv6)
            address = QHostAddress::LocalHostIPv6;
        return true;
    };
    const QList<QByteArray> listLines = m_baStdout.split('\n');
    // nLine moves on only when a line is read, so the TLS line is the second one with a plain
    // listener and the first without.
    int nLine = 0;
    bool bOk = bPlain || bTls;
    if (bPlain)
        bOk = parse(listLines.value(nLine++).trimmed(), QByteArrayLiteral("listening on "), m_address, m_nPort);
    if (bOk && bTls)
        bOk = parse(listLines.value(nLine++).trimmed(), QByteArrayLiteral("listening for TLS on "), m_address,
                    m_nTlsPort);
    if (!bOk)
    {
        // Shows the line that failed to parse, or the error output when that line is empty, as
        // after an exit before any output.
        const QByteArray baLine = listLines.value(qMax(0, nLine - 1)).trimmed();
        m_strError =
            QStringLiteral("server did not start: ") + QString::fromUtf8(baLine.isEmpty() ? m_baStderr : baLine);
        return false;
    }
    return true;
}

bool CServerProcess::Signal(int nSignal)
{
    // The process id is 0 when nothing runs, and kill() with 0 would signal the test's own process
    // group.
    if (!IsRunning())
        return false;
    return ::kill(pid_t(m_process.processId()), nSignal) == 0;
}

bool CServerProcess::WaitForExit(int nTimeoutMs)
{
    // On a timeout the server keeps running and nothing is reported; the caller decides what comes
    // next.
    const bool bExited = WaitFor(
        m_process, [this] { return !IsRunning(); }, nTimeoutMs);
    Drain();
    if (bExited)
        ReportIfFailed();
    return bExited;
}

int CServerProcess::Stop(int nTimeoutMs)
{
    // For a server that has already exited this skips the signal and just returns how it ended.
    if (IsRunning())
    {
        Signal(SIGTERM);
        if (!WaitForExit(nTimeoutMs))
            return -1;
    }
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

bool CServerProcess::ExitedCleanly() const
{
    return !IsRunning() && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

QByteArray CServerProcess::GetStandardOutput()
{
    Drain();
    return m_baStdout;
}

QByteArray CServerProcess::GetStandardError()
{
    Drain();
    return m_baStderr;
}

void CServerProcess::Drain()
{
    m_baStdout += m_process.readAllStandardOutput();
    m_baStderr += m_process.readAllStandardError();
}

// Both WaitForExit and the destructor come here, so m_bReported limits the report to one per
// Start. An exit code other than 0 is printed even when the test expects it.
void CServerProcess::ReportIfFailed()
{
    // A crash or sanitizer report in the server must be seen in the test's output.
    if (m_bReported || !m_bStarted || IsRunning())
        return;
    if (m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0)
        return;
    m_bReported = true;
    std::fprintf(stderr, "drovik-server exited with %s %d; its log:\n%s\n",
                 m_process.exitStatus() == QProcess::NormalExit ? "code" : "crash, code", m_process.exitCode(),
                 m_baStderr.constData());
}

// GCC defines the macro, while Clang is asked through __has_feature. That test sits in a nested
// #if because a compiler without __has_feature could not parse it in the same condition.
bool IsSanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

bool IsThreadSanitized()
{
#if defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

void CServerProcess::KeepQuarantineSmall()
{
    // The inherited ASAN_OPTIONS are copied into the new entry so that options set for the whole
    // test run are not lost. Call this before Start, which is where the entries are applied.
    if (IsSanitized())
        AddEnvironment("ASAN_OPTIONS=" + qEnvironmentVariable("ASAN_OPTIONS") +
                       ":quarantine_size_mb=8:thread_local_quarantine_size_kb=256");
}

qint64 CServerProcess::GetStatusKiB(const char* pszField) const
{
    QFile file(QStringLiteral("/proc/%1/status").arg(GetPid()));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // The colon keeps a field from matching a longer name that begins the same way. A line "VmRSS:
    // 5120 kB" is cut to "5120 kB" and gives 5120.
    const QByteArray baPrefix = QByteArray(pszField) + ':';
    for (const QByteArray& baLine : file.readAll().split('\n'))
    {
        if (baLine.startsWith(baPrefix))
            return baLine.mid(baPrefix.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}
