// Shared pieces of the fuzz targets: the oracle's own reading of a data
// frame, a socket pair standing in for a device connection, and the check
// that stops a run with a message when an oracle disagrees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "daq_sdk.h"

namespace daq_fuzz {

// Prints what differed and aborts, so that libFuzzer keeps the input.
[[noreturn]] void oracle_failed(const char *what);
inline void expect(bool holds, const char *what) {
    if (!holds) oracle_failed(what);
}

// The records a frame holds, read straight from the frame layout: two
// big-endian head words, then six blocks of sixteen little-endian words.
// A block's first word names the channel (bits 24-26: 0-5, bit 28: second
// half); a name of 6 or 7 ends the frame. Words with bits 29 and 31 clear
// are samples (low 24 bits); a block without samples gives no record.
std::vector<daq_channel_record> records_of_frame(const uint8_t *frame, uint32_t sequence);

// The sequence value a packet of this kind gets: kind 3 alternates the run
// markers 0xFFFF and 0xFFFE, kinds 1 and 2 count 0 to 0xFFFD and wrap.
uint32_t sequence_after(uint32_t counter, uint8_t kind);

// Sends the library's log lines (standard output) to /dev/null: at every
// input they would flood the fuzzer's output.
void silence_library_log();

bool same_record(const daq_channel_record &a, const daq_channel_record &b);

// A connected pair of stream sockets: `library` is handed to the code under
// test, `device` plays the peer.
struct socket_pair {
    int library = -1;
    int device = -1;
    socket_pair();
    ~socket_pair();
    socket_pair(const socket_pair &) = delete;
    socket_pair &operator=(const socket_pair &) = delete;
    // Writes everything the device sends, then ends its sending side, so
    // that the library reads the bytes and then the end of the stream.
    void device_sends(const uint8_t *data, size_t size);
    // Everything the library has sent so far (without waiting).
    std::vector<uint8_t> device_receives();
    // Reads what the library sends on a thread of its own while the code
    // under test runs, as a device would: a library whose sends go unread
    // rightly gives up after its send time limit.
    void device_starts_reading();
    // Ends the library's sending side and returns everything it sent.
    std::vector<uint8_t> device_stops_reading();

  private:
    std::thread reader_;
    std::vector<uint8_t> read_;
};

} // namespace daq_fuzz
