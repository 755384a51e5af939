// Runs the real drovik-server as a child process for tests and benchmarks:
// starts it on a free port, tells that port, signals it and waits for its exit.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QProcess>
#include <QStringList>

#include <csignal>

// True in the AddressSanitizer build.
bool IsSanitized();
// True in the ThreadSanitizer build (the server's, DROVIK_TSAN), where the
// sanitizer shadows every byte the server uses several times over: bounds on
// its memory are the other builds' to check.
bool IsThreadSanitized();

class CServerProcess : public QObject
{
    Q_OBJECT
public:
    explicit CServerProcess(QObject* pParent = nullptr);
    // Stops a server still running: SIGTERM, then SIGKILL if it does not go.
    ~CServerProcess() override;

    // The drovik-server built alongside this library.
    static QString DefaultProgram();
    void SetProgram(const QString& strProgram) { m_strProgram = strProgram; }
    // The next Start gives the server fd as its standard error instead of a
    // pipe read here; the caller keeps fd open meanwhile.
    void SetStandardErrorFd(int fd) { m_fdStandardError = fd; }
    // Extra environment entries ("NAME=value") for the next Start.
    void AddEnvironment(const QString& strEntry) { m_listEnvironment << strEntry; }
    // In the sanitizer build, freed memory waits in the sanitizer's quarantine
    // and would count as the server's own: for memory measurements, the next
    // Start keeps that quarantine small. Nothing in other builds.
    void KeepQuarantineSmall();

    // Starts the server with these arguments plus "--port 0" (unless a port is
    // given) and waits for its "listening on ADDR:PORT" line, and for its
    // "listening for TLS on ADDR:PORT" line when "--tls-port" is given
    // ("--port off" has only the latter). With DROVIK_TEST_SERVER_THREADS set
    // in the environment, "--threads" and its value are added too (unless
    // given). False when it exits or stays silent instead; GetErrorString()
    // tells why.
    bool Start(const QStringList& listArgs = {}, int nTimeoutMs = 30000);

    quint16 GetPort() const { return m_nPort; }
    // The TLS port, 0 without one.
    quint16 GetTlsPort() const { return m_nTlsPort; }
    QHostAddress GetAddress() const { return m_address; }
    qint64 GetPid() const { return m_process.processId(); }
    // A field of the process's /proc/PID/status, in KiB (VmRSS, VmHWM ...); -1 when missing.
    qint64 GetStatusKiB(const char* pszField) const;
    bool IsRunning() const { return m_process.state() != QProcess::NotRunning; }
    QString GetErrorString() const { return m_strError; }

    // Sends a signal (SIGTERM by default) to the running server.
    bool Signal(int nSignal = SIGTERM);
    // Runs the event loop until the server has exited; false on timeout.
    bool WaitForExit(int nTimeoutMs = 30000);
    // SIGTERM and wait; the exit code, or -1 if it crashed or did not exit.
    int Stop(int nTimeoutMs = 30000);

    int GetExitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus GetExitStatus() const { return m_process.exitStatus(); }
    bool ExitedCleanly() const;

    // Everything the server has written so far to each channel.
    QByteArray GetStandardOutput();
    QByteArray GetStandardError();

private:
    void Drain();
    void ReportIfFailed();

    QProcess m_process;
    QString m_strProgram;
    QString m_strError;
    QByteArray m_baStdout;
    QByteArray m_baStderr;
    QHostAddress m_address;
    quint16 m_nPort = 0;
    quint16 m_nTlsPort = 0;
    bool m_bStarted = false;
    bool m_bReported = false;
    int m_fdStandardError = -1;
    QStringList m_listEnvironment;
};
