// How the tools speak to their user: every line on standard error begins
// with the program's name, then the file it is about (when there is one),
// then the reason: "trelvik-pack: site/a.bin: Permission denied".
#ifndef CLI_MESSAGES_H
#define CLI_MESSAGES_H

#include <cstdarg>
#include <cstdint>

// A program's name as its lines begin with it, and how they end: trelvik's
// lines end in CR LF, the other programs' in LF.
struct cli_tool {
    const char *name;
    const char *eol;
};

// Writes "<name>: <message><eol>" on standard error.
void cli_error(const cli_tool *tool, const char *format, ...) __attribute__((format(printf, 2, 3)));
void cli_verror(const cli_tool *tool, const char *format, va_list args);

// Writes "<name>: <file>: <message><eol>" on standard error; the file name
// is written as printable text (text.h), so a hostile name cannot drive the
// terminal.
void cli_file_error(const cli_tool *tool, const char *file, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// A command line that cannot be run: writes "<name>: <message> (see <name>
// --help)<eol>" on standard error and returns 1, the status of a usage error.
int cli_usage_error(const cli_tool *tool, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The summary line of -v: "<name>: 2 directories, 1 file, 6 bytes <done> in
// 0.01 s<eol>" on standard error.
void cli_summary(const cli_tool *tool, const char *done, uint64_t dirs, uint64_t files,
                 uint64_t bytes, double seconds);

// Writes "<name> <version>\n" on standard output, the version of the
// project the tools belong to.
void cli_print_version(const cli_tool *tool);

#endif
