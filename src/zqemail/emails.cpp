#include "zqemail/emails.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "camera/models.hpp"
#include "framework/db/helpers.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"
#include "settings/environment.hpp"

namespace kestrane::zqemail {

using db::Value;

const std::vector<EmailTemplateSeed>& email_template_seeds() {
    static const std::vector<EmailTemplateSeed> seeds = {
        {EMAIL_TEMPLATE::InstanceEvent, "templates/zqemail/instanceemail.txt",
         "templates/zqemail/instanceemail.html", "Instance Event Template",
         "Default Instance Event Template",
         "{% if event.camera %}{{ event.camera.name }} on {% endif %}{{ event.server.name }}: "
         "{{ event.eventTypeName }}{% if event.eventEndTime %} stopped on "
         "{{ event.eventEndTime|display_time }}{% elif event.eventStartTime %} started on "
         "{{ event.eventStartTime|display_time }}{% endif %}"},
        {EMAIL_TEMPLATE::BatchEvent, "templates/zqemail/batchemail.txt",
         "templates/zqemail/batchemail.html", "Batch Email Template",
         "Default Batch Event Template",
         "{{ batch.totalCount|intcomma }} event{{ batch.totalCount|pluralize }} on "
         "{{ display_timestamp }}"},
        {EMAIL_TEMPLATE::Confirmation, "templates/zqemail/confirmationemail.txt",
         "templates/zqemail/confirmationemail.html", "Confirmation Email Template",
         "Email template for confirming email and email server settings.",
         "Do not reply - Email Settings Confirmation"},
    };
    return seeds;
}

// ---- template engine ----

namespace {

std::string with_thousands(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
    out = digits.substr(0, first);
    for (std::size_t i = first; i < digits.size(); i += 3) out += "," + digits.substr(i, 3);
    return n < 0 ? "-" + out : out;
}

}  // namespace

templates::Library email_filters() {
    templates::Library lib;
    lib.filter("intcomma",
               [](const templates::Value& v, const std::optional<templates::Value>&,
                  const templates::Context&) -> templates::Value {
                   if (v.is_number_integer()) return with_thousands(v.get<long long>());
                   if (v.is_number()) return with_thousands(std::llround(v.get<double>()));
                   if (v.is_string()) {
                       const auto& s = v.get_ref<const std::string&>();
                       char* end = nullptr;
                       long long n = std::strtoll(s.c_str(), &end, 10);
                       if (!s.empty() && end && *end == '\0') return with_thousands(n);
                   }
                   return v;
               });
    lib.filter("display_time",
               [](const templates::Value& v, const std::optional<templates::Value>&,
                  const templates::Context& ctx) -> templates::Value {
                   if (v.is_null()) return "";
                   const std::string format =
                       ctx.options ? ctx.options->datetime_format : "Y-m-j h:i A T";
                   const std::string zone = ctx.options ? ctx.options->time_zone : "UTC";
                   std::string out = templates::format_date(v, format, zone);
                   return out.empty() ? templates::to_text(v) : out;
               });
    return lib;
}

std::unique_ptr<templates::Engine> make_email_engine(templates::EngineOptions options) {
    auto engine = std::make_unique<templates::Engine>(std::move(options));
    engine->add_builtins(email_filters());
    return engine;
}

// ---- render contexts ----

namespace {

templates::Value time_text(const std::optional<db::DateTime>& t) {
    if (!t) return nullptr;
    return db::format_datetime(*t);
}

templates::Value named(const std::optional<NamedLink>& n) {
    if (!n) return nullptr;
    return {{"id", n->id}, {"name", n->name}, {"link", n->link}};
}

std::string join_link(const std::string& base, const std::string& path) {
    if (base.empty() || path.empty()) return "";
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b + (path.front() == '/' ? path : "/" + path);
}

}  // namespace

InstanceEmailPeers load_instance_email_peers(const EventEmail& row, const EmailServer& settings,
                                             const PagePath& page_path, db::Database& d) {
    InstanceEmailPeers peers;
    peers.url_back = settings.urlBackToServer;
    if (row.server_id)
        if (auto s = db::objects<server::Server>(d).filter("id", Value(*row.server_id)).first())
            peers.server = NamedLink{
                s->id, s->name,
                page_path ? join_link(settings.urlBackToServer, page_path("serverdetail", s->slug))
                          : ""};
    if (row.camera_id)
        if (auto c = db::objects<camera::Camera>(d).filter("id", Value(*row.camera_id)).first())
            peers.camera = NamedLink{
                c->id, c->name,
                page_path ? join_link(settings.urlBackToServer, page_path("cameradetail", c->slug))
                          : ""};
    if (row.toUser_id)
        if (auto u = db::objects<organization::EnterpriseUser>(d)
                         .filter("id", Value(*row.toUser_id))
                         .first())
            peers.recipient = u->get_full_name();
    return peers;
}

templates::Value instance_email_context(const EventEmail& row, const InstanceEmailPeers& peers) {
    templates::Value changes = templates::Value::array();
    if (row.key_changes && row.key_changes->is_object()) {
        for (auto& [aspect, change] : row.key_changes->items()) {
            auto text = [&](const char* side) -> templates::Value {
                if (!change.is_object() || !change.contains(side) || change[side].is_null())
                    return "";
                if (change[side].is_string()) return change[side];
                return change[side].dump();
            };
            changes.push_back({{"aspect", aspect}, {"old", text("old")}, {"new", text("new")}});
        }
    }
    templates::Value event = {
        {"id", row.id},
        {"rule_id", row.rule_id},
        {"emailServer_id", row.emailServer_id},
        {"toAddress", row.toAddress ? templates::Value(*row.toAddress) : nullptr},
        {"toUser_id", row.toUser_id ? templates::Value(*row.toUser_id) : nullptr},
        {"toUser", peers.recipient ? templates::Value(*peers.recipient) : nullptr},
        {"template_id", row.template_id},
        {"server_id", row.server_id ? templates::Value(*row.server_id) : nullptr},
        {"camera_id", row.camera_id ? templates::Value(*row.camera_id) : nullptr},
        {"server", named(peers.server)},
        {"camera", named(peers.camera)},
        {"eventType_id", row.eventType_id},
        {"eventTypeName", row.eventTypeName()},
        {"loggedForOpen", row.loggedForOpen},
        {"loggedForClose", row.loggedForClose()},
        {"key_changes", row.key_changes ? *row.key_changes : templates::Value(nullptr)},
        {"key_change_list", changes},
        {"count", row.count},
        {"eventStartTime", time_text(row.eventStartTime)},
        {"eventEndTime", time_text(row.eventEndTime)},
        {"eventReceivedTime", time_text(row.eventReceivedTime)},
        {"eventDetails", row.eventDetails},
    };
    return {{"event", std::move(event)}, {"url_back", peers.url_back}};
}

templates::Value batch_email_context(templates::Value batch, std::string display_timestamp,
                                     std::string url_back) {
    return {{"batch", std::move(batch)},
            {"display_timestamp", std::move(display_timestamp)},
            {"url_back", std::move(url_back)}};
}

templates::Value confirmation_email_context(const EmailServer& settings, db::DateTime now,
                                            std::string version) {
    std::string iso = db::format_datetime(std::chrono::floor<std::chrono::seconds>(now));
    iso[10] = 'T';
    return {{"urlBackToServer", settings.urlBackToServer},
            {"display_timestamp", iso + "+00:00"},
            {"version", std::move(version)}};
}

// ---- seeding ----

std::string default_from_address() {
    return settings::env_text("_KN_EMAIL_FROM_ADDRESS", "kestrane@localhost");
}

void create_default_email_server(db::Database& d) {
    if (db::objects<EmailServer>(d).filter("id", Value(DEFAULT_EMAIL_SERVER_ID)).exists()) return;
    EmailServer s;
    s.id = DEFAULT_EMAIL_SERVER_ID;
    s.host = "Email Host";
    s.fromAddress = default_from_address();
    s.requiresTLS = 1;
    db::save(s, {.force_insert = true}, d);
}

namespace {

std::string read_whole(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read e-mail template body " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read e-mail template body " + p.string());
    return s.str();
}

}  // namespace

void populate_email_template(const std::filesystem::path& site_root, std::int64_t id,
                             const std::string& text_file, const std::string& html_file,
                             const std::string& name, const std::string& description,
                             const std::string& subject, db::Database& d) {
    const std::string text = read_whole(site_root / text_file);
    const std::string html = read_whole(site_root / html_file);
    auto existing = db::objects<mailer::EmailTemplate>(d).filter("id", Value(id)).first();
    mailer::EmailTemplate t = existing.value_or(mailer::EmailTemplate{});
    t.id = id;
    t.name = name;
    t.description = description;
    t.subject = subject;
    t.content = text;
    t.html_content = html;
    if (existing) {
        db::save(t, {}, d);
        return;
    }
    // A new row is its own default template; it must exist before it can point at itself.
    db::atomic(
        [&] {
            db::save(t, {.force_insert = true}, d);
            t.default_template_id = id;
            db::save(t, {.update_fields = {"default_template"}}, d);
        },
        d);
}

void populate_email_templates(const std::filesystem::path& site_root, db::Database& d) {
    for (const auto& s : email_template_seeds())
        populate_email_template(site_root, s.id, s.text_file, s.html_file, s.name, s.description,
                                s.subject, d);
}

void set_sequences(db::Database& d) {
    if (d.engine() == db::Engine::PostgreSQL) db::SetSequence(EmailServer::meta(), d);
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    create_default_email_server(d);
    populate_email_templates(settings::site_root(), d);
    set_sequences(d);
    if (logger) logger->info("e-mail server settings row and e-mail templates are in place");
}

}  // namespace kestrane::zqemail
