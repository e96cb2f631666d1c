// The device side of a daq-acquire run (see session.h).
#include "run/session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli_values.h"
#include "host_address.h"
#include "interrupt.h"
#include "password_prompt.h"
#include "terminal.h"
#include "failure_texts.h"

namespace daq_acquire {

using daq_tools::Target;
using daq_tools::command_failure;

using daq_tools::interrupt_count;

std::optional<int> prepare_login(const Options &opt, Login &login) {
    std::string reason;
    if (!daq_tools::resolve_ipv4(daq_tools::trim(opt.host), login.address, reason)) {
        std::fprintf(stderr,
                     "daq-acquire: cannot find the device '%s': %s. Check the host name or give its IPv4 "
                     "address (--host 192.168.1.10).\n",
                     opt.host.c_str(), reason.c_str());
        return kExitFailure;
    }
    login.target = Target{opt.host == login.address ? login.address : opt.host + " (" + login.address + ")", opt.port,
                          opt.user, "the password in " + opt.password_env};
    if (const char *env = std::getenv(opt.password_env.c_str()); env != nullptr) {
        login.password = env;
        if (login.password.empty())
            return usage_error("the environment variable " + opt.password_env +
                               " is empty; set it to the "
                               "device's password.");
    } else if (daq_tools::is_terminal(daq_tools::Stream::input)) {
        login.target.password_source = "the password typed at the prompt";
        if (!daq_tools::read_password("Password for " + opt.user + "@" + opt.host + ": ", login.password)) {
            std::fprintf(stderr, "daq-acquire: no password entered.\n");
            return interrupt_count() > 0 ? kExitInterrupted : kExitUsage;
        }
        if (login.password.empty()) return usage_error("the password is empty.");
    } else {
        return usage_error("no password: set the environment variable " + opt.password_env +
                           ", or run on a terminal to be asked for it.");
    }
    return std::nullopt;
}

int32_t Session::connect(const std::string &address, int32_t port, const std::string &user, std::string &password) {
    int32_t rc = daq_connect(address.c_str(), port, user.c_str(), password.c_str(), &handle_);
    std::fill(password.begin(), password.end(), '\0');
    return rc;
}

void Session::disconnect() { daq_disconnect(&handle_); }

void Session::keep_login(const std::string &address, int32_t port, const std::string &user,
                         const std::string &password) {
    forget_login();
    // Built in place: no temporary copy of the password is left behind unwiped.
    kept_.emplace();
    kept_->address = address;
    kept_->port = port;
    kept_->user = user;
    kept_->password = password;
}

int32_t Session::connect_again() {
    if (!kept_) return DAQ_ERR_LOGIN;
    return daq_connect(kept_->address.c_str(), kept_->port, kept_->user.c_str(), kept_->password.c_str(), &handle_);
}

void Session::forget_login() {
    if (!kept_) return;
    std::fill(kept_->password.begin(), kept_->password.end(), '\0');
    kept_.reset();
}

bool Session::send(const std::string &call, std::vector<std::pair<std::string, int64_t>> arguments, int32_t status,
                   const std::string &action, std::vector<std::string> &errors) {
    {
        std::lock_guard<std::mutex> lock(record_mu_);
        if (!record_frozen_) record_.settings.push_back({call, std::move(arguments), status});
    }
    if (status == DAQ_OK) return true;
    errors.push_back(command_failure(action, status, target_));
    return false;
}

void Session::freeze_record() {
    std::lock_guard<std::mutex> lock(record_mu_);
    record_frozen_ = true;
}

bool Session::power_on(std::vector<std::string> &errors) {
    return send("daq_power_config", {{"daq_status", 1}}, daq_power_config(1, &handle_),
                "starting acquisition (power on)", errors);
}

bool Session::power_off(std::vector<std::string> &errors) {
    return send("daq_power_config", {{"daq_status", 0}}, daq_power_config(0, &handle_),
                "stopping acquisition (power off)", errors);
}

bool Session::power_on_sent() {
    std::lock_guard<std::mutex> lock(record_mu_);
    return power_on_sent_unlocked();
}

bool Session::power_on_sent_unlocked() const {
    for (auto it = record_.settings.rbegin(); it != record_.settings.rend(); ++it)
        if (it->call == "daq_power_config")
            return !it->arguments.empty() && it->arguments.front().second == 1;
    return false;
}

} // namespace daq_acquire
