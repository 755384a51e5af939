// A raw TCP peer of the chat server for tests: writes bytes exactly as given and
// splits what comes back into CR LF lines. Every wait runs the event loop, so
// other sockets and child processes keep being served meanwhile.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>

class QSslSocket;
class QTcpSocket;

class CLineClient : public QObject
{
    Q_OBJECT
public:
    static constexpr int kTimeoutMs = 30000;

    explicit CLineClient(QObject* pParent = nullptr);
    ~CLineClient() override;

    // The next connections go out from this local address (127.0.0.2, say,
    // to stand for another host on loopback).
    void SetLocalAddress(const QHostAddress& address) { m_localAddress = address; }

    // Connects and waits until connected (not for WELCOME).
    bool Connect(const QHostAddress& address, quint16 nPort, int nTimeoutMs = kTimeoutMs);
    // Connects and takes the server's WELCOME line.
    bool ConnectWelcomed(const QHostAddress& address, quint16 nPort, int nTimeoutMs = kTimeoutMs);

    // Connects over TLS, trusting only the certificates in strAuthorityFile
    // and checking the certificate against strPeerName; waits until the
    // handshake is done (true) or has failed (false, GetTlsErrors() say why).
    bool ConnectTls(const QHostAddress& address, quint16 nPort, const QString& strAuthorityFile,
                    const QString& strPeerName = QStringLiteral("localhost"), int nTimeoutMs = kTimeoutMs);
    bool ConnectTlsWelcomed(const QHostAddress& address, quint16 nPort, const QString& strAuthorityFile,
                            int nTimeoutMs = kTimeoutMs);
    // The certificate and key (PEM files) that the next ConnectTls presents
    // when the server asks for one; empty ones present none.
    void SetClientCertificate(const QString& strCertFile, const QString& strKeyFile)
    {
        m_strClientCert = strCertFile;
        m_strClientKey = strKeyFile;
    }
    // The TLS socket after ConnectTls, else null.
    QSslSocket* GetSslSocket() const;
    // What went wrong in the TLS handshake, one text per error.
    QStringList GetTlsErrors() const { return m_listTlsErrors; }

    void Send(const QByteArray& baBytes);
    void SendLine(const QByteArray& baLine) { Send(baLine + "\r\n"); }

    // The next line (without CR LF); a null array on timeout or close.
    QByteArray ReadLine(int nTimeoutMs = kTimeoutMs);
    // Reads lines up to and including the first one starting with baPrefix.
    QList<QByteArray> ReadThrough(const QByteArray& baPrefix, int nCount = 1, int nTimeoutMs = kTimeoutMs);
    // Sends LIST and returns what arrived before its answer: since the server
    // answers in order, that is everything sent to this peer up to now. The
    // answer itself is kept in GetLastList().
    QList<QByteArray> Sync(int nTimeoutMs = kTimeoutMs);
    QByteArray GetLastList() const { return m_baLastList; }
    // Repeats Sync until the LIST answer equals baList: a way to wait for the
    // server to have noticed other peers joining, leaving or closing. Lines
    // that arrive meanwhile are dropped.
    bool WaitForList(const QByteArray& baList, int nTimeoutMs = kTimeoutMs);

    // Lines received and not yet read.
    QList<QByteArray> TakeLines();
    bool WaitForLines(int nCount, int nTimeoutMs = kTimeoutMs);
    // True once the server has closed the connection; lines received before
    // stay readable.
    bool WaitForClosed(int nTimeoutMs = kTimeoutMs);
    bool IsClosed() const { return m_bClosed; }
    // A line that did not end in CR LF was seen.
    bool HasFramingError() const { return m_bFramingError; }
    qint64 GetBytesReceived() const { return m_nBytesReceived; }

    QTcpSocket* GetSocket() const { return m_pSocket; }

    // Runs the event loop until bDone() holds; false on timeout.
    bool WaitUntil(const std::function<bool()>& bDone, int nTimeoutMs = kTimeoutMs);

private:
    void OnReadyRead();
    void Watch(QTcpSocket* pSocket);

    QTcpSocket* m_pSocket;
    QByteArray m_baPartial;
    QList<QByteArray> m_listLines;
    QByteArray m_baLastList;
    qint64 m_nBytesReceived = 0;
    bool m_bClosed = false;
    bool m_bFramingError = false;
    QStringList m_listTlsErrors;
    QHostAddress m_localAddress;
    QString m_strClientCert;
    QString m_strClientKey;
};

// Raw peers, for what a line client cannot do: fill the server's buffers,
// stall, or speak TLS by hand.
// A blocking loopback connection; -1 on failure. nRcvBuf > 0 shrinks the
// receive buffer first, so that a peer that never reads fills up soon.
int ConnectRaw(quint16 nPort, int nRcvBuf = 0);
// Blocking sends and receives on fd give up after nSeconds without progress.
void SetTimeouts(int fd, int nSeconds);
