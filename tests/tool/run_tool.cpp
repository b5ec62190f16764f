#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool_paths.h"

namespace ostrel::test {

namespace {

// argv for the child: the wrapper's words (if any), the tool, the arguments.
std::vector<std::string> command(const std::vector<std::string> &args) {
    std::vector<std::string> argv;
    for (const char *w : kToolWrapper)
        if (*w != '\0') argv.push_back(w);
    argv.push_back(kToolPath);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

pid_t spawn(const std::vector<std::string> &args, int *in, int *out, int *err) {
    int pin[2], pout[2], perr[2];
    if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0) return -1;
    const std::vector<std::string> argv_s = command(args);
    std::vector<char *> argv;
    for (const std::string &a : argv_s) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pin[0], STDIN_FILENO);
        dup2(pout[1], STDOUT_FILENO);
        dup2(perr[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    *in = pin[1];
    *out = pout[0];
    *err = perr[0];
    return pid;
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::chrono::milliseconds wait_limit() { return std::chrono::milliseconds(kToolWrapper[0][0] != '\0' ? 300000 : 60000); }

ToolProcess::ToolProcess(const std::vector<std::string> &args, const std::string &input) {
    int in = -1;
    pid_ = spawn(args, &in, &out_, &err_);
    if (in < 0) return;
    // The inputs are small: they fit the pipe before the tool reads them.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(in, input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(in);  // standard input at its end
}

ToolProcess::~ToolProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

// Reads what is there within |timeout_ms|; false when both streams ended.
bool ToolProcess::pump(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    const int rc = poll(fds, 2, timeout_ms);
    if (rc <= 0) return rc < 0 ? errno == EINTR : true;
    int *fd[2] = {&out_, &err_};
    std::string *to[2] = {&run_.out, &run_.err};
    for (int i = 0; i < 2; ++i) {
        if (*fd[i] < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(*fd[i], buf, sizeof buf);
        if (n > 0) {
            to[i]->append(buf, static_cast<size_t>(n));
        } else {
            close(*fd[i]);
            *fd[i] = -1;
        }
    }
    return out_ >= 0 || err_ >= 0;
}

bool ToolProcess::wait_for_err(const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + wait_limit();
    while (run_.err.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || !pump(100)) return run_.err.find(text) != std::string::npos;
    }
    return true;
}

ToolRun ToolProcess::finish() {
    const auto deadline = std::chrono::steady_clock::now() + wait_limit();
    while (pump(100)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            run_.err += "\n[killed: the tool did not finish in time]";
            break;
        }
    }
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) run_.exit = exit_code(status);
    pid_ = -1;
    return run_;
}

ToolRun run_tool(const std::vector<std::string> &args, const std::string &input) {
    return ToolProcess(args, input).finish();
}

}  // namespace ostrel::test
