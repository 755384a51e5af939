// Opening web addresses with the desktop's opener program.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QProcess;

// Opens addresses with a program of the desktop: xdg-open, or the command that
// DROVIK_LINK_OPENER names (a program and its arguments), given the address as its
// last argument. Nobody waits for it: the program runs on its own, its output goes
// where ours goes, and when it cannot be started or ends with a failure, Failed
// says why, always from the event loop. An opener still running when this object
// goes is stopped; a browser it has started runs on.
class CLinkOpener : public QObject
{
    Q_OBJECT
public:
    enum class Failure
    {
        NoOpener,    // the program could not be started (not installed)
        NoBrowser,   // it found nothing to open the address with (xdg-open's 3)
        Failed,      // it ended with another failure, or crashed
        BadAddress,  // not an address a program may be given
    };
    Q_ENUM(Failure)

    explicit CLinkOpener(QObject* pParent = nullptr);
    ~CLinkOpener() override;

    // The command addresses are opened with, program first.
    static QStringList Command();
    void Open(const QString& strUrl);

signals:
    void Failed(const QString& strUrl, CLinkOpener::Failure failure, const QString& strProgram);

private:
    void Report(const QString& strUrl, Failure failure, const QString& strProgram);
};
