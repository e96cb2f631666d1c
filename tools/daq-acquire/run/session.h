// The device side of a run: finding the device and the password, the one
// connection, every configuration call sent (each recorded with its status
// for run.json), and the hooks that run between configuring the device and
// switching acquisition on.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/acquire_report.h"
#include "daq_sdk.h"
#include "run/options.h"
#include "run/run_record.h"
#include "failure_texts.h"

namespace daq_acquire {

// Where the run connects to and how it logs in.
struct Login {
    std::string address; // dotted-decimal IPv4 of opt.host
    daq_tools::Target target;       // for the failure sentences
    std::string password;
};

// Resolves the host and gets the password (environment or prompt). An exit
// code when the run cannot go on (explained on standard error).
std::optional<int> prepare_login(const Options &opt, Login &login);

// One connection to the device. Every call sent goes into the run record.
class Session {
  public:
    Session(const daq_tools::Target &target, RunRecord &record) : target_(target), record_(record) {}
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    ~Session() { forget_login(); }

    // daq_connect; the password is wiped afterwards. The library's status.
    int32_t connect(const std::string &address, int32_t port, const std::string &user, std::string &password);
    void disconnect();

    // For --reconnect: keeps a copy of the login for the run, so that a
    // connection the device dropped can be made again without asking anyone.
    // The copy stays in this process's memory until forget_login() (at the
    // end of the run, and in the destructor), which wipes it.
    void keep_login(const std::string &address, int32_t port, const std::string &user, const std::string &password);
    // daq_connect again with the kept login; DAQ_ERR_LOGIN when none is kept.
    int32_t connect_again();
    void forget_login();

    // Records one call that was sent and its status; on failure adds the
    // sentence naming action to errors.
    bool send(const std::string &call, std::vector<std::pair<std::string, int64_t>> arguments, int32_t status,
              const std::string &action, std::vector<std::string> &errors);

    // From now on the calls sent are no longer recorded: the run record is being finished while a thread
    // left behind in the library may still send.
    void freeze_record();

    // Switches acquisition on (recorded); false with the sentence on failure.
    bool power_on(std::vector<std::string> &errors);
    // Switches acquisition off (recorded); false with the sentence on failure.
    bool power_off(std::vector<std::string> &errors);
    // Whether a power on was sent last of the power calls.
    bool power_on_sent();
    // The same, for a caller that holds record_mutex().
    bool power_on_sent_unlocked() const;

    const daq_handle &handle() const { return handle_; }
    const daq_tools::Target &target() const { return target_; }
    // Guards the run record's settings, which send() appends to: held by
    // whoever reads them while another thread may be sending.
    std::mutex &record_mutex() { return record_mu_; }

  private:
    std::mutex record_mu_;
    bool record_frozen_ = false; // guarded by record_mu_
    daq_handle handle_{};
    struct KeptLogin {
        std::string address, user, password;
        int32_t port = 0;
    };
    std::optional<KeptLogin> kept_;
    const daq_tools::Target &target_;
    RunRecord &record_;
};

// The device settings of opt and the channel switches (selected channels
// on, the others off), in their fixed order. False on the first failure
// (sentence in errors) or on an interrupt (errors left empty).
bool send_device_settings(Session &session, const Options &opt, std::vector<std::string> &errors);

// Something that must happen after the device is configured and before
// acquisition is switched on, such as waiting for a common start signal.
class PreStartHook {
  public:
    virtual ~PreStartHook() = default;
    // Returns once acquisition may start (true), on failure (false with the
    // sentence in errors), or soon after an interrupt (false, errors empty).
    virtual bool before_power_on(Session &session, std::vector<std::string> &errors) = 0;
};

} // namespace daq_acquire
