#include "server/ServerLog.h"

#include <cstdio>

void CServerLog::Write(const QByteArray& baLine)
{
    const QByteArray baOut = baLine + '\n';
    std::fwrite(baOut.constData(), 1, size_t(baOut.size()), stderr);
    std::fflush(stderr);
}
