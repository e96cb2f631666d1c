// Thread start-up when memory runs out: thread_start reports it, and
// daq_connect gives DAQ_ERR_THREAD with nothing left open.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "connection/connection.h"
#include "fake_device.h"
#include "transport/transport.h"

using namespace daq_test;

namespace {

// Allocations on this thread until the one that fails; 0: none fails.
thread_local int allocations_until_failure = 0;

void *allocate(size_t size) {
    if (allocations_until_failure > 0 && --allocations_until_failure == 0) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

std::atomic<int> routine_runs{0};
int count_run(uint64_t) {
    routine_runs.fetch_add(1);
    return 0;
}

} // namespace

// Every operator new of this test program goes through allocate(), so that a
// test can make one of them fail.
void *operator new(size_t size) {
    void *block = allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, size_t) noexcept { std::free(block); }
void operator delete[](void *block, size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }

TEST(ThreadStart, NoMemoryForTheThreadIsAResult) {
    routine_runs.store(0);
    sdk_thread handle;
    allocations_until_failure = 1;
    EXPECT_EQ(thread_start(&handle, count_run, 0), -1);
    allocations_until_failure = 0;
    EXPECT_FALSE(handle.thread.joinable());
    EXPECT_EQ(thread_start(&handle, count_run, 0), 0);
    thread_release(&handle);
    EXPECT_EQ(routine_runs.load(), 1);
}

TEST(ThreadStart, AHandleStillHeldIsNotReplaced) {
    routine_runs.store(0);
    sdk_thread handle;
    ASSERT_EQ(thread_start(&handle, count_run, 0), 0);
    EXPECT_EQ(thread_start(&handle, count_run, 0), -1);
    thread_release(&handle);
    EXPECT_EQ(routine_runs.load(), 1);
}

// The first allocation of daq_connect on the caller's thread is the command
// receiver's thread state, the second the data receiver's.
TEST(ThreadStart, ConnectWithoutMemoryForAReceiverOpensNothing) {
    FakeDevice device;
    const int before = open_fd_count();
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        daq_handle h = sentinel_handle();
        allocations_until_failure = failing;
        const int32_t status = connect_to(device, &h);
        allocations_until_failure = 0;
        EXPECT_EQ(status, DAQ_ERR_THREAD);
        EXPECT_TRUE(unwritten(h));
        EXPECT_EQ(g_data_socket.load(), NO_SOCKET);
        EXPECT_EQ(g_cmd_socket.load(), NO_SOCKET);
        ASSERT_TRUE(device.wait_cmd_closed());
        ASSERT_TRUE(device.wait_data_closed());
        EXPECT_OPEN_FDS(before);
    }
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    EXPECT_EQ(daq_power_config(1, &h), DAQ_OK);
    daq_disconnect(&h);
    EXPECT_EQ(device.cmd_accepts(), 3);
    ASSERT_TRUE(wait_until([&] { return !device.cmd_connected() && !device.data_connected(); }));
    EXPECT_OPEN_FDS(before);
}
