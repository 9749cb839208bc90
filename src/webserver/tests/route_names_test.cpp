// Every route a page names exists in the whole site: the names the templates give their url
// tags and the names the sources reverse or declare as links, read from the source tree,
// against the routes of the web service with every application installed.
#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "api/api.hpp"
#include "webserver/site.hpp"
#include "webserver/web_server.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool is_test_source(const fs::path& p) {
    for (const auto& part : p)
        if (part == "tests") return true;
    return false;
}

// Route names matched by `names` (first group) in the files below `root` whose names end in one
// of `extensions`, each with the first file naming it.
std::map<std::string, std::string> named_routes(const fs::path& root,
                                                const std::vector<std::string>& extensions,
                                                const std::regex& names) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || is_test_source(entry.path())) continue;
        const std::string ext = entry.path().extension().string();
        if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
        const std::string text = read(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), names), end; it != end; ++it)
            out.emplace((*it)[1].str(), fs::relative(entry.path(), root).string());
    }
    return out;
}

class SiteRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The applications install their pages once in a process: a repeated run keeps the
        // first site.
        if (server_) return;
        auto logger = std::make_shared<spdlog::logger>(
            "routes", std::make_shared<spdlog::sinks::null_sink_mt>());
        kestrane::webserver::WebServerOptions options;
        options.template_dirs = {KN_TEMPLATES_DIR};
        options.http_port.reset();
        options.static_dir = KN_STATIC_DIR;
        server_ = new kestrane::webserver::WebServer(options, logger);
        kestrane::webserver::install_applications(*server_, logger);
        for (const auto& r : server_->app().router().routes())
            if (!r.name.empty()) registered_.insert(r.name);
    }
    static inline kestrane::webserver::WebServer* server_ = nullptr;
    static inline std::set<std::string> registered_;
};

TEST_F(SiteRoutes, EveryNamedRouteExists) {
    struct Source {
        const char* what;
        fs::path root;
        std::vector<std::string> extensions;
        std::regex names;
    };
    const Source sources[] = {
        {"template url tag",
         KN_TEMPLATES_DIR,
         {".html", ".txt", ".xml"},
         std::regex(R"re(\{%\s*url\s+['"]([^'"]+)['"])re")},
        {"reverse call",
         KN_SOURCE_DIR,
         {".cpp", ".hpp"},
         std::regex(R"re(\breverse\(\s*"([^"/]+)")re")},
        // Menu entries, list links and fallbacks name routes the pages reverse later.
        {"declared route",
         KN_SOURCE_DIR,
         {".cpp", ".hpp"},
         std::regex(R"re(\b(?:route|[a-z]+_route|success_url)\s*=\s*"([^"/]+)")re")},
    };
    std::size_t seen = 0;
    for (const auto& source : sources) {
        const auto names = named_routes(source.root, source.extensions, source.names);
        EXPECT_FALSE(names.empty()) << "no " << source.what << " found below " << source.root;
        for (const auto& [name, file] : names)
            EXPECT_TRUE(registered_.count(name))
                << source.what << " in " << file << " names '" << name << "', no route of the site";
        seen += names.size();
    }
    // The scan reads real files: the site names hundreds of routes.
    EXPECT_GT(seen, 50u);
}

// Only the endpoints that take files read bodies past the bounds of data: a camera's profile
// image (an upload), the recorder add and edit pages with their images, and the package of
// installers with its versions manifest, on its page and through the API; every other route of the
// site reads forms and JSON under their own bounds.
TEST_F(SiteRoutes, OnlyTheEndpointsTakingFilesReadLargeBodies) {
    using kestrane::framework::http::BodyKind;
    const auto& app = server_->app();
    const auto& limits = app.options().body_limits;
    EXPECT_LT(limits.form, limits.json);
    EXPECT_LT(limits.json, limits.upload);
    EXPECT_LT(limits.upload, limits.package);
    struct Case {
        const char* target;
        std::size_t multipart;
    };
    const Case cases[] = {
        {"/api/cameras/cam-1/profile/image/", limits.upload},
        {"/api/versions/", limits.package},
        {"/updatemanifest/", limits.package},
        {"/api/versions/7/", limits.form},
        {"/api/cameras/cam-1/", limits.form},
        {"/api/rules/", limits.form},
        {"/accounts/login/", limits.form},
        {"/no/such/page/", limits.form},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(app.body_limit(k.target, "multipart/form-data; boundary=x"), k.multipart)
            << k.target;
        EXPECT_EQ(app.body_limit(k.target, "application/x-www-form-urlencoded"), limits.form)
            << k.target;
        EXPECT_EQ(app.body_limit(k.target, "application/json"), limits.json) << k.target;
    }
    std::map<std::string, BodyKind> large;
    for (const auto& r : app.router().routes())
        if (r.options.body != BodyKind::Data) large.emplace(r.pattern, r.options.body);
    EXPECT_EQ(large, (std::map<std::string, BodyKind>{
                         {"addserver/", BodyKind::Files},
                         {"api/cameras/<str:camera_slug>/profile/image/", BodyKind::Files},
                         {"api/system/backups/upload/", BodyKind::Packages},
                         {"api/versions/", BodyKind::Packages},
                         {"editcamera/<str:slug>/", BodyKind::Files},
                         {"editserver/<slug:slug>/", BodyKind::Files},
                         {"updatemanifest/", BodyKind::Packages}}));
}

// The API document states the body of every write the site serves, so that a client that
// knows only the document can make each request: what it takes, and which of it is required.
TEST_F(SiteRoutes, EveryWriteDocumentsTheBodyItTakes) {
    const auto doc = kestrane::api::current_api().openapi();
    const auto& schemas = doc["components"]["schemas"];
    // Writes whose request is the address alone.
    const std::set<std::string> no_body = {"post /api/cameras/{camera_slug}/reference/image/",
                                           "post /api/system/diagnostics/{identifier}/submit/",
                                           "patch /api/servers/failovers/{slug}/resumefailback/",
                                           "patch /api/servers/failovers/{slug}/cancelfailback/",
                                           "patch /api/servers/failovers/{slug}/makespare/",
                                           "patch /api/servers/failovers/{slug}/failovervideo/"};
    std::map<std::string, nlohmann::ordered_json> bodies;  // "method path" -> body schema
    for (const auto& [path, item] : doc["paths"].items())
        for (const auto& [method, op] : item.items()) {
            if (method != "post" && method != "put" && method != "patch") continue;
            const std::string what = method + " " + path;
            SCOPED_TRACE(what);
            if (no_body.count(what)) {
                EXPECT_FALSE(op.contains("requestBody"));
                continue;
            }
            ASSERT_TRUE(op.contains("requestBody"));
            const auto& content = op["requestBody"]["content"];
            ASSERT_EQ(content.size(), 1u);
            const std::string ref = content.begin().value()["schema"].value("$ref", "");
            const std::string name = ref.substr(ref.rfind('/') + 1);
            ASSERT_TRUE(schemas.contains(name)) << ref;
            const auto& schema = schemas[name];
            EXPECT_FALSE(schema.value("properties", nlohmann::ordered_json::object()).empty())
                << name << " lists nothing a client may send";
            for (const auto& required : schema.value("required", nlohmann::ordered_json::array()))
                EXPECT_TRUE(schema["properties"].contains(required.get<std::string>()))
                    << name << " requires " << required << ", which it does not list";
            // An edit of some fields requires none.
            if (method == "patch") {
                EXPECT_FALSE(schema.contains("required")) << name;
            }
            bodies[what] = schema;
        }
    for (const auto& what : no_body) EXPECT_FALSE(bodies.count(what)) << what;
    // What a client must send, where the endpoint's own code reads the body.
    struct Case {
        std::string what;
        std::vector<std::string> required;
        std::vector<std::string> also_listed;
    } cases[] = {
        {"post /api/servers/", {"username", "password"}, {"address", "port", "group_id"}},
        {"put /api/servers/{slug}/", {}, {"remove_hostname", "password", "port"}},
        {"post /api/rules/", {"owner", "conditions", "actions"}, {}},
        {"put /api/rules/{pk}/", {"owner", "conditions", "actions"}, {}},
        {"post /api/userroles/", {"name", "group", "RestrictedViews"}, {"permissions"}},
        {"post /api/versions/", {}, {"ini"}},
        {"post /api/servers/events/{pk}/comments/", {"comment"}, {}},
        {"post /api/servers/events/{pk}/history/", {"actionType"}, {}},
        {"put /api/servers/events/{pk}/acknowledge/", {"ack"}, {}},
        {"post /api/cameras/events/{pk}/comments/", {"comment"}, {}},
        {"put /api/cameras/{slug}/inspection-status/", {"status"}, {}},
        {"post /api/cameras/{camera_slug}/inspections/comments/", {"comment"}, {}},
        {"post /api/cameras/{camera_slug}/profile/image/", {"imageData"}, {}},
        {"patch /api/cameras/{camera_slug}/inspections/settings/", {}, {"sensitivity", "exclude"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto it = bodies.find(c.what);
        ASSERT_NE(it, bodies.end());
        std::vector<std::string> required;
        for (const auto& r : it->second.value("required", nlohmann::ordered_json::array()))
            required.push_back(r.get<std::string>());
        std::vector<std::string> want = c.required;
        std::sort(required.begin(), required.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(required, want) << it->second.dump();
        for (const auto& name : c.also_listed)
            EXPECT_TRUE(it->second["properties"].contains(name)) << name;
    }
}

}  // namespace
