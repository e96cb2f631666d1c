// Per-test environment helpers: a loopback address of the test's own, a
// temporary working directory, polling waits, and builders for the bytes a
// device sends (packet headers, reply packets, data frames).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace daq_test {

using bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// An address in 127.0.0.0/8 derived from key and attempt: never 127.0.0.0 or
// 127.0.0.1, never ending in .0 or .255. The same inputs give the same address.
std::string loopback_address_for(const std::string &key, uint32_t attempt);

// The address for the running gtest test (its full name is the key). Tests run
// in parallel, one process each; a caller whose bind fails with EADDRINUSE
// retries with the next attempt.
std::string unique_loopback_address(uint32_t attempt = 0);

// Seconds from start until now.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Full name of the running gtest test ("Suite.Name"), or "no-test".
std::string current_test_name();

// Creates a fresh directory under $TMPDIR (or the system's temporary
// directory) and makes it the working directory;
// on destruction goes back and removes it with everything inside.
class ScopedWorkDir {
  public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    ScopedWorkDir(const ScopedWorkDir &) = delete;
    ScopedWorkDir &operator=(const ScopedWorkDir &) = delete;

    const std::string &path() const { return path_; }
    // Names of the regular files in the directory, sorted.
    std::vector<std::string> files() const;
    // Whole content of a file in the directory ("" when missing), byte for byte.
    std::string read_file(const std::string &name) const;
    // The same read as text: on Windows CR LF line ends read back as "\n".
    std::string read_text(const std::string &name) const;

  private:
    std::string path_;
    std::string previous_;
};

// Captures what the process writes to standard output (the library's log
// lines) from construction until text() is called. Flushes stdout on both ends.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture(); // ends the capture if text() was not called
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    std::string text(); // ends the capture; later calls return the same text

  private:
    bool active_ = true;
    std::string text_;
};

// Directory operations with the results of mkdir, chdir and rmdir (0 done,
// -1 failed), on every platform. Windows cannot remove the working
// directory of a process: remove_directory then fails.
int make_directory(const std::string &path);
int change_directory(const std::string &path);
int remove_directory(const std::string &path);
// Makes name a symbolic link to target; false where links need privileges
// the tests do not have (Windows).
bool make_symlink(const std::string &target, const std::string &name);

// Polls predicate every step until it holds (true) or timeout passes (false).
// Timeouts here only keep a broken test from hanging: make them generous.
bool wait_until(const std::function<bool()> &predicate, milliseconds timeout = milliseconds(10000),
                milliseconds step = milliseconds(2));

// Number of open file descriptors of this process (on Windows: of kernel
// handles, which threads and events hold as well).
// -1 where the platform gives no exact count (under wine, which opens and
// keeps handles of its own): tests then leave such checks out, see
// EXPECT_OPEN_FDS.
int open_fd_count();

// Checks that open_fd_count() equals expected where it can be counted.
#define EXPECT_OPEN_FDS(expected)                                                                    \
    do {                                                                                             \
        if (::daq_test::open_fd_count() >= 0) EXPECT_EQ(::daq_test::open_fd_count(), (expected));    \
    } while (0)

// A request frame as the library sends it: FB, 16-bit big-endian length, envelope.
bytes request_frame(const std::string &envelope);

// Device packet header: AF BF CF DF, kind, 16-bit big-endian length/count.
bytes packet_header_bytes(uint8_t kind, uint16_t length);
// A command reply packet: header of kind 0xFC with the text's length, then the text.
bytes reply_packet(const std::string &text);
// A keep-alive probe: header of kind 0xFD with the given length field, then the byte.
bytes keep_alive_probe(uint8_t probe_byte, uint16_t length_field = 1);
// The raw keep-alive answer FE 00 01 FF.
bytes keep_alive_answer();

// One 392-byte data frame: two head words big-endian, then six blocks of
// sixteen sample words little-endian.
struct frame_words {
    uint32_t head0 = 0;
    uint32_t head1 = 0;
    uint32_t blocks[6][16] = {};
};
bytes data_frame(const frame_words &words);
// A data packet header of the given kind with frames.size() as its count, then the frames.
bytes data_packet(uint8_t kind, const std::vector<bytes> &frames);

// Byte helpers.
bytes to_bytes(const std::string &text);
std::string hex(const bytes &data); // "fb 00 2e 7b ..."
bytes concat(std::initializer_list<bytes> parts);

} // namespace daq_test
