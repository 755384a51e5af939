/*
 * Collects what the socket receives, cuts it into lines and queues them in m_listLines, from which
 * the reading methods take. They wait through WaitUntil(), whose event loop lets the handlers
 * connected by Watch() run and change the state that the conditions test. A new socket therefore
 * has to go through Watch() before anything waits on it, as ConnectTls() does when it swaps the
 * plain one for TLS. A close sets a flag and leaves queued lines in place. The two free functions
 * at the end work on plain blocking descriptors, apart from all this.
 */
#include "tests/server/LineClient.h"

#include "tests/server/EventWait.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

CLineClient::CLineClient(QObject* pParent)
    : QObject(pParent)
    , m_pSocket(new QTcpSocket(this))
{
    Watch(m_pSocket);
}

void CLineClient::Watch(QTcpSocket* pSocket)
{
    connect(pSocket, &QTcpSocket::readyRead, this, &CLineClient::OnReadyRead);
    // The remaining bytes are read before the flag is set, so whoever sees m_bClosed also finds
    // the last lines queued.
    connect(pSocket, &QTcpSocket::disconnected, this, [this] {
        OnReadyRead();
        m_bClosed = true;
    });
    connect(pSocket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        // Just these two errors count as a close by the peer. A refused connection, for one, is
        // not marked here; Connect() sees it by the socket's state.
        if (e == QAbstractSocket::RemoteHostClosedError || e == QAbstractSocket::NetworkError)
        {
            OnReadyRead();
            m_bClosed = true;
        }
    });
}

QSslSocket* CLineClient::GetSslSocket() const
{
    return qobject_cast<QSslSocket*>(m_pSocket);
}

bool CLineClient::ConnectTls(const QHostAddress& address, quint16 nPort, const QString& strAuthorityFile,
                             const QString& strPeerName, int nTimeoutMs)
{
    // The plain socket made by the constructor is replaced by a TLS one.
    m_pSocket->disconnect(this);
    // The handlers are cut off first: abort() on a connected socket emits disconnected, which
    // would mark this client closed before the TLS connection starts.
    m_pSocket->abort();
    m_pSocket->deleteLater();
    auto* pSsl = new QSslSocket(this);
    m_pSocket = pSsl;
    Watch(pSsl);
    connect(pSsl, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& listErrors) {
        for (const QSslError& error : listErrors)
            m_listTlsErrors << error.errorString();
    });
    // sslErrors reports problems with the certificate check; a handshake that fails for another
    // reason shows up only as a socket error.
    connect(pSsl, &QSslSocket::errorOccurred, this, [this, pSsl](QAbstractSocket::SocketError e) {
        if (e == QAbstractSocket::SslHandshakeFailedError || e == QAbstractSocket::SslInternalError)
            m_listTlsErrors << pSsl->errorString();
    });

    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromPath(strAuthorityFile, QSsl::Pem));
    // Nothing here calls ignoreSslErrors(), so an untrusted or wrongly named certificate ends the
    // handshake and ConnectTls() returns false.
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    if (!m_strClientCert.isEmpty())
    {
        const QList<QSslCertificate> listCert = QSslCertificate::fromPath(m_strClientCert, QSsl::Pem);
        QFile keyFile(m_strClientKey);
        if (!listCert.isEmpty() && keyFile.open(QIODevice::ReadOnly))
        {
            // The key's algorithm is whatever the file holds: EC first, then RSA.
            const QByteArray baKey = keyFile.readAll();
            QSslKey key(baKey, QSsl::Ec, QSsl::Pem);
            if (key.isNull())
                key = QSslKey(baKey, QSsl::Rsa, QSsl::Pem);
            config.setLocalCertificate(listCert.first());
            config.setPrivateKey(key);
        }
    }
    pSsl->setSslConfiguration(config);
    if (!m_localAddress.isNull())
        pSsl->bind(m_localAddress);
    pSsl->connectToHostEncrypted(address.toString(), nPort, strPeerName);
    // The connect call above has already left UnconnectedState, so meeting it again means failure.
    // The wait then ends early with bOk true, which is why isEncrypted() is tested once more.
    const bool bOk = WaitUntil(
        [pSsl] { return pSsl->isEncrypted() || pSsl->state() == QAbstractSocket::UnconnectedState; }, nTimeoutMs);
    if (bOk && pSsl->isEncrypted())
        pSsl->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return bOk && pSsl->isEncrypted();
}

bool CLineClient::ConnectTlsWelcomed(const QHostAddress& address, quint16 nPort, const QString& strAuthorityFile,
                                     int nTimeoutMs)
{
    return ConnectTls(address, nPort, strAuthorityFile, QStringLiteral("localhost"), nTimeoutMs) &&
           ReadLine(nTimeoutMs) == "WELCOME";
}

CLineClient::~CLineClient()
{
    m_pSocket->disconnect(this);
    m_pSocket->abort();
}

bool CLineClient::Connect(const QHostAddress& address, quint16 nPort, int nTimeoutMs)
{
    if (!m_localAddress.isNull())
        m_pSocket->bind(m_localAddress);
    m_pSocket->connectToHost(address, nPort);
    // Falling back to UnconnectedState ends the wait too, so a refused connection is reported at
    // once and not after the full timeout.
    const bool bOk = WaitUntil(
        [this] {
        return m_pSocket->state() == QAbstractSocket::ConnectedState ||
               m_pSocket->state() == QAbstractSocket::UnconnectedState;
        },
        nTimeoutMs);
    // Without Nagle each write goes out on its own, which the split-write tests rely on.
    if (bOk && m_pSocket->state() == QAbstractSocket::ConnectedState)
        m_pSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return bOk && m_pSocket->state() == QAbstractSocket::ConnectedState;
}

bool CLineClient::ConnectWelcomed(const QHostAddress& address, quint16 nPort, int nTimeoutMs)
{
    return Connect(address, nPort, nTimeoutMs) && ReadLine(nTimeoutMs) == "WELCOME";
}

void CLineClient::Send(const QByteArray& baBytes)
{
    m_pSocket->write(baBytes);
    m_pSocket->flush();
}

QByteArray CLineClient::ReadLine(int nTimeoutMs)
{
    // Queued lines win over a close: null comes back only when the list is empty, and an empty
    // line received arrives as an empty array that is not null.
    if (!WaitUntil([this] { return !m_listLines.isEmpty() || m_bClosed; }, nTimeoutMs) || m_listLines.isEmpty())
        return QByteArray();
    return m_listLines.takeFirst();
}

// One deadline covers the whole call, not each line. nCount counts the lines with the prefix, but
// the others are returned as well: for "SAY" and 2, the lines SAY a, BYE b, SAY c give all three.
// After a timeout or close the list holds what came so far, so callers must check its last line.
QList<QByteArray> CLineClient::ReadThrough(const QByteArray& baPrefix, int nCount, int nTimeoutMs)
{
    QList<QByteArray> listOut;
    QDeadlineTimer deadline(nTimeoutMs);
    int nSeen = 0;
    while (nSeen < nCount)
    {
        const QByteArray baLine = ReadLine(int(qMax<qint64>(0, deadline.remainingTime())));
        if (baLine.isNull())
            break;
        listOut << baLine;
        if (baLine.startsWith(baPrefix))
            ++nSeen;
    }
    return listOut;
}

QList<QByteArray> CLineClient::Sync(int nTimeoutMs)
{
    SendLine("LIST ");
    QList<QByteArray> listOut = ReadThrough("LIST", 1, nTimeoutMs);
    // Without an answer, m_baLastList becomes null and the lines read so far are all returned, so
    // no older answer can be mistaken for a new one.
    m_baLastList = listOut.isEmpty() || !listOut.last().startsWith("LIST") ? QByteArray() : listOut.takeLast();
    return listOut;
}

bool CLineClient::WaitForList(const QByteArray& baList, int nTimeoutMs)
{
    QDeadlineTimer deadline(nTimeoutMs);
    for (;;)
    {
        // Runs at least once, even with no time left. The loop needs no pause, since each round
        // waits for the server's answer.
        Sync(int(qMax<qint64>(0, deadline.remainingTime())));
        if (m_baLastList == baList)
            return true;
        if (deadline.hasExpired() || m_bClosed)
            return false;
    }
}

QList<QByteArray> CLineClient::TakeLines()
{
    QList<QByteArray> listOut;
    listOut.swap(m_listLines);
    return listOut;
}

// Only the count ends this wait early; if the peer closes with fewer lines, it lasts until the
// timeout.
bool CLineClient::WaitForLines(int nCount, int nTimeoutMs)
{
    return WaitUntil([this, nCount] { return m_listLines.size() >= nCount; }, nTimeoutMs);
}

bool CLineClient::WaitForClosed(int nTimeoutMs)
{
    return WaitUntil([this] { return m_bClosed; }, nTimeoutMs);
}

bool CLineClient::WaitUntil(const std::function<bool()>& bDone, int nTimeoutMs)
{
    // The connections have the loop as receiver and vanish with it, so none pile up over the
    // rounds. The 20 ms tick catches conditions that change without one of these signals.
    return RunEventLoopUntil(bDone, nTimeoutMs, 20, [this](QEventLoop& loop) {
        connect(m_pSocket, &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
        connect(m_pSocket, &QTcpSocket::stateChanged, &loop, &QEventLoop::quit);
        connect(m_pSocket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
        if (QSslSocket* pSsl = GetSslSocket())
            connect(pSsl, &QSslSocket::encrypted, &loop, &QEventLoop::quit);
    });
}

// Bytes may arrive cut anywhere: "SAY a\r\nBY" queues "SAY a" and keeps "BY" in m_baPartial until
// "E b\r\n" completes it.
void CLineClient::OnReadyRead()
{
    // After our own abort() there is nothing left to read.
    if (!m_pSocket->isReadable())
        return;
    const QByteArray baData = m_pSocket->readAll();
    m_nBytesReceived += baData.size();
    m_baPartial += baData;
    qsizetype nStart = 0;
    for (;;)
    {
        const qsizetype nLf = m_baPartial.indexOf('\n', nStart);
        if (nLf < 0)
            break;
        QByteArray baLine = m_baPartial.mid(nStart, nLf - nStart);
        // A line ending in a bare LF is still queued, but the flag stays set for the life of the
        // client. Only one CR is removed.
        if (baLine.endsWith('\r'))
            baLine.chop(1);
        else
            m_bFramingError = true;
        // An empty line must not read as the null array that means "nothing".
        m_listLines << (baLine.isNull() ? QByteArray("") : baLine);
        nStart = nLf + 1;
    }
    m_baPartial.remove(0, nStart);
}

int ConnectRaw(quint16 nPort, int nRcvBuf)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Must come before connect(), as TCP settles the window scaling during the handshake.
    if (nRcvBuf > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nRcvBuf, sizeof nRcvBuf);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// A call that runs out of time fails with EAGAIN or returns a partial count; 0 seconds means no
// limit.
void SetTimeouts(int fd, int nSeconds)
{
    const timeval tv = {nSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
