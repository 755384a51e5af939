// drovik-server: the reference chat server for the Drovik client. This sets
// the server up from its command line (CommandLine.h), wires a cluster node's
// backend to it and runs the event loop until the server has shut down.
#include "protocol/Nick.h"
#include "server/ChatServer.h"
#include "server/CommandLine.h"
#include "server/ServerMetrics.h"
#include "server/cluster/ClusterSetup.h"
#include "server/cluster/RedisBackend.h"
#include "server/cluster/RedisClient.h"
#include "server/control/ControlSocket.h"
#include "server/operators/Operators.h"
#include "server/operators/RedisOperatorShare.h"
#include "server/ops/MetricsEndpoint.h"
#include "server/ops/ServerLog.h"
#include "server/ops/ServiceNotify.h"
#include "server/ops/SignalWatcher.h"

#include <event2/event.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <sys/resource.h>

using CommandLine::Fail;

namespace {
// Descriptors the process needs beside its chat connections: the listeners
// and their reserves, the log, the event loop, the signal pipe, Redis and
// Sentinel links, the resolver, certificate files being read, with room to
// spare; and the metrics endpoint's own.
constexpr int kOtherDescriptors = 64 + CMetricsEndpoint::kMaxConnections;

// The connection cap is only real if the process may hold that many
// sockets: the soft limit is raised to the hard one, and the number of
// descriptors it allows, less what the process needs beside, is the most
// connections (handshakes included) it takes.
int RaiseDescriptorLimit()
{
    struct rlimit lim = {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return -1;
    if (lim.rlim_cur < lim.rlim_max)
    {
        const rlim_t nWas = lim.rlim_cur;
        lim.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            lim.rlim_cur = nWas;
    }
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > rlim_t(INT32_MAX))
        return INT32_MAX;
    return int(lim.rlim_cur);
}
}  // namespace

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

    const int nDescriptors = RaiseDescriptorLimit();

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
        // A node has served once it has joined the cluster.
        bool bJoined = false;
        // Owners and bans in a cluster, and whether the room's backend serves.
        std::unique_ptr<CRedisOperatorShare> pShare;
        bool bBackendUp = false;
        if (bCluster)
        {
            pOwnedBackend = cluster.MakeBackend(pBase);
            pRedis = pOwnedBackend.get();
        }
        CChatServer server(pBase, std::move(pOwnedBackend));
        pServer = &server;
        int nMax = options.nMax;
        if (nDescriptors > 0 && nMax > nDescriptors - kOtherDescriptors)
        {
            nMax = std::max(1, nDescriptors - kOtherDescriptors);
            server.GetLog().Write("at most " + std::to_string(nMax) + " connections, not " +
                                  std::to_string(options.nMax) + ": the process may open " +
                                  std::to_string(nDescriptors) + " descriptors (RLIMIT_NOFILE)");
        }
        server.SetMaxConnections(nMax);
        server.SetLineRate(options.nLineRate, options.nLineBurst);
        server.SetMaxPerAddress(options.nPerAddress);
        server.SetThreads(options.nThreads);
        server.SetLineTimeout(options.nLineTimeoutSeconds * 1000);
        server.SetHandshakeTimeout(options.nHandshakeTimeoutSeconds * 1000);
        server.SetHandshakeRate(options.nHandshakeRate);
        if (pRedis)
        {
            // Nobody is served until this node has joined the cluster.
            server.StartUnavailable();
            pRedis->m_fnAvailabilityChanged = [&server, &bJoined, &bBackendUp, &pShare](bool bAvailable) {
                bBackendUp = bAvailable;
                // Serving needs the owners and bans read once, too.
                const bool bServe = bAvailable && pShare && pShare->HasLoaded();
                bJoined = bJoined || bServe;
                server.SetAvailable(bServe);
                if (bServe)
                    ServiceNotify::Ready();
                else if (!bAvailable)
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

        // Owners and bans are read before any port is taken: a state that
        // cannot be used stops the start.
        // The packaged service always names its state directory; a cluster
        // node keeps what it would hold in Redis instead.
        if (pRedis && !options.strStateDir.empty())
        {
            server.GetLog().Write("a cluster node keeps owners and bans in Redis: --state-dir is not used");
            options.strStateDir.clear();
        }
        COperators operators(pBase, server, server.GetLog(), {options.nOwnershipSeconds, options.strStateDir});
        // A cluster shares owners and bans in its Redis.
        if (pRedis)
        {
            pShare = std::make_unique<CRedisOperatorShare>(pBase, cluster.MakeClient(pBase), operators, server.GetLog(),
                                                           options.nOwnershipSeconds);
            operators.SetShare(pShare.get());
            pShare->m_fnLoaded = [&server, &bBackendUp, &bJoined] {
                if (bBackendUp)
                {
                    bJoined = true;
                    server.SetAvailable(true);
                    ServiceNotify::Ready();
                }
            };
        }
        {
            std::string strStateError;
            if (!operators.Start(strStateError))
            {
                server.GetLog().Flush(100);
                return Fail(strStateError);
            }
        }
        std::unique_ptr<CControlSocket> pControl;
        if (!options.strControl.empty())
        {
            gid_t nGroup = gid_t(-1);
            if (!options.strControlGroup.empty() && !CControlSocket::FindGroup(options.strControlGroup, nGroup))
                return Fail("no such group: " + options.strControlGroup);
            pControl = std::make_unique<CControlSocket>(
                pBase,
                [&operators](const CControlSocket::SRequest& request, CControlSocket::Reply reply) {
                operators.Run(request.vWords, request.nUid,
                              [bJson = request.bJson, reply = std::move(reply)](const COperators::SAnswer& answer) {
                    reply({answer.bOk, bJson ? answer.strJson : answer.strText});
                });
                },
                [&server](const std::string& strLine) { server.GetLog().Write(strLine); });
            if (!pControl->Listen(options.strControl, nGroup))
            {
                std::fprintf(stderr, "drovik-server: cannot open the control socket %s: %s\n",
                             options.strControl.c_str(), pControl->GetErrorString().c_str());
                return 1;
            }
            if (!pControl->GetNote().empty())
                server.GetLog().Write(pControl->GetNote());
        }
        // Certificate and key are checked before any port is taken.
        std::string strError;
        if (options.bTls && !server.LoadTls(options.strTlsCert, options.strTlsKey, strError))
            return Fail("cannot use the TLS certificate: " + strError);
        if (options.bPlain && !server.Listen(options.strListen, options.nPort))
        {
            std::fprintf(stderr, "drovik-server: cannot listen on %s port %u: %s\n", options.strListen.c_str(),
                         unsigned(options.nPort), server.GetErrorString().c_str());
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
            const auto fnRender = [&server, &operators, pRedis, &pMetrics] {
                const uint64_t nRefused = pMetrics ? pMetrics->GetRefused() : 0;
                if (!pRedis)
                    return RenderServerMetrics(server, nullptr, DROVIK_VERSION, nRefused) + operators.RenderMetrics();
                const SClusterCounters cluster = pRedis->GetCounters();
                return RenderServerMetrics(server, &cluster, DROVIK_VERSION, nRefused) + operators.RenderMetrics();
            };
            const auto fnReadiness = [&server, &bJoined] {
                if (server.IsShuttingDown())
                    return CMetricsEndpoint::SReadiness{false, "shutting down"};
                if (!server.IsAvailable())
                    return CMetricsEndpoint::SReadiness{false, bJoined ? "not serving until the cluster is back"
                                                                       : "starting: joining the cluster"};
                if (server.IsHeld())
                    return CMetricsEndpoint::SReadiness{false, "holding input: waiting for Redis"};
                return CMetricsEndpoint::SReadiness{true, {}};
            };
            pMetrics = std::make_unique<CMetricsEndpoint>(pBase, fnRender, fnReadiness);
            if (!pMetrics->Listen(options.strMetricsHost, options.nMetricsPort))
            {
                std::fprintf(stderr, "drovik-server: cannot serve metrics on %s: %s\n", options.strMetrics.c_str(),
                             pMetrics->GetErrorString().c_str());
                return 1;
            }
        }

        if (options.bPlain)
            std::printf("listening on %s:%u\n", server.GetAddress().c_str(), unsigned(server.GetPort()));
        if (options.bTls)
            std::printf("listening for TLS on %s:%u\n", server.GetTlsAddress().c_str(), unsigned(server.GetTlsPort()));
        if (pControl)
            std::printf("control socket at %s\n", options.strControl.c_str());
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
            pShare->Start();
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
