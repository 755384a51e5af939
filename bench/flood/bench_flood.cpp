// A peer on another thread writes 100,000 SAY lines of 60 bytes to the client as
// fast as the connection takes them. The client is the real one: socket,
// document and the chat form shown offscreen. Measured from the first byte until
// the transcript shows every line: lines per second at 10,000, 50,000 and 100,000
// lines, the per-line cost of each stretch, the peak RSS, the longest gap
// between two runs of a 10 ms timer and the longest gap between two painted
// frames of the transcript during the flood. With --tls the same flood comes
// over TLS (tls://127.0.0.1, a certificate made for the run).
#include "document/CDrovikDoc.h"
#include "framework/controls/transcript/CTranscriptView.h"
#include "net/CChatSocket.h"
#include "res/DrovikResources.h"
#include "res/resource.h"
#include "tests/tls/TestCertificates.h"
#include "ui/CDrovikView.h"

#include <openssl/ssl.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kLines = 100000;
const int kMarks[] = {10000, 50000, 100000};

// "SAY n000000 " and 46 bytes of text, CR LF: 60 bytes. Shown as
// "<n000000>: " and the text: 59 bytes with the line end.
constexpr int kTextLength = 46;
constexpr int kShownLength = 11 + kTextLength + 2;

std::string Flood()
{
    std::string all;
    all.reserve(static_cast<size_t>(kLines) * 60);
    const std::string text(kTextLength, 't');
    char nick[16];
    for (int i = 0; i < kLines; ++i)
    {
        std::snprintf(nick, sizeof nick, "n%06d", i);
        all += "SAY ";
        all += nick;
        all += ' ';
        all += text;
        all += "\r\n";
    }
    return all;
}

long PeakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Times the paint events of the transcript while the flood runs.
struct PaintClock : QObject
{
    explicit PaintClock(const QElapsedTimer& c)
        : clock(c)
    {}
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override
    {
        if (pEvent->type() == QEvent::Paint && bRunning)
        {
            const qint64 now = clock.nsecsElapsed();
            if (lastNs >= 0)
                longestGapNs = std::max(longestGapNs, now - lastNs);
            lastNs = now;
            ++nFrames;
        }
        return QObject::eventFilter(pWatched, pEvent);
    }
    const QElapsedTimer& clock;
    std::atomic<bool> bRunning{false};
    qint64 lastNs = -1;
    qint64 longestGapNs = 0;
    int nFrames = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    InstallDrovikResources();
    const bool bTls = QCoreApplication::arguments().contains(QStringLiteral("--tls"));

    // Over TLS: a certificate for 127.0.0.1 from an authority made for this run,
    // which the client trusts as if it were the system's.
    CTestCertificates certs;
    SSL_CTX* pServerContext = nullptr;
    if (bTls)
    {
        if (!certs.Create())
        {
            std::fprintf(stderr, "certificates: %s\n", qPrintable(certs.GetErrorString()));
            return 1;
        }
        qputenv("SSL_CERT_FILE", certs.AuthorityFile().toLocal8Bit());
        pServerContext = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(
                pServerContext, certs.ChainFile(CTestCertificates::EKind::Server).toLocal8Bit().constData()) != 1 ||
            SSL_CTX_use_PrivateKey_file(pServerContext,
                                        certs.KeyFile(CTestCertificates::EKind::Server).toLocal8Bit().constData(),
                                        SSL_FILETYPE_PEM) != 1)
        {
            std::fprintf(stderr, "the peer's certificate does not load\n");
            return 1;
        }
    }

    // The peer: a blocking listener on its own thread.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        std::perror("listen");
        return 1;
    }
    const std::string flood = Flood();
    std::atomic<bool> started{false};
    QElapsedTimer clock;
    std::atomic<qint64> startNs{0};
    PaintClock paints(clock);
    std::thread peer([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        SSL* pSsl = nullptr;
        if (pServerContext)
        {
            // OpenSSL writes with write(): a client gone must not end the process.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            pSsl = SSL_new(pServerContext);
            SSL_set_fd(pSsl, fd);
            if (SSL_accept(pSsl) != 1)
            {
                SSL_free(pSsl);
                ::close(fd);
                return;
            }
        }
        startNs = clock.nsecsElapsed();
        started = true;
        paints.bRunning = true;
        size_t done = 0;
        while (done < flood.size())
        {
            const size_t nChunk = std::min<size_t>(65536, flood.size() - done);
            ssize_t n;
            if (pSsl)
            {
                size_t nWritten = 0;
                n = SSL_write_ex(pSsl, flood.data() + done, nChunk, &nWritten) == 1 ? ssize_t(nWritten) : -1;
            }
            else
            {
                n = ::send(fd, flood.data() + done, nChunk, MSG_NOSIGNAL);
            }
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // Keep the connection open: its end would add a notice to the transcript.
        char c;
        if (pSsl)
        {
            size_t nRead = 0;
            while (SSL_read_ex(pSsl, &c, 1, &nRead) == 1)
            {}
            SSL_free(pSsl);
        }
        else
        {
            while (::recv(fd, &c, 1, 0) > 0)
            {}
        }
        ::close(fd);
    });

    QWidget host;
    CDrovikView view;
    CDrovikDoc* pDoc = new CDrovikDoc;
    view.Create(&host);
    view.SetDocument(pDoc);
    pDoc->OnNewDocument();
    view.OnInitialUpdate();
    host.show();
    QCoreApplication::processEvents();
    const long rssBefore = PeakRssKiB();

    view.m_strServer = bTls ? "tls://127.0.0.1" : "127.0.0.1";
    view.m_nPort = ntohs(addr.sin_port);
    clock.start();
    pDoc->ConnectToServer();
    if (!pDoc->m_pSocket)
    {
        std::fprintf(stderr, "no connection\n");
        return 1;
    }
    // A secure connection says so first, in one line of its own.
    const int nIntro = view.m_strTranscript.GetLength();
    const int nIntroBlocks = nIntro > 0 ? 1 : 0;
    std::printf("%s\n", bTls ? "over TLS" : "plain TCP");

    auto* pTranscript = static_cast<CTranscriptView*>(view.GetDlgItem(IDC_TRANSCRIPT));
    pTranscript->viewport()->installEventFilter(&paints);
    qint64 markNs[3] = {0, 0, 0};
    int nextMark = 0;
    qint64 lastTickNs = -1;
    qint64 longestGapNs = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (started && lastTickNs >= 0)
            longestGapNs = std::max(longestGapNs, now - lastTickNs);
        lastTickNs = now;
        // Lines the transcript holds; the last mark waits until they are shown.
        const int lines = (view.m_strTranscript.GetLength() - nIntro) / kShownLength;
        while (nextMark < 3 && lines >= kMarks[nextMark])
        {
            if (kMarks[nextMark] == kLines)
            {
                pTranscript->Flush();
                if (pTranscript->LineCount() < kLines + 1 + nIntroBlocks)
                    break;
                markNs[nextMark] = clock.nsecsElapsed();
            }
            else
            {
                markNs[nextMark] = now;
            }
            ++nextMark;
        }
        if (nextMark == 3)
        {
            paints.bRunning = false;
            app.quit();
        }
    });
    tick.start(10);
    QTimer::singleShot(600000, &app, [&] { app.quit(); });
    app.exec();

    if (nextMark < 3)
    {
        std::fprintf(stderr, "timed out: %d lines shown\n", view.m_strTranscript.GetLength() / kShownLength);
        return 1;
    }
    std::printf("%10s %12s %22s\n", "lines", "lines/s", "us per line (stretch)");
    int prevLines = 0;
    qint64 prevNs = startNs;
    for (int i = 0; i < 3; ++i)
    {
        const double seconds = (markNs[i] - startNs) / 1e9;
        const double stretchUs = (markNs[i] - prevNs) / 1e3 / (kMarks[i] - prevLines);
        std::printf("%10d %12.0f %22.2f\n", kMarks[i], kMarks[i] / seconds, stretchUs);
        prevLines = kMarks[i];
        prevNs = markNs[i];
    }
    std::printf("longest gap of the 10 ms timer: %.1f ms\n", longestGapNs / 1e6);
    std::printf("longest gap between painted frames: %.1f ms (%d frames)\n", paints.longestGapNs / 1e6, paints.nFrames);
    std::printf("peak RSS: %ld KiB (%ld KiB before connecting; the peer's %zu KiB payload included)\n", PeakRssKiB(),
                rssBefore, flood.size() / 1024);

    pDoc->Disconnect();
    peer.join();
    ::close(listener);
    view.SetDocument(nullptr);
    delete pDoc;
    SSL_CTX_free(pServerContext);
    return 0;
}
