/*
 * Launches redis-server as a child process and speaks its wire protocol to it over short-lived
 * loopback connections. Start settles on a port, StartOn launches there and polls with PING
 * through Query, and Exchange opens a new socket for each request. The shared state is m_nPort:
 * Exchange connects to it, and after one successful start later starts reuse it. Everything blocks
 * in Qt's waitFor functions, so no event loop has to run.
 */
#include "tests/server/RedisProcess.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {
// Listening on port 0 makes the system pick a free port. The probe closes on return, which frees
// the port for Redis; 0 means that listening failed.
quint16 FreeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Builds an array of bulk strings: {"PING"} becomes *1, $4 and PING, each ended by CR LF. Lengths
// count bytes, so arguments may hold spaces or binary data.
QByteArray Encode(const QList<QByteArray>& listArgs)
{
    QByteArray baOut = '*' + QByteArray::number(listArgs.size()) + "\r\n";
    for (const QByteArray& baArg : listArgs)
        baOut += '$' + QByteArray::number(baArg.size()) + "\r\n" + baArg + "\r\n";
    return baOut;
}
}  // namespace

CRedisProcess::CRedisProcess()
    : m_strProgram(FindProgram())
{
    // With the channels merged, the readAll() in StartOn picks up error output too.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

CRedisProcess::~CRedisProcess()
{
    Kill();
}

QString CRedisProcess::FindProgram()
{
    QString strFound = QStandardPaths::findExecutable(QStringLiteral("redis-server"));
    if (strFound.isEmpty())
        strFound = QStandardPaths::findExecutable(QStringLiteral("redis-server"),
                                                  {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    return strFound;
}

QString CRedisProcess::GetAddress() const
{
    return QStringLiteral("127.0.0.1:") + QString::number(m_nPort);
}

bool CRedisProcess::Start(int nTimeoutMs)
{
    if (m_strProgram.isEmpty())
    {
        m_strError = QStringLiteral("redis-server is not installed");
        return false;
    }
    if (m_nPort != 0)
        return StartOn(m_nPort, nTimeoutMs);
    // Another program may take the probed port before Redis does: try a few.
    for (int nTry = 0; nTry < 5; ++nTry)
    {
        const quint16 nPort = FreeLoopbackPort();
        if (nPort != 0 && StartOn(nPort, nTimeoutMs))
        {
            m_nPort = nPort;
            return true;
        }
    }
    return false;
}

bool CRedisProcess::StartOn(quint16 nPort, int nTimeoutMs)
{
    m_process.start(m_strProgram,
                    QStringList{QStringLiteral("--port"), QString::number(nPort), QStringLiteral("--bind"),
                                QStringLiteral("127.0.0.1"), QStringLiteral("--save"), QString(),
                                QStringLiteral("--appendonly"), QStringLiteral("no"), QStringLiteral("--daemonize"),
                                QStringLiteral("no"), QStringLiteral("--protected-mode"), QStringLiteral("yes")} +
                        m_listExtra);
    if (!m_process.waitForStarted(nTimeoutMs))
    {
        m_strError = QStringLiteral("cannot start redis-server: ") + m_process.errorString();
        return false;
    }
    // Query connects to m_nPort, so the new port must be in place before the first PING. The old
    // value comes back on failure; otherwise the next Start would take a port that never worked as
    // the fixed one.
    const quint16 nOld = m_nPort;
    m_nPort = nPort;
    QDeadlineTimer deadline(nTimeoutMs);
    while (!deadline.hasExpired())
    {
        if (!IsRunning())
            break;
        const QByteArray baPong = Query({"PING"}, 1000);
        // A server that wants a password refuses PING with -NOAUTH, which proves just as well that
        // it is answering.
        if (baPong.startsWith("+PONG") || baPong.startsWith("-NOAUTH"))
            return true;
        QThread::msleep(20);
    }
    m_nPort = nOld;
    m_strError = QStringLiteral("redis-server did not answer on port %1: %2")
                     .arg(nPort)
                     .arg(QString::fromLocal8Bit(m_process.readAll()));
    Kill();
    return false;
}

void CRedisProcess::Kill()
{
    if (!IsRunning())
        return;
    m_process.kill();
    m_process.waitForFinished(10000);
}

QByteArray CRedisProcess::QueryAuth(const QByteArray& baPassword, const QList<QByteArray>& listArgs, int nTimeoutMs)
{
    // Both commands go out in one write, so both replies arrive together. The five bytes of +OK
    // and its CR LF are cut off; if AUTH is refused, its error stays at the front of the result.
    const QByteArray baReply = Exchange(Encode({"AUTH", baPassword}) + Encode(listArgs), nTimeoutMs);
    return baReply.startsWith("+OK\r\n") ? baReply.mid(5) : baReply;
}

QByteArray CRedisProcess::Query(const QList<QByteArray>& listArgs, int nTimeoutMs)
{
    return Exchange(Encode(listArgs), nTimeoutMs);
}

QByteArray CRedisProcess::Exchange(const QByteArray& baRequest, int nTimeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_nPort);
    if (!socket.waitForConnected(nTimeoutMs))
        return {};
    socket.write(baRequest);
    if (!socket.waitForBytesWritten(nTimeoutMs))
        return {};
    // One reply: read until the peer has sent something that ends a reply.
    // The checks only need simple replies, so one CR LF terminated chunk with
    // whatever follows within a short wait is enough.
    QByteArray baReply;
    QDeadlineTimer deadline(nTimeoutMs);
    while (!deadline.hasExpired())
    {
        // Waits in slices of at most 100 ms. A quiet slice after a CR LF counts as the end of the
        // reply; the lower bound of 1 keeps the wait positive when the deadline is reached.
        if (!socket.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(100, deadline.remainingTime())))))
        {
            if (baReply.endsWith("\r\n"))
                break;
            if (socket.state() != QAbstractSocket::ConnectedState)
                break;
            continue;
        }
        baReply += socket.readAll();
    }
    return baReply;
}
