// Transactions of several threads at once: slots of different types do not
// disturb each other, one reply can end all transactions of its type, and
// requests and keep-alive answers never tear.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "command/command.h"
#include "connection/connection.h"
#include "fake_device.h"

using namespace daq_test;
using std::chrono::steady_clock;

TEST(CommandConcurrency, TypesDoNotDisturbEachOther) {
    FakeDevice device;
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    device.reply_silent(5);                                        // no answer
    device.reply_code(13, 500);                                    // a code that means nothing
    device.reply_json(9, "{\"code\":200,\"type\":10}");            // another type's slot
    device.reply_json(8, "{\"type\":8}");                          // no code
    device.reply_code(4, 200, std::nullopt, milliseconds(2600));   // too late
    device.reply_code(6, 200, std::nullopt, milliseconds(150));    // in time
    device.reply_code(11, 400, std::nullopt, milliseconds(150));   // refused in time

    struct Job {
        std::function<int32_t()> run;
        int32_t expected;
        bool slow;
        int32_t status = 1;
        double seconds = 0;
    };
    std::vector<Job> jobs = {
        {[&] { return daq_power_config(1, &h); }, DAQ_ERR_COMMAND, true},
        {[&] { return daq_trigger_fpga(1, &h); }, DAQ_ERR_COMMAND, true},
        {[&] { return daq_mode_config(1, 2, &h); }, DAQ_ERR_COMMAND, true},
        {[&] { return daq_collect_voltage_current_config(1, 1, &h); }, DAQ_ERR_COMMAND, true},
        {[&] { return daq_sample_config(1, 1, &h); }, DAQ_ERR_COMMAND, true},
        {[&] { return daq_channel_enable_config(1, 1, &h); }, DAQ_OK, false},
        {[&] { return daq_io_set(1, 1, &h); }, DAQ_ERR_COMMAND, false},
        {[&] { return daq_buffer_config(8, &h); }, DAQ_OK, false},
    };
    std::vector<std::thread> threads;
    for (Job &job : jobs)
        threads.emplace_back([&job] {
            const auto start = steady_clock::now();
            job.status = job.run();
            job.seconds = seconds_since(start);
        });
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(jobs[i].status, jobs[i].expected);
        if (jobs[i].slow)
            EXPECT_GE(jobs[i].seconds, 1.9);
        else
            EXPECT_LT(jobs[i].seconds, 1.5);
    }
    EXPECT_EQ(g_reply_code[13].load(), 500);
    EXPECT_EQ(g_reply_code[10].load(), 200);
    // The late reply stays in its slot after its transaction gave up.
    EXPECT_TRUE(wait_until([] { return g_reply_code[4].load() == 200; }));
    daq_disconnect(&h);
}

TEST(CommandConcurrency, OneReplyEndsEveryTransactionOfItsType) {
    FakeDevice device;
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    // Only the second type-5 request is answered, once, after both are out.
    std::atomic<int> seen{0};
    device.reply_with(5, [&seen](const RequestFrame &) {
        return ++seen == 2 ? reply_packet("{\"code\":200,\"type\":5}") : bytes{};
    });
    int32_t first = 1, second = 1;
    std::thread a([&] { first = daq_power_config(1, &h); });
    ASSERT_TRUE(device.wait_requests(2));
    std::thread b([&] { second = daq_power_config(0, &h); });
    a.join();
    b.join();
    EXPECT_EQ(first, DAQ_OK);
    EXPECT_EQ(second, DAQ_OK);
    EXPECT_EQ(seen.load(), 2);
    daq_disconnect(&h);
}

TEST(CommandConcurrency, ManyThreadsFramesAndAnswersStayWhole) {
    FakeDevice device;
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    ASSERT_TRUE(device.wait_requests(1));
    std::atomic<bool> stop{false};
    std::atomic<int> probes{0};
    std::thread prober([&] {
        while (!stop.load() && device.send_cmd(keep_alive_probe(0xFF))) {
            ++probes;
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                if (daq_io_set(t + 1, i, &h) != DAQ_OK) ++failures;
                if (daq_trigger_fpga(t * 10 + i, &h) != DAQ_OK) ++failures;
            }
        });
    for (auto &t : threads) t.join();
    stop.store(true);
    prober.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(device.wait_keep_alive_answers(probes.load()));
    EXPECT_EQ(device.keep_alive_answers(), probes.load());
    EXPECT_EQ(device.stray_cmd_bytes(), 0u);
    const auto requests = device.requests();
    EXPECT_EQ(requests.size(), 1u + 8 * 5 * 2);
    int io_sets = 0, triggers = 0;
    for (size_t i = 1; i < requests.size(); ++i) {
        if (requests[i].type == 11) ++io_sets;
        if (requests[i].type == 13) ++triggers;
    }
    EXPECT_EQ(io_sets, 40);
    EXPECT_EQ(triggers, 40);
    daq_disconnect(&h);
}
