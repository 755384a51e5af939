// Appends N lines of 60 bytes through the chat form's transcript output, with the
// form shown offscreen, and prints lines per second for each N. Each batch of 64
// lines is followed by one event-loop turn, as lines arriving from a socket are.
#include "framework/controls/transcript/CTranscriptView.h"
#include "res/DrovikResources.h"
#include "ui/CDrovikView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <cstdio>
#include <string>

namespace {

double RunOnce(int nLines)
{
    QWidget host;
    CDrovikView view;
    view.Create(&host);
    view.OnInitialUpdate();
    host.show();
    QCoreApplication::processEvents();

    // "<nick>: " and text: 58 bytes, then CR LF.
    const std::string text(46, 'x');
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < nLines; ++i)
    {
        char nick[8];
        std::snprintf(nick, sizeof nick, "%06d", i % 1000000);
        view.AppendTranscript(CString("<") + nick + ">: " + text.c_str() + "\r\n");
        if (i % 64 == 63)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    const double seconds = timer.nsecsElapsed() / 1e9;

    auto* pTranscript = qobject_cast<CTranscriptView*>(view.GetDlgItem(1020));
    if (pTranscript->LineCount() != nLines + 1)
        std::fprintf(stderr, "transcript holds %d blocks, expected %d\n", pTranscript->LineCount(), nLines + 1);
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    InstallDrovikResources();
    RunOnce(2000);  // warms the font and layout caches; not counted
    std::printf("%10s %12s %14s\n", "lines", "lines/s", "us per line");
    for (int n : {10000, 50000, 100000})
    {
        const double seconds = RunOnce(n);
        std::printf("%10d %12.0f %14.2f\n", n, n / seconds, seconds * 1e6 / n);
        std::fflush(stdout);
    }
    return 0;
}
