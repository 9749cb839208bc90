#include "framework/mailer/sending.hpp"

#include <exception>

#include "framework/db/query.hpp"

namespace kestrane::framework::mailer {

using db::FieldKind;
using db::OnDelete;

namespace {

const std::vector<std::pair<db::Value, std::string>>& status_choices() {
    static const std::vector<std::pair<db::Value, std::string>> c = {
        {std::int64_t{STATUS::sent}, "sent"},
        {std::int64_t{STATUS::failed}, "failed"},
        {std::int64_t{STATUS::queued}, "queued"}};
    return c;
}

std::vector<std::string> split_recipients(const std::string& to) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= to.size()) {
        std::size_t comma = to.find(',', start);
        if (comma == std::string::npos) comma = to.size();
        if (comma > start) out.push_back(to.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

}  // namespace

const db::ModelMeta& Email::meta() {
    static const auto m = [] {
        db::ModelBuilder<Email> b(APP_LABEL, "Email");
        b.field(&Email::id, "id", FieldKind::AutoId);
        b.char_field(&Email::from_email, "from_email", 254, {.verbose_name = "from"});
        b.field(&Email::to, "to", FieldKind::Text, {.blank = true, .verbose_name = "to"});
        b.field(&Email::subject, "subject", FieldKind::Text,
                {.blank = true, .verbose_name = "subject"});
        b.field(&Email::message, "message", FieldKind::Text,
                {.blank = true, .verbose_name = "message"});
        b.field(&Email::html_message, "html_message", FieldKind::Text,
                {.blank = true, .verbose_name = "HTML message"});
        b.foreign_key(&Email::template_id, "template", "mailer.EmailTemplate", OnDelete::SetNull,
                      {.blank = true, .verbose_name = "template", .related_name = "emails"});
        b.field(&Email::status, "status", FieldKind::Int32,
                {.verbose_name = "status", .choices = status_choices()});
        b.field(&Email::created, "created", FieldKind::DateTime,
                {.index = true, .verbose_name = "created", .auto_now_add = true});
        b.field(&Email::last_updated, "last_updated", FieldKind::DateTime,
                {.verbose_name = "last updated", .auto_now = true});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& Log::meta() {
    static const auto m = [] {
        db::ModelBuilder<Log> b(APP_LABEL, "Log");
        b.field(&Log::id, "id", FieldKind::AutoId);
        b.foreign_key(&Log::email_id, "email", "mailer.Email", OnDelete::Cascade,
                      {.verbose_name = "email", .related_name = "logs"});
        b.field(&Log::date, "date", FieldKind::DateTime, {.index = true, .verbose_name = "date"});
        b.field(&Log::status, "status", FieldKind::Int32,
                {.verbose_name = "status", .choices = status_choices()});
        b.field(&Log::message, "message", FieldKind::Text,
                {.blank = true, .verbose_name = "message"});
        b.ordering({"-date"});
        return b.build();
    }();
    return *m;
}

Email create_email(const EmailTemplate& t, const templates::Value& vars,
                   const templates::Engine& engine, const std::string& from,
                   const std::vector<std::string>& to, db::Database& d) {
    RenderedEmail r = render_email(t, vars, engine);
    Email e;
    e.from_email = from;
    for (const std::string& a : to) e.to += (e.to.empty() ? "" : ",") + a;
    e.subject = std::move(r.subject);
    e.message = std::move(r.text);
    e.html_message = std::move(r.html);
    if (t.id != 0) e.template_id = t.id;
    e.status = STATUS::queued;
    db::save(e, {}, d);
    return e;
}

bool send_email(Email& email, EmailBackend& backend, db::Database& d) {
    OutgoingEmail out{email.from_email, split_recipients(email.to), email.subject, email.message,
                      email.html_message};
    Log entry;
    entry.email_id = email.id;
    try {
        backend.open();
        try {
            backend.send(out);
        } catch (...) {
            backend.close();
            throw;
        }
        backend.close();
        entry.status = STATUS::sent;
    } catch (const std::exception& e) {
        entry.status = STATUS::failed;
        entry.message = e.what();
        if (entry.message.empty()) entry.message = "unknown failure";
    }
    entry.date = db::now();
    db::save(entry, {}, d);
    email.status = entry.status;
    db::save(email, {}, d);
    return entry.status == STATUS::sent;
}

}  // namespace kestrane::framework::mailer
