// The e-mail queue's template store: each row names one kind of e-mail and holds its subject and
// its plain-text and HTML bodies as templates of the page template language. Rows may point at a
// default template (a row made from scratch points at itself). The e-mail queue's own history,
// under the application label "mailer", creates the table.
//
// The metadata is built once and read-only afterwards; rendering is safe from any thread with an
// engine that is no longer being configured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/app/app.hpp"
#include "framework/db/migrations.hpp"
#include "framework/db/model.hpp"
#include "framework/templates/engine.hpp"

namespace kestrane::framework::mailer {

namespace db = kestrane::framework::db;

inline constexpr const char* APP_LABEL = "mailer";

struct EmailTemplate {
    std::int64_t id = 0;
    std::string name;
    std::string description;
    std::string subject;       // one line of template text
    std::string content;       // plain-text body template
    std::string html_content;  // HTML body template
    std::optional<std::int64_t> default_template_id;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

// One rendered e-mail.
struct RenderedEmail {
    std::string subject;
    std::string text;
    std::string html;
};

// Renders the three parts of a template with the same variables. The subject and the plain-text
// body are rendered without escaping (they are not markup); line breaks and every other control
// character in the rendered subject become blanks, since a subject is one header line. The HTML
// body is escaped as pages are. Throws templates::TemplateError (naming the template row and the
// part) when a part does not compile or render; nothing is returned partly rendered.
RenderedEmail render_email(const EmailTemplate& t, const templates::Value& vars,
                           const templates::Engine& engine);

void register_models();
void add_migrations(db::MigrationRegistry& r);

// The descriptor of the template store (app "mailer"): its model and history.
framework::App app();

}  // namespace kestrane::framework::mailer
