#include "framework/mailer/templates.hpp"

#include "framework/db/history.hpp"

namespace kestrane::framework::mailer {

using db::FieldKind;
using db::OnDelete;

const db::ModelMeta& EmailTemplate::meta() {
    static const auto m = [] {
        db::ModelBuilder<EmailTemplate> b(APP_LABEL, "EmailTemplate");
        b.field(&EmailTemplate::id, "id", FieldKind::AutoId);
        b.char_field(&EmailTemplate::name, "name", 255, {.verbose_name = "name"});
        b.field(&EmailTemplate::description, "description", FieldKind::Text,
                {.blank = true, .verbose_name = "description"});
        b.field(&EmailTemplate::subject, "subject", FieldKind::Text,
                {.blank = true, .verbose_name = "subject"});
        b.field(&EmailTemplate::content, "content", FieldKind::Text,
                {.blank = true, .verbose_name = "content"});
        b.field(&EmailTemplate::html_content, "html_content", FieldKind::Text,
                {.blank = true, .verbose_name = "HTML content"});
        b.foreign_key(&EmailTemplate::default_template_id, "default_template",
                      "mailer.EmailTemplate", OnDelete::SetNull,
                      {.blank = true,
                       .verbose_name = "default template",
                       .related_name = "translated_templates"});
        b.ordering({"name"});
        return b.build();
    }();
    return *m;
}

void register_models() {
    EmailTemplate::meta();
}

void add_migrations(db::MigrationRegistry& r) {
    using db::history::chr;
    using db::history::col;
    using db::history::fk;
    using db::history::id;
    constexpr const char* kTemplate = "mailer_emailtemplate";
    r.add({.app = APP_LABEL,
           .name = "0001_initial",
           .operations = {db::CreateModel(
               {.name = kTemplate,
                .columns = {id(), chr("name", 255), col("description", db::ColumnKind::Text),
                            col("subject", db::ColumnKind::Text),
                            col("content", db::ColumnKind::Text),
                            col("html_content", db::ColumnKind::Text),
                            fk("default_template_id", kTemplate, true)}})}});
}

RenderedEmail render_email(const EmailTemplate& t, const templates::Value& vars,
                           const templates::Engine& engine) {
    auto render = [&](const std::string& source, const char* part, bool escape) {
        auto compiled = engine.from_string(
            source, "e-mail template " + std::to_string(t.id) + " (" + t.name + ") " + part);
        templates::Context ctx(vars);
        ctx.autoescape = escape;
        return compiled->render(ctx);
    };
    RenderedEmail out;
    out.subject = render(t.subject, "subject", false);
    for (char& c : out.subject)
        if (c == '\r' || c == '\n') c = ' ';
    out.text = render(t.content, "text", false);
    out.html = render(t.html_content, "html", true);
    return out;
}

framework::App app() {
    framework::App a;
    a.name = APP_LABEL;
    a.verbose_name = "E-mail templates";
    a.models = [] { register_models(); };
    a.schema_history = [](db::MigrationRegistry& r) { add_migrations(r); };
    return a;
}

}  // namespace kestrane::framework::mailer
