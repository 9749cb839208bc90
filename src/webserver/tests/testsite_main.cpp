// The web service with a login backend and a demo form, for the browser test. Same command line
// as kestranesvc.

#include "framework/forms/forms.hpp"
#include "framework/http/middleware.hpp"
#include "webserver/cli.hpp"
#include "webserver/web_server.hpp"

#include <spdlog/spdlog.h>

#include <csignal>
#include <iostream>

namespace http = kestrane::framework::http;
namespace forms = kestrane::framework::forms;

namespace {

class DemoBackend : public http::AuthBackend {
  public:
    std::string name() const override { return "demo"; }
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string& u,
                                               const std::string& p) override {
        return p == "secret" ? get_user(u) : std::nullopt;
    }
    std::optional<http::AuthUser> get_user(const std::string& id) override {
        if (id == "admin") return http::AuthUser{"admin", "admin", true, true, true, {}, {}};
        return std::nullopt;
    }
};

forms::Form feedback_form() {
    forms::Form f;
    auto name = std::make_shared<forms::CharField>();
    name->max_length = 20;
    auto rating = std::make_shared<forms::IntegerField>();
    rating->min_value = 1;
    rating->max_value = 5;
    f.add("name", name);
    f.add("rating", rating);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    const sigset_t stop_signals = block_stop_signals();
    std::signal(SIGPIPE, SIG_IGN);
    CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    cl.options.template_dirs = {KN_TEST_TEMPLATE_DIR, KN_DEFAULT_TEMPLATE_DIR};
    if (cl.options.static_dir.empty()) cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
    auto logger = console_logger("testsite");
    WebServer server(cl.options, logger);
    server.authenticator().add_backend(std::make_shared<DemoBackend>());
    auto& app = server.app();
    app.router().add(
        "feedback/",
        [&app](http::Request& req) {
            forms::Form form = feedback_form();
            if (req.method == "POST") {
                form.bind(req.POST.items());
                if (form.is_valid()) {
                    http::success(
                        req, "Thank you, " + form.cleaned_data()["name"].get<std::string>() +
                                 ", for rating us " +
                                 std::to_string(form.cleaned_data()["rating"].get<int>()) + ".");
                    return http::Response::redirect(app.reverse("home"));
                }
            }
            return app.render(req, "feedback.html", {{"form", form.to_template()}});
        },
        "feedback");
    app.router().add(
        "about/",
        [](http::Request&) {
            return http::Response::html("<p id=\"about-text\">Kestrane test site</p>");
        },
        "about");
    server.start();
    wait_for_stop_signal(stop_signals);
    server.stop();
    return 0;
}
