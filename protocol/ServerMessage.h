// The chat protocol, as the client speaks it.
//
// Every line, in both directions, ends with CR LF; a lone CR or LF is an ordinary
// character of its line. The client sends six lines, each a keyword followed by
// one blank even when nothing follows:
//   LIST ␠                  JOIN ␠nick             NICK ␠nick
//   SAY ␠text               WHISPER ␠target ␠text  BYE ␠nick
// A field never holds CR or LF: a line break in it is sent as one blank.
// A server line is a keyword, then optionally one blank and an argument word, then
// optionally one blank and a free text that may hold further blanks:
//   line    = keyword [ " " argument [ " " text ] ]
// The keyword is matched without regard to ASCII case: ERROR SAY WHISPER JOIN NICK
// BYE LIST WELCOME DISCONNECT DOWN. Argument and text are kept exactly as received.
#pragma once

#include "framework/core/CString.h"
#include "protocol/LineProtocol.h"

// One received line, split and classified by its keyword.
class CServerMessage
{
public:
    CServerMessage();
    virtual ~CServerMessage();

    // Splits one line (without its CR LF); replaces every field.
    void Parse(const CString& strLine);

    CString GetArg() const { return m_strArg; }
    CString GetText() const { return m_strText; }
    int GetKind() const { return m_nKind; }

private:
    CString m_strCommand;
    CString m_strArg;
    CString m_strText;
    int m_nKind;
};

// The client's command lines, composed byte for byte. No field can end a line
// early: each line break inside a field (CR LF, a lone CR, a lone LF) goes out as
// one blank, so every call yields exactly one line.
namespace ClientLine {
// The field with its line breaks made blanks.
CString OneLine(const CString& strField);
CString List();
CString Join(const CString& strNick);
CString Nick(const CString& strNick);
CString Say(const CString& strText);
CString Whisper(const CString& strTarget, const CString& strText);
CString Bye(const CString& strNick);
}  // namespace ClientLine
