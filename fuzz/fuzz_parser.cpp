// The server-line parser against the grammar: for any bytes, the kind and the two
// fields are those of an independent split, the fields put back together give the
// line, and a second parse on the same object replaces everything the first set.
#include "fuzz/LineModel.h"
#include "protocol/ServerMessage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Fail(const char* what, std::string_view line)
{
    std::fprintf(stderr, "parser: %s for a line of %zu bytes\n", what, line.size());
    std::abort();
}

void Check(const CServerMessage& msg, std::string_view line)
{
    const LineModel::Fields want = LineModel::Split(line);
    const std::string arg = msg.GetArg().str();
    const std::string text = msg.GetText().str();
    if (msg.GetKind() != LineModel::KindOf(want.command))
        Fail("wrong kind", line);
    if (arg != want.argument)
        Fail("wrong argument", line);
    if (text != want.text)
        Fail("wrong text", line);
    // The argument is one word, and nothing of the line is lost or invented.
    if (arg.find(' ') != std::string::npos)
        Fail("blank in the argument", line);
    std::string joined(want.command);
    if (want.blanks >= 1)
        joined += " " + arg;
    if (want.blanks == 2)
        joined += " " + text;
    if (joined != line)
        Fail("fields do not give back the line", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    // The input is one line; a NUL byte, if any, starts a second line parsed by the
    // same object afterwards.
    const size_t cut = all.find('\0');
    const std::string_view first = all.substr(0, cut);

    CServerMessage msg;
    msg.Parse(CString(std::string(first)));
    Check(msg, first);
    if (cut != std::string_view::npos)
    {
        const std::string_view second = all.substr(cut + 1);
        msg.Parse(CString(std::string(second)));
        Check(msg, second);
    }
    return 0;
}
