// Child processes for the tool tests (see child_process.h).
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "test_env.h"

extern char **environ;

namespace daq_test {

ChildProcess::ChildProcess(const Spec &spec) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::map<std::string, std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto &[name, value] : spec.env) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
    std::vector<std::string> env_text;
    for (const auto &[name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{spec.program};
    argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, spec.stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd >= 0 ? spec.stderr_fd : err_pipe[1], 2);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    // The child starts with default signal handling, whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    int rc = ::posix_spawn(&pid_, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        pid_ = -1;
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    out_thread_ = std::thread([this, out_fd] { drain(out_fd, out_); });
    if (spec.stderr_fd >= 0) ::close(err_fd);
    else err_thread_ = std::thread([this, err_fd] { drain(err_fd, err_); });
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && running()) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::milliseconds(10000));
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
}

void ChildProcess::drain(int fd, std::string &into) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        into.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
}

std::string ChildProcess::out() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

std::string ChildProcess::err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
}

bool ChildProcess::wait_for(const std::string &text, const std::string &which, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mu_);
            return (which == "out" ? out_ : err_).find(text) != std::string::npos;
        },
        timeout, std::chrono::milliseconds(5));
}

bool ChildProcess::wait_for_out(const std::string &text, std::chrono::milliseconds timeout) {
    return wait_for(text, "out", timeout);
}

bool ChildProcess::wait_for_err(const std::string &text, std::chrono::milliseconds timeout) {
    return wait_for(text, "err", timeout);
}

void ChildProcess::send_signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    wait_until([this] { return !running(); }, timeout, std::chrono::milliseconds(5));
    if (status_) {
        // The child has gone: its pipes end once every grandchild holding them has too.
        if (out_thread_.joinable()) out_thread_.join();
        if (err_thread_.joinable()) err_thread_.join();
    }
    return status_;
}

SimProcess::SimProcess(std::vector<std::string> extra_args, const std::string &password) : password_(password) {
    for (uint32_t attempt = 0; attempt < 8; ++attempt) {
        host_ = unique_loopback_address(attempt);
        if (start_on_host(extra_args)) return;
    }
}

SimProcess::SimProcess(const std::string &host, std::vector<std::string> extra_args, const std::string &password)
    : host_(host), password_(password) {
    start_on_host(extra_args);
}

bool SimProcess::start_on_host(const std::vector<std::string> &extra_args) {
    ChildProcess::Spec spec;
    spec.program = DAQ_SIM_PATH;
    spec.args = {"--address", host_, "--user", kUser};
    spec.args.insert(spec.args.end(), extra_args.begin(), extra_args.end());
    spec.env["DAQ_SIM_PASSWORD"] = password_;
    child_ = std::make_unique<ChildProcess>(spec);
    if (!child_->started()) return true;
    bool seen = wait_until(
        [&] { return child_->err().find("listening on") != std::string::npos || !child_->running(); },
        std::chrono::milliseconds(10000), std::chrono::milliseconds(2));
    if (seen && child_->err().find("listening on") != std::string::npos) {
        listening_ = true;
        return true;
    }
    std::optional<int> code = child_->wait_exit(std::chrono::milliseconds(5000));
    return code != 3; // anything but "address in use" will not get better
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        ++count;
    return count;
}

} // namespace daq_test
