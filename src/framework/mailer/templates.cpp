/*
 * Describes the e-mail tables to the database layer and turns a stored template row into a
 * finished subject, text and HTML. The template table is described twice, as model metadata and as
 * hand-written migrations, and the two have to agree, so a changed field means a change in both.
 * app() hands them over as callbacks that do nothing until they are called. Rendering uses
 * neither: it works on the row, variables and engine it is given and keeps nothing between calls.
 */
#include "framework/mailer/templates.hpp"

#include "framework/db/history.hpp"
#include "framework/mailer/sending.hpp"

namespace kestrane::framework::mailer {

using db::FieldKind;
using db::OnDelete;

const db::ModelMeta& EmailTemplate::meta() {
    // The static local is built on the first call, and by the language's rules only once even when
    // several threads arrive together.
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
        // The link goes back to this same table. SetNull lets a default be removed while the rows
        // that used it stay, their link empty, hence the optional member.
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

// The results are dropped because the calls count for their effect: EmailTemplate's metadata does
// not exist until meta() is first called, and a second call just finds it.
void register_models() {
    EmailTemplate::meta();
    Email::meta();
    Log::meta();
}

// Tables and columns are spelled out here, not derived from meta(), so a model change needs its
// own migration entry.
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
    constexpr const char* kEmail = "mailer_email";
    // This step has to follow 0001, whose table template_id refers to, and inside it the e-mail
    // table comes before the log table that links to it.
    r.add({.app = APP_LABEL,
           .name = "0002_email_log",
           .operations = {
               db::CreateModel(
                   {.name = kEmail,
                    .columns = {id(), chr("from_email", 254), col("to", db::ColumnKind::Text),
                                col("subject", db::ColumnKind::Text),
                                col("message", db::ColumnKind::Text),
                                col("html_message", db::ColumnKind::Text),
                                fk("template_id", kTemplate, true),
                                col("status", db::ColumnKind::Int32),
                                col("created", db::ColumnKind::DateTime, false, true),
                                col("last_updated", db::ColumnKind::DateTime)}}),
               db::CreateModel({.name = "mailer_log",
                                .columns = {id(), fk("email_id", kEmail),
                                            col("date", db::ColumnKind::DateTime, false, true),
                                            col("status", db::ColumnKind::Int32),
                                            col("message", db::ColumnKind::Text)}})}});
}

RenderedEmail render_email(const EmailTemplate& t, const templates::Value& vars,
                           const templates::Engine& engine) {
    // Compiles and renders one part. The name given to the engine ends up in its errors, for
    // example "e-mail template 9 (broken) html". Each part gets its own context, so the escape
    // setting of one cannot carry over to the next.
    auto render = [&](const std::string& source, const char* part, bool escape) {
        auto compiled = engine.from_string(
            source, "e-mail template " + std::to_string(t.id) + " (" + t.name + ") " + part);
        templates::Context ctx(vars);
        ctx.autoescape = escape;
        return compiled->render(ctx);
    };
    RenderedEmail out;
    // The blanks are put in after rendering, since the variables can bring control characters in.
    // One byte is swapped for one blank, so "\r\n" leaves two. The unsigned cast keeps UTF-8 bytes
    // from 0x80 up from comparing as negative and being blanked.
    out.subject = render(t.subject, "subject", false);
    // A subject is one header line, and names in it come from outside: no control character
    // may end it early or smuggle in another header.
    for (char& c : out.subject)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    // The bodies keep their line breaks. With the value "A & B" the text says "A & B" and the HTML
    // "A &amp; B".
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
