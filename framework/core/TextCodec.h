// The boundary between the byte strings of the client and Qt's text.
#pragma once

#include "framework/core/CString.h"

#include <QString>

QString ToQString(const CString& s);
CString FromQString(const QString& s);

// Text for display: control characters become visible symbols (U+2400 block) so
// that no text can break or forge lines. With bKeepLineEnds, each CR LF pair ends
// a line and becomes '\n'; lone CR and LF are shown as symbols. *pbAmbiguous (when
// given) is set when the result holds a character that does not tell which bytes
// it came from (a symbol, or the replacement character), and left alone otherwise.
QString ToDisplayText(const char* p, size_t n, bool bKeepLineEnds, bool* pbAmbiguous = nullptr);
inline QString ToDisplayText(const CString& s, bool bKeepLineEnds = false)
{
    return ToDisplayText(s.str().data(), s.str().size(), bKeepLineEnds);
}

// The bytes a shown text came from, when it holds no ambiguous character:
// each line end is CR LF.
CString FromDisplayText(const QString& s);

// Code points in s; also the count used by character limits.
int CountCodePoints(const QString& s);
// The longest prefix of s holding at most n code points (never splits a pair).
QString LeftCodePoints(const QString& s, int n);
