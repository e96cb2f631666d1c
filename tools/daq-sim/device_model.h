// The simulated device's command side: login, the configuration commands and
// the settings they leave behind. No I/O: a request envelope goes in, the
// reply (and whether acquisition is to start or stop) comes out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"

namespace daq_sim {

struct DeviceSettings {
    double buffer = 0.0;
    int32_t basic_mode = 0;
    int32_t sample_a = 0;
    int32_t sample_b = 0;
    std::array<bool, kChannels> enabled{};
    std::array<int32_t, kChannels> sample_mode{};
    std::array<int32_t, kChannels> iepe{};
    std::array<int32_t, kChannels> coupling{};
    std::array<int32_t, kChannels> voltage_current{};
    std::vector<int32_t> io_config; // per wire port (0-based)
    std::vector<int32_t> io_value;
    int32_t trigger_value = 0;
    std::vector<int32_t> trigger_active;
};

class DeviceModel {
  public:
    enum class Power { Unchanged, On, Off };

    struct Result {
        bool reply = true; // false: the envelope is unreadable, nothing is answered
        int type = 0;
        int code = 0;
        std::optional<int32_t> value;
        Power power = Power::Unchanged;
        std::string note; // what happened, for the log
    };

    DeviceModel(std::string username, std::string password, unsigned io_ports);

    // Handles one request envelope of the current session.
    Result handle(std::string_view envelope);

    // A new client pair: not logged in, acquisition off. Settings stay.
    void begin_session();
    bool logged_in() const { return logged_in_; }
    bool acquiring() const { return acquiring_; }
    const DeviceSettings &settings() const { return settings_; }
    // Enabled channels in ascending order.
    std::vector<unsigned> enabled_channels() const;
    unsigned io_ports() const { return io_ports_; }

  private:
    Result login(const std::string &params);
    Result command(int type, const std::string &params);

    std::string username_;
    std::string password_;
    unsigned io_ports_;
    bool logged_in_ = false;
    bool acquiring_ = false;
    DeviceSettings settings_;
};

} // namespace daq_sim
