// daq-ctl against daq-sim: what each subcommand puts on the wire, its exit
// codes, io-get's value alone on standard output; and daq-sim's own
// command-line answers (--version, a data port equal to the command port,
// an address in use).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "server.h"
#include "test_env.h"

namespace {

using namespace daq_test;
using std::chrono::milliseconds;

class CtlTool : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_ = std::make_unique<SimProcess>();
        ASSERT_TRUE(sim_->ok()) << sim_->log();
    }
    // Runs daq-ctl to its end; gives the exit code (-1 on a hang).
    int run(std::vector<std::string> args, std::string *out = nullptr, std::string *err = nullptr) {
        ChildProcess::Spec spec;
        spec.program = DAQ_CTL_PATH;
        spec.args = {"--host", sim_->host()};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.env["DAQ_PASSWORD"] = sim_->password();
        ChildProcess ctl(spec);
        std::optional<int> code = ctl.wait_exit(milliseconds(30000));
        if (out) *out = ctl.out();
        if (err) *err = ctl.err();
        return code.value_or(-1);
    }
    ScopedWorkDir dir_;
    std::unique_ptr<SimProcess> sim_;
};

TEST_F(CtlTool, EachSubcommandSendsItsCall) {
    struct Case {
        std::vector<std::string> args;
        const char *wire; // what the simulator logs, answered 200
    };
    const Case cases[] = {
        {{"power", "on"}, "command 5 (power config) {\"daq_status\":1}: 200"},
        {{"power", "OFF"}, "{\"daq_status\":0}: 200"},
        {{"enable", "4", "off"}, "{\"channel_num\":4,\"switch\":0}: 200"},
        {{"iepe", "5", "on", "--coupling", "2"},
         "{\"channel_num\":5,\"iepe\":1,\"coupling\":0,\"voltage_current\":1}: 200"},
        {{"voltage-current", "6", "1"}, "{\"channel_num\":6,\"voltage_current\":1}: 200"},
        {{"sample-mode", "3", "1"}, "{\"channel_num\":3,\"mode\":1}: 200"},
        {{"mode", "1", "0"}, "{\"sample_A\":1,\"sample_B\":0}: 200"},
        {{"buffer", "100"}, "{\"buffer\":12.500000}: 200"},
        {{"basic", "8", "2"}, "{\"buffer\":1.000000,\"mode\":2}: 200"},
        {{"io-config", "2", "1"}, "command 10 (I/O config) {\"io_port\":1,\"io_value\":1}: 200"},
        {{"trigger", "1"}, "{\"trigger_value\":1}: 200"},
        {{"trigger-io", "2", "1"}, "{\"trigger_io\":1, \"active_value\":1}: 200"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(run(c.args, nullptr, &err), 0) << c.args[0] << ": " << err;
        EXPECT_NE(err.find("done (the device answered 200)"), std::string::npos) << err;
        EXPECT_TRUE(sim_->wait_for_log(c.wire, milliseconds(5000))) << c.wire << "\n" << sim_->log();
    }
}

TEST_F(CtlTool, IoGetPrintsTheValueAloneAndRefusalsExitWithOne) {
    ASSERT_EQ(run({"io-set", "3", "7"}), 0);
    std::string out, err;
    ASSERT_EQ(run({"io-get", "3"}, &out, &err), 0) << err;
    EXPECT_EQ(out, "7\n");
    // A port beyond the simulator's eight goes out (as 98) and is refused.
    ASSERT_EQ(run({"io-set", "99", "-1"}, &out, &err), 1);
    EXPECT_NE(err.find("refused or did not answer setting I/O port 99 to -1 (DAQ_ERR_COMMAND"), std::string::npos)
        << err;
    EXPECT_EQ(out, "");
    // Usage errors are found before connecting, each one line with the program's name first.
    struct Usage {
        std::vector<std::string> args;
        const char *says;
    };
    const Usage usage_errors[] = {
        {{"enable", "12", "on"}, "daq-ctl: channel: '12' is not a whole number from 0 to 11\n"},
        {{"power", "maybe"}, "daq-ctl: state: 'maybe' is not on or off\n"},
        {{}, "daq-ctl: A subcommand is required\n"},
        {{"io-gte", "3"}, "daq-ctl: 'io-gte' is not a subcommand"},
        {{"--bogus"}, "daq-ctl: '--bogus' is not an option"},
        {{"io-set", "0", "1"}, "daq-ctl: PORT: '0' is not an I/O port: they are numbered from 1\n"},
        {{"io-config", "-3", "1"}, "daq-ctl: PORT: '-3' is not an I/O port: they are numbered from 1\n"},
        {{"io-get", "0"}, "daq-ctl: PORT: '0' is not an I/O port"},
        {{"trigger-io", "0", "1"}, "daq-ctl: LINE: '0' is not a trigger line: they are numbered from 1\n"},
    };
    for (const Usage &u : usage_errors) {
        EXPECT_EQ(run(u.args, nullptr, &err), 2) << u.says;
        EXPECT_EQ(err.rfind(u.says, 0), 0u) << err;
    }
    // Nothing of them reached the device: no port or line below 0 on the wire, no "maybe".
    EXPECT_EQ(sim_->log().find("\"io_port\":-"), std::string::npos) << sim_->log();
    EXPECT_EQ(sim_->log().find("\"trigger_io\":-"), std::string::npos) << sim_->log();
    EXPECT_EQ(sim_->log().find("maybe"), std::string::npos);
}

TEST(SimCommandLine, VersionAndPortsInConflict) {
    auto run_sim = [](std::vector<std::string> args, std::string &err) {
        ChildProcess::Spec spec;
        spec.program = DAQ_SIM_PATH;
        spec.args = std::move(args);
        spec.env["DAQ_SIM_PASSWORD"] = "pw";
        ChildProcess sim(spec);
        std::optional<int> code = sim.wait_exit(milliseconds(30000));
        err = sim.err() + sim.out();
        return code.value_or(-1);
    };
    std::string err;
    EXPECT_EQ(run_sim({"--version"}, err), 0);
    EXPECT_EQ(err.rfind("daq-sim ", 0), 0u) << err;
    EXPECT_EQ(run_sim({"--address", unique_loopback_address(), "--data-port", "25555"}, err), 2);
    EXPECT_NE(err.find("the data port cannot be 25555: that is the command port"), std::string::npos) << err;

    SimProcess first;
    ASSERT_TRUE(first.ok()) << first.log();
    EXPECT_EQ(run_sim({"--address", first.host()}, err), 3);
    EXPECT_NE(err.find("the address is in use"), std::string::npos) << err;
    EXPECT_NE(err.find("Pick another 127.x address, for example --address " +
                       daq_sim::next_free_address_suggestion(first.host())),
              std::string::npos)
        << err;
    EXPECT_EQ(run_sim({"--rate", "0"}, err), 2);
    EXPECT_EQ(err.rfind("daq-sim: --rate: ", 0), 0u) << err;
}

TEST(SimCommandLine, SuggestsTheAddressAfterTheOneInUse) {
    const std::pair<const char *, const char *> cases[] = {
        {"127.0.0.1", "127.0.0.2"},     {"127.0.0.2", "127.0.0.3"},   {"127.0.0.254", "127.0.1.1"},
        {"127.4.5.6", "127.4.5.7"},     {"127.255.255.254", "127.0.0.1"}, {"192.168.1.10", "127.0.0.2"},
        {"not an address", "127.0.0.2"},
    };
    for (const auto &[in_use, suggested] : cases)
        EXPECT_EQ(daq_sim::next_free_address_suggestion(in_use), suggested) << in_use;
}

} // namespace
