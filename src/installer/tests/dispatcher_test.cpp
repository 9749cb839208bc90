#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "installer/commands.hpp"

namespace i = kestrane::installer;

namespace {

struct Seen {
    std::string p1, p2, p3;
    std::vector<std::string> args;
};
Seen g_seen;

class Dispatcher : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        kestrane::utils::LoggerFactory::instance().set_default_logs_dir(
            std::filesystem::temp_directory_path() /
            ("kn-dispatch-logs-" + std::to_string(::getpid())));
        i::CommandOptions no_env{false};
        i::register_command(
            "t_echo",
            [](i::InstallerUtils& u) -> std::optional<int> {
                g_seen = {u.parameter, u.second_parameter, u.third_parameter, u.arguments};
                *u.out << "echo ran";
                return 7;
            },
            no_env);
        i::register_command(
            "t_silent", [](i::InstallerUtils&) -> std::optional<int> { return std::nullopt; },
            no_env);
        i::register_command(
            "t_boom",
            [](i::InstallerUtils&) -> std::optional<int> {
                throw std::runtime_error("the disk is on fire");
            },
            no_env);
    }
    static void TearDownTestSuite() {
        kestrane::utils::LoggerFactory::instance().reset();
        std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                    ("kn-dispatch-logs-" + std::to_string(::getpid())));
    }
    int run(std::vector<std::string> args, bool dev = false, bool elevated = true) {
        out_.str("");
        return i::dispatch(args, out_, dev, elevated);
    }
    std::ostringstream out_;
};

TEST_F(Dispatcher, ExitStatusesAndTexts) {
    struct Case {
        std::vector<std::string> args;
        bool dev, elevated;
        int rc;
        std::string out_begins;
    } cases[] = {
        {{}, false, true, -100, ""},
        {{"t_echo"}, false, false, 1, "You need to be an elevated user to run this program.\n"},
        {{}, false, false, 1, "You need to be an elevated user to run this program.\n"},
        {{"t_echo"}, true, false, 7, "echo ran"},  // a development run needs no elevation
        {{"nosuch"}, false, true, -101, "Unknown function: nosuch\n"},
        {{"t_silent"}, false, true, 0, ""},
        {{"t_boom"},
         true,
         true,
         -101,
         "Failure during execution of command: t_boom\nstd::runtime_error: the disk is on fire"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args, c.dev, c.elevated), c.rc) << (c.args.empty() ? "(none)" : c.args[0]);
        if (c.out_begins.empty())
            EXPECT_EQ(out_.str(), "");
        else
            EXPECT_EQ(out_.str().rfind(c.out_begins, 0), 0u) << out_.str();
    }
}

TEST_F(Dispatcher, ParametersDefaultToOneAndExtraArgumentsAreIgnored) {
    run({"t_echo"});
    EXPECT_EQ(g_seen.p1, "1");
    EXPECT_EQ(g_seen.p2, "1");
    EXPECT_EQ(g_seen.p3, "1");
    run({"t_echo", "a", "b", "c", "d", "-v", "2"});
    EXPECT_EQ(g_seen.p1, "a");
    EXPECT_EQ(g_seen.p3, "c");
    EXPECT_EQ(g_seen.args.size(), 7u) << "the whole line stays available to option parsers";
}

TEST_F(Dispatcher, RegistryTakesCommandsFromOtherModulesOnce) {
    i::register_builtin_commands();
    i::register_builtin_commands();
    for (const char* n : {"encrypt", "decrypt", "testconnection", "testport", "getfreeport"})
        EXPECT_TRUE(i::has_command(n)) << n;
    EXPECT_THROW(
        i::register_command("encrypt", [](i::InstallerUtils&) { return std::optional<int>(); }),
        std::logic_error);
    EXPECT_THROW(i::register_command("", [](i::InstallerUtils&) { return std::optional<int>(); }),
                 std::logic_error);
    EXPECT_EQ(run({"testport", "not-a-number"}), -101);
    EXPECT_NE(out_.str().find("Failure during execution of command: testport"), std::string::npos);
}

}  // namespace
