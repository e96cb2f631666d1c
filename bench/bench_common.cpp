// Shared pieces of the data-path benchmarks (see bench_common.h).
#include "bench_common.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace bench {

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_until_ns(uint64_t deadline_ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000u);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

uint64_t resident_bytes() {
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    const int got = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    if (got != 2) return 0;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// ---- Device stream ---------------------------------------------------------

namespace {
void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
} // namespace

void build_frame(uint8_t *frame, uint32_t index) {
    put_be32(frame, index & 0x0FFFFFFFu);
    put_be32(frame + 4, index);
    const uint32_t group = index & 1u;
    uint32_t value = index * 2654435761u;
    for (uint32_t block = 0; block < 6; ++block) {
        const uint32_t code = (group << 28) | (block << 24);
        for (uint32_t j = 0; j < 16; ++j) {
            value = value * 1103515245u + 12345u;
            put_le32(frame + 8 + 64 * block + 4 * j, code | (value >> 8));
        }
    }
}

std::vector<uint8_t> build_stream(uint32_t packets, uint32_t first_frame) {
    std::vector<uint8_t> stream(static_cast<size_t>(packets) * PACKET_BYTES);
    uint32_t frame = first_frame;
    for (uint32_t p = 0; p < packets; ++p) {
        uint8_t *packet = stream.data() + static_cast<size_t>(p) * PACKET_BYTES;
        const uint8_t head[7] = {0xAF, 0xBF, 0xCF, 0xDF, 1, FRAMES_PER_PACKET >> 8, FRAMES_PER_PACKET & 0xFF};
        std::memcpy(packet, head, sizeof head);
        for (int f = 0; f < FRAMES_PER_PACKET; ++f) build_frame(packet + 7 + f * DAQ_FRAME_SIZE, frame++);
    }
    return stream;
}

uint64_t records_for_channel(uint64_t frames, uint32_t channel) {
    const uint64_t group = channel / 6;
    return frames / 2 + ((frames % 2 == 1 && group == 0) ? 1 : 0);
}

void stamp_packet(uint8_t *packet, uint32_t value) {
    for (int f = 0; f < FRAMES_PER_PACKET; ++f) put_be32(packet + 7 + f * DAQ_FRAME_SIZE + 4, value);
}

// ---- Sockets -----------------------------------------------------------------

namespace {

int listen_on(const std::string &host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_byte(int fd, char c) {
    ssize_t n;
    do {
        n = ::write(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// Waits for one byte on fd; returns it, 0 on end of stream, -1 on timeout.
int read_byte(int fd, int timeout_ms) {
    pollfd pfd{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&pfd, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return -1;
    char c = 0;
    ssize_t n;
    do {
        n = ::read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? static_cast<unsigned char>(c) : 0;
}

// Command side of the fake device: answer the login, then drop everything.
void serve_commands(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        uint8_t head[3];
        if (read_exact(fd, head, 3)) {
            std::vector<uint8_t> envelope(static_cast<size_t>(head[1] << 8 | head[2]));
            if (read_exact(fd, envelope.data(), envelope.size())) {
                static const char reply[] = "{\"code\":200,\"type\":1}";
                const size_t length = sizeof reply - 1;
                uint8_t packet[7 + sizeof reply];
                const uint8_t header[7] = {0xAF, 0xBF, 0xCF, 0xDF, 0xFC, 0, static_cast<uint8_t>(length)};
                std::memcpy(packet, header, 7);
                std::memcpy(packet + 7, reply, length);
                send_all(fd, packet, 7 + length);
                uint8_t sink[4096];
                while (::recv(fd, sink, sizeof sink, 0) > 0) {
                }
            }
        }
        ::close(fd);
    }
}

[[noreturn]] void run_child(int control, const std::string &host, int data_port, const data_script &script) {
    const int cmd_listener = listen_on(host, DAQ_CMD_PORT);
    const int data_listener = listen_on(host, data_port);
    if (cmd_listener < 0 || data_listener < 0) {
        write_byte(control, 'f');
        _exit(1);
    }
    write_byte(control, 'r');
    std::thread(serve_commands, cmd_listener).detach();

    pollfd waits[2] = {{data_listener, POLLIN, 0}, {control, POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
    if (!(waits[0].revents & POLLIN)) _exit(0); // told to quit before any data connection
    const int data_fd = ::accept4(data_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (data_fd < 0) _exit(1);
    if (read_byte(control, -1) == 'g') {
        script(data_fd);
        write_byte(control, 'd');
        while (read_byte(control, -1) > 0) {
        }
    }
    ::close(data_fd);
    _exit(0);
}

} // namespace

bool device_process::start(data_script script) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    if (pid == 0) {
        ::close(pair[0]);
        run_child(pair[1], host_, data_port_, script);
    }
    ::close(pair[1]);
    pid_ = pid;
    control_ = pair[0];
    if (read_byte(control_, 5000) != 'r') {
        std::fprintf(stderr, "fake device could not listen on %s:%d and %s:%d\n", host_.c_str(), DAQ_CMD_PORT,
                     host_.c_str(), data_port_);
        finish();
        return false;
    }
    return true;
}

void device_process::go() {
    if (control_ >= 0) write_byte(control_, 'g');
}

bool device_process::wait_script_done(int timeout_ms) {
    return control_ >= 0 && read_byte(control_, timeout_ms) == 'd';
}

void device_process::finish() {
    if (control_ >= 0) {
        write_byte(control_, 'q');
        ::close(control_);
        control_ = -1;
    }
    if (pid_ <= 0) return;
    // The child ends on its own once the control link closes; one stuck in a
    // send to a reader that stopped is ended after a grace period.
    for (int waited = 0; waited < 3000; waited += 10) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool send_all(int fd, const uint8_t *bytes, size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, bytes, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

int connect_plain(const std::string &host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int buffer = 262144; // the library's receive-buffer size
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool read_exact(int fd, void *buffer, size_t n) {
    auto *position = static_cast<uint8_t *>(buffer);
    while (n > 0) {
        const ssize_t got = ::recv(fd, position, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        position += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// ---- Working directory ---------------------------------------------------------

scratch_dir::scratch_dir() {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
    struct stat info{};
    std::string base = ::stat("/dev/shm", &info) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string pattern = base + "/daq_bench_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr || ::chdir(name.data()) != 0) {
        std::fprintf(stderr, "cannot make a scratch directory under %s\n", base.c_str());
        std::exit(2);
    }
    path_ = name.data();
}

namespace {
template <typename F> void for_each_file(const std::string &dir, F f) {
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent *entry = ::readdir(d)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        f(dir + "/" + entry->d_name);
    }
    ::closedir(d);
}
} // namespace

uint64_t scratch_dir::bytes_in_files() const {
    uint64_t total = 0;
    for_each_file(path_, [&](const std::string &file) {
        struct stat info{};
        if (::stat(file.c_str(), &info) == 0) total += static_cast<uint64_t>(info.st_size);
    });
    return total;
}

scratch_dir::~scratch_dir() {
    if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) {
    }
    for_each_file(path_, [](const std::string &file) { ::unlink(file.c_str()); });
    ::rmdir(path_.c_str());
}

// ---- Report ------------------------------------------------------------------------

bool report_target(const std::string &name, double value, const char *comparison, double bound,
                   const std::string &unit) {
    const bool at_least = std::strcmp(comparison, ">=") == 0;
    const bool met = at_least ? value >= bound : (std::strcmp(comparison, "<=") == 0 ? value <= bound : value < bound);
    std::printf("TARGET %-44s %10.3f %s (target %s %g %s)  %s\n", name.c_str(), value, unit.c_str(), comparison, bound,
                unit.c_str(), met ? "met" : "MISSED");
    std::fflush(stdout);
    return met;
}

latency_summary summarise(std::vector<double> values) {
    latency_summary s;
    s.samples = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.median_us = values[values.size() / 2];
    s.p99_us = values[std::min(values.size() - 1, (values.size() * 99) / 100)];
    s.max_us = values.back();
    return s;
}

std::string text_option(int argc, char **argv, const char *name, const std::string &fallback) {
    const size_t length = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strncmp(a, "--", 2) == 0 && std::strncmp(a + 2, name, length) == 0 && a[2 + length] == '=')
            return a + 3 + length;
    }
    return fallback;
}

double option(int argc, char **argv, const char *name, double fallback) {
    const std::string text = text_option(argc, argv, name, "");
    return text.empty() ? fallback : std::atof(text.c_str());
}

} // namespace bench
