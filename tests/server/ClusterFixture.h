// What the cluster tests share: a Redis, three nodes on it, and the checks
// that frame every case.
#pragma once

#include "tests/server/RedisProcess.h"
#include "tests/server/ServerFixture.h"

#include <QStringList>

#include <array>
#include <memory>

class CClusterFixture : public CServerFixture
{
public:
    using Nodes = std::array<std::unique_ptr<CServerProcess>, 3>;

    // Starts node with listArgs and waits up to nTimeoutMs until it serves: a
    // node answers DOWN until it is in the cluster.
    static bool StartServing(CServerProcess& node, const QStringList& listArgs, int nTimeoutMs);
    // After a case: its clients met only whole lines, and every node still runs.
    bool CaseLeftNodesRunning();
    // Stops every node that runs; false when one did not end cleanly.
    bool StopNodes();

protected:
    CRedisProcess m_redis;
    Nodes m_aNodes;
};
