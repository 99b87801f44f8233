#include "kvdump_run.h"

#include "kv_image_builder.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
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

namespace {

// Starts the program with the given file actions; standard error goes to
// err_path. Returns the child's id, or -1.
pid_t spawn(const std::string &program, const std::vector<std::string> &args,
            posix_spawn_file_actions_t *actions, const std::string &err_path) {
    posix_spawn_file_actions_addopen(actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    return posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), environ) == 0 ? pid
                                                                                           : -1;
}

// The exit status of the child, or -1 when it did not exit normally.
int wait_for(pid_t pid) {
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus))
        return -1;
    return WEXITSTATUS(wstatus);
}

std::string read_text(const std::string &path) {
    const auto bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

} // namespace

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &stdout_path) {
    temp_dir dir;
    const std::string out_path = stdout_path.empty() ? dir.file("out") : stdout_path;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    run_result r{"", "", -1};
    r.status = wait_for(spawn(program, args, &actions, dir.file("err")));
    posix_spawn_file_actions_destroy(&actions);
    if (stdout_path.empty())
        r.out = read_text(out_path);
    r.err = read_text(dir.file("err"));
    return r;
}

run_result run_on_terminal(const std::string &program, const std::vector<std::string> &args) {
    run_result r{"", "", -1};
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return r;
    // Only the child's standard output stays open on the terminal across exec.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    const char *name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    const int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios mode;
    if (slave >= 0 && tcgetattr(slave, &mode) == 0) {
        mode.c_oflag &= ~tcflag_t(OPOST); // no "\r\n" for "\n"
        tcsetattr(slave, TCSANOW, &mode);
        temp_dir dir;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, slave, 1);
        const pid_t pid = spawn(program, args, &actions, dir.file("err"));
        posix_spawn_file_actions_destroy(&actions);
        // Once the child has gone, the last slave descriptor closes and a
        // read of the master ends with EIO after the buffered bytes.
        close(slave);
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                r.out.append(buf, size_t(n));
        r.status = wait_for(pid);
        r.err = read_text(dir.file("err"));
    } else if (slave >= 0) {
        close(slave);
    }
    close(master);
    return r;
}

} // namespace kvtest
