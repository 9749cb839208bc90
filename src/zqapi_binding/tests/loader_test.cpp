// Loading the library: from a site folder, from the loader's search path, after a failed load,
// and a library that lacks an export. Each case runs in its own process, since a process loads
// the library once.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <functional>

#include "zqapi.hpp"

extern char** environ;

namespace zb = kestrane::zqapi_binding;

namespace {

// Runs `scenario` in a child process; returns what it reports ("" when every check held).
std::string InChild(const std::function<std::string()>& scenario) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string msg;
        try {
            msg = scenario();
        } catch (const std::exception& e) {
            msg = std::string("unexpected exception: ") + e.what();
        }
        (void)!write(fds[1], msg.data(), msg.size());
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "child crashed";
    return out;
}

template <class F>
std::string FailureOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(Loader, SiteFolderAfterAFailedLoadAndASecondCallIgnored) {
    EXPECT_EQ(InChild([]() -> std::string {
                  std::string f = FailureOf([] { zb::InitApi("/nonexistent/site"); });
                  if (f != "API library not found") return "bad folder gave: " + f;
                  if (zb::ApiLoaded()) return "loaded after a failure";
                  if (FailureOf([] { zb::ZqApi a; }) != "call InitApi first") return "handle made";
                  zb::InitApi(KN_STANDIN_DIR);
                  if (zb::ExportsFound() != ZQ_EXPORT_COUNT) return "exports missing";
                  zb::InitApi(KN_STANDIN_NOJPEG_DIR);  // returns at once: the first stays
                  zb::ZqApi api;
                  try {
                      api.GetJpeg(80);
                  } catch (const zb::Error&) {
                      // the first library's export answered (no frame set)
                  }
                  if (zb::ExportsFound() != ZQ_EXPORT_COUNT) return "second folder was loaded";
                  return "";
              }),
              "");
}

TEST(Loader, MissingExportFailsOnlyWhenItsMethodIsCalled) {
    EXPECT_EQ(InChild([]() -> std::string {
                  zb::InitApi(KN_STANDIN_NOJPEG_DIR);
                  if (zb::ExportsFound() != ZQ_EXPORT_COUNT - 1) return "export count";
                  zb::ZqApi api;
                  if (api.GetServerModel() != "QR-8000") return "other methods broken";
                  try {
                      zb::FSucceeded([&] { api.GetJpeg(80); });
                      return "GetJpeg did not fail";
                  } catch (const zb::MissingFunction& e) {
                      if (std::string(e.what()).find("ZQAPI_GetJpeg") == std::string::npos)
                          return std::string("message does not name the export: ") + e.what();
                  }
                  if (zb::RcExcept([&] { api.GetJpegSizedEx(1, 2, 3, 4); }) == 0)
                      return "GetJpegSizedEx should fail with an Error";
                  return "";
              }),
              "");
}

// Runs the probe program with the given environment; returns its exit code and output.
std::pair<int, std::string> Probe(const std::string& folder, const std::string& ldPath) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, "pipe"};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env.emplace_back(*e);
    if (!ldPath.empty()) env.push_back("LD_LIBRARY_PATH=" + ldPath);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = KN_LOADER_PROBE;
    std::vector<char*> argv = {exe.data(), const_cast<char*>(folder.c_str()), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) return {-1, "spawn failed"};
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Loader, EmptyFolderUsesTheLoadersSearchPath) {
    struct Case {
        std::string folder, ldPath;
        int code;
        std::string out;
    } cases[] = {
        {"", KN_STANDIN_DIR, 0, "9.4.1-standin\n"},
        {"", "", 2, "API library not found\n"},
        {KN_STANDIN_DIR, "", 0, "9.4.1-standin\n"},
    };
    for (const auto& c : cases) {
        auto [code, out] = Probe(c.folder, c.ldPath);
        EXPECT_EQ(code, c.code) << c.folder << " / " << c.ldPath;
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
