// The server's log on standard error, one line per event.
#pragma once

#include <QByteArray>

class CServerLog
{
public:
    void Write(const QByteArray& baLine);
};
