// The start of a test's peer program: a peer that is not ready in time is stopped and named, so
// that no test run waits on a peer left running with its output.
#include "peer_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct PeerStart : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("kn-peer-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const char* name) const { return (dir / name).string(); }
};

TEST_F(PeerStart, APeerNotReadyInTimeIsStoppedAndAPeerThatEndsIsNamed) {
    // Writes its pid, then never becomes ready.
    const std::string pid_file = at("pid");
    try {
        kn_test::start_peer({"/bin/sh", "-c", "echo $$ > '" + pid_file + "'; exec sleep 600"},
                            at("log"), at("ready"), std::chrono::milliseconds(300), "the sleeper");
        FAIL() << "a peer that never became ready was taken as started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("the sleeper was not ready"), std::string::npos)
            << e.what();
    }
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the peer that was not ready is still running";

    EXPECT_THROW(kn_test::start_peer({"/bin/sh", "-c", "exit 3"}, at("log"), at("ready"),
                                     std::chrono::seconds(30), "the quitter"),
                 std::runtime_error);

    pid_t ready =
        kn_test::start_peer({"/bin/sh", "-c", "touch '" + at("ready") + "'; exec sleep 600"},
                            at("log"), at("ready"), std::chrono::seconds(30), "the ready");
    EXPECT_GT(ready, 0);
    kn_test::stop_peer(ready);
    EXPECT_EQ(ready, -1);
}

}  // namespace
