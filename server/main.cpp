// drovik-server: the reference chat server for the Drovik client. This sets
// the server up from its command line (CommandLine.h), wires a cluster node's
// backend to it and runs the event loop until the server has shut down.
#include "protocol/Nick.h"
#include "server/ChatServer.h"
#include "server/CommandLine.h"
#include "server/ServerMetrics.h"
#include "server/cluster/ClusterSetup.h"
#include "server/cluster/RedisBackend.h"
#include "server/ops/MetricsEndpoint.h"
#include "server/ops/ServerLog.h"
#include "server/ops/ServiceNotify.h"
#include "server/ops/SignalWatcher.h"

#include <event2/event.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <sys/resource.h>

using CommandLine::Fail;

namespace
{
// The connection cap is only real if the process may hold that many sockets.
void RaiseDescriptorLimit()
{
    struct rlimit lim = {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max)
    {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}
}

int main(int argc, char* argv[])
{
    // A peer that vanishes must cost a write error, never the process.
    std::signal(SIGPIPE, SIG_IGN);

    CommandLine::SOptions options;
    CClusterSetup cluster;
    if (const int nExit = CommandLine::Read(argc, argv, options, cluster); nExit >= 0)
        return nExit;
    const bool bCluster = cluster.IsCluster();
    // Without its Unicode data the server could not tell look-alike nicks apart.
    if (std::string strError; !Nick::LookAlikeDataLoaded(strError))
        return Fail("cannot load the Unicode data the nick rule needs: " + strError);

    RaiseDescriptorLimit();

    event_base* pBase = event_base_new();
    if (!pBase)
        return Fail("cannot set up the event loop");
    int nExit = 0;
    {
        CChatServer* pServer = nullptr;
        CSignalWatcher watcher(pBase, [&pServer](int nSignal) {
            if (nSignal == SIGHUP)
            {
                pServer->GetLog().Write("received SIGHUP");
                pServer->ReloadTls();
                return;
            }
            pServer->GetLog().Write(nSignal == SIGINT ? "received SIGINT" : "received SIGTERM");
            ServiceNotify::Stopping();
            pServer->Shutdown();
        });
        if (!watcher.Install())
            return Fail(std::string("cannot watch signals: ") + std::strerror(errno));

        // Alone, the room lives in this process; in a cluster, in Redis.
        std::unique_ptr<CRedisBackend> pOwnedBackend;
        CRedisBackend* pRedis = nullptr;
        if (bCluster)
        {
            pOwnedBackend = cluster.MakeBackend(pBase);
            pRedis = pOwnedBackend.get();
        }
        CChatServer server(pBase, std::move(pOwnedBackend));
        pServer = &server;
        server.SetMaxConnections(options.nMax);
        server.SetLineRate(options.nLineRate, options.nLineBurst);
        server.SetMaxPerAddress(options.nPerAddress);
        server.SetThreads(options.nThreads);
        if (pRedis)
        {
            // Nobody is served until this node has joined the cluster.
            server.StartUnavailable();
            pRedis->m_fnAvailabilityChanged = [&server](bool bAvailable) {
                server.SetAvailable(bAvailable);
                if (bAvailable)
                    ServiceNotify::Ready();
                else
                    ServiceNotify::Status("not serving: Redis is lost");
            };
            pRedis->m_fnHoldChanged = [&server](bool bHeld) {
                server.SetHeld(bHeld);
                ServiceNotify::Status(bHeld ? "holding input: waiting for Redis" : "serving");
            };
            pRedis->m_fnMemberLost = [&server](uint64_t nConn) { server.CloseWithDown(nConn); };
            // Two rules in one room would make two keys for one nick.
            pRedis->m_fnOtherNickRule = [&server, &nExit] {
                nExit = 2;
                server.Shutdown();
            };
            pRedis->m_fnLogLine = [&server](const std::string& strLine) { server.GetLog().Write(strLine); };
        }
        server.SetOutputBudget(options.nBudgetMiB * 1024 * 1024);
        // Certificate and key are checked before any port is taken.
        std::string strError;
        if (options.bTls && !server.LoadTls(options.strTlsCert, options.strTlsKey, strError))
            return Fail("cannot use the TLS certificate: " + strError);
        if (options.bPlain && !server.Listen(options.strListen, options.nPort))
        {
            std::fprintf(stderr, "drovik-server: cannot listen on %s port %u: %s\n", options.strListen.c_str(), unsigned(options.nPort),
                         server.GetErrorString().c_str());
            return 1;
        }
        if (options.bTls && !server.ListenTls(options.strListen, options.nTlsPort))
        {
            std::fprintf(stderr, "drovik-server: cannot listen for TLS on %s port %u: %s\n", options.strListen.c_str(),
                         unsigned(options.nTlsPort), server.GetTlsErrorString().c_str());
            return 1;
        }
        server.SetOnFinished([pBase] { event_base_loopbreak(pBase); });

        std::unique_ptr<CMetricsEndpoint> pMetrics;
        if (options.bMetrics)
        {
            pMetrics = std::make_unique<CMetricsEndpoint>(pBase, [&server, pRedis] {
                if (!pRedis)
                    return RenderServerMetrics(server, nullptr, DROVIK_VERSION);
                const SClusterCounters cluster = pRedis->GetCounters();
                return RenderServerMetrics(server, &cluster, DROVIK_VERSION);
            });
            if (!pMetrics->Listen(options.strMetricsHost, options.nMetricsPort))
            {
                std::fprintf(stderr, "drovik-server: cannot serve metrics on %s: %s\n",
                             options.strMetrics.c_str(), pMetrics->GetErrorString().c_str());
                return 1;
            }
        }

        if (options.bPlain)
            std::printf("listening on %s:%u\n", server.GetAddress().c_str(), unsigned(server.GetPort()));
        if (options.bTls)
            std::printf("listening for TLS on %s:%u\n", server.GetTlsAddress().c_str(),
                        unsigned(server.GetTlsPort()));
        if (pMetrics)
            std::printf("metrics on http://%s:%u/metrics\n", pMetrics->GetAddress().c_str(),
                        unsigned(pMetrics->GetPort()));
        std::fflush(stdout);
        // Alone it serves now; a node once it has joined the cluster.
        if (pRedis)
        {
            ServiceNotify::Status("joining the cluster");
            server.GetLog().Write("joining the cluster: not serving until this node has joined");
            pRedis->Start();
        }
        else
            ServiceNotify::Ready();

        if (event_base_dispatch(pBase) < 0)
            nExit = 1;
        server.GetLog().Flush(100);
    }
    event_base_free(pBase);
    return nExit;
}
