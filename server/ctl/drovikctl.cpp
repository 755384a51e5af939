// drovikctl: sends one command to a running drovik-server through its control
// socket and prints the answer. Exit status 0 when it was done, 1 when the
// server refused it (or could not be reached), 2 on a usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
constexpr const char* kDefaultSocket = "/run/drovik-server/control";
// Larger than any answer the server gives.
constexpr size_t kMaxAnswer = 64 * 1024 * 1024;
// Applies to each send and recv, not to the whole exchange. It is longer than the server's own
// 5000 ms, so a server whose loop is running closes a stalled connection first.
constexpr int kTimeoutSeconds = 10;

// The command forms are checked again in CheckShape and the default path is kDefaultSocket: a
// change to one needs the other.
constexpr const char* kUsage = "Usage: drovikctl [--socket PATH] [--json] COMMAND [ARGUMENTS]\n"
                               "Runs one command on a running drovik-server through its control socket.\n"
                               "\n"
                               "Commands:\n"
                               "  who                      every connection: id, nick, address, plain or TLS,\n"
                               "                           key fingerprint, node, connected since, lines sent,\n"
                               "                           slowed or not\n"
                               "  kick NICK [REASON]       tells the user, then closes its connection\n"
                               "  ban add TARGET [--for DURATION] [--reason TEXT]\n"
                               "                           TARGET: an IP address, a prefix (203.0.113.0/24,\n"
                               "                           2001:db8::/48), nick:NAME or key:FINGERPRINT;\n"
                               "                           DURATION: a number and d, h, m or s (90d, 30s)\n"
                               "  ban list                 every ban with its id, target, end and reason\n"
                               "  ban remove ID            ends a ban\n"
                               "  release NICK             ends a nick's ownership\n"
                               "  announce TEXT            a line to everybody in the room\n"
                               "\n"
                               "Options:\n"
                               "  --socket <PATH>  The control socket (default /run/drovik-server/control).\n"
                               "  -j, --json       The answer as JSON.\n"
                               "  -h, --help       Displays this help.\n"
                               "  -v, --version    Displays version information.\n"
                               "\n"
                               "Exit status: 0 done, 1 refused (or the server cannot be reached), 2 usage error.\n";

int Usage(const std::string& strWhy)
{
    std::fprintf(stderr, "drovikctl: %s\nTry 'drovikctl --help'.\n", strWhy.c_str());
    return 2;
}

// The shape of a command, so that a mistake is told here rather than by the server.
bool CheckShape(const std::vector<std::string>& v, std::string& strWhy)
{
    // Needs at least one word; main has turned an empty command away before.
    const std::string& c = v[0];
    const size_t n = v.size() - 1;
    if (c == "who")
    {
        if (n == 0)
            return true;
        strWhy = "who takes no arguments";
        return false;
    }
    // Extra words are let through and sent as separate words: joining a reason typed without
    // quotes is not done here.
    if (c == "kick" || c == "announce")
    {
        if (n >= 1)
            return true;
        strWhy = c == "kick" ? "kick needs a NICK" : "announce needs a TEXT";
        return false;
    }
    if (c == "release")
    {
        if (n == 1)
            return true;
        strWhy = "release needs one NICK";
        return false;
    }
    if (c == "ban")
    {
        // v[1] exists only when n is at least 1; a bare "ban" falls through to the message at the
        // end.
        if (n >= 1 && v[1] == "list" && n == 1)
            return true;
        if (n >= 1 && v[1] == "remove" && n == 2)
            return true;
        if (n >= 2 && v[1] == "add")
        {
            // Options come in pairs from index 3. "ban add TARGET --for 90d" has size 5: i = 3
            // finds its value at 4 and the loop ends at 5. Without "90d" the size is 4 and the
            // option is refused. The value itself is left to the server.
            for (size_t i = 3; i < v.size(); i += 2)
            {
                if ((v[i] != "--for" && v[i] != "--reason") || i + 1 >= v.size())
                {
                    strWhy = "ban add TARGET [--for DURATION] [--reason TEXT]: unexpected " + v[i];
                    return false;
                }
            }
            return true;
        }
        strWhy = "ban add TARGET [--for DURATION] [--reason TEXT], ban list or ban remove ID";
        return false;
    }
    strWhy = "unknown command: " + c;
    return false;
}
}  // namespace

int main(int argc, char* argv[])
{
    std::string strSocket = kDefaultSocket;
    bool bJson = false;
    int i = 1;
    // Options are read only up to the first word that is not one, so the command's own --for and
    // --reason stay with the command, and so does a --json typed after it.
    for (; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        if (arg == "--socket" && i + 1 < argc)
            strSocket = argv[++i];
        else if (arg.starts_with("--socket="))
            strSocket = std::string(arg.substr(9));
        else if (arg == "--json" || arg == "-j")
            bJson = true;
        else if (arg == "-h" || arg == "--help")
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
        else if (arg == "-v" || arg == "--version")
        {
            std::printf("drovikctl %s\n", DROVIK_VERSION);
            return 0;
        }
        else if (arg == "--")
        {
            // Steps over the "--" itself, so that the command starts at the next word.
            ++i;
            break;
        }
        else if (arg.starts_with("-"))
            return Usage("unknown option " + std::string(arg));
        else
            break;
    }
    std::vector<std::string> vWords(argv + i, argv + argc);
    if (vWords.empty())
        return Usage("no command given");
    std::string strWhy;
    if (!CheckShape(vWords, strWhy))
        return Usage(strWhy);
    std::string strRequest = bJson ? "json" : "text";
    for (const std::string& strWord : vWords)
    {
        // The separator 0x1f and the LF are both below 0x20, so no argument can pass for two words
        // or end the line early. The cast keeps UTF-8 bytes from 0x80 up out of the test where
        // char is signed.
        for (const char c : strWord)
        {
            if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f')
                return Usage("an argument may not hold line breaks or other control characters");
        }
        // The separator goes before each word, so "--json who" becomes "json", 0x1f, "who" and
        // then the LF.
        strRequest += '\x1f' + strWord;
    }
    strRequest += '\n';

    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (strSocket.size() >= sizeof addr.sun_path)
        return Usage("the socket's path is too long: " + strSocket);
    std::memcpy(addr.sun_path, strSocket.c_str(), strSocket.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    {
        std::fprintf(stderr, "drovikctl: cannot reach drovik-server at %s: %s\n", strSocket.c_str(),
                     std::strerror(errno));
        return 1;
    }
    timeval tv = {kTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A server that refuses the peer answers before it reads: a failed send
    // still leaves its answer to read.
    size_t nSent = 0;
    while (nSent < strRequest.size())
    {
        // Without MSG_NOSIGNAL, a server that has already closed the connection would end this
        // process with SIGPIPE before the refusal could be read.
        const ssize_t n = ::send(fd, strRequest.data() + nSent, strRequest.size() - nSent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        nSent += size_t(n);
    }
    std::string strAnswer;
    char aBuffer[65536];
    // The answer carries no length: it is complete when the server closes the connection and recv
    // returns 0.
    for (;;)
    {
        const ssize_t n = ::recv(fd, aBuffer, sizeof aBuffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            // An error after some text has come, such as a timeout or a reset, does not discard
            // that text: it is judged below like a whole answer.
            if (strAnswer.empty())
            {
                std::fprintf(stderr, "drovikctl: no answer from drovik-server at %s: %s\n", strSocket.c_str(),
                             std::strerror(errno));
                ::close(fd);
                return 1;
            }
            break;
        }
        if (n == 0)
            break;
        strAnswer.append(aBuffer, size_t(n));
        // Checked after appending, so the answer can pass the limit by less than one buffer; what
        // has come by then is still used.
        if (strAnswer.size() > kMaxAnswer)
            break;
    }
    ::close(fd);
    // "refused\nno such nick\n" gives the status "refused" and the body "no such nick\n". Without
    // an LF the whole answer is the status and the body is empty.
    const size_t nEol = strAnswer.find('\n');
    const std::string strStatus = strAnswer.substr(0, nEol);
    const std::string strBody = nEol == std::string::npos ? std::string() : strAnswer.substr(nEol + 1);
    if (strStatus == "ok")
    {
        std::fwrite(strBody.data(), 1, strBody.size(), stdout);
        return 0;
    }
    if (strStatus == "refused")
    {
        // Refusals made by the control socket itself are plain text even when JSON was asked for.
        // Only a body that looks like a JSON object goes to stdout, so a script reading it does
        // not meet prose.
        if (bJson && strBody.starts_with("{"))
            std::fwrite(strBody.data(), 1, strBody.size(), stdout);
        else
            std::fprintf(stderr, "drovikctl: refused: %s", strBody.empty() ? "no reason given\n" : strBody.c_str());
        return 1;
    }
    // Also the end for a connection closed without a word, as happens when the server already has
    // its 16 peers or the command timed out there.
    std::fprintf(stderr, "drovikctl: drovik-server at %s gave no answer\n", strSocket.c_str());
    return 1;
}
