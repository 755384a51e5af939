// The framework's socket on loopback TCP: arrival and end notifications, blocking
// connect and send, and what happens to notifications of a deleted socket.
#include "framework/socket/CSocket.h"
#include "tests/net/LoopbackPeer.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <arpa/inet.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <vector>

namespace {

// Records its notifications; reads a few bytes per OnReceive so that the
// level-triggered repetition shows.
class CRecordingSocket : public CSocket
{
public:
    explicit CRecordingSocket(int nReadSize = 1)
        : m_nReadSize(nReadSize)
    {}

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

BOOL FailingSocketInit()
{
    return FALSE;
}

// A resolver the test controls: it answers every name with these addresses (real
// loopback addresses), after nDelayMs, and counts the names it was asked for.
struct FixedResolver
{
    QList<QHostAddress> addresses;
    int nDelayMs = 0;
    std::shared_ptr<int> pAsked = std::make_shared<int>(0);

    FixedResolver(QList<QHostAddress> list, int nDelay = 0)
        : addresses(std::move(list))
        , nDelayMs(nDelay)
    {
        AfxSetHostLookupHook([list = addresses, nDelay, asked = pAsked](const QString&, QObject* pContext,
                                                                        std::function<void(const QHostInfo&)> done) {
            ++*asked;
            QTimer::singleShot(nDelay, pContext, [list, done] {
                QHostInfo info;
                info.setAddresses(list);
                done(info);
            });
        });
    }
    ~FixedResolver() { AfxSetHostLookupHook(nullptr); }
    int Asked() const { return *pAsked; }
};

bool HasIPv6Loopback()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

// The address the socket is connected to, as text; empty when it is not.
QString PeerAddress(int fd)
{
    sockaddr_storage addr{};
    socklen_t n = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &n) != 0)
        return QString();
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

// Counts its paint events.
class PaintCounter : public QWidget
{
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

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
    void connectTriesEachAddressInTurn_data();
    void connectTriesEachAddressInTurn();
    void slowLookupKeepsPaintingAndHoldsNotifications();
    void socketDeletedWhileItsNameIsLookedUp();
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
    for (int i = 0; i < 1000 && nResult != SOCKET_ERROR; ++i)
    {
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
    if (closedPort)
    {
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

void TestSocket::connectTriesEachAddressInTurn_data()
{
    // host: what Connect is given; resolved: what the test's resolver answers for a
    // name; listening: where a listener waits (all on one port); connected: the
    // address the socket ends up connected to, empty when the connect fails.
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("resolved");
    QTest::addColumn<QStringList>("listening");
    QTest::addColumn<QString>("connected");
    QTest::addColumn<bool>("needsIPv6");

    QTest::newRow("refused, then one that listens")
        << "chat.test" << QStringList{"127.0.0.2", "127.0.0.1"} << QStringList{"127.0.0.1"} << "127.0.0.1" << false;
    QTest::newRow("the first that listens wins") << "chat.test" << QStringList{"127.0.0.2", "127.0.0.1"}
                                                 << QStringList{"127.0.0.1", "127.0.0.2"} << "127.0.0.2" << false;
    QTest::newRow("three refused, the fourth listens")
        << "chat.test" << QStringList{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.1"} << QStringList{"127.0.0.1"}
        << "127.0.0.1" << false;
    QTest::newRow("none listens") << "chat.test" << QStringList{"127.0.0.2", "127.0.0.3"} << QStringList{"127.0.0.1"}
                                  << "" << false;
    QTest::newRow("IPv6 literal") << "::1" << QStringList() << QStringList{"::1"} << "::1" << true;
    QTest::newRow("name with an IPv6 address only")
        << "chat.test" << QStringList{"::1"} << QStringList{"::1"} << "::1" << true;
    QTest::newRow("refused IPv6, then IPv4")
        << "chat.test" << QStringList{"::1", "127.0.0.1"} << QStringList{"127.0.0.1"} << "127.0.0.1" << false;
    QTest::newRow("refused IPv4, then IPv6")
        << "chat.test" << QStringList{"127.0.0.2", "::1"} << QStringList{"::1"} << "::1" << true;
}

void TestSocket::connectTriesEachAddressInTurn()
{
    QFETCH(QString, host);
    QFETCH(QStringList, resolved);
    QFETCH(QStringList, listening);
    QFETCH(QString, connected);
    QFETCH(bool, needsIPv6);
    if (needsIPv6 && !HasIPv6Loopback())
        QSKIP("this machine has no IPv6 loopback address (::1)");

    std::vector<std::unique_ptr<QTcpServer>> listeners;
    quint16 port = 0;
    for (const QString& address : listening)
    {
        listeners.push_back(std::make_unique<QTcpServer>());
        QVERIFY2(listeners.back()->listen(QHostAddress(address), port), qPrintable(address));
        port = listeners.back()->serverPort();
    }
    QList<QHostAddress> addresses;
    for (const QString& address : resolved)
        addresses << QHostAddress(address);
    FixedResolver resolver(addresses);

    CRecordingSocket socket;
    QVERIFY(socket.Create());
    const BOOL bConnected = socket.Connect(host.toUtf8().constData(), port);
    QCOMPARE(resolver.Asked(), resolved.isEmpty() ? 0 : 1);
    if (connected.isEmpty())
    {
        QCOMPARE(bConnected, FALSE);
        QCOMPARE(socket.GetLastError(), ECONNREFUSED);
        return;
    }
    QCOMPARE(bConnected, TRUE);
    QCOMPARE(PeerAddress(socket.GetSocketHandle()), connected);
    // The connection works both ways.
    QTcpServer* pListener = nullptr;
    for (auto& pServer : listeners)
        if (QTest::qWaitFor([&] { return pServer->hasPendingConnections(); }, 200))
            pListener = pServer.get();
    QVERIFY(pListener);
    QTcpSocket* pPeer = pListener->nextPendingConnection();
    pPeer->write("hi");
    QTRY_COMPARE(socket.m_received, QByteArray("hi"));
    const QByteArray line("LIST \r\n");
    QCOMPARE(socket.Send(line.constData(), static_cast<int>(line.size())), static_cast<int>(line.size()));
    QByteArray got;
    QTRY_COMPARE((got += pPeer->readAll()), line);
}

void TestSocket::slowLookupKeepsPaintingAndHoldsNotifications()
{
    LoopbackPeer peer;
    // Another connection with bytes waiting: its handler must not run during the lookup.
    auto pWaiting = ConnectedSocket(peer);
    QVERIFY(pWaiting);
    QVERIFY(peer.Write("waiting", 0));
    QTRY_VERIFY(UnreadBytes(pWaiting->GetSocketHandle()) > 0 || pWaiting->m_nReceives > 0);
    QTRY_COMPARE(UnreadBytes(pWaiting->GetSocketHandle()), 0);  // the first arrival is taken

    PaintCounter window;
    window.resize(200, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Something asks for a repaint every 20 ms, as a window being uncovered would.
    QTimer repaint;
    QObject::connect(&repaint, &QTimer::timeout, &window, [&] { window.update(); });
    repaint.start(20);

    FixedResolver resolver({QHostAddress::LocalHost}, 600);
    CRecordingSocket socket;
    QVERIFY(socket.Create());
    // The bytes arrive; nothing runs the event loop until Connect does.
    QVERIFY(peer.Write("more", 0));
    for (int i = 0; i < 3000 && UnreadBytes(pWaiting->GetSocketHandle()) <= 0; ++i)
        ::usleep(1000);
    QVERIFY(UnreadBytes(pWaiting->GetSocketHandle()) > 0);
    const int nReceivesBefore = pWaiting->m_nReceives;
    const int nPaintsBefore = window.paints;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(socket.Connect("slow.test", peer.Port()), TRUE);
    const qint64 nWaited = clock.elapsed();
    const int nPaintsDuring = window.paints - nPaintsBefore;
    const int nReceivesDuring = pWaiting->m_nReceives - nReceivesBefore;

    QVERIFY2(nWaited >= 500, qPrintable(QString::number(nWaited)));  // the lookup did take its time
    QVERIFY2(nPaintsDuring >= 5, qPrintable(QString::number(nPaintsDuring)));
    QCOMPARE(nReceivesDuring, 0);
    // Held, not lost.
    QTRY_VERIFY(pWaiting->m_received.endsWith("more"));
}

void TestSocket::socketDeletedWhileItsNameIsLookedUp()
{
    LoopbackPeer peer;
    FixedResolver resolver({QHostAddress::LocalHost}, 300);
    auto* pSocket = new CRecordingSocket;
    QVERIFY(pSocket->Create());
    QTimer::singleShot(50, [&pSocket] {
        delete pSocket;
        pSocket = nullptr;
    });
    // The caller's object is gone when Connect returns; it must not touch it.
    CRecordingSocket* pCaller = pSocket;
    QCOMPARE(pCaller->Connect("slow.test", peer.Port()), FALSE);
    QVERIFY(!pSocket);
    QTest::qWait(400);  // the late answer goes nowhere
    QCOMPARE(peer.ConnectionCount(), 0);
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
        if (bInSend)
        {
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
        if (++nTicks == 5 && pSocket)
        {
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
    for (int i = 0; i < 2; ++i)
    {
        sockets.push_back(ConnectedSocket(peer).release());
        QVERIFY(sockets.back());
    }
    std::vector<CRecordingSocket*> deleted;
    for (CRecordingSocket* pSocket : sockets)
    {
        pSocket->m_onReceive = [&](CRecordingSocket* pSelf) {
            for (CRecordingSocket*& pOther : sockets)
            {
                if (pOther && pOther != pSelf)
                {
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
