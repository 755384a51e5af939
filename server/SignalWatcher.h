// Turns SIGINT and SIGTERM into a Qt signal. The handler only writes the signal's
// number to a pipe; the event loop reads it there, so no Qt code ever runs
// inside the handler.
#pragma once

#include <QObject>

class QSocketNotifier;

class CSignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit CSignalWatcher(QObject* pParent = nullptr);
    ~CSignalWatcher() override;

    // Installs the handlers; false (with errno set) when the pipe or a handler
    // could not be set up. Only one watcher may be installed per process.
    bool Install();

signals:
    void Received(int nSignal);

private:
    void OnReadable();

    QSocketNotifier* m_pNotifier = nullptr;
    bool m_bInstalled = false;
};
