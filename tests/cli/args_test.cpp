// The option parser shared by the tools: options from a table, operands in
// order, and usage errors in one line.
#include "cli/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr cli_tool TOOL = {"tool", "\n"};

// Options without a letter get ids from 256 up, past the range of a one-byte character, so they
// cannot collide with a letter's id such as 'k' (107).
enum { OPT_JSON = 0x100, OPT_SIZE };

constexpr cli_option OPTIONS[] = {
    {'k', 'k', nullptr, true},
    {'q', 'q', "quiet", false},
    {OPT_JSON, 0, "json", false},
    {OPT_SIZE, 0, "size", true},
};

struct parsed {
    int status;
    std::vector<std::string> seen; // "id=arg" per option
    std::vector<std::string> operands;
    std::string err;
};

// args is taken by value because argv needs writable strings that live through the cli_parse call.
// The tool name goes in before any pointer is taken, since a later insert could move the strings
// and leave argv dangling.
parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tool");
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    // Ends argv with a null pointer, as main's argv ends; the count passed below leaves it out.
    argv.push_back(nullptr);
    parsed p;
    std::vector<const char *> operands;
    testing::internal::CaptureStderr();
    p.status = cli_parse(
        &TOOL, int(args.size()), argv.data(), OPTIONS,
        [&](int id, const char *arg) {
            // A null arg is recorded as nothing after the '=', so the flag --json shows up as
            // "256=".
            p.seen.push_back(std::to_string(id) + "=" + (arg ? arg : ""));
            return 0;
        },
        &operands);
    p.err = testing::internal::GetCapturedStderr();
    p.operands.assign(operands.begin(), operands.end());
    return p;
}

TEST(Args, OptionsAndOperandsInOrder) {
    // An operand does not end the options: -k after img still takes key. 4096 stays an operand
    // because --json takes no argument, and -x is one because it follows "--".
    parsed p = parse({"img", "-k", "key", "--json", "4096", "-q", "--size=1M", "--", "-x"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.seen, (std::vector<std::string>{"107=key", "256=", "113=", "257=1M"}));
    EXPECT_EQ(p.operands, (std::vector<std::string>{"img", "4096", "-x"}));
}

TEST(Args, WrongOptionsAreOneLineUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"img", "-x"}, "tool: unknown option '-x' (see tool --help)\n"},
        {{"-qz", "img"}, "tool: unknown option '-z' (see tool --help)\n"},
        {{"--jsno", "img"}, "tool: unknown option '--jsno' (see tool --help)\n"},
        {{"--jsno=1"}, "tool: unknown option '--jsno' (see tool --help)\n"},
        {{"--json=yes"}, "tool: option '--json' takes no argument (see tool --help)\n"},
        {{"img", "-k"}, "tool: option '-k' needs an argument (see tool --help)\n"},
        {{"--size"}, "tool: option '--size' needs an argument (see tool --help)\n"},
        // The name as the terminal shows it.
        {{"--\x1b[2J"}, "tool: unknown option '--\\x1b[2J' (see tool --help)\n"},
        {{"-\x07"}, "tool: unknown option '-\\x07' (see tool --help)\n"},
    };
    for (const Case &c : cases) {
        parsed p = parse(c.args);
        EXPECT_EQ(p.status, 1) << c.err;
        EXPECT_EQ(p.err, c.err);
    }
}

} // namespace
