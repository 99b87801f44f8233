#include "kvdump_run.h"

#include "kv_image_builder.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtest {

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/kvdump_test_XXXXXX";
    const char *made = mkdtemp(tmpl);
    path = made ? made : "";
}

temp_dir::~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &stdout_path) {
    temp_dir dir;
    const std::string out_path = stdout_path.empty() ? dir.file("out") : stdout_path;
    const std::string err_path = dir.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    run_result r{"", "", -1};
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
            r.status = WEXITSTATUS(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (stdout_path.empty()) {
        const auto out = read_file(out_path);
        r.out.assign(out.begin(), out.end());
    }
    const auto err = read_file(err_path);
    r.err.assign(err.begin(), err.end());
    return r;
}

} // namespace kvtest
