// One option parser for the tools: each program declares its options as a
// table and hands every option seen to one function of its own. Unknown
// options and options without their argument are usage errors.
#ifndef CLI_ARGS_H
#define CLI_ARGS_H

#include "cli/messages.h"

#include <functional>
#include <span>
#include <vector>

// One option of a program: a short letter, a long name, or both.
struct cli_option {
    int id;                // what the handler receives: the letter itself for a short option
    char letter;           // 0 for a long option only
    const char *long_name; // nullptr for a short option only
    bool has_arg;
};

// How the parser reports a wrong option.
enum class cli_report {
    // The system's option parser writes its own line, prefixed with argv[0].
    standard,
    // One line in the tools' style: "<name>: unknown option '--jsno' (see
    // <name> --help)".
    one_line,
};

// Called with the id of each option seen and its argument (nullptr when it
// takes none). Returns 0 to go on, or nonzero after reporting a usage error
// of its own.
using cli_handler = std::function<int(int id, const char *arg)>;

// Parses argv[1..] against `options`, in the order given (options may come
// before, between and after the other arguments; "--" ends them). The
// arguments that are not options go to `operands`, in order. Returns 0, or 1
// when an option is unknown or misses its argument (reported as `report`
// says) or the handler refused one.
int cli_parse(const cli_tool *tool, int argc, char **argv, std::span<const cli_option> options,
              const cli_handler &handler, std::vector<const char *> *operands,
              cli_report report = cli_report::one_line);

#endif
