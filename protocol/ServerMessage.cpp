/*
 * Splits a received line into keyword, argument and text, and builds the client's command lines.
 * On the way out each field passes through OneLine before the Protocol functions compose the line,
 * which is what keeps a command on a single line.
 */
#include "protocol/ServerMessage.h"

#include <string>
#include <string_view>
#include <utility>

CServerMessage::CServerMessage()
    : m_nKind(KIND_NONE)
{}

CServerMessage::~CServerMessage() = default;

void CServerMessage::Parse(const CString& strLine)
{
    // The second split works on what the first left over, so only two blanks separate: "SAY bob hi
    // there" gives "SAY", "bob" and "hi there".
    std::string_view command, rest, arg, text;
    Protocol::SplitFirst(strLine.str(), command, rest);
    Protocol::SplitFirst(rest, arg, text);
    m_strCommand = CString(command);
    m_strArg = CString(arg);
    m_strText = CString(text);
    // Has to come before the kind lookup, so that "say" and "SAY" get one kind; argument and text
    // keep their case.
    m_strCommand.MakeUpper();
    m_nKind = Protocol::MessageKind(m_strCommand.str());
}

namespace ClientLine {
CString OneLine(const CString& strField)
{
    const std::string& in = strField.str();
    if (in.find_first_of("\r\n") == std::string::npos)
        return strField;
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i)
    {
        const char c = in[i];
        if (c == '\r' || c == '\n')
        {
            out += ' ';
            // So "a\r\nb" becomes "a b", while "a\n\rb", two breaks, gets two blanks.
            if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
                ++i;  // CR LF is one break
        }
        else
        {
            out += c;
        }
    }
    return CString(std::move(out));
}

CString List()
{
    return CString(Protocol::ListCommand());
}
CString Join(const CString& strNick)
{
    return CString(Protocol::JoinCommand(OneLine(strNick).str()));
}
CString Nick(const CString& strNick)
{
    return CString(Protocol::NickCommand(OneLine(strNick).str()));
}
CString Say(const CString& strText)
{
    return CString(Protocol::SayCommand(OneLine(strText).str()));
}
CString Whisper(const CString& strTarget, const CString& strText)
{
    return CString(Protocol::WhisperCommand(OneLine(strTarget).str(), OneLine(strText).str()));
}
CString Bye(const CString& strNick)
{
    return CString(Protocol::ByeCommand(OneLine(strNick).str()));
}
}  // namespace ClientLine
