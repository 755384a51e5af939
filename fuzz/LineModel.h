// The server-line rules stated on their own, to check the client's parser and
// document against: written from the wire grammar, sharing no code with them.
//   line = keyword [ " " argument [ " " text ] ]
// The first two blanks are the only separators; a keyword is recognised whatever
// the case of its ASCII letters, nothing else is folded.
#pragma once

#include <string>
#include <string_view>

namespace LineModel {

// The kinds, numbered as the protocol numbers them.
enum Kind
{
    kNone = -1,
    kError,
    kSay,
    kWhisper,
    kJoin,
    kNick,
    kBye,
    kList,
    kWelcome,
    kDisconnect,
    kDown
};

struct Fields
{
    std::string_view command;
    std::string_view argument;
    std::string_view text;
    int blanks = 0;  // separators found: 0, 1 or 2
};

inline Fields Split(std::string_view line)
{
    Fields f;
    size_t start = 0;
    std::string_view* parts[] = {&f.command, &f.argument};
    for (std::string_view* part : parts)
    {
        size_t end = start;
        while (end < line.size() && line[end] != ' ')
            ++end;
        *part = line.substr(start, end - start);
        if (end == line.size())
            return f;
        ++f.blanks;
        start = end + 1;
    }
    f.text = line.substr(start);
    return f;
}

inline char AsciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The message kind a command word stands for, kNone for no keyword.
inline int KindOf(std::string_view command)
{
    static const char* const kWords[] = {"ERROR", "SAY",  "WHISPER", "JOIN",       "NICK",
                                         "BYE",   "LIST", "WELCOME", "DISCONNECT", "DOWN"};
    for (int kind = 0; kind < 10; ++kind)
    {
        const std::string_view word = kWords[kind];
        if (word.size() != command.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < word.size() && same; ++i)
            same = AsciiUpper(command[i]) == word[i];
        if (same)
            return kind;
    }
    return kNone;
}

}  // namespace LineModel
