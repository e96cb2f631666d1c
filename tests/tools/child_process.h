// Runs the built programs (daq-sim, daq-acquire) as child processes for the
// tool tests: arguments, environment, working directory, captured output,
// signals and exit status. A daq-sim child listens on the running test's own
// loopback address.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace daq_test {

class ChildProcess {
  public:
    struct Spec {
        std::string program;
        std::vector<std::string> args;
        // Variables set (or, with no value, removed) on top of this process's environment.
        std::map<std::string, std::optional<std::string>> env;
        std::string cwd;                     // empty: this process's working directory
        std::string stdin_path = "/dev/null";
        int stderr_fd = -1; // >= 0: the child's standard error goes there instead of being captured
    };

    explicit ChildProcess(const Spec &spec);
    ~ChildProcess(); // kills a child still running and reaps it
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Output captured so far.
    std::string out() const;
    std::string err() const;
    bool wait_for_out(const std::string &text, std::chrono::milliseconds timeout);
    bool wait_for_err(const std::string &text, std::chrono::milliseconds timeout);

    void send_signal(int sig);
    // Exit code, 128 + signal number when killed, or nothing on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();

  private:
    void drain(int fd, std::string &into);
    bool wait_for(const std::string &text, const std::string &which, std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mu_;
    std::string out_;
    std::string err_;
    std::thread out_thread_;
    std::thread err_thread_;
};

// daq-sim on a loopback address of the running test's own, data port 25556.
class SimProcess {
  public:
    static constexpr const char *kUser = "daq";
    explicit SimProcess(std::vector<std::string> extra_args = {}, const std::string &password = "sim-test-password");
    // daq-sim on the given address, as a device that restarts comes back where it was.
    SimProcess(const std::string &host, std::vector<std::string> extra_args, const std::string &password);

    bool ok() const { return child_ != nullptr && listening_; }
    const std::string &host() const { return host_; }
    int data_port() const { return 25556; }
    const std::string &password() const { return password_; }
    ChildProcess &process() { return *child_; }
    std::string log() const { return child_ ? child_->err() : ""; }
    bool wait_for_log(const std::string &text, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        return child_ && child_->wait_for_err(text, timeout);
    }

  private:
    // Starts daq-sim on host_; false when that address is in use.
    bool start_on_host(const std::vector<std::string> &extra_args);

    std::string host_;
    std::string password_;
    std::unique_ptr<ChildProcess> child_;
    bool listening_ = false;
};

// Lines of a text, without their line ends.
std::vector<std::string> split_lines(const std::string &text);
// How often needle occurs in text.
size_t count_of(const std::string &text, const std::string &needle);

} // namespace daq_test
