// Applies a LIST line of N names through the chat document, with the chat form
// shown (offscreen unless QT_QPA_PLATFORM says otherwise), and prints how long it
// took until the form had taken the new list and the event queue was empty: the
// first LIST into an empty list, and a second one that replaces it (the client
// asks for the list after every JOIN, NICK, BYE and DISCONNECT). The names are
// four characters of mixed case and digits, in no order (200,000 of them
// make a line of 1,000,000 bytes, within the bound of one received line).
#include "document/CDrovikDoc.h"
#include "framework/controls/CListBoxWidget.h"
#include "net/CChatSocket.h"
#include "res/DrovikResources.h"
#include "res/resource.h"
#include "ui/CDrovikView.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>

#include <cstdint>
#include <cstdio>
#include <string>
#include <time.h>
#include <utility>

namespace {

std::string ListLine(int nNames, uint32_t seed)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
    std::string line = "LIST";
    uint32_t x = seed;
    for (int i = 0; i < nNames; ++i)
    {
        line += ' ';
        for (int c = 0; c < 4; ++c)
        {
            x = x * 1664525u + 1013904223u;  // a fixed sequence, the same every run
            line += kLetters[(x >> 24) % 64];
        }
    }
    return line;
}

struct Client
{
    QWidget host;
    CDrovikView view;
    CDrovikDoc doc;

    Client()
    {
        view.Create(&host);
        view.SetDocument(&doc);
        doc.OnNewDocument();
        view.OnInitialUpdate();
        host.setWindowTitle(QStringLiteral("bench_userlist"));
        host.show();
        QCoreApplication::processEvents();
        // Never connected: LIST sends nothing back, so the socket needs no peer.
        doc.m_pSocket = new CChatSocket(&doc);
    }
    ~Client()
    {
        delete doc.m_pSocket;
        doc.m_pSocket = nullptr;
        view.SetDocument(nullptr);
    }

    // Milliseconds from handing the line over until the event queue is empty:
    // wall-clock time, and the CPU time this process used meanwhile (on a busy
    // machine the first also counts the time other processes ran).
    std::pair<double, double> Apply(const std::string& line)
    {
        doc.m_pSocket->m_strLine = CString(line);
        const double cpuStart = CpuMs();
        QElapsedTimer timer;
        timer.start();
        doc.ProcessServerLine();
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        return {timer.nsecsElapsed() / 1e6, CpuMs() - cpuStart};
    }
    static double CpuMs()
    {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    }
    int Shown() { return qobject_cast<CListBoxWidget*>(view.GetDlgItem(IDC_USER_LIST))->count(); }
};

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    InstallDrovikResources();
    {
        Client warm;  // fonts, styles and caches; not counted
        warm.Apply(ListLine(2000, 7));
    }
    std::printf("platform %s, accessibility %s\n", qPrintable(QGuiApplication::platformName()),
                QAccessible::isActive() ? "active" : "inactive");
    std::printf("%8s | %-33s | %-33s\n", "", "first LIST (into an empty list)", "second LIST (replaces it)");
    std::printf("%8s | %8s %8s %6s %8s | %8s %8s %6s %8s\n", "names", "wall ms", "cpu ms", "us/nm", "cpu/10k",
                "wall ms", "cpu ms", "us/nm", "cpu/10k");
    double firstPerName10k = 0, replacePerName10k = 0;
    for (int n : {10000, 100000, 200000})
    {
        Client client;
        const auto [firstWall, firstCpu] = client.Apply(ListLine(n, 1));
        const auto [replaceWall, replaceCpu] = client.Apply(ListLine(n, 2));
        if (client.Shown() != n)
            std::fprintf(stderr, "the list shows %d names, expected %d\n", client.Shown(), n);
        if (n == 10000)
        {
            firstPerName10k = firstCpu / n;
            replacePerName10k = replaceCpu / n;
        }
        // cpu/10k: the CPU cost per name against that of the 10,000-name list.
        std::printf("%8d | %8.1f %8.1f %6.2f %8.2f | %8.1f %8.1f %6.2f %8.2f\n", n, firstWall, firstCpu,
                    firstCpu * 1000 / n, firstCpu / n / firstPerName10k, replaceWall, replaceCpu, replaceCpu * 1000 / n,
                    replaceCpu / n / replacePerName10k);
        std::fflush(stdout);
    }
    return 0;
}
