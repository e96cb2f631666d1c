// What a daq-acquire run is asked to do: the command line, checked and read
// into one plain struct. Nothing here talks to the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel_setup.h"
#include "daq_sdk.h"
#include "daq_sdk_ext.h"
#include "capture/trigger_options.h"
#include "sinks/recording.h"

namespace daq_acquire {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLoss = 3;    // the run went as asked, but records were dropped or are missing
constexpr int kExitStorage = 4; // stopped for the files: free space below --min-free, or a write failed
constexpr int kExitInterrupted = 130;

// The smallest queue worth having: one data packet of the simulator's
// default size (16 frames) must fit, or records are dropped within a packet.
constexpr uint32_t kMinCapacity = 16;

// A value for some channels, from "VALUE:CHANNELS" ("on:0-3", "2:all").
struct ChannelSetting {
    int32_t value = 0;
    std::vector<unsigned> channels;
};

struct Options {
    std::string host = "127.0.0.1";
    int32_t port = 25556;
    std::string user = "daq";
    std::string password_env = "DAQ_PASSWORD";
    std::string channels_text = "all";
    std::vector<unsigned> channels;
    uint64_t records = 0;  // per channel; 0: no limit
    double seconds = -1.0; // < 0: not given
    uint32_t batch = 64;
    uint32_t capacity = DAQ_MAX_RECORDS;
    std::string output = ".";
    std::string library_log = "daq_sdk.log";
    double idle_timeout = 10.0;
    bool no_progress = false;
    bool fail_on_loss = false;
    bool allow_loss = false;
    // Free bytes the output's file system keeps; the run stops before less
    // is left. Unset: 1 GB or 2 % of the file system, whichever is less.
    std::string min_free_text;
    std::optional<uint64_t> min_free;
    bool continue_on_write_error = false;
    double drain_limit = 30.0;    // seconds after the power off for the data connection to go quiet
    double status_interval = 60.0; // seconds between status lines when standard error is no terminal
    // Device settings, sent before acquisition starts.
    std::vector<std::string> iepe_texts, coupling_texts, voltage_current_texts, sample_mode_texts;
    std::vector<ChannelSetting> iepe, coupling, voltage_current, sample_mode;
    std::string mode_ab_text;
    std::string buffer_text;
    // What the run writes: the library's dump files (hex) and recordings of
    // our own formats, the channel setup, the declared rate and rotation.
    std::vector<std::string> format_texts;
    bool hex = true;
    std::vector<RecordingFormat> recordings;
    std::string setup_path;
    daq_tools::ChannelSetup setup;
    std::optional<double> rate;
    std::string rotate_text;
    RotationRule rotation;
    bool compress = false; // h5: shuffle and deflate the samples and the record table
    // Publishing (--publish) and the common start of a fleet.
    std::string publish_url;
    std::string device_name; // topic level of this device; default: the host as given
    std::string mqtt_password_env = "DAQ_MQTT_PASSWORD";
    std::string mqtt_cafile, mqtt_capath, mqtt_certfile, mqtt_keyfile;
    uint32_t mqtt_queue = 1000;
    // Connect again when the device drops the connection, and go on in the same run.
    bool reconnect = false;
    bool wait_for_start = false;
    bool stop_when_input_ends = false;
    // Triggered capture: the texts, and the library's settings when --trigger is given.
    TriggerTexts trigger;
    std::optional<daq_capture_config> capture;
};

// "VALUE:CHANNELS" with VALUE on/off (switch_value) or a whole number from
// min to max; "" when good, else the sentence that explains it.
std::string parse_channel_setting(const std::string &text, bool switch_value, int64_t min, int64_t max,
                                  ChannelSetting &out);

// Reads the command line into opt. Gives an exit code when the program is
// to end now (help or version shown: 0; bad arguments: 2, explained on
// standard error), nothing when the run is to go ahead.
std::optional<int> parse_options(int argc, char **argv, Options &opt);

// A usage error: the sentence and a hint on standard error; gives 2.
int usage_error(const std::string &sentence);

std::string tool_version();

} // namespace daq_acquire
