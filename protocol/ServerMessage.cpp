#include "protocol/ServerMessage.h"

#include <array>
#include <string>
#include <utility>

namespace {
constexpr const char* kLineEnd = "\r\n";

struct Keyword
{
    const char* word;
    int kind;
};
constexpr std::array<Keyword, 10> kKeywords = {{
    {"ERROR", KIND_ERROR}, {"SAY", KIND_SAY}, {"WHISPER", KIND_WHISPER}, {"JOIN", KIND_JOIN},
    {"NICK", KIND_NICK}, {"BYE", KIND_BYE}, {"LIST", KIND_LIST}, {"WELCOME", KIND_WELCOME},
    {"DISCONNECT", KIND_DISCONNECT}, {"DOWN", KIND_DOWN},
}};
}  // namespace

CServerMessage::CServerMessage() : m_nKind(KIND_NONE) {}

CServerMessage::~CServerMessage() = default;

void CServerMessage::Parse(const CString& strLine)
{
    const int nBlank = strLine.Find(' ');
    if (nBlank < 0) {
        m_strCommand = strLine;
        m_strArg.Empty();
        m_strText.Empty();
    } else {
        m_strCommand = strLine.Left(nBlank);
        const CString strRest = strLine.Mid(nBlank + 1);
        const int nArgEnd = strRest.Find(' ');
        if (nArgEnd < 0) {
            m_strArg = strRest;
            m_strText.Empty();
        } else {
            m_strArg = strRest.Left(nArgEnd);
            m_strText = strRest.Mid(nArgEnd + 1);
        }
    }
    m_strCommand.MakeUpper();
    m_nKind = KIND_NONE;
    for (const Keyword& keyword : kKeywords) {
        if (m_strCommand == keyword.word) {
            m_nKind = keyword.kind;
            break;
        }
    }
}

namespace ClientLine
{
CString OneLine(const CString& strField)
{
    const std::string& in = strField.str();
    if (in.find_first_of("\r\n") == std::string::npos)
        return strField;
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '\r' || c == '\n') {
            out += ' ';
            if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
                ++i;  // CR LF is one break
        } else {
            out += c;
        }
    }
    return CString(std::move(out));
}

CString List() { return CString("LIST ") + kLineEnd; }
CString Join(const CString& strNick) { return "JOIN " + OneLine(strNick) + kLineEnd; }
CString Nick(const CString& strNick) { return "NICK " + OneLine(strNick) + kLineEnd; }
CString Say(const CString& strText) { return "SAY " + OneLine(strText) + kLineEnd; }
CString Whisper(const CString& strTarget, const CString& strText)
{
    return "WHISPER " + OneLine(strTarget) + " " + OneLine(strText) + kLineEnd;
}
CString Bye(const CString& strNick) { return "BYE " + OneLine(strNick) + kLineEnd; }
}
