// Call tracing of a session's library handle, switched on through the logging settings, against
// the stand-in library's in-process recorder; the trace files are read back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "standin_session.hpp"
#include "utils/logging.hpp"
#include "zqapi_session/call_tracing.hpp"
#include "zqapi_session/quorlen.hpp"

namespace zq = kestrane::zqapi;
namespace zb = kestrane::zqapi_binding;
namespace fs = std::filesystem;
using kestrane::utils::LOGGER_FACTORY;
using nlohmann::json;

namespace {

zb::testing::Hooks& hooks = kestrane::zqapi::testing::StandInHooks();

class Tracing : public ::testing::Test {
  protected:
    void SetUp() override {
        hooks.zqtest_Reset();
        dir = fs::temp_directory_path() /
              ("zqapi-trace-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        LOGGER_FACTORY().reset();
        fs::remove_all(dir);
    }
    void Logging(json advanced) {
        LOGGER_FACTORY().reset();
        kestrane::utils::LoggingConfig cfg;
        cfg.logs_dir = dir;
        cfg.advanced_options = std::move(advanced);
        LOGGER_FACTORY().initialize(cfg);
    }
    std::string File(const std::string& name) {
        LOGGER_FACTORY().flush_all();
        std::ifstream in(dir / ("logfile-" + name));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Exists(const std::string& name) { return fs::exists(dir / ("logfile-" + name)); }
    // An open session whose recorder describes itself as `description`.
    std::unique_ptr<zq::Quorlen> Session(const std::string& description) {
        auto s = std::make_unique<zq::Quorlen>();
        EXPECT_TRUE(s->Open("rec", 9000, {}, {}));
        hooks.zqtest_SetServerText(s->zqapi_handle()->hev(), "description", description.c_str());
        return s;
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

    fs::path dir;
};

TEST_F(Tracing, OffUnlessTheLoggingSettingsSwitchItOn) {
    Logging(json::object());
    auto s = Session("Lobby NVR #2");
    EXPECT_FALSE(zq::is_traced(*s->zqapi_handle()));
    Logging({{"is_zqapi_active", true}});
    auto t = Session("Lobby NVR #2");
    EXPECT_TRUE(zq::is_traced(*t->zqapi_handle()));
}

TEST_F(Tracing, AnAllowedDescriptionGetsItsOwnLogFile) {
    Logging({{"is_zqapi_active", true}, {"zqapi_server_description_allowlist", {"Lobby", "Gate"}}});
    auto s = Session("Lobby NVR #2");
    zb::ZqApi& h = *s->zqapi_handle();
    h.Login(std::string("admin"), std::string("s3cret-pw"));
    EXPECT_EQ(h.GetServerDescription(), "Lobby NVR #2");
    EXPECT_EQ(h.GetServerModel(), "QR-8000");

    std::string startup = File("startup-zqapi-loggers");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        startup, m,
        std::regex("([0-9a-f-]{36}) Lobby NVR #2 Login\\(ZqApi\\(id=0x[0-9a-f]+\\), "
                   "\\*\\*\\*\\*, \\*\\*\\*\\*\\)")))
        << startup;
    std::string traceId = m[1];
    EXPECT_EQ(startup.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(startup.find("admin"), std::string::npos);
    // The program's own description read is traced; the tracer's reads are not.
    EXPECT_EQ(Count(startup, "GetServerDescription("), 1u) << startup;
    EXPECT_NE(startup.find("GetServerDescription(ZqApi(id="), std::string::npos);
    EXPECT_NE(startup.find(") = Lobby NVR #2"), std::string::npos);
    EXPECT_EQ(startup.find("GetServerModel"), std::string::npos);

    ASSERT_TRUE(Exists("zqapi-Lobby_NVR_2"));
    std::string own = File("zqapi-Lobby_NVR_2");
    EXPECT_NE(own.find("Startup logs written to 'logfile-startup-zqapi-loggers' using trace id '" +
                       traceId + "'."),
              std::string::npos)
        << own;
    EXPECT_NE(own.find("Lobby NVR #2 GetServerModel(ZqApi(id="), std::string::npos) << own;
    EXPECT_NE(own.find(") = QR-8000"), std::string::npos);
    EXPECT_EQ(own.find(traceId + " Lobby"), std::string::npos) << "the trace id is dropped";

    // A later, different description moves the trace on, with a transit id in both files.
    hooks.zqtest_SetServerText(h.hev(), "description", "Gate 7");
    EXPECT_EQ(h.GetServerDescription(), "Gate 7");
    h.GetServerSerial();
    own = File("zqapi-Lobby_NVR_2");
    std::string gate = File("zqapi-Gate_7");
    ASSERT_TRUE(std::regex_search(own, m,
                                  std::regex("Server description has changed to 'Gate 7'\\. "
                                             "Transit id '([0-9a-f-]{36})'\\.")))
        << own;
    EXPECT_NE(gate.find("Transit id '" + std::string(m[1]) + "'."), std::string::npos) << gate;
    EXPECT_NE(gate.find("Gate 7 GetServerSerial(ZqApi(id="), std::string::npos) << gate;
}

TEST_F(Tracing, ByDefaultTheTraceIsMutedAtTheFirstDescription) {
    Logging({{"is_zqapi_active", true}});
    auto s = Session("Lobby NVR #2");
    zb::ZqApi& h = *s->zqapi_handle();
    h.GetServerDescription();
    h.GetServerModel();
    std::string startup = File("startup-zqapi-loggers");
    EXPECT_TRUE(std::regex_search(
        startup, std::regex("[0-9a-f-]{36} Server description 'Lobby NVR #2' was not found in "
                            "allowlist\\. Logging has been muted\\.")))
        << startup;
    EXPECT_EQ(startup.find("GetServerModel"), std::string::npos);
    EXPECT_FALSE(Exists("zqapi-Lobby_NVR_2"));
}

TEST_F(Tracing, ADescriptionWithoutFileNameCharactersKeepsTheLog) {
    Logging({{"is_zqapi_active", true}, {"zqapi_server_description_allowlist", {".*"}}});
    auto s = Session("###");
    zb::ZqApi& h = *s->zqapi_handle();
    h.GetServerDescription();
    h.GetServerModel();
    std::string startup = File("startup-zqapi-loggers");
    EXPECT_NE(startup.find("Server description has changed to '###' but failed to be converted to "
                           "a file name. Logs will continue to be written to this file."),
              std::string::npos)
        << startup;
    EXPECT_NE(startup.find("GetServerModel(ZqApi(id="), std::string::npos);
}

TEST_F(Tracing, SecretsNeverReachTheTrace) {
    Logging({{"is_zqapi_active", true}, {"zqapi_server_description_allowlist", {"Lobby"}}});
    auto s = Session("Lobby NVR #2");
    zb::ZqApi& h = *s->zqapi_handle();
    h.GetServerDescription();
    const std::vector<uint8_t> blob = {'S', 'E', 'C', 'R', 'E', 'T', '-', 'B', 'L', 'O', 'B'};
    auto user = kestrane::zqapi::Record::Make<_ZQAPI_UserInfo>(
        {{"username", std::string("op1")}, {"password", std::string("user-secret-1")}});
    auto secure = kestrane::zqapi::Record::Make<_ZQAPI_SecureUserPassword>(
        {{"username", std::string("op1")},
         {"hash", std::string("hash-secret-2")},
         {"salt", std::string("salt-secret-3")}});
    struct Case {
        const char* method;
        std::function<void()> call;
        const char* shown;  // what the line says instead
    };
    const Case cases[] = {
        {"Login", [&] { h.Login(std::string("op1"), std::string("pw-secret-4")); }, "****, ****)"},
        {"LoginOAuth",
         [&] {
             h.LoginOAuth(std::string("idp01"), std::string("{\"access_token\":\"tok-secret-5\"}"));
         },
         "idp01, ****)"},
        {"OAuthRefresh", [&] { h.OAuthRefresh(std::string("tok-secret-6")); }, "****)"},
        {"SecondReviewerAuthenticate",
         [&] {
             h.SecondReviewerAuthenticate(std::string("pw-secret-7"), std::string("pw-secret-8"));
         },
         "****, ****)"},
        {"StartFailbackAgent",
         [&] { h.StartFailbackAgent(1, 2, std::string("pass-secret-9"), 28774); },
         "1, 2, ****, 28774)"},
        {"BeginFailback",
         [&] { h.BeginFailback(std::string("pass-secret-10"), std::string("10.0.0.9"), 28774); },
         "****, 10.0.0.9, 28774)"},
        {"ChangePassword",
         [&] { h.ChangePassword(std::string("pw-secret-11"), std::string("pw-secret-12")); },
         "****, ****)"},
        {"SetSecureUserPassword", [&] { h.SetSecureUserPassword(secure); }, "****)"},
        {"UpdateUser2", [&] { h.UpdateUser2(user, nullptr); }, "VALUE_HIDDEN"},
        {"ImportServerSettings", [&] { h.ImportServerSettings(blob); }, "****)"},
        {"SetFailoverStateEx", [&] { h.SetFailoverStateEx(102, blob, blob); }, "102, ****, ****)"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
        } catch (const zb::Error&) {
            // Refused by the stand-in: the failed call is traced all the same.
        }
    }
    std::string own = File("zqapi-Lobby_NVR_2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        size_t at = own.find(std::string(" ") + c.method + "(ZqApi(id=");
        ASSERT_NE(at, std::string::npos) << own;
        std::string line = own.substr(at, own.find('\n', at) - at);
        EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    }
    EXPECT_EQ(own.find("secret"), std::string::npos) << own;
    EXPECT_EQ(own.find("SECRET"), std::string::npos) << own;
}

TEST(TracingNames, DescriptionsBecomeFileNames) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Lobby NVR #2", "Lobby_NVR_2"},
        {"  Yard  cam ", "Yard__cam"},
        {"a.b-c_d", "a.b-c_d"},
        {"Café/Nord", "CafNord"},
        {"###", std::nullopt},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(zq::description_to_file_name(in), want) << in;
}

}  // namespace
