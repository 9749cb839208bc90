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
    // Pages the records already link to that the site does not serve yet (a recorder's and a
    // camera's detail page, the dashboard): every reader of these names falls back when they
    // do not resolve. A name leaves this list when its page arrives.
    const std::set<std::string> not_served_yet{"serverdetail", "cameradetail", "dashboard"};
    for (const auto& name : not_served_yet)
        EXPECT_FALSE(registered_.count(name)) << name << " is served now: take it off the list";
    std::size_t seen = 0;
    for (const auto& source : sources) {
        const auto names = named_routes(source.root, source.extensions, source.names);
        EXPECT_FALSE(names.empty()) << "no " << source.what << " found below " << source.root;
        for (const auto& [name, file] : names)
            EXPECT_TRUE(registered_.count(name) || not_served_yet.count(name))
                << source.what << " in " << file << " names '" << name << "', no route of the site";
        seen += names.size();
    }
    // The scan reads real files: the site names hundreds of routes.
    EXPECT_GT(seen, 50u);
}

}  // namespace
