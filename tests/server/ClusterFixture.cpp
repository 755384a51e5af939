/*
 * Starts nodes, checks after a case that they outlived it, and stops them, putting a failing
 * node's stderr into the warning.
 */
#include "tests/server/ClusterFixture.h"

#include <QtGlobal>

bool CClusterFixture::StartServing(CServerProcess& node, const QStringList& listArgs, int nTimeoutMs)
{
    if (!node.Start(listArgs))
    {
        qWarning("node did not start: %s", qPrintable(node.GetErrorString()));
        return false;
    }
    return WaitServing(node, nTimeoutMs);
}

bool CClusterFixture::CaseLeftNodesRunning()
{
    if (!DropClients())
        return false;
    for (auto& pNode : m_aNodes)
    {
        if (!pNode->IsRunning())
        {
            qWarning("a node stopped during the case: %s", pNode->GetStandardError().constData());
            return false;
        }
    }
    return true;
}

bool CClusterFixture::StopNodes()
{
    bool bClean = true;
    for (auto& pNode : m_aNodes)
    {
        // Empty slots and nodes already down are skipped. The loop goes on after a failure, so the
        // remaining nodes are still stopped.
        if (pNode && pNode->IsRunning() && pNode->Stop() != 0)
        {
            qWarning("a node did not stop cleanly: %s", pNode->GetStandardError().constData());
            bClean = false;
        }
    }
    return bClean;
}
