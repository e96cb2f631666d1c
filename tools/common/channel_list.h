// Channel numbers written as a compact list ("0-3,6,8-11"), as both programs
// show them in their log and report lines.
#pragma once

#include <string>
#include <vector>

inline std::string format_channel_list(const std::vector<unsigned> &channels) {
    std::string out;
    for (size_t i = 0; i < channels.size();) {
        size_t j = i;
        while (j + 1 < channels.size() && channels[j + 1] == channels[j] + 1) ++j;
        if (!out.empty()) out += ",";
        out += std::to_string(channels[i]);
        if (j > i) out += "-" + std::to_string(channels[j]);
        i = j + 1;
    }
    return out;
}
