// The simulated device's command handling and settings.
#include "device_model.h"

#include <cstdio>

namespace daq_sim {

namespace {

// Compares without an early exit, so the time taken does not tell how much
// of a password matched.
bool same_secret(const std::string &a, const std::string &b) {
    size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        diff |= x ^ y;
    }
    return diff == 0;
}

bool is_switch(int32_t v) { return v == 0 || v == 1; }

} // namespace

DeviceModel::DeviceModel(std::string username, std::string password, unsigned io_ports)
    : username_(std::move(username)), password_(std::move(password)), io_ports_(io_ports) {
    settings_.enabled.fill(true);
    settings_.io_config.assign(io_ports_, 0);
    settings_.io_value.assign(io_ports_, 0);
    settings_.trigger_active.assign(io_ports_, 0);
}

void DeviceModel::begin_session() {
    logged_in_ = false;
    acquiring_ = false;
}

std::vector<unsigned> DeviceModel::enabled_channels() const {
    std::vector<unsigned> out;
    for (unsigned c = 0; c < kChannels; ++c)
        if (settings_.enabled[c]) out.push_back(c);
    return out;
}

DeviceModel::Result DeviceModel::handle(std::string_view envelope) {
    std::optional<Envelope> env = parse_envelope(envelope);
    if (!env) {
        Result r;
        r.reply = false;
        r.note = "unreadable request envelope, not answered";
        return r;
    }
    if (env->type == 1) return login(env->params);
    if (!logged_in_) {
        Result r;
        r.type = env->type;
        r.code = 400;
        r.note = "refused: not logged in";
        return r;
    }
    return command(env->type, env->params);
}

DeviceModel::Result DeviceModel::login(const std::string &params) {
    Result r;
    r.type = 1;
    std::optional<Credentials> c = parse_login_params(params);
    if (!c) {
        r.code = 400;
        r.note = "login refused: parameters are not {\"username\":...,\"password\":...}";
        return r;
    }
    bool user_ok = c->username == username_;
    bool password_ok = same_secret(c->password, password_);
    if (user_ok && password_ok) {
        logged_in_ = true;
        r.code = 200;
        r.note = "login accepted for user '" + c->username + "'";
    } else {
        r.code = 400;
        r.note = "login refused for user '" + c->username + "': " +
                 (user_ok ? "wrong password" : "unknown user name");
    }
    return r;
}

DeviceModel::Result DeviceModel::command(int type, const std::string &params) {
    Result r;
    r.type = type;
    r.code = 400;
    const char *tmpl = command_template(type);
    if (tmpl == nullptr) {
        r.note = "refused: unknown command type";
        return r;
    }
    std::optional<std::vector<double>> v = match_template(tmpl, params);
    if (!v) {
        r.note = std::string("refused: parameters do not match ") + tmpl;
        return r;
    }
    const std::vector<double> &x = *v;
    auto i32 = [&x](size_t k) { return static_cast<int32_t>(x[k]); };
    auto channel_ok = [&](size_t k) {
        if (x[k] < 0 || x[k] >= kChannels) {
            r.note = "refused: channel " + std::to_string(i32(k)) + " does not exist";
            return false;
        }
        return true;
    };
    auto port_ok = [&](size_t k, const char *what) {
        if (x[k] < 0 || x[k] >= io_ports_) {
            r.note = std::string("refused: ") + what + " " + std::to_string(i32(k)) + " does not exist (wire numbers 0 to " +
                     std::to_string(io_ports_ == 0 ? 0 : io_ports_ - 1) + ")";
            return false;
        }
        return true;
    };
    auto switch_ok = [&](size_t k, const char *what) {
        if (!is_switch(i32(k))) {
            r.note = std::string("refused: ") + what + " must be 0 or 1";
            return false;
        }
        return true;
    };
    DeviceSettings &s = settings_;
    switch (type) {
    case 2:
        s.buffer = x[0];
        s.basic_mode = i32(1);
        break;
    case 3: s.buffer = x[0]; break;
    case 4:
        if (!channel_ok(0)) return r;
        s.sample_mode[i32(0)] = i32(1);
        break;
    case 5: {
        if (!switch_ok(0, "daq_status")) return r;
        bool on = i32(0) == 1;
        if (on && !acquiring_) r.power = Power::On;
        if (!on && acquiring_) r.power = Power::Off;
        acquiring_ = on;
        break;
    }
    case 6:
        if (!channel_ok(0) || !switch_ok(1, "switch")) return r;
        s.enabled[i32(0)] = i32(1) == 1;
        break;
    case 7:
        if (!channel_ok(0) || !switch_ok(1, "iepe") || !switch_ok(2, "coupling") ||
            !switch_ok(3, "voltage_current"))
            return r;
        s.iepe[i32(0)] = i32(1);
        s.coupling[i32(0)] = i32(2);
        s.voltage_current[i32(0)] = i32(3);
        break;
    case 8:
        if (!channel_ok(0) || !switch_ok(1, "voltage_current")) return r;
        s.voltage_current[i32(0)] = i32(1);
        break;
    case 9:
        s.sample_a = i32(0);
        s.sample_b = i32(1);
        break;
    case 10:
        if (!port_ok(0, "I/O port")) return r;
        s.io_config[i32(0)] = i32(1);
        break;
    case 11:
        if (!port_ok(0, "I/O port")) return r;
        s.io_value[i32(0)] = i32(1);
        break;
    case 12:
        if (!port_ok(0, "I/O port")) return r;
        r.value = s.io_value[i32(0)];
        break;
    case 13: s.trigger_value = i32(0); break;
    case 14:
        if (!port_ok(0, "trigger line")) return r;
        s.trigger_active[i32(0)] = i32(1);
        break;
    default: return r;
    }
    r.code = 200;
    r.note = "accepted";
    return r;
}

} // namespace daq_sim
