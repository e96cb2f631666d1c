// run.json's members for the channel setup, the time base and the
// recordings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "channel_setup.h"
#include "sinks/record_batch.h"
#include "sinks/recording_sink.h"

namespace daq_acquire {

std::string channel_setup_json(const daq_tools::ChannelSetup &setup);
std::string gaps_json(const std::vector<Gap> &gaps);
// A gap's cause as JSON members after others (", \"cause\": ..., \"estimated\": ..., \"seconds\": ...").
std::string gap_cause_members(const Gap &gap);
std::string recordings_json(const std::vector<const RecordingSink *> &sinks);
// The sentence when the declared rate is more than 1 % off the measured one, else "".
std::string rate_warning(std::optional<double> declared, const MeasuredRate &measured);

} // namespace daq_acquire
