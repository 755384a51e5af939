// The chat's line protocol, written once: the client and the server both build
// on this, and neither spells a keyword or an error number of its own. Plain
// C++ with standard types only.
//
// Every line, in both directions, ends with CR LF; a lone CR or LF is an
// ordinary character of its line. Words are separated by one blank.
//
//   command = keyword " " [ field [ " " text ] ]          ; client to server
//     LIST ␠        JOIN ␠nick        NICK ␠nick
//     SAY ␠text     WHISPER ␠target ␠text                 BYE ␠nick
//   message = keyword [ " " argument [ " " text ] ]       ; server to client
//     WELCOME       LIST [␠nick...]   JOIN ␠nick ␠has joined
//     NICK ␠old ␠new                  SAY ␠nick ␠text     WHISPER ␠from ␠text
//     BYE ␠nick     DISCONNECT ␠nick  DOWN                ERROR ␠code [␠name]
//
// Keywords are matched without regard to ASCII letter case. A nick is one to
// kMaxNickLength characters with no blank (Nick.h has the server's whole rule).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The kinds of server message, by which the client dispatches.
enum
{
    KIND_NONE = -1,
    KIND_ERROR = 0,
    KIND_SAY = 1,
    KIND_WHISPER = 2,
    KIND_JOIN = 3,
    KIND_NICK = 4,
    KIND_BYE = 5,
    KIND_LIST = 6,
    KIND_WELCOME = 7,
    KIND_DISCONNECT = 8,
    KIND_DOWN = 9,
};

namespace Protocol {
inline constexpr char kLineEnd[] = "\r\n";
inline constexpr char kBlank = ' ';

// Keywords: the client sends the first six as commands; the server sends all
// ten as messages.
inline constexpr char kList[] = "LIST";
inline constexpr char kJoin[] = "JOIN";
inline constexpr char kNick[] = "NICK";
inline constexpr char kSay[] = "SAY";
inline constexpr char kWhisper[] = "WHISPER";
inline constexpr char kBye[] = "BYE";
inline constexpr char kError[] = "ERROR";
inline constexpr char kWelcome[] = "WELCOME";
inline constexpr char kDisconnect[] = "DISCONNECT";
inline constexpr char kDown[] = "DOWN";

// What JOIN's text says after the nick that joined.
inline constexpr char kJoinedText[] = "has joined";

// The longest nick, in characters.
inline constexpr int kMaxNickLength = 10;

// The error codes ERROR carries.
enum class EError
{
    UnknownCommand = 0,  // the command was not recognised
    NickInUse = 1,       // the nick asked for, by JOIN or NICK, is in use
    NotJoined = 2,       // the command needs JOIN first
    NoSuchUser = 3,      // there is no such user; the name follows the code
};
// The code as the line carries it: "0" to "3".
const char* ErrorCode(EError nError);
// What the code means, in words for a log: "unknown command", "nick in use" ...
const char* ErrorName(EError nError);

// The client's commands, as the server tells them apart.
enum class ECommand
{
    List,
    Join,
    Nick,
    Say,
    Whisper,
    Bye,
    Unknown,  // any other first word; the last of them
};
inline constexpr size_t kCommandCount = size_t(ECommand::Unknown) + 1;
// The command a first word names, letter case aside.
ECommand CommandOf(std::string_view keyword);

// Whether word is keyword, letter case aside (ASCII letters only).
bool IsKeyword(std::string_view word, std::string_view keyword);
// The kind of server message an upper-cased first word names; KIND_NONE for
// anything else.
int MessageKind(std::string_view upperKeyword);

// Splits at the first blank: the word before it, and the rest after it (empty
// when there is no blank).
void SplitFirst(std::string_view text, std::string_view& first, std::string_view& rest);

// The parts (strings, views, literals) joined into one string, allocated once.
template <typename... Parts>
std::string Concat(const Parts&... parts)
{
    std::string str;
    str.reserve((std::string_view(parts).size() + ...));
    (str.append(std::string_view(parts)), ...);
    return str;
}

// The client's command lines, byte for byte, CR LF included. Fields go as
// given: the caller makes sure they hold no line break.
std::string ListCommand();
std::string JoinCommand(std::string_view nick);
std::string NickCommand(std::string_view nick);
std::string SayCommand(std::string_view text);
std::string WhisperCommand(std::string_view target, std::string_view text);
std::string ByeCommand(std::string_view nick);

// The server's message lines, byte for byte, CR LF included.
std::string WelcomeLine();
std::string DownLine();
// name is sent only with NoSuchUser.
std::string ErrorLine(EError nError, std::string_view name = {});
std::string ListLine(const std::vector<std::string>& vNicks);
std::string JoinLine(std::string_view nick);
std::string NickLine(std::string_view oldNick, std::string_view newNick);
std::string SayLine(std::string_view nick, std::string_view text);
std::string WhisperLine(std::string_view from, std::string_view text);
std::string ByeLine(std::string_view nick);
std::string DisconnectLine(std::string_view nick);
}  // namespace Protocol
