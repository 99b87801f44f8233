// Message lines of the tools.
#include "cli/messages.h"

#include "cli/text.h"

#include <cstdio>
#include <string>

#ifndef CLI_VERSION
#define CLI_VERSION "unknown"
#endif

// Builds each message on standard error from several stdio writes: the name, the caller's
// formatted text, then the tool's line ending. cli_error, and through it cli_summary, ends up in
// cli_verror; the file and usage forms write their own line because they put text around the
// caller's. `args` is used up here, and the caller still owes the va_end.
void cli_verror(const cli_tool *tool, const char *format, va_list args) {
    fprintf(stderr, "%s: ", tool->name);
    vfprintf(stderr, format, args);
    fputs(tool->eol, stderr);
}

void cli_error(const cli_tool *tool, const char *format, ...) {
    va_list args;
    va_start(args, format);
    cli_verror(tool, format, args);
    va_end(args);
}

void cli_file_error(const cli_tool *tool, const char *file, const char *format, ...) {
    // The file name is an argument, not part of the format, so a '%' in it is not read as a
    // conversion.
    fprintf(stderr, "%s: %s: ", tool->name, printable(std::string(file)).c_str());
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputs(tool->eol, stderr);
}

int cli_usage_error(const cli_tool *tool, const char *format, ...) {
    fprintf(stderr, "%s: ", tool->name);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, " (see %s --help)%s", tool->name, tool->eol);
    return 1;
}

namespace {

const char *plural(uint64_t n, const char *one, const char *more) {
    // Zero takes the plural: 0 files, 1 file, 2 files.
    return n == 1 ? one : more;
}

} // namespace

void cli_summary(const cli_tool *tool, const char *done, uint64_t dirs, uint64_t files,
                 uint64_t bytes, double seconds) {
    cli_error(tool, "%llu %s, %llu %s, %llu %s %s in %.2f s", static_cast<unsigned long long>(dirs),
              plural(dirs, "directory", "directories"), static_cast<unsigned long long>(files),
              plural(files, "file", "files"), static_cast<unsigned long long>(bytes),
              plural(bytes, "byte", "bytes"), done, seconds);
}

void cli_print_version(const cli_tool *tool) {
    printf("%s %s\n", tool->name, CLI_VERSION);
}
