/*
 * Keeps the program's version and describing strings as constants and formats the file version for
 * display.
 */
#include "res/VersionInfo.h"

namespace {

// The version stands here both as numbers and as text ("1, 0, 0, 1"); nothing derives one from the
// other, so they have to be changed together.
const VersionInfo kVersionInfo{{1, 0, 0, 1},
                               {1, 0, 0, 1},
                               {
                                   {"CompanyName", ""},
                                   {"FileDescription", "Drovik MFC Application"},
                                   {"FileVersion", "1, 0, 0, 1"},
                                   {"InternalName", "Drovik"},
                                   {"OriginalFilename", "Drovik.EXE"},
                                   {"ProductName", "Drovik Application"},
                                   {"LegalTrademarks", ""},
                                   {"ProductVersion", "1, 0, 0, 1"},
                               }};

}  // namespace

const VersionInfo& DrovikVersionInfo()
{
    return kVersionInfo;
}

QString DrovikVersionText()
{
    const unsigned* v = kVersionInfo.fileVersion;
    return QStringLiteral("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]);
}
