// The guardian of the HDF5 recordings (see hdf5_guardian.h), and the
// superblock's write flags.
//
// Superblock versions 2 and 3, as the HDF5 file format documents them: the
// signature (8 bytes), the version, the sizes of offsets and of lengths, the
// file consistency flags (bit 0: open for writing, bit 2: open for
// single-writer writing), four addresses, then a Jenkins lookup3 checksum of
// all that. The superblock is at 0, or at 512, 1024, 2048 ... after a user
// block.
#include "sinks/hdf5_guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace daq_acquire {

namespace {

constexpr std::array<unsigned char, 8> hdf5_signature{0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
constexpr unsigned char write_access = 0x01, single_writer_access = 0x04;
constexpr size_t flags_at = 11;

uint32_t rotate(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Bob Jenkins' lookup3 hash ("hashlittle", read byte by byte), with 0 as its initial value: the checksum of
// HDF5's metadata.
uint32_t lookup3(const unsigned char *key, size_t length) {
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length);
    auto word = [](const unsigned char *k, size_t n) {
        uint32_t w = 0;
        for (size_t i = 0; i < n; ++i) w += static_cast<uint32_t>(k[i]) << (8 * i);
        return w;
    };
    while (length > 12) {
        a += word(key, 4);
        b += word(key + 4, 4);
        c += word(key + 8, 4);
        a -= c; a ^= rotate(c, 4);  c += b;
        b -= a; b ^= rotate(a, 6);  a += c;
        c -= b; c ^= rotate(b, 8);  b += a;
        a -= c; a ^= rotate(c, 16); c += b;
        b -= a; b ^= rotate(a, 19); a += c;
        c -= b; c ^= rotate(b, 4);  b += a;
        length -= 12;
        key += 12;
    }
    if (length == 0) return c;
    a += word(key, std::min<size_t>(length, 4));
    if (length > 4) b += word(key + 4, std::min<size_t>(length - 4, 4));
    if (length > 8) c += word(key + 8, length - 8);
    c ^= b; c -= rotate(b, 14);
    a ^= c; a -= rotate(c, 11);
    b ^= a; b -= rotate(a, 25);
    c ^= b; c -= rotate(b, 16);
    a ^= c; a -= rotate(c, 4);
    b ^= a; b -= rotate(a, 14);
    c ^= b; c -= rotate(b, 24);
    return c;
}

struct Superblock {
    off_t at = 0;
    std::vector<unsigned char> bytes; // versions 2 and 3: through the checksum; earlier: the first 12 bytes
    unsigned version = 0;
};

// The file's superblock; false and a sentence when there is none or it cannot be read.
bool read_superblock(int fd, Superblock &sb, std::string &error) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = std::strerror(errno);
        return false;
    }
    for (off_t at = 0; at + 12 <= info.st_size; at = at == 0 ? 512 : at * 2) {
        unsigned char head[12];
        if (::pread(fd, head, sizeof head, at) != static_cast<ssize_t>(sizeof head)) break;
        if (std::memcmp(head, hdf5_signature.data(), hdf5_signature.size()) != 0) continue;
        sb.at = at;
        sb.version = head[8];
        if (sb.version < 2) {
            sb.bytes.assign(head, head + sizeof head);
            return true;
        }
        const unsigned offsets = head[9];
        if (offsets != 2 && offsets != 4 && offsets != 8) {
            error = "its superblock gives addresses of " + std::to_string(offsets) + " bytes";
            return false;
        }
        sb.bytes.resize(12 + 4 * offsets + 4);
        if (::pread(fd, sb.bytes.data(), sb.bytes.size(), at) != static_cast<ssize_t>(sb.bytes.size())) {
            error = "its superblock is cut short";
            return false;
        }
        const size_t sum_at = sb.bytes.size() - 4;
        uint32_t stored = 0;
        for (int i = 3; i >= 0; --i) stored = (stored << 8) | sb.bytes[sum_at + i];
        if (stored != lookup3(sb.bytes.data(), sum_at)) {
            error = "its superblock's checksum does not match";
            return false;
        }
        return true;
    }
    error = "it is not an HDF5 file";
    return false;
}

bool flags_set(const Superblock &sb) {
    return sb.version >= 2 && (sb.bytes[flags_at] & (write_access | single_writer_access)) != 0;
}

// The guardian's side: the process forked by start_hdf5_guardian.
int g_socket = -1;
pid_t g_guardian = -1;

// Every descriptor closed but the socket, which becomes descriptor 3; standard input and outputs on
// /dev/null, so that nothing waiting for the tool's output waits for this process too.
int close_inherited(int socket) {
    if (socket != 3) {
        ::dup2(socket, 3);
        ::close(socket);
    }
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
        if (null >= 0 && null != fd) ::dup2(null, fd);
    if (null > 3) ::close(null);
    if (::close_range(4, ~0u, 0) != 0) {
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (long fd = 4; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) ::close(static_cast<int>(fd));
    }
    return 3;
}

[[noreturn]] void guard(int fd) {
    ::setsid();
    ::prctl(PR_SET_NAME, "daq-h5-guard");
    // The tool's handlers are not ours; its terminal's interrupt and hang-up are not for us either.
    for (int s : {SIGTERM, SIGQUIT, SIGCONT, SIGXFSZ}) ::signal(s, SIG_DFL);
    for (int s : {SIGINT, SIGHUP, SIGPIPE}) ::signal(s, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    fd = close_inherited(fd);
    (void)::chdir("/");
    // The tool goes on once this process is on its own (its session, its descriptors).
    const char ready = 'r';
    ::send(fd, &ready, 1, MSG_NOSIGNAL);
    std::map<std::string, char> files; // path: 'n' being created, 'o' open
    std::vector<char> message(8192);
    for (;;) {
        ssize_t n = ::recv(fd, message.data(), message.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const char kind = message[0];
        std::string path(message.data() + 1, static_cast<size_t>(n - 1));
        if (kind == 'c')
            files.erase(path);
        else if (kind == 'n' || kind == 'o')
            files[path] = kind;
    }
    for (const auto &[path, kind] : files) {
        std::string error;
        if (kind == 'n')
            ::unlink(path.c_str());
        else
            clear_hdf5_write_flags(path, error);
    }
    const char done = 'd';
    ::send(fd, &done, 1, MSG_NOSIGNAL);
    ::_exit(0);
}

void tell(char kind, const std::string &path) {
    if (g_socket < 0) return;
    std::string message = kind + path;
    // Dropped rather than waited for should the guardian have gone: the run goes on without it.
    ::send(g_socket, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

bool clear_hdf5_write_flags(const std::string &path, std::string &error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    Superblock sb;
    bool ok = read_superblock(fd, sb, error);
    if (!ok) error = path + ": " + error;
    if (ok && flags_set(sb)) {
        sb.bytes[flags_at] &= static_cast<unsigned char>(~(write_access | single_writer_access));
        const size_t sum_at = sb.bytes.size() - 4;
        const uint32_t sum = lookup3(sb.bytes.data(), sum_at);
        for (int i = 0; i < 4; ++i) sb.bytes[sum_at + i] = static_cast<unsigned char>(sum >> (8 * i));
        // The flags and the checksum lie in one sector: written in one piece.
        ok = ::pwrite(fd, sb.bytes.data() + flags_at, sb.bytes.size() - flags_at,
                      sb.at + static_cast<off_t>(flags_at)) == static_cast<ssize_t>(sb.bytes.size() - flags_at) &&
             ::fdatasync(fd) == 0;
        if (!ok) error = path + ": the superblock could not be written (" + std::strerror(errno) + ")";
    }
    ::close(fd);
    return ok;
}

bool hdf5_write_flags_set(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    Superblock sb;
    std::string error;
    bool set = read_superblock(fd, sb, error) && flags_set(sb);
    ::close(fd);
    return set;
}

pid_t start_hdf5_guardian() {
    if (g_guardian > 0) return g_guardian;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        int saved = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        errno = saved;
        return -1;
    }
    if (pid == 0) {
        ::close(pair[0]);
        guard(pair[1]);
    }
    ::close(pair[1]);
    // Waits for it to be set up, so that a Ctrl-C to the tool's group right after the start cannot reach
    // it; a bound in case it cannot even get that far.
    pollfd waiting{pair[0], POLLIN, 0};
    while (::poll(&waiting, 1, 5000) < 0 && errno == EINTR) {
    }
    char ready = 0;
    while (::recv(pair[0], &ready, 1, MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
    g_socket = pair[0];
    g_guardian = pid;
    std::atexit(finish_hdf5_guardian);
    return pid;
}

void hdf5_guardian_creating(const std::string &path) { tell('n', path); }
void hdf5_guardian_watch(const std::string &path) { tell('o', path); }
void hdf5_guardian_release(const std::string &path) { tell('c', path); }

void finish_hdf5_guardian() {
    if (g_socket < 0) return;
    ::shutdown(g_socket, SHUT_WR);
    // Its answer (or its end) comes once it has cleared what it had to; a bound should it hang in a disk.
    pollfd waiting{g_socket, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&waiting, 1, 5000)) < 0 && errno == EINTR) {
    }
    ::close(g_socket);
    g_socket = -1;
    int status = 0;
    while (::waitpid(g_guardian, &status, ready > 0 ? 0 : WNOHANG) < 0 && errno == EINTR) {
    }
}

} // namespace daq_acquire
