/*
 * Turns the command line into a filled SOptions and CClusterSetup, or settles the run by itself
 * with help, a version or an error. Read builds one table of options that both the parser and the
 * help text work from; the parser stores raw strings in it, and Read then checks them one by one,
 * with defaults for those not given. Checked values reach the caller's options in a single block
 * at the end. The result is -1 when the program should go on, and otherwise an exit status: 0
 * after help or version, 2 after a mistake.
 */
#include "server/CommandLine.h"

#include "server/ChatServer.h"
#include "server/IoThreads.h"
#include "server/cluster/ClusterSetup.h"
#include "server/cluster/RedisBackend.h"
#include "server/connection/TlsContext.h"
#include "server/operators/Duration.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace {
// One row of the option table. Read supplies the names and the help text; ParseOptions fills in
// value and bSet. A null pszValue is what makes a row a switch.
struct SOption
{
    const char* pszShort;  // or null
    const char* pszLong;
    const char* pszValue;  // the value's name, or null for a switch
    std::string strHelp;
    // Stays empty when the option is absent, which differs from an empty string given as
    // "--name=".
    std::optional<std::string> value;  // the last one given
    bool bSet = false;
};

// "  -x, --xyz <ARG>  description", the description wrapped at 79 columns
// under its own column, as --help shows it and help2man reads it.
std::string HelpText(const char* pszProgram, const std::vector<SOption>& vOptions)
{
    // Two passes are needed: the description column depends on the longest head, so all heads are
    // built before the first line is laid out.
    std::vector<std::string> vHeads;
    size_t nWidth = 0;
    for (const SOption& option : vOptions)
    {
        std::string strHead = "  ";
        if (option.pszShort)
            strHead += std::string("-") + option.pszShort + ", ";
        strHead += std::string("--") + option.pszLong;
        if (option.pszValue)
            strHead += std::string(" <") + option.pszValue + '>';
        nWidth = std::max(nWidth, strHead.size());
        vHeads.push_back(strHead);
    }
    nWidth += 2;
    // With the present table the longest head is "--tls-handshake-timeout <SECONDS>", 35
    // characters with its indent, so descriptions start after 37 characters and get 42. Heads must
    // stay below 77 characters: at 77 no room is left and the wrapping loop could not advance, and
    // beyond that the unsigned subtraction wraps around.
    const size_t nTextWidth = 79 - nWidth;
    std::string strHelp =
        std::string("Usage: ") + pszProgram + " [options]\n" + "Chat server for the Drovik client.\n\nOptions:\n";
    for (size_t i = 0; i < vOptions.size(); ++i)
    {
        std::string strLine = vHeads[i];
        strLine.resize(nWidth, ' ');
        std::string_view rest = vOptions[i].strHelp;
        bool bFirst = true;
        // The head is written as part of the first text line, so a row needs a non-empty
        // description to appear at all.
        while (!rest.empty())
        {
            size_t nTake = rest.size();
            if (nTake > nTextWidth)
            {
                // The search starts at nTextWidth itself, one past the last column. With a width
                // of 42, a space at index 42 lets a line use all 42 characters.
                nTake = rest.rfind(' ', nTextWidth);
                // A stretch without a usable space is cut at the full width, so that every round
                // takes at least one character.
                if (nTake == std::string_view::npos || nTake == 0)
                    nTake = nTextWidth;
            }
            if (!bFirst)
                strLine = std::string(nWidth, ' ');
            strLine += rest.substr(0, nTake);
            strHelp += strLine + '\n';
            rest.remove_prefix(nTake);
            // The spaces at the break are dropped; otherwise the next line would start to the
            // right of the text column.
            while (!rest.empty() && rest.front() == ' ')
                rest.remove_prefix(1);
            bFirst = false;
        }
    }
    return strHelp;
}

// Parses the command line as the options are listed: --name VALUE,
// --name=VALUE, -x for the short ones. Arguments that are not options are
// left in vPositional. False with strError set on a mistake.
bool ParseOptions(int argc, char* argv[], std::vector<SOption>& vOptions, std::vector<std::string>& vPositional,
                  std::string& strError)
{
    // Names must match in full, so an abbreviation such as "--vers" is unknown. The returned
    // pointer leads into vOptions, which must not grow while it is in use.
    auto findLong = [&](std::string_view name) -> SOption* {
        for (SOption& option : vOptions)
        {
            if (name == option.pszLong)
                return &option;
        }
        return nullptr;
    };
    auto findShort = [&](char c) -> SOption* {
        for (SOption& option : vOptions)
        {
            if (option.pszShort && option.pszShort[0] == c)
                return &option;
        }
        return nullptr;
    };
    bool bOptionsEnded = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        // A lone "-" is shorter than two characters and counts as positional, as does everything
        // after "--".
        if (bOptionsEnded || arg.size() < 2 || arg[0] != '-')
        {
            vPositional.emplace_back(arg);
            continue;
        }
        if (arg == "--")
        {
            bOptionsEnded = true;
            continue;
        }
        if (arg.starts_with("--"))
        {
            std::string_view name = arg.substr(2);
            std::optional<std::string_view> inlineValue;
            // The split is at the first '=', so "--state-dir=a=b" gives the name "state-dir" and
            // the value "a=b". "--state-dir=" gives an empty value, which is not the same as a
            // missing one.
            if (const size_t nEq = name.find('='); nEq != std::string_view::npos)
            {
                inlineValue = name.substr(nEq + 1);
                name = name.substr(0, nEq);
            }
            SOption* pOption = findLong(name);
            if (!pOption)
            {
                strError = "Unknown option '" + std::string(name) + "'.";
                return false;
            }
            pOption->bSet = true;
            if (!pOption->pszValue)
            {
                // A switch refuses even an empty inline value, so "--help=" is a mistake.
                if (inlineValue)
                {
                    strError = "Unexpected value after '--" + std::string(name) + "'.";
                    return false;
                }
                continue;
            }
            if (inlineValue)
            {
                pOption->value = std::string(*inlineValue);
            }
            else if (i + 1 < argc)
            {
                // The next argument is taken whatever it looks like: "--port --help" stores
                // "--help" as the port, which the port check in Read then refuses. Because i moves
                // on, the argument is not parsed a second time.
                pOption->value = argv[++i];
            }
            else
            {
                strError = "Missing value after '--" + std::string(name) + "'.";
                return false;
            }
            continue;
        }
        // Short switches, several of them in one argument if need be.
        for (char c : arg.substr(1))
        {
            // "-hv" sets both switches. No value is ever read here, so a row with a short name
            // must be a switch.
            SOption* pOption = findShort(c);
            if (!pOption)
            {
                strError = "Unknown option '" + std::string(1, c) + "'.";
                return false;
            }
            pOption->bSet = true;
        }
    }
    return true;
}

// A whole number from nMin to nMax, digits only.
template <typename T>
bool ParseNumber(const std::string& str, T nMin, T nMax, T& nValue)
{
    T n = 0;
    const char* pEnd = str.data() + str.size();
    const auto result = std::from_chars(str.data(), pEnd, n);
    // The number must reach the end of the string: from_chars reads 80 from "80x" and stops at the
    // x, so the text is refused. Leading spaces and a plus sign are refused too, and a number too
    // large for T shows in ec.
    if (str.empty() || result.ec != std::errc() || result.ptr != pEnd || n < nMin || n > nMax)
        return false;
    // Written only on success, so the caller's variable keeps its earlier value after a failure.
    nValue = n;
    return true;
}

// ADDR:PORT with ADDR a numeric IPv4 or IPv6 address ([...] around an IPv6
// one) and PORT 0 for a free one.
bool ParseListenAddress(const std::string& strValue, std::string& strHost, uint16_t& nPort)
{
    std::string strPort;
    // The host goes straight into the caller's string, so strHost is meaningful only when the
    // whole function returns true.
    if (!SplitHostPort(strValue, strHost, strPort))
        return false;
    // Parsed in a wider type, so that 65536 is caught by the range check and the later cast to 16
    // bits loses nothing.
    unsigned nValue = 0;
    if (!ParseNumber(strPort, 0u, 65535u, nValue) || !CChatServer::IsNumericAddress(strHost))
        return false;
    nPort = uint16_t(nValue);
    return true;
}
}  // namespace

// Returns the exit status as well as printing, so that Read can report a mistake and leave in one
// statement.
int CommandLine::Fail(const std::string& strMessage)
{
    std::fprintf(stderr, "drovik-server: %s\n", strMessage.c_str());
    return 2;
}

// The two outputs behave differently on failure: options is written only after the last check,
// while cluster is handed to its own parser earlier and may have been changed when a later check
// fails.
int CommandLine::Read(int argc, char* argv[], SOptions& options, CClusterSetup& cluster)
{
    // Defaults are kept as text because they serve twice: in the help, and in place of an absent
    // value. They pass through the same range checks as a user's input, so a changed default must
    // fit the range of its option.
    const std::string strMaxDefault = std::to_string(CChatServer::kDefaultMaxConnections);
    const std::string strBudgetDefault = std::to_string(CChatServer::kDefaultOutputBudget / (1024 * 1024));
    const std::string strRateDefault = std::to_string(CChatServer::kDefaultLineRate);
    const std::string strBurstDefault = std::to_string(CChatServer::kDefaultLineBurst);
    const std::string strPerAddressDefault = std::to_string(CChatServer::kDefaultMaxPerAddress);
    // These are indices into vOptions, so their order must be that of the rows below. A new option
    // needs its enumerator and its row at the same position; otherwise every later option reads
    // its neighbour's value.
    enum
    {
        kHelp,
        kVersion,
        kListen,
        kRedis,
        kPort,
        kTlsPort,
        kTlsCert,
        kTlsKey,
        kMax,
        kBudget,
        kGrace,
        kSentinel,
        kMaster,
        kPasswordFile,
        kLineRate,
        kLineBurst,
        kPerAddress,
        kLineTimeout,
        kHandshakeTimeout,
        kHandshakeRate,
        kMetrics,
        kOwnership,
        kStateDir,
        kControl,
        kControlGroup,
        kThreads
    };
    // The constants are in milliseconds and the options in whole seconds, so a default that is not
    // a multiple of 1000 would be rounded down here.
    const std::string strLineTimeoutDefault = std::to_string(CChatServer::kDefaultLineTimeoutMs / 1000);
    const std::string strHandshakeTimeoutDefault = std::to_string(CTlsContext::kHandshakeTimeoutMs / 1000);
    const std::string strHandshakeRateDefault = std::to_string(CChatServer::kDefaultHandshakeRate);
    const std::string strThreadsDefault = std::to_string(CIoThreads::DefaultCount());
    std::vector<SOption> vOptions = {
        {"h", "help", nullptr, "Displays help on commandline options.", {}},
        {"v", "version", nullptr, "Displays version information.", {}},
        {nullptr,
         "listen",
         "ADDR",
         "Address to listen on (default 127.0.0.1; 0.0.0.0 for every IPv4 interface, :: for every "
         "IPv6 one).",
         {}},
        {nullptr,
         "redis",
         "HOST:PORT",
         "Serve as one node of a cluster whose room is kept in the Redis server at HOST:PORT.",
         {}},
        {nullptr, "port", "N", "TCP port (default 9999; 0 picks a free one; off serves TLS alone).", {}},
        {nullptr,
         "tls-port",
         "N",
         "TCP port for TLS connections, on the same address (off by default; 0 picks a free one). "
         "Needs --tls-cert and --tls-key.",
         {}},
        {nullptr,
         "tls-cert",
         "FILE",
         "Certificate for TLS (PEM), followed by its chain if any. Read again on SIGHUP.",
         {}},
        {nullptr,
         "tls-key",
         "FILE",
         "Private key of the certificate (PEM, not protected by a passphrase). Read again on SIGHUP.",
         {}},
        {nullptr,
         "max-connections",
         "N",
         "Most connections at once, TLS handshakes under way included (default " + strMaxDefault +
             "; lowered at start to what the process's descriptors allow); one more is told DOWN and closed.",
         {}},
        {nullptr,
         "output-budget",
         "MIB",
         "Most output waiting for all clients together, in MiB (default " + strBudgetDefault +
             "); past it, clients that read nothing are closed and input waits.",
         {}},
        {nullptr,
         "redis-grace",
         "SECONDS",
         "How long a cluster node keeps its clients while Redis is away, holding their input (default " +
             std::to_string(CRedisBackend::kDefaultGraceMs / 1000) +
             "; 0 closes them with DOWN at once). The other nodes give a node they no longer hear from up "
             "after its grace plus " +
             std::to_string(CRedisBackend::kHeartbeatTtlMs / 1000) + " s.",
         {}},
        {nullptr,
         "redis-sentinel",
         "HOST:PORT,...",
         "Serve as a cluster node on the Redis master that these Redis Sentinels name, following its "
         "failovers.",
         {}},
        {nullptr, "redis-master", "NAME", "The name the sentinels know the master by.", {}},
        {nullptr,
         "redis-password-file",
         "FILE",
         "Log in to Redis with the password on the first line of FILE (else DROVIK_REDIS_PASSWORD, "
         "with DROVIK_REDIS_USER for an ACL user).",
         {}},
        {nullptr,
         "line-rate",
         "N",
         "Lines a second each client may send (default " + strRateDefault +
             "; 0 for no limit); a faster client is read more slowly, and loses nothing.",
         {}},
        {nullptr,
         "line-burst",
         "N",
         "Lines a client may send in a row before its line rate applies (default " + strBurstDefault + ").",
         {}},
        {nullptr,
         "max-per-address",
         "N",
         "Most connections from one IPv4 address or IPv6 /64 (default " + strPerAddressDefault +
             "; 0 for no limit); one more is told DOWN and closed.",
         {}},
        {nullptr,
         "line-timeout",
         "SECONDS",
         "Most time a client may take to finish a line it has begun (default " + strLineTimeoutDefault +
             "; 0 for no limit); past it, it is closed.",
         {}},
        {nullptr,
         "tls-handshake-timeout",
         "SECONDS",
         "Most time a TLS handshake may take (default " + strHandshakeTimeoutDefault + ").",
         {}},
        {nullptr,
         "tls-handshake-rate",
         "N",
         "TLS handshakes a second one IPv4 address or IPv6 /64 may start, after a burst of " +
             std::to_string(CChatServer::kHandshakeBurstSeconds) + " seconds' worth (default " +
             strHandshakeRateDefault + "; 0 for no limit); one more is closed at once.",
         {}},
        {nullptr,
         "metrics",
         "ADDR:PORT",
         "Serve metrics for Prometheus at http://ADDR:PORT/metrics, and health probes at /readyz and "
         "/livez (off by default; ADDR an IP address, "
         "[...] around an IPv6 one; port 0 picks a free one; keep it private, such as 127.0.0.1).",
         {}},
        {nullptr,
         "nick-ownership",
         "DURATION",
         "How long a nick stays with the TLS key that held it after it was last used (a number and d, h, "
         "m or s; default 90d when a TLS port is served; off: nicks are nobody's).",
         {}},
        {nullptr,
         "state-dir",
         "DIR",
         "Keep the owners of nicks and the bans in DIR across restarts (without it they last for the run; "
         "a cluster keeps them in Redis).",
         {}},
        {nullptr,
         "control",
         "PATH",
         "Open the operators' control socket (for drovikctl) at PATH, a Unix domain socket (off by default).",
         {}},
        {nullptr,
         "control-group",
         "NAME",
         "Members of group NAME may use the control socket too (default: root alone).",
         {}},
        {nullptr,
         "threads",
         "N",
         "Threads that run TLS handshakes and read and write the clients' connections (default: the cores "
         "this process may use, at most 8). One thread runs the room whatever N is, so every "
         "client sees one order; the others take the system calls and TLS off it. 1 runs everything on "
         "one thread. Past the cores free for the server, more only wait on each other.",
         {}},
    };
    std::vector<std::string> vPositional;
    std::string strError;
    // Parsing comes before the help switch is looked at, so an unknown option or a missing value
    // is an error even beside --help.
    if (!ParseOptions(argc, argv, vOptions, vPositional, strError))
        return Fail(strError);
    // Help is handled before any value is checked: "--help --port abc" prints the help and returns
    // 0. It also wins over --version when both are given.
    if (vOptions[kHelp].bSet)
    {
        const std::string strHelp = HelpText(argc > 0 ? argv[0] : "drovik-server", vOptions);
        std::fputs(strHelp.c_str(), stdout);
        return 0;
    }
    if (vOptions[kVersion].bSet)
    {
        std::printf("drovik-server %s\n", DROVIK_VERSION);
        return 0;
    }
    // The server takes no positional arguments; only the first one is named in the message.
    if (!vPositional.empty())
        return Fail("unexpected argument: " + vPositional.front());

    const std::string strListen = vOptions[kListen].value.value_or("127.0.0.1");
    // Host names are refused, as the check is for a numeric address.
    if (!CChatServer::IsNumericAddress(strListen))
        return Fail("not an IP address: " + strListen);
    const std::string strPort = vOptions[kPort].value.value_or("9999");
    // nPort stays 0 when the plain port is off, and 0 also asks for a free port, so bPlain is what
    // tells the two apart.
    const bool bPlain = strPort != "off";
    unsigned nPort = 0;
    if (bPlain && !ParseNumber(strPort, 0u, 65535u, nPort))
        return Fail("not a port number: " + strPort);
    // "--tls-port off" is the same as none, so that a service's command line
    // can always name the certificate files and leave the port to a setting.
    const std::optional<std::string>& tlsPort = vOptions[kTlsPort].value;
    const bool bTls = tlsPort && *tlsPort != "off";
    unsigned nTlsPort = 0;
    if (bTls && !ParseNumber(*tlsPort, 0u, 65535u, nTlsPort))
        return Fail("not a port number: " + *tlsPort);
    const std::optional<std::string>& tlsCert = vOptions[kTlsCert].value;
    const std::optional<std::string>& tlsKey = vOptions[kTlsKey].value;
    // Empty names count as missing, as "--tls-cert=" would give.
    if (bTls && (!tlsCert || !tlsKey || tlsCert->empty() || tlsKey->empty()))
        return Fail("--tls-port needs --tls-cert FILE and --tls-key FILE");
    // This asks whether --tls-port was given at all, not bTls, so certificate files beside
    // "--tls-port off" are accepted.
    if (!tlsPort && (tlsCert || tlsKey))
        return Fail("--tls-cert and --tls-key need --tls-port");
    // "--port off" together with "--tls-port off" ends here too, since bTls is then false.
    if (!bPlain && !bTls)
        return Fail("--port off needs --tls-port: there would be nothing to listen on");
    const std::string strMax = vOptions[kMax].value.value_or(strMaxDefault);
    int nMax = 0;
    if (!ParseNumber(strMax, 1, INT32_MAX, nMax))
        return Fail("not a positive number: " + strMax);
    const std::string strBudget = vOptions[kBudget].value.value_or(strBudgetDefault);
    int64_t nBudgetMiB = 0;
    // The type is named because the bounds are int and the result is int64_t, which would leave
    // the compiler with two candidates for T. The upper bound of 1048576 MiB is 2^40 bytes.
    if (!ParseNumber<int64_t>(strBudget, 1, 1024 * 1024, nBudgetMiB))
        return Fail("not a size in MiB from 1 to 1048576: " + strBudget);

    const std::string strGrace = vOptions[kGrace].value.value_or(std::to_string(CRedisBackend::kDefaultGraceMs / 1000));
    int nGraceSeconds = 0;
    // 0 is a valid grace, so the range starts there and not at 1.
    if (!ParseNumber(strGrace, 0, 24 * 3600, nGraceSeconds))
        return Fail("not a number of seconds from 0 to 86400: " + strGrace);

    int64_t nLineRate = 0;
    const std::string strLineRate = vOptions[kLineRate].value.value_or(strRateDefault);
    // 0 is accepted as the value for no limit. The burst below has no such value and starts at 1.
    if (!ParseNumber<int64_t>(strLineRate, 0, 1000000, nLineRate))
        return Fail("not a number of lines a second from 0 to 1000000: " + strLineRate);
    int64_t nLineBurst = 0;
    const std::string strLineBurst = vOptions[kLineBurst].value.value_or(strBurstDefault);
    if (!ParseNumber<int64_t>(strLineBurst, 1, 1000000, nLineBurst))
        return Fail("not a number of lines from 1 to 1000000: " + strLineBurst);
    int nPerAddress = 0;
    const std::string strPerAddress = vOptions[kPerAddress].value.value_or(strPerAddressDefault);
    if (!ParseNumber(strPerAddress, 0, INT32_MAX, nPerAddress))
        return Fail("not a number of connections: " + strPerAddress);

    int nLineTimeout = 0;
    const std::string strLineTimeout = vOptions[kLineTimeout].value.value_or(strLineTimeoutDefault);
    if (!ParseNumber(strLineTimeout, 0, 24 * 3600, nLineTimeout))
        return Fail("not a number of seconds from 0 to 86400: " + strLineTimeout);
    int nHandshakeTimeout = 0;
    const std::string strHandshakeTimeout = vOptions[kHandshakeTimeout].value.value_or(strHandshakeTimeoutDefault);
    // Unlike the line timeout, this one cannot be turned off, so 0 is refused.
    if (!ParseNumber(strHandshakeTimeout, 1, 3600, nHandshakeTimeout))
        return Fail("not a number of seconds from 1 to 3600: " + strHandshakeTimeout);
    int64_t nHandshakeRate = 0;
    const std::string strHandshakeRate = vOptions[kHandshakeRate].value.value_or(strHandshakeRateDefault);
    if (!ParseNumber<int64_t>(strHandshakeRate, 0, 100000, nHandshakeRate))
        return Fail("not a number of handshakes a second from 0 to 100000: " + strHandshakeRate);
    int nThreads = 0;
    const std::string strThreads = vOptions[kThreads].value.value_or(strThreadsDefault);
    if (!ParseNumber(strThreads, 1, 256, nThreads))
        return Fail("not a number of threads from 1 to 256: " + strThreads);

    std::string strMetricsHost;
    uint16_t nMetricsPort = 0;
    const bool bMetrics = vOptions[kMetrics].value.has_value();
    // The value may be dereferenced here and in the message because bMetrics is tested first.
    if (bMetrics && !ParseListenAddress(*vOptions[kMetrics].value, strMetricsHost, nMetricsPort))
        return Fail("--metrics wants ADDR:PORT with ADDR an IP address, not: " + *vOptions[kMetrics].value);

    // The optionals are passed as they are, so that the cluster parser can tell an option not
    // given from an empty one. The grace is always a number, the default included.
    if (!cluster.Parse({vOptions[kRedis].value, vOptions[kSentinel].value, vOptions[kMaster].value,
                        vOptions[kPasswordFile].value, nGraceSeconds},
                       strError))
        return Fail(strError);

    // Ownership is on by default only with TLS: 90 days are 7776000 seconds. A duration given
    // explicitly replaces either default, so it also counts when only the plain port is served.
    int64_t nOwnershipSeconds = bTls ? 90LL * 24 * 3600 : 0;
    if (const std::optional<std::string>& ownership = vOptions[kOwnership].value)
    {
        // "off" is a word of its own and is tested before the duration parser sees the text.
        if (*ownership == "off")
            nOwnershipSeconds = 0;
        else if (const std::optional<int64_t> seconds = Duration::Parse(*ownership))
            nOwnershipSeconds = *seconds;
        else
            return Fail("--nick-ownership wants a number and d, h, m or s (such as 90d), or off; not: " + *ownership);
    }
    const std::string strStateDir = vOptions[kStateDir].value.value_or(std::string());
    // After value_or an absent option and an empty one look the same, so the optional itself is
    // asked: no --state-dir is fine, "--state-dir=" is a mistake.
    if (vOptions[kStateDir].value && strStateDir.empty())
        return Fail("--state-dir needs a directory");

    const std::string strControl = vOptions[kControl].value.value_or(std::string());
    if (vOptions[kControl].value && strControl.empty())
        return Fail("--control needs the socket's path");
    const std::string strControlGroup = vOptions[kControlGroup].value.value_or(std::string());
    // An empty group counts as none here, so "--control-group=" alone passes, while a named group
    // without a control path is refused.
    if (!strControlGroup.empty() && strControl.empty())
        return Fail("--control-group needs --control");

    // From here on nothing can fail, so a caller that gets 0 or 2 finds its options as it passed
    // them.
    options.nOwnershipSeconds = nOwnershipSeconds;
    options.strStateDir = strStateDir;
    options.strControl = strControl;
    options.strControlGroup = strControlGroup;
    options.strListen = strListen;
    options.bPlain = bPlain;
    // The cast keeps the value, since the range check allowed at most 65535.
    options.nPort = uint16_t(nPort);
    options.bTls = bTls;
    options.nTlsPort = uint16_t(nTlsPort);
    // These can be filled while bTls is false, after "--tls-port off", so bTls decides whether
    // they count.
    options.strTlsCert = tlsCert.value_or(std::string());
    options.strTlsKey = tlsKey.value_or(std::string());
    options.nMax = nMax;
    options.nBudgetMiB = nBudgetMiB;
    options.nLineRate = nLineRate;
    options.nLineBurst = nLineBurst;
    options.nPerAddress = nPerAddress;
    options.nLineTimeoutSeconds = nLineTimeout;
    options.nHandshakeTimeoutSeconds = nHandshakeTimeout;
    options.nHandshakeRate = nHandshakeRate;
    options.nThreads = nThreads;
    options.bMetrics = bMetrics;
    // The text as given is kept beside its parsed host and port, and is empty without --metrics.
    options.strMetrics = vOptions[kMetrics].value.value_or(std::string());
    options.strMetricsHost = strMetricsHost;
    options.nMetricsPort = nMetricsPort;
    // No exit status: the options are complete and the program goes on.
    return -1;
}
