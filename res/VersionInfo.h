// The program's version and its describing strings, as data.
#pragma once

#include <QString>

#include <vector>

struct VersionString
{
    const char* name;
    const char* value;
};

struct VersionInfo
{
    unsigned fileVersion[4];
    unsigned productVersion[4];
    std::vector<VersionString> strings;
};

const VersionInfo& DrovikVersionInfo();
// The file version as "major.minor.patch.build".
QString DrovikVersionText();
