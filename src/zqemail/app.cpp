#include "zqemail/app.hpp"

#include "zqemail/emails.hpp"
#include "zqemail/models.hpp"

namespace kestrane::zqemail {

framework::App app() {
    framework::App a;
    a.name = APP_LABEL;
    a.depends_on = {"rules", "organization", "server", "camera", mailer::APP_LABEL};
    a.verbose_name = "E-mail";
    a.models = [] { register_models(); };
    a.schema_history = [](framework::db::MigrationRegistry& r) { add_migrations(r); };
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    return a;
}

}  // namespace kestrane::zqemail
