/*
 * Builds the lines of the chat protocol and recognises the words that open them. One table gives a
 * server message its kind, the other gives a client command its enum value, and both are searched
 * from the top. Builders ending in Command make what a client sends, those ending in Line what a
 * server sends. They only join text: nothing in a field is checked or escaped.
 */
#include "protocol/LineProtocol.h"

#include <array>

namespace {
struct SMessageKeyword
{
    const char* pszWord;
    int nKind;
};
// The count is part of the type. With a count larger than the number of rows, the spare entries
// would hold a null pszWord, which the lookup would read as a string.
constexpr std::array<SMessageKeyword, 10> kMessages = {{
    {Protocol::kError, KIND_ERROR},
    {Protocol::kSay, KIND_SAY},
    {Protocol::kWhisper, KIND_WHISPER},
    {Protocol::kJoin, KIND_JOIN},
    {Protocol::kNick, KIND_NICK},
    {Protocol::kBye, KIND_BYE},
    {Protocol::kList, KIND_LIST},
    {Protocol::kWelcome, KIND_WELCOME},
    {Protocol::kDisconnect, KIND_DISCONNECT},
    {Protocol::kDown, KIND_DOWN},
}};

struct SCommandKeyword
{
    const char* pszWord;
    Protocol::ECommand nCommand;
};
// In the order a busy room sends them most.
constexpr std::array<SCommandKeyword, 6> kCommands = {{
    {Protocol::kSay, Protocol::ECommand::Say},
    {Protocol::kWhisper, Protocol::ECommand::Whisper},
    {Protocol::kList, Protocol::ECommand::List},
    {Protocol::kJoin, Protocol::ECommand::Join},
    {Protocol::kNick, Protocol::ECommand::Nick},
    {Protocol::kBye, Protocol::ECommand::Bye},
}};

// Concat turns each part into a string_view, which a single char such as kBlank cannot become, so
// the blank is needed as a string too.
const std::string_view kSpace(" ");
}  // namespace

const char* Protocol::ErrorCode(EError nError)
{
    switch (nError)
    {
    case EError::UnknownCommand:
        return "0";
    case EError::NickInUse:
        return "1";
    case EError::NotJoined:
        return "2";
    case EError::NoSuchUser:
        return "3";
    }
    // Reached only by a value that is none of the four enumerators; it goes out as an unknown
    // command.
    return "0";
}

const char* Protocol::ErrorName(EError nError)
{
    switch (nError)
    {
    case EError::UnknownCommand:
        return "unknown command";
    case EError::NickInUse:
        return "nick in use";
    case EError::NotJoined:
        return "not joined";
    case EError::NoSuchUser:
        return "no such user";
    }
    return "unknown command";
}

bool Protocol::IsKeyword(std::string_view word, std::string_view keyword)
{
    // Equal lengths keep keyword[i] below within its bounds, and keep "SA" from matching "SAY".
    if (word.size() != keyword.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i)
    {
        char c = word[i];
        // Only word is raised, so keyword must be in capitals already. 's' becomes 115 - 97 + 65 =
        // 83, which is 'S'; bytes outside a to z are compared as they are.
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != keyword[i])
            return false;
    }
    return true;
}

Protocol::ECommand Protocol::CommandOf(std::string_view keyword)
{
    for (const SCommandKeyword& command : kCommands)
    {
        if (IsKeyword(keyword, command.pszWord))
            return command.nCommand;
    }
    return ECommand::Unknown;
}

int Protocol::MessageKind(std::string_view upperKeyword)
{
    for (const SMessageKeyword& message : kMessages)
    {
        // An exact comparison, unlike the one in CommandOf: "say" gives KIND_NONE here.
        if (upperKeyword == message.pszWord)
            return message.nKind;
    }
    return KIND_NONE;
}

void Protocol::SplitFirst(std::string_view text, std::string_view& first, std::string_view& rest)
{
    // "WHISPER bob hi there" gives "WHISPER" and "bob hi there". Both results point into the
    // caller's characters and last no longer than those do. Of two blanks in a row the second
    // stays at the start of rest, so splitting that again gives an empty word.
    const size_t nBlank = text.find(kBlank);
    first = nBlank == std::string_view::npos ? text : text.substr(0, nBlank);
    rest = nBlank == std::string_view::npos ? std::string_view() : text.substr(nBlank + 1);
}

std::string Protocol::ListCommand()
{
    return Concat(kList, kSpace, kLineEnd);
}

std::string Protocol::JoinCommand(std::string_view nick)
{
    return Concat(kJoin, kSpace, nick, kLineEnd);
}

std::string Protocol::NickCommand(std::string_view nick)
{
    return Concat(kNick, kSpace, nick, kLineEnd);
}

std::string Protocol::SayCommand(std::string_view text)
{
    return Concat(kSay, kSpace, text, kLineEnd);
}

std::string Protocol::WhisperCommand(std::string_view target, std::string_view text)
{
    return Concat(kWhisper, kSpace, target, kSpace, text, kLineEnd);
}

std::string Protocol::ByeCommand(std::string_view nick)
{
    return Concat(kBye, kSpace, nick, kLineEnd);
}

std::string Protocol::WelcomeLine()
{
    return Concat(kWelcome, kLineEnd);
}

std::string Protocol::DownLine()
{
    return Concat(kDown, kLineEnd);
}

std::string Protocol::ErrorLine(EError nError, std::string_view name)
{
    if (nError == EError::NoSuchUser)
        return Concat(kError, kSpace, ErrorCode(nError), kSpace, name, kLineEnd);
    return Concat(kError, kSpace, ErrorCode(nError), kLineEnd);
}

std::string Protocol::ListLine(const std::vector<std::string>& vNicks)
{
    // sizeof counts the closing zero of both arrays, so this starts at 5 + 3 = 8. The nicks "ann"
    // and "bob" add 4 each: 16 bytes reserved for a line of 14, enough for the appends below not
    // to allocate again.
    size_t nSize = sizeof kList + sizeof kLineEnd;
    for (const std::string& strNick : vNicks)
        nSize += strNick.size() + 1;
    std::string strLine;
    strLine.reserve(nSize);
    strLine += kList;
    // The blank goes before each nick, so an empty room gives "LIST" and CR LF with no blank,
    // where the client's command has one.
    for (const std::string& strNick : vNicks)
    {
        strLine += kBlank;
        strLine += strNick;
    }
    strLine += kLineEnd;
    return strLine;
}

std::string Protocol::JoinLine(std::string_view nick)
{
    return Concat(kJoin, kSpace, nick, kSpace, kJoinedText, kLineEnd);
}

std::string Protocol::NickLine(std::string_view oldNick, std::string_view newNick)
{
    return Concat(kNick, kSpace, oldNick, kSpace, newNick, kLineEnd);
}

std::string Protocol::SayLine(std::string_view nick, std::string_view text)
{
    return Concat(kSay, kSpace, nick, kSpace, text, kLineEnd);
}

std::string Protocol::WhisperLine(std::string_view from, std::string_view text)
{
    return Concat(kWhisper, kSpace, from, kSpace, text, kLineEnd);
}

std::string Protocol::ByeLine(std::string_view nick)
{
    return Concat(kBye, kSpace, nick, kLineEnd);
}

std::string Protocol::DisconnectLine(std::string_view nick)
{
    return Concat(kDisconnect, kSpace, nick, kLineEnd);
}
