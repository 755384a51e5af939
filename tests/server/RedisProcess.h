// Runs a real redis-server for the cluster tests: on a free loopback port,
// with nothing written to disk, as a child of the test. It can be stopped and
// started again on the same port, as an administrator restarting Redis would.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

class CRedisProcess
{
public:
    CRedisProcess();
    // Stops a server still running.
    ~CRedisProcess();

    // Further options for redis-server, from the next start on (a directory
    // to SAVE in, a password, a master to replicate).
    void SetExtraArgs(const QStringList& listArgs) { m_listExtra = listArgs; }

    // The redis-server program found on PATH; empty when there is none.
    static QString FindProgram();

    // Starts on a free port the first time, on the same port afterwards, and
    // waits until it answers PING. False with GetErrorString() when it cannot.
    bool Start(int nTimeoutMs = 30000);
    // Stops it at once (SIGKILL, so that nothing of a clean close helps the
    // nodes notice) and waits for the exit.
    void Kill();

    bool IsRunning() const { return m_process.state() != QProcess::NotRunning; }
    qint64 GetPid() const { return m_process.processId(); }
    quint16 GetPort() const { return m_nPort; }
    // HOST:PORT, as drovik-server's --redis takes it.
    QString GetAddress() const;
    QString GetErrorString() const { return m_strError; }

    // Runs one command through a blocking loopback connection and returns
    // the raw reply (for checks of what the cluster keeps in Redis).
    QByteArray Query(const QList<QByteArray>& listArgs, int nTimeoutMs = 10000);
    // The same after AUTH with baPassword (a Redis that wants one).
    QByteArray QueryAuth(const QByteArray& baPassword, const QList<QByteArray>& listArgs, int nTimeoutMs = 10000);

private:
    bool StartOn(quint16 nPort, int nTimeoutMs);
    QByteArray Exchange(const QByteArray& baRequest, int nTimeoutMs);

    QProcess m_process;
    QStringList m_listExtra;
    QString m_strProgram;
    QString m_strError;
    quint16 m_nPort = 0;
};
