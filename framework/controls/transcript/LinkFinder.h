// Finding web addresses in a line of shown text.
#pragma once

#include <QString>
#include <QStringView>

#include <vector>

struct CTextLink
{
    qsizetype start = 0;   // where the address begins in the line
    qsizetype length = 0;  // how many characters it takes
    QString url;           // what opening it opens: "www." addresses as https
};

// The web addresses in one line of text: "http://" and "https://" with a host, and
// "www." followed by a host. Nothing else counts (no other scheme). An address
// runs over the characters a URL may hold (RFC 3986) and gives back a trailing
// period, comma, colon, semicolon, exclamation or question mark, quote, and a
// closing parenthesis or bracket that has no opening one inside it.
std::vector<CTextLink> FindLinks(QStringView line);
// Whether text may hold a link at all (a quick look before FindLinks).
bool MayHoldLinks(QStringView text);
