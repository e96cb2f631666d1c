// Per-test environment helpers (see test_env.h).
#include "test_env.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace daq_test {

namespace {

// Gives each test its own surroundings and builds the byte sequences that tests exchange with the
// library. The running test's name is hashed, with a salt, into a loopback address, so the same
// test gets the same address on every run. Scoped objects switch the working directory or standard
// output and restore them when destroyed; both are process-wide, so such objects must not overlap
// between threads. The packet builders share one header function and differ in what its length
// field counts.
uint32_t fnv1a(const std::string &text, uint32_t salt) {
    uint32_t h = 2166136261u ^ salt;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    // Final avalanche so that neighbouring salts land far apart.
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

} // namespace

std::string loopback_address_for(const std::string &key, uint32_t attempt) {
    // Attempts start 7919 salts apart (0, 7919, 15838), so stepping past a few rejected hashes
    // does not run into the next attempt's candidates.
    for (uint32_t salt = attempt * 7919u;; ++salt) {
        uint32_t h = fnv1a(key, salt);
        // The top byte of the hash is unused: 0x12345678 gives 52, 86 and 120, hence
        // 127.52.86.120.
        unsigned a = (h >> 16) & 0xFF, b = (h >> 8) & 0xFF, c = h & 0xFF;
        if (c == 0 || c == 255) continue;
        if (a == 0 && b == 0) continue; // keeps clear of 127.0.0.1 and its neighbours
        return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
    }
}

std::string current_test_name() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no name, so all such callers share one key and get the same
    // address for the same attempt.
    if (info == nullptr) return "no-test";
    return std::string(info->test_suite_name()) + "." + info->name();
}

std::string unique_loopback_address(uint32_t attempt) {
    return loopback_address_for(current_test_name(), attempt);
}

ScopedWorkDir::ScopedWorkDir() {
    namespace fs = std::filesystem;
    previous_ = fs::current_path().string();
    const char *tmp = std::getenv("TMPDIR");
    const fs::path base = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const fs::path candidate = base / ("daq_test_" + std::to_string(random() % 1000000000u));
        std::error_code error;
        // create_directory returns false for a directory that already exists, so one left by
        // another run is not adopted; the loop then tries another random name.
        if (fs::create_directory(candidate, error)) path_ = candidate.string();
    }
    // Thrown before the working directory changes, since the destructor does not run after a
    // failed constructor.
    if (path_.empty()) throw std::runtime_error("cannot create a temporary directory in " + base.string());
    fs::current_path(path_);
}

ScopedWorkDir::~ScopedWorkDir() {
    std::error_code error;
    // Failures leave the directory behind; there is nothing better to do here.
    std::filesystem::current_path(previous_, error);
    // Leaving the directory first matters: Windows refuses to remove a process's current
    // directory.
    std::filesystem::remove_all(path_, error);
}

std::vector<std::string> ScopedWorkDir::files() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(path_, error))
        if (entry.is_regular_file(error)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    // Subdirectories are neither listed nor entered.
    std::sort(names.begin(), names.end());
    return names;
}

// Binary mode keeps line endings exactly as written, whereas read_text lets Windows turn "\r\n"
// into "\n". A file that cannot be opened gives the same "" as an empty one.
std::string ScopedWorkDir::read_file(const std::string &name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    if (!in) return "";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string ScopedWorkDir::read_text(const std::string &name) const {
    std::ifstream in(path_ + "/" + name);
    if (!in) return "";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

StdoutCapture::StdoutCapture() {
    // Pushes out text buffered earlier, which would otherwise end up in the capture.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
}

StdoutCapture::~StdoutCapture() { text(); }

// The first call ends the capture and keeps the result; later calls return that same text, without
// anything printed since. The destructor relies on this to restore stdout if the test never asked.
std::string StdoutCapture::text() {
    if (active_) {
        std::fflush(stdout);
        text_ = ::testing::internal::GetCapturedStdout();
        active_ = false;
    }
    return text_;
}

int make_directory(const std::string &path) {
    std::error_code error;
    // An existing directory also gives -1, as does a missing parent.
    return std::filesystem::create_directory(path, error) ? 0 : -1;
}

int change_directory(const std::string &path) {
    std::error_code error;
    std::filesystem::current_path(path, error);
    return error ? -1 : 0;
}

int remove_directory(const std::string &path) {
    std::error_code error;
    // remove would delete a plain file too, hence the directory check; a directory with content is
    // not removed.
    return std::filesystem::is_directory(path, error) && std::filesystem::remove(path, error) ? 0 : -1;
}

bool make_symlink(const std::string &target, const std::string &name) {
#ifdef _WIN32
    (void)target;
    (void)name;
    return false;
#else
    std::error_code error;
    std::filesystem::create_symlink(target, name, error);
    return !error;
#endif
}

bool wait_until(const std::function<bool()> &predicate, milliseconds timeout, milliseconds step) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        // One last check after the deadline catches a condition that became true during the final
        // sleep. The predicate therefore runs even with a zero timeout.
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(step);
    }
}

// Seven bytes, with the length high byte first: 258 becomes 01 02.
bytes packet_header_bytes(uint8_t kind, uint16_t length) {
    return {0xAF, 0xBF, 0xCF, 0xDF, kind, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
}

bytes reply_packet(const std::string &text) {
    // The length field has 16 bits, so it matches the text only up to 65535 bytes.
    bytes out = packet_header_bytes(0xFC, static_cast<uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// length_field is written as given, independent of the single byte that follows, so a test can
// announce any length.
bytes keep_alive_probe(uint8_t probe_byte, uint16_t length_field) {
    bytes out = packet_header_bytes(0xFD, length_field);
    out.push_back(probe_byte);
    return out;
}

// A 300-byte envelope gives FB 01 2C and then the text, 303 bytes in all.
bytes request_frame(const std::string &envelope) {
    bytes out(3 + envelope.size());
    out[0] = 0xFB;
    out[1] = static_cast<uint8_t>(envelope.size() >> 8);
    out[2] = static_cast<uint8_t>(envelope.size() & 0xFF);
    std::copy(envelope.begin(), envelope.end(), out.begin() + 3);
    return out;
}

bytes keep_alive_answer() { return {0xFE, 0x00, 0x01, 0xFF}; }

bytes data_frame(const frame_words &words) {
    bytes out;
    out.reserve(392);
    // The two head words go out high byte first and the block words low byte first: 0x01020304
    // becomes 01 02 03 04 here, but 04 03 02 01 through le.
    auto be = [&out](uint32_t w) {
        out.push_back(static_cast<uint8_t>(w >> 24));
        out.push_back(static_cast<uint8_t>(w >> 16));
        out.push_back(static_cast<uint8_t>(w >> 8));
        out.push_back(static_cast<uint8_t>(w));
    };
    auto le = [&out](uint32_t w) {
        out.push_back(static_cast<uint8_t>(w));
        out.push_back(static_cast<uint8_t>(w >> 8));
        out.push_back(static_cast<uint8_t>(w >> 16));
        out.push_back(static_cast<uint8_t>(w >> 24));
    };
    be(words.head0);
    be(words.head1);
    for (const auto &block : words.blocks)
        for (uint32_t w : block) le(w);
    return out;
}

bytes data_packet(uint8_t kind, const std::vector<bytes> &frames) {
    // Here the length field counts frames, not bytes: two frames give 00 02 whatever their size.
    bytes out = packet_header_bytes(kind, static_cast<uint16_t>(frames.size()));
    for (const bytes &f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

bytes to_bytes(const std::string &text) { return bytes(text.begin(), text.end()); }

// Bytes are separated by single spaces with none at the ends: {0xFB, 0x00} gives "fb 00".
std::string hex(const bytes &data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i != 0) out += ' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace daq_test
