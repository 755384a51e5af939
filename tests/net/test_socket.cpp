// The framework's socket on loopback TCP: arrival and end notifications, blocking
// connect and send, and what happens to notifications of a deleted socket.
#include "framework/CSocket.h"
#include "tests/net/LoopbackPeer.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <sys/ioctl.h>
#include <vector>

namespace {

// Records its notifications; reads a few bytes per OnReceive so that the
// level-triggered repetition shows.
class CRecordingSocket : public CSocket
{
public:
    explicit CRecordingSocket(int nReadSize = 1) : m_nReadSize(nReadSize) {}

    void OnReceive(int nErrorCode) override
    {
        ++m_nReceives;
        m_events.push_back('R');
        (void)nErrorCode;
        std::vector<char> buf(static_cast<size_t>(m_nReadSize));
        const int n = Receive(buf.data(), m_nReadSize);
        if (n > 0)
            m_received.append(buf.data(), n);
        if (m_onReceive)
            m_onReceive(this);  // may delete this socket
    }
    void OnClose(int nErrorCode) override
    {
        ++m_nCloses;
        m_events.push_back('C');
        m_nCloseError = nErrorCode;
    }

    int m_nReadSize;
    int m_nReceives = 0;
    int m_nCloses = 0;
    int m_nCloseError = -1;
    QByteArray m_received;
    QByteArray m_events;
    std::function<void(CRecordingSocket*)> m_onReceive;
};

std::unique_ptr<CRecordingSocket> ConnectedSocket(LoopbackPeer& peer, int nReadSize = 1)
{
    auto pSocket = std::make_unique<CRecordingSocket>(nReadSize);
    if (!pSocket->Create() || !pSocket->Connect("127.0.0.1", peer.Port()))
        return nullptr;
    return pSocket;
}

// Runs the event loop a few turns; a level-triggered notifier that is still on
// would be called in each of them.
void SpinEventLoop()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

int UnreadBytes(int fd)
{
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

BOOL FailingSocketInit() { return FALSE; }

}  // namespace

class TestSocket : public QObject
{
    Q_OBJECT
private slots:
    void socketInitCanBeMadeToFail();
    void receiveRepeatsWhileBytesWait();
    void closeComesOnceAfterEveryByte_data();
    void closeComesOnceAfterEveryByte();
    void sendAfterResetFailsWithoutKillingTheProcess();
    void connectFailures_data();
    void connectFailures();
    void connectByName();
    void sendOfMoreThanTheKernelTakesCompletes();
    void blockingSendHoldsOtherSocketsNotifications();
    void socketDeletedWhileItsSendWaits();
    void socketDeletedInsideItsOwnNestedLoop();
    void socketDeletedByAnotherSocketsHandler();
};

void TestSocket::socketInitCanBeMadeToFail()
{
    QCOMPARE(AfxSocketInit(), TRUE);
    AfxSetSocketInitHook(&FailingSocketInit);
    QCOMPARE(AfxSocketInit(), FALSE);
    AfxSetSocketInitHook(nullptr);
    QCOMPARE(AfxSocketInit(), TRUE);
}

void TestSocket::receiveRepeatsWhileBytesWait()
{
    LoopbackPeer peer;
    auto pSocket = ConnectedSocket(peer);
    QVERIFY(pSocket);
    QVERIFY(peer.Write("abcdef"));
    // One byte per call: six calls, one per event-loop turn, without new arrivals.
    QTRY_COMPARE(pSocket->m_received, QByteArray("abcdef"));
    QCOMPARE(pSocket->m_nReceives, 6);
    SpinEventLoop();
    QCOMPARE(pSocket->m_nReceives, 6);
    QCOMPARE(pSocket->m_nCloses, 0);
}

void TestSocket::closeComesOnceAfterEveryByte_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("peer ends") << false;
    QTest::newRow("peer resets") << true;
}

void TestSocket::closeComesOnceAfterEveryByte()
{
    QFETCH(bool, reset);
    LoopbackPeer peer;
    auto pSocket = ConnectedSocket(peer, 3);
    QVERIFY(pSocket);
    const QByteArray data(1000, 'x');
    QVERIFY(peer.Write(data));
    // The connection ends while most bytes are still unread (three per turn):
    // they are offered before OnClose.
    if (reset)
        peer.Reset();
    else
        peer.Close();
    QTRY_COMPARE(pSocket->m_nCloses, 1);
    QCOMPARE(pSocket->m_received, data);
    QVERIFY(pSocket->m_events.endsWith('C'));
    QCOMPARE(pSocket->m_events.count('C'), 1);
    if (reset)
        QCOMPARE(pSocket->m_nCloseError, ECONNRESET);
    else
        QCOMPARE(pSocket->m_nCloseError, 0);
    SpinEventLoop();
    QCOMPARE(pSocket->m_nCloses, 1);
    QVERIFY(pSocket->m_events.endsWith('C'));
}

void TestSocket::sendAfterResetFailsWithoutKillingTheProcess()
{
    LoopbackPeer peer;
    auto pSocket = ConnectedSocket(peer);
    QVERIFY(pSocket);
    peer.Reset();
    // Before the reset is noticed a send may still go out; later ones fail, and a
    // send to a reset peer raises no SIGPIPE.
    const QByteArray line("LIST \r\n");
    int nResult = 0;
    for (int i = 0; i < 1000 && nResult != SOCKET_ERROR; ++i) {
        nResult = pSocket->Send(line.constData(), static_cast<int>(line.size()));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QCOMPARE(nResult, SOCKET_ERROR);
    QTRY_COMPARE(pSocket->m_nCloses, 1);
    QCOMPARE(pSocket->Send(line.constData(), static_cast<int>(line.size())), SOCKET_ERROR);
}

void TestSocket::connectFailures_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("closedPort");
    QTest::newRow("closed port") << QByteArray("127.0.0.1") << true;
    QTest::newRow("name that does not resolve") << QByteArray("no-such-host.invalid") << false;
    QTest::newRow("empty name") << QByteArray("") << false;
    QTest::newRow("malformed address") << QByteArray("127.0.0.256") << false;
}

void TestSocket::connectFailures()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, closedPort);
    // A listener on every local address: a lookup failure that fell back to the
    // any-address (0.0.0.0) would reach it.
    LoopbackPeer peer(QHostAddress::AnyIPv4);
    QVERIFY(peer.isListening());
    quint16 port = peer.Port();
    if (closedPort) {
        LoopbackPeer closed;
        port = closed.Port();
    }
    CRecordingSocket socket;
    QVERIFY(socket.Create());
    QCOMPARE(socket.Connect(host.constData(), port), FALSE);
    QVERIFY(socket.GetLastError() != 0);
    if (closedPort)
        QCOMPARE(socket.GetLastError(), ECONNREFUSED);
    SpinEventLoop();
    QCOMPARE(peer.ConnectionCount(), 0);
    QCOMPARE(socket.m_nReceives + socket.m_nCloses, 0);
}

void TestSocket::connectByName()
{
    LoopbackPeer peer;
    CRecordingSocket socket;
    QVERIFY(socket.Create());
    QCOMPARE(socket.Connect("localhost", peer.Port()), TRUE);
    QVERIFY(peer.Write("hi"));
    QTRY_COMPARE(socket.m_received, QByteArray("hi"));
}

void TestSocket::sendOfMoreThanTheKernelTakesCompletes()
{
    LoopbackPeer peer;
    auto pSocket = ConnectedSocket(peer);
    QVERIFY(pSocket);
    const int fd = peer.Connection();
    // More than the socket buffers hold: Send must wait for the peer to read.
    QByteArray data(32 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    QByteArray got;
    QTimer reader;
    QObject::connect(&reader, &QTimer::timeout, [&] {
        char buf[65536];
        for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            got.append(buf, r);
    });
    reader.start(5);
    QCOMPARE(pSocket->Send(data.constData(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    QTRY_COMPARE(got.size(), data.size());
    QVERIFY(got == data);
}

void TestSocket::blockingSendHoldsOtherSocketsNotifications()
{
    LoopbackPeer peer;
    auto pWaiting = ConnectedSocket(peer);  // connection 0: has bytes waiting
    auto pSender = ConnectedSocket(peer);   // connection 1: sends a lot
    QVERIFY(pWaiting && pSender);
    const int senderPeer = peer.Connection(1);
    QVERIFY(peer.Write("x", 0));
    QTRY_VERIFY(UnreadBytes(pWaiting->GetSocketHandle()) > 0 || pWaiting->m_nReceives > 0);
    const int nBefore = pWaiting->m_nReceives;
    QVERIFY(peer.Write("more", 0));
    QTRY_VERIFY(UnreadBytes(pWaiting->GetSocketHandle()) > 0);

    const QByteArray data(32 * 1024 * 1024, 's');
    bool bInSend = false;
    int nTicksInSend = 0;
    int nReceivesDuringSend = 0;
    qsizetype nDrained = 0;
    QTimer reader;
    QObject::connect(&reader, &QTimer::timeout, [&] {
        if (bInSend) {
            ++nTicksInSend;
            nReceivesDuringSend = std::max(nReceivesDuringSend, pWaiting->m_nReceives - nBefore);
        }
        // Let the kernel fill up first, so that the send really waits.
        if (nTicksInSend < 5)
            return;
        char buf[65536];
        for (ssize_t r; (r = ::recv(senderPeer, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            nDrained += r;
    });
    reader.start(5);
    bInSend = true;
    const int nSent = pSender->Send(data.constData(), static_cast<int>(data.size()));
    bInSend = false;
    QCOMPARE(nSent, static_cast<int>(data.size()));
    QVERIFY(nTicksInSend >= 5);  // timers ran: the send waited in the event loop
    QCOMPARE(nReceivesDuringSend, 0);
    // Held, not lost: the waiting bytes are offered once the send is over.
    QTRY_COMPARE(pWaiting->m_received.right(4), QByteArray("more"));
    QTRY_COMPARE(nDrained, data.size());
}

void TestSocket::socketDeletedWhileItsSendWaits()
{
    LoopbackPeer peer;
    CRecordingSocket* pSocket = ConnectedSocket(peer).release();
    QVERIFY(pSocket);
    const QByteArray data(32 * 1024 * 1024, 'd');
    int nTicks = 0;
    QTimer killer;
    QObject::connect(&killer, &QTimer::timeout, [&] {
        if (++nTicks == 5 && pSocket) {
            delete pSocket;  // the send is still waiting: the peer never reads
            pSocket = nullptr;
        }
    });
    killer.start(5);
    // The caller's object is gone when Send returns; it must not touch it.
    CRecordingSocket* pCaller = pSocket;
    QCOMPARE(pCaller->Send(data.constData(), static_cast<int>(data.size())), SOCKET_ERROR);
    QVERIFY(!pSocket);
}

void TestSocket::socketDeletedInsideItsOwnNestedLoop()
{
    // As when a handler opens a modal dialog and the connection is dropped while
    // it is open, with bytes and the end of the stream still waiting.
    LoopbackPeer peer;
    CRecordingSocket* pSocket = ConnectedSocket(peer).release();
    QVERIFY(pSocket);
    int nNested = 0;
    pSocket->m_onReceive = [&](CRecordingSocket* pSelf) {
        if (nNested++ > 0)
            return;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, [&] {
            delete pSelf;
            pSocket = nullptr;
            loop.quit();
        });
        loop.exec();
    };
    QVERIFY(peer.Write("0123456789"));
    peer.Close();
    QTRY_VERIFY(!pSocket);
    SpinEventLoop();  // AddressSanitizer reports any call into the deleted socket
    QVERIFY(nNested >= 1);
}

void TestSocket::socketDeletedByAnotherSocketsHandler()
{
    LoopbackPeer peer;
    std::vector<CRecordingSocket*> sockets;
    for (int i = 0; i < 2; ++i) {
        sockets.push_back(ConnectedSocket(peer).release());
        QVERIFY(sockets.back());
    }
    std::vector<CRecordingSocket*> deleted;
    for (CRecordingSocket* pSocket : sockets) {
        pSocket->m_onReceive = [&](CRecordingSocket* pSelf) {
            for (CRecordingSocket*& pOther : sockets) {
                if (pOther && pOther != pSelf) {
                    deleted.push_back(pOther);
                    delete pOther;
                    pOther = nullptr;
                }
            }
        };
    }
    // Both become readable in the same turn; whichever is told first deletes the other.
    QVERIFY(peer.Write("a", 0));
    QVERIFY(peer.Write("b", 1));
    QTRY_COMPARE(deleted.size(), size_t(1));
    SpinEventLoop();
    QCOMPARE(deleted.size(), size_t(1));
    for (CRecordingSocket* pSocket : sockets)
        delete pSocket;
}

QTEST_MAIN(TestSocket)
#include "test_socket.moc"
