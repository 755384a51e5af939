#include "framework/desktop/CLinkOpener.h"

#include <QProcess>
#include <QUrl>

namespace {
// xdg-open's exit code when no program to open the address was found.
constexpr int kNoHandlerExit = 3;
}  // namespace

CLinkOpener::CLinkOpener(QObject* pParent)
    : QObject(pParent)
{}

CLinkOpener::~CLinkOpener()
{
    // Stopped here rather than in QProcess's destructor, which warns on stderr.
    for (QProcess* pProcess : findChildren<QProcess*>(Qt::FindDirectChildrenOnly))
    {
        pProcess->disconnect(this);
        if (pProcess->state() != QProcess::NotRunning)
        {
            pProcess->kill();
            pProcess->waitForFinished(1000);
        }
    }
}

QStringList CLinkOpener::Command()
{
    QStringList command = QProcess::splitCommand(qEnvironmentVariable("DROVIK_LINK_OPENER"));
    if (command.isEmpty())
        command << QStringLiteral("xdg-open");
    return command;
}

void CLinkOpener::Open(const QString& strUrl)
{
    QStringList command = Command();
    const QString program = command.takeFirst();
    // A valid address starts with its scheme, so the program never takes it for an option.
    const QUrl url(strUrl, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
    {
        Report(strUrl, Failure::BadAddress, program);
        return;
    }
    command << url.toString(QUrl::FullyEncoded);

    auto* pProcess = new QProcess(this);
    pProcess->setProcessChannelMode(QProcess::ForwardedChannels);
    pProcess->setStandardInputFile(QProcess::nullDevice());
    connect(pProcess, &QProcess::errorOccurred, this, [this, pProcess, strUrl, program](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;  // a crash ends in finished as well
        Report(strUrl, Failure::NoOpener, program);
        pProcess->deleteLater();
    });
    connect(pProcess, &QProcess::finished, this,
            [this, pProcess, strUrl, program](int nExitCode, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit)
            Report(strUrl, Failure::Failed, program);
        else if (nExitCode == kNoHandlerExit)
            Report(strUrl, Failure::NoBrowser, program);
        else if (nExitCode != 0)
            Report(strUrl, Failure::Failed, program);
        pProcess->deleteLater();
    });
    pProcess->start(program, command);
}

void CLinkOpener::Report(const QString& strUrl, Failure failure, const QString& strProgram)
{
    // Queued: a program that cannot start may say so inside start(), and whoever
    // asked to open is then still in the middle of a click.
    QMetaObject::invokeMethod(
        this, [this, strUrl, failure, strProgram] { emit Failed(strUrl, failure, strProgram); }, Qt::QueuedConnection);
}
