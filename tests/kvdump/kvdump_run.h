// Runs the built kvdump program as a user would and captures what it prints.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kvtest {

struct run_result {
    std::string out;
    std::string err;
    int status; // exit status, or -1 when the program did not exit normally
};

// Runs the program with the given arguments (argv[0] is the program path).
// Standard output goes to stdout_path when one is given.
run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &stdout_path = "");

// Runs the program with its standard output on a pseudo-terminal whose output
// processing is off, so that out holds exactly the bytes the program wrote.
run_result run_on_terminal(const std::string &program, const std::vector<std::string> &args);

// A temporary directory removed with its contents.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// What print(out) writes to a stream, as a string.
template <class F> std::string captured(F print) {
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    print(out);
    fclose(out);
    std::string s(text, len);
    free(text);
    return s;
}

} // namespace kvtest
