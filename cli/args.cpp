// The option parser shared by the tools, over getopt_long.
#include "cli/args.h"

#include "cli/text.h"

#include <cstring>
#include <getopt.h>
#include <string>

namespace {

// The option as the user wrote it, for a message: a long option without
// its "=value", or a short one by its letter; as printable text.
std::string option_text(char **argv, int letter) {
    const char *arg = argv[optind - 1];
    if (strncmp(arg, "--", 2) == 0) {
        return printable(std::string_view(arg, strcspn(arg, "=")));
    }
    return printable(std::string("-") + static_cast<char>(letter));
}

} // namespace

int cli_parse(const cli_tool *tool, int argc, char **argv, std::span<const cli_option> options,
              const cli_handler &handler, std::vector<const char *> *operands, cli_report report) {
    // Leading ':': a missing argument is told apart from an unknown option.
    // Leading '-': operands come in order, as option 1.
    std::string letters = report == cli_report::one_line ? "-:" : "-";
    std::vector<option> longs;
    for (const cli_option &o : options) {
        if (o.letter) {
            letters += o.letter;
            if (o.has_arg) {
                letters += ':';
            }
        }
        if (o.long_name) {
            longs.push_back(
                {o.long_name, o.has_arg ? required_argument : no_argument, nullptr, o.id});
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    opterr = report == cli_report::standard;
    optind = 0; // a full reset, so that the parser can run more than once in a process
    int status = 0;
    int c;
    while ((c = getopt_long(argc, argv, letters.c_str(), longs.data(), nullptr)) != -1) {
        if (c == 1) {
            operands->push_back(optarg);
            continue;
        }
        if (c == '?' || c == ':') {
            if (report == cli_report::one_line) {
                std::string name = option_text(argv, optopt);
                if (c == ':') {
                    cli_usage_error(tool, "option '%s' needs an argument", name.c_str());
                } else if (optopt && strncmp(argv[optind - 1], "--", 2) == 0) {
                    cli_usage_error(tool, "option '%s' takes no argument", name.c_str());
                } else {
                    cli_usage_error(tool, "unknown option '%s'", name.c_str());
                }
                return 1;
            }
            // The system's parser has said what is wrong; the rest of the
            // line is still read, as that parser's users expect, but the
            // command line is not run.
            status = 1;
            continue;
        }
        if (handler(c, optarg) != 0) {
            return 1;
        }
    }
    for (int i = optind; i < argc; i++) {
        operands->push_back(argv[i]);
    }
    return status;
}
