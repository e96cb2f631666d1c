// Allocation-failure sweep: a small full scenario (connect, a short data
// stream, a read, one configuration command, disconnect) runs once per
// allocation it makes, with the Nth allocation failing, each N in a fresh
// process of this binary, so that the library's process-wide state starts
// clean every time. Every run must end by itself within a time limit, give
// each step a status from that step's documented set, and (under ASan) exit
// without a leak. malloc, calloc, realloc and operator new are interposed in
// this binary, so the library's own allocations, cJSON's and the C
// library's on its behalf (dump file streams, the log's stdout buffer) all
// take their turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daq_sdk.h"
#include "fake_device.h"

extern char **environ;

// ---- Failure injection ----------------------------------------------------------

// The allocator underneath: AddressSanitizer's when the binary has it (so
// that its checks and the leak check see every block), else the C library's.
extern "C" void *__interceptor_malloc(size_t) __attribute__((weak));
extern "C" void *__interceptor_calloc(size_t, size_t) __attribute__((weak));
extern "C" void *__interceptor_realloc(void *, size_t) __attribute__((weak));
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

// The allocator is called while AddressSanitizer is still setting itself up,
// before its shadow memory exists: the interposed functions must not be
// instrumented.
#define NOT_INSTRUMENTED __attribute__((no_sanitize_address))

namespace {

// While counting: allocations made since the scenario began, and the one
// that fails (0: none). Every thread counts: in a scenario process only the
// scenario's thread and the library's receivers run. Plain words with atomic
// builtins: std::atomic's members would be instrumented code.
bool g_counting = false;
long g_allocations = 0;
long g_fail_at = 0;
bool g_failure_came = false;

// AddressSanitizer's own set-up of each new thread asks the C library for
// the thread's attributes, and that allocates; it is the sanitizer's, not
// the library's (which sets and reads no thread attributes), and a failure
// there ends the process inside the sanitizer. pthread_getattr_np is
// interposed below to leave its allocations out.
thread_local bool t_inside_getattr = false;

NOT_INSTRUMENTED bool this_allocation_fails() {
    if (!__atomic_load_n(&g_counting, __ATOMIC_RELAXED) || t_inside_getattr) return false;
    const long number = __atomic_add_fetch(&g_allocations, 1, __ATOMIC_RELAXED);
    if (number != __atomic_load_n(&g_fail_at, __ATOMIC_RELAXED)) return false;
    __atomic_store_n(&g_failure_came, true, __ATOMIC_SEQ_CST);
    return true;
}

} // namespace

extern "C" NOT_INSTRUMENTED void *malloc(size_t size) {
    if (this_allocation_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __interceptor_malloc ? __interceptor_malloc(size) : __libc_malloc(size);
}

extern "C" NOT_INSTRUMENTED void *calloc(size_t count, size_t size) {
    if (this_allocation_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __interceptor_calloc ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}

extern "C" NOT_INSTRUMENTED void *realloc(void *block, size_t size) {
    if (this_allocation_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __interceptor_realloc ? __interceptor_realloc(block, size) : __libc_realloc(block, size);
}

extern "C" NOT_INSTRUMENTED int pthread_getattr_np(pthread_t thread, pthread_attr_t *attributes) {
    using getattr = int (*)(pthread_t, pthread_attr_t *);
    t_inside_getattr = true;
    static const getattr next = reinterpret_cast<getattr>(::dlsym(RTLD_NEXT, "pthread_getattr_np"));
    const int result = next(thread, attributes);
    t_inside_getattr = false;
    return result;
}

// operator new over the interposed malloc, so that it fails in turn too.
void *operator new(size_t size) {
    void *block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return std::malloc(size != 0 ? size : 1); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return std::malloc(size != 0 ? size : 1); }
void *operator new(size_t size, std::align_val_t alignment) {
    void *block = nullptr;
    if (this_allocation_fails() ||
        ::posix_memalign(&block, std::max(sizeof(void *), static_cast<size_t>(alignment)), size != 0 ? size : 1) != 0)
        throw std::bad_alloc();
    return block;
}
void *operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, size_t) noexcept { std::free(block); }
void operator delete[](void *block, size_t) noexcept { std::free(block); }
void operator delete(void *block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void *block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void *block, size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void *block, size_t, std::align_val_t) noexcept { std::free(block); }

namespace {

// ---- The scenario (one fresh process per N) -------------------------------------

constexpr const char *CHILD_FLAG = "--allocation-failure-scenario";
constexpr int POWER_TYPE = 5;
constexpr uint32_t READ_CHANNEL = 0;
constexpr uint32_t STREAM_RECORDS = 4;
constexpr int READ_ATTEMPTS = 3;

// How a scenario process ends. Codes 1 (a sanitizer's report) and 23 (a
// leak found at exit) are the sanitizers' own.
enum scenario_exit : int {
    FAILED_AND_SOUND = 0,     // the Nth allocation failed; every step gave a documented status
    UNDOCUMENTED = 40,        // a step gave a status outside its set, or left something open
    INCOMPLETE_BASELINE = 41, // without a failure the scenario did not fully succeed
    NO_NTH_ALLOCATION = 42,   // the scenario made fewer than N allocations (all steps fully succeeded)
};

uint32_t stream_sample(uint32_t record) { return 0x100000u + 0x1111u * record; }

bool status_in(int32_t status, std::initializer_list<int32_t> documented) {
    return std::find(documented.begin(), documented.end(), status) != documented.end();
}

int open_descriptors() { return daq_test::open_fd_count(); }

// Runs the scenario once with allocation fail_at failing (0: none).
int run_scenario(long fail_at, const char *host, int32_t port) {
    static daq_channel_record records[STREAM_RECORDS];
    const int descriptors_before = open_descriptors();
    daq_handle handle = daq_test::sentinel_handle();
    int32_t power = DAQ_OK, read = DAQ_OK;

    __atomic_store_n(&g_allocations, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_fail_at, fail_at, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_counting, true, __ATOMIC_SEQ_CST);
    const int32_t connect = daq_connect(host, port, "user", "pass", &handle);
    if (connect == DAQ_OK) {
        power = daq_power_config(1, &handle);
        for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
            read = daq_get_channel_data(READ_CHANNEL, STREAM_RECORDS, records, &handle);
            if (read != DAQ_ERR_NO_DATA) break;
        }
        daq_disconnect(&handle);
    }
    __atomic_store_n(&g_counting, false, __ATOMIC_SEQ_CST);

    const long made = __atomic_load_n(&g_allocations, __ATOMIC_SEQ_CST);
    bool sound = true;
    auto report = [&](bool holds, const char *what, int32_t status) {
        if (holds) return;
        std::fprintf(stderr, "allocation %ld failing: %s (status %d)\n", fail_at, what, static_cast<int>(status));
        sound = false;
    };
    report(status_in(connect, {DAQ_OK, DAQ_ERR_CONNECT, DAQ_ERR_LINK, DAQ_ERR_LOGIN, DAQ_ERR_THREAD}),
           "daq_connect gave a status outside its set", connect);
    if (connect != DAQ_OK) {
        report(daq_test::unwritten(handle), "a failed daq_connect wrote the handle", connect);
        report(open_descriptors() == descriptors_before, "a failed daq_connect left a descriptor open", connect);
    }
    report(status_in(power, {DAQ_OK, DAQ_ERR_COMMAND, DAQ_ERR_LINK, DAQ_ERR_HANDLE}),
           "daq_power_config gave a status outside its set", power);
    report(status_in(read, {DAQ_OK, DAQ_ERR_NO_DATA, DAQ_ERR_HANDLE}),
           "daq_get_channel_data gave a status outside its set", read);
    if (!sound) return UNDOCUMENTED;
    if (fail_at != 0 && __atomic_load_n(&g_failure_came, __ATOMIC_SEQ_CST)) return FAILED_AND_SOUND;

    // No allocation failed: everything must have worked, records included.
    bool complete = connect == DAQ_OK && power == DAQ_OK && read == DAQ_OK;
    for (uint32_t r = 0; complete && r < STREAM_RECORDS; ++r)
        complete = records[r].channel_num == READ_CHANNEL && records[r].sample_count == 1 &&
                   records[r].samples[0] == stream_sample(r);
    if (!complete) {
        std::fprintf(stderr, "without a failing allocation: connect %d, power %d, read %d\n", static_cast<int>(connect),
                     static_cast<int>(power), static_cast<int>(read));
        return INCOMPLETE_BASELINE;
    }
    if (fail_at == 0) std::fprintf(stderr, "the scenario made %ld allocations\n", made);
    return NO_NTH_ALLOCATION;
}

// ---- The sweep (the gtest process) ------------------------------------------------

using namespace daq_test;

// The data the device sends when acquisition is switched on: one packet
// with one record of one sample per frame on READ_CHANNEL.
bytes stream_packet() {
    std::vector<bytes> frames;
    for (uint32_t r = 0; r < STREAM_RECORDS; ++r) {
        frame_words w;
        for (auto &block : w.blocks) block[0] = 0x07000000; // names no channel: ends the frame
        for (uint32_t &word : w.blocks[0]) word = 0x80000000u; // no sample
        w.blocks[0][0] = stream_sample(r);                     // channel 0, one sample
        frames.push_back(data_frame(w));
    }
    return data_packet(1, frames);
}

// A device that streams the packet when acquisition is switched on.
std::unique_ptr<FakeDevice> streaming_device() {
    auto device = std::make_unique<FakeDevice>();
    FakeDevice *d = device.get();
    const bytes packet = stream_packet();
    d->reply_with(POWER_TYPE, [d, packet](const RequestFrame &) {
        if (d->wait_data_connected(milliseconds(1000))) d->send_data(packet);
        return reply_packet("{\"code\":200,\"type\":5}");
    });
    return device;
}

// One run's end: an exit code, or -signal, or nothing within the limit.
struct run_end {
    bool ended = false;
    int code = 0;
};

run_end run_child(long fail_at, const FakeDevice &device, std::chrono::seconds limit) {
    const std::string n = std::to_string(fail_at), port = std::to_string(device.data_port());
    char *argv[] = {const_cast<char *>("/proc/self/exe"), const_cast<char *>(CHILD_FLAG), const_cast<char *>(n.c_str()),
                    const_cast<char *>(device.host().c_str()), const_cast<char *>(port.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The library's log lines are not what the sweep looks at.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    run_end end;
    if (spawned != 0) return end;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return end;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    end.ended = true;
    end.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return end;
}

std::string describe(long n, const run_end &end) {
    if (!end.ended) return "allocation " + std::to_string(n) + " failing: no end within the limit";
    if (end.code < 0) return "allocation " + std::to_string(n) + " failing: killed by signal " + std::to_string(-end.code);
    return "allocation " + std::to_string(n) + " failing: exit code " + std::to_string(end.code) +
           (end.code == UNDOCUMENTED ? " (a status outside the documented set, see above)"
            : end.code == 23         ? " (a leak, see above)"
            : end.code == 1          ? " (a sanitizer report, see above)"
                                     : "");
}

// Each run is bounded: a login waits 5 s at most, a command about 2 s, each
// read about 1 s; anything far beyond is a hang.
constexpr std::chrono::seconds RUN_LIMIT{30};
constexpr int LANES = 4;      // runs at once, each against a device of its own
constexpr long MOST_RUNS = 5000; // ends the sweep should the scenario never run out of allocations

bool no_connection(const FakeDevice &device) {
    return wait_until([&] { return !device.cmd_connected() && !device.data_connected(); }, milliseconds(5000));
}

} // namespace

TEST(AllocationFailure, EveryAllocationOfTheScenarioMayFail) {
    ScopedWorkDir dir; // the scenario's dump file goes here
    std::vector<std::unique_ptr<FakeDevice>> devices;
    for (int lane = 0; lane < LANES; ++lane) devices.push_back(streaming_device());

    const run_end baseline = run_child(0, *devices[0], RUN_LIMIT);
    ASSERT_TRUE(baseline.ended && baseline.code == NO_NTH_ALLOCATION) << describe(0, baseline);

    std::atomic<long> next{1};
    std::atomic<long> end{MOST_RUNS + 1}; // the first N the scenario never reached
    std::mutex failures_lock;
    std::vector<std::string> failures;
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < LANES; ++lane)
        lanes.emplace_back([&, lane] {
            FakeDevice &device = *devices[lane];
            for (long n = next++; n < end.load(); n = next++) {
                if (!no_connection(device)) {
                    std::lock_guard<std::mutex> held(failures_lock);
                    failures.push_back("allocation " + std::to_string(n) + ": the device still holds a connection");
                    return;
                }
                const run_end run = run_child(n, device, RUN_LIMIT);
                if (run.ended && run.code == NO_NTH_ALLOCATION) {
                    for (long seen = end.load(); n < seen && !end.compare_exchange_weak(seen, n);) {}
                } else if (!run.ended || run.code != FAILED_AND_SOUND) {
                    std::lock_guard<std::mutex> held(failures_lock);
                    failures.push_back(describe(n, run));
                }
            }
        });
    for (std::thread &lane : lanes) lane.join();

    // Runs past the end may have failed an allocation of a longer run; runs
    // before it each must have.
    EXPECT_LE(end.load(), MOST_RUNS) << "the scenario never ran out of allocations";
    EXPECT_GT(end.load(), 10) << "the scenario made implausibly few allocations";
    for (const std::string &failure : failures) ADD_FAILURE() << failure;
    std::printf("swept %ld allocations\n", end.load() - 1);
}

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], CHILD_FLAG) == 0)
        return run_scenario(std::strtol(argv[2], nullptr, 10), argv[3], static_cast<int32_t>(std::atoi(argv[4])));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
