// Log output: lines to the application's log function, complete with their
// line end and context, from the library's own threads too; NULL gives
// standard output back.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daq_sdk_ext.h"
#include "fake_device.h"
#include "transport/transport.h"

namespace {

using daq_test::StdoutCapture;

// What a log function was given.
struct log_sink {
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;

    static void receive(const char *line, void *context) {
        log_sink &sink = *static_cast<log_sink *>(context);
        std::lock_guard<std::mutex> held(sink.lock);
        sink.lines.emplace_back(line);
        sink.threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> held(lock);
        return lines;
    }
};

TEST(LogOutput, FunctionGetsEveryLineWithItsLineEndAndNothingReachesStandardOutput) {
    log_sink sink;
    const std::string long_text(3000, 'x');
    StdoutCapture out;
    daq_set_log_function(log_sink::receive, &sink);
    sdk_log("channel %d buffer full[%d/%d], delete old data.\n", 3, 10, 10);
    sdk_log("Can not open file %s\n", long_text.c_str());
    sdk_log("new......\n");
    EXPECT_EQ("", out.text());
    EXPECT_EQ((std::vector<std::string>{"channel 3 buffer full[10/10], delete old data.\n",
                                        "Can not open file " + long_text + "\n", "new......\n"}),
              sink.taken());
}

TEST(LogOutput, NullGivesStandardOutputBack) {
    log_sink sink;
    daq_set_log_function(log_sink::receive, &sink);
    sdk_log("to the function\n");
    StdoutCapture out;
    daq_set_log_function(nullptr, nullptr);
    sdk_log("to standard output %d\n", 7);
    EXPECT_EQ("to standard output 7\n", out.text());
    EXPECT_EQ(std::vector<std::string>{"to the function\n"}, sink.taken());
}

TEST(LogOutput, ANewFunctionReplacesTheOldWithItsOwnContext) {
    log_sink first, second;
    daq_set_log_function(log_sink::receive, &first);
    sdk_log("one\n");
    daq_set_log_function(log_sink::receive, &second);
    sdk_log("two\n");
    EXPECT_EQ(std::vector<std::string>{"one\n"}, first.taken());
    EXPECT_EQ(std::vector<std::string>{"two\n"}, second.taken());
}

TEST(LogOutput, TheLibrarysOwnLinesArriveFromTheThreadThatLogsThem) {
    log_sink sink;
    daq_set_log_function(log_sink::receive, &sink);
    EXPECT_EQ(NO_SOCKET, tcp_open("not-an-address", 25555));
    EXPECT_EQ(std::vector<std::string>{"Connect error!\n"}, sink.taken());

    // The data receiver logs its end on its own thread.
    daq_test::ScopedWorkDir dir;
    daq_test::FakeDevice device;
    daq_handle handle{};
    ASSERT_EQ(DAQ_OK, daq_test::connect_to(device, &handle));
    ASSERT_TRUE(device.wait_data_connected());
    device.close_data();
    const std::string end_line = "hps data recv func close\n";
    auto has_end_line = [&] {
        for (const std::string &line : sink.taken())
            if (line == end_line) return true;
        return false;
    };
    EXPECT_TRUE(daq_test::wait_until(has_end_line));
    daq_disconnect(&handle);
    std::lock_guard<std::mutex> held(sink.lock);
    for (size_t i = 0; i < sink.lines.size(); ++i)
        if (sink.lines[i] == end_line) EXPECT_NE(std::this_thread::get_id(), sink.threads[i]);
}

// The function must not call the library; one that does anyway is not left hanging.
std::vector<std::string> g_nested_lines;
void logs_and_resets(const char *line, void *) {
    g_nested_lines.emplace_back(line);
    sdk_log("from inside\n");
    daq_set_log_function(nullptr, nullptr);
}

TEST(LogOutput, AFunctionThatCallsTheLibraryDoesNotHang) {
    StdoutCapture out;
    daq_set_log_function(logs_and_resets, nullptr);
    sdk_log("first\n");
    sdk_log("second\n");
    EXPECT_EQ(std::vector<std::string>{"first\n"}, g_nested_lines);
    EXPECT_EQ("from inside\nsecond\n", out.text());
}

} // namespace
