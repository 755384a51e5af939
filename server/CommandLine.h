// drovik-server's command line: its options, the help text they make, and
// their values checked into what the server is set up with.
#pragma once

#include <cstdint>
#include <string>

class CClusterSetup;

namespace CommandLine {
struct SOptions
{
    std::string strListen;
    bool bPlain = true;  // a plain port is served
    uint16_t nPort = 0;
    bool bTls = false;  // a TLS port is served
    uint16_t nTlsPort = 0;
    std::string strTlsCert;
    std::string strTlsKey;
    int nMax = 0;
    int64_t nBudgetMiB = 0;
    int64_t nLineRate = 0;
    int64_t nLineBurst = 0;
    int nPerAddress = 0;
    int nLineTimeoutSeconds = 0;
    int nHandshakeTimeoutSeconds = 0;
    int64_t nHandshakeRate = 0;
    int nThreads = 1;
    bool bMetrics = false;
    std::string strMetrics;  // as given
    std::string strMetricsHost;
    uint16_t nMetricsPort = 0;
    // Seconds a nick stays its key's after last use; 0: nicks are not owned.
    int64_t nOwnershipSeconds = 0;
    std::string strStateDir;      // empty: owners and bans for the run only
    std::string strControl;       // the control socket's path, or empty
    std::string strControlGroup;  // who besides root may use it, or empty
};

// Reads argc and argv into options, and the cluster's options into cluster.
// -1 when the server is to run; otherwise the process's exit code: 0 once
// --help or --version has been printed, 2 once a mistake has been told.
int Read(int argc, char* argv[], SOptions& options, CClusterSetup& cluster);

// Tells strMessage on standard error, after the program's name; the exit code.
int Fail(const std::string& strMessage);
}  // namespace CommandLine
