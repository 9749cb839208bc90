#include "framework/views/model_views.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "framework/db/keys.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/scope/records.hpp"
#include "framework/scope/scope.hpp"
#include "framework/templates/value.hpp"

namespace kestrane::framework::views {

namespace {

using http::Request;
using http::Response;

bool superuser(const Request& r) {
    return r.user && r.user->is_superuser;
}

std::string route(const ModelPages& p, const char* what) {
    if (auto it = p.addresses.find(what); it != p.addresses.end() && !it->second.route.empty())
        return it->second.route;
    return p.name + "_" + what;
}

// The value of the record's addresses.
std::string key_of(const ModelPages& p, const void* record) {
    return p.key ? p.key(record) : std::to_string(db::record_id(*p.meta, record));
}

// The address of the record's page `what` ("detail", "edit", "delete"): without the key on the
// pages of a single record.
std::string record_url(const ModelPages& p, const Request& r, const char* what,
                       const void* record) {
    if (p.single) return r.app->reverse(route(p, what));
    return r.app->reverse(route(p, what), {key_of(p, record)});
}

// Why the request may not add a record, change (`verb`: or restore, remove) or remove this one:
// the rules' refusal where they state the rule, else the page hook's (default: superusers only)
// with the page's text; nothing when it may. The rules add to the page's own checks.
std::optional<std::string> add_refusal(const ModelPages& p, const Request& r) {
    if (p.rules && p.rules->may_add)
        if (auto no = p.rules->may_add(r)) return no->text();
    if (p.may_add ? p.may_add(r) : superuser(r)) return std::nullopt;
    return "You may not add a " + p.verbose_name + ".";
}

std::optional<std::string> change_refusal(const ModelPages& p, const Request& r, const void* record,
                                          const char* verb = "change") {
    if (p.rules && p.rules->may_change)
        if (auto no = p.rules->may_change(r, record)) return no->text();
    if (p.may_change ? p.may_change(r, record) : superuser(r)) return std::nullopt;
    return std::string("You may not ") + verb + " this " + p.verbose_name + ".";
}

std::optional<std::string> remove_refusal(const ModelPages& p, const Request& r,
                                          const void* record) {
    if (p.rules && p.rules->may_remove)
        if (auto no = p.rules->may_remove(r, record)) return no->text();
    if (!p.may_remove) return change_refusal(p, r, record, "remove");
    if (p.may_remove(r, record)) return std::nullopt;
    return p.remove_refusal.empty() ? "You may not remove this " + p.verbose_name + "."
                                    : p.remove_refusal;
}

// A refusal of the rules on a form: beside the field it names (above the form when the form
// has no such field); a refusal of the request itself answers 403.
void show_refusal(forms::Form& form, const policy::Refusal& refusal) {
    if (refusal.kind() == policy::RefusalKind::Forbidden)
        throw http::PermissionDenied(refusal.text());
    const bool beside = refusal.kind() == policy::RefusalKind::Invalid &&
                        !refusal.field().empty() && form.field(refusal.field());
    form.add_error(beside ? refusal.field() : "", refusal.text());
}

// The pages' records of `rows`: their own scope when they declare one, else the model's.
db::QueryCore in_scope(const ModelPages& p, const Request& r, db::QueryCore rows) {
    return p.row_scope ? p.row_scope(r, std::move(rows)) : scope::apply(r, std::move(rows));
}

// The same with `narrow` in place of the pages' scope when it is set.
db::QueryCore in_scope(const ModelPages& p, const Request& r, db::QueryCore rows,
                       const scope::ScopeFn& narrow) {
    return narrow ? narrow(r, std::move(rows)) : in_scope(p, r, std::move(rows));
}

std::shared_ptr<void> scoped_record_in(const ModelPages& p, const Request& request, std::int64_t id,
                                       bool removed, const scope::ScopeFn& narrow);
std::shared_ptr<void> addressed_record_in(const ModelPages& p, const Request& request, bool removed,
                                          const scope::ScopeFn& narrow);

[[noreturn]] void not_found(const ModelPages& p) {
    throw http::ObjectNotFound(p.not_found_text.empty()
                                   ? "Request failed: " + p.verbose_name + " not found."
                                   : p.not_found_text);
}

// A write must leave the record inside the writer's scope (nobody adds to, or moves a record
// into, a part of the data he does not see); the caller's transaction rolls back otherwise.
void require_in_scope(const ModelPages& p, const Request& r, const void* record) {
    db::QueryCore one(*p.meta, db::Database::get());
    one.add(db::Q(p.meta->pk().name, db::Value(db::record_id(*p.meta, record))));
    if (!in_scope(p, r, std::move(one)).exists())
        throw http::PermissionDenied("You cannot place this " + p.verbose_name +
                                     " outside your part of the data.");
}

std::string display_value(const db::FieldMeta& f, const db::Value& v) {
    if (db::is_null(v)) return "";
    for (const auto& c : f.options.choices)
        if (db::same_value(c.first, v) || db::to_text(c.first) == db::to_text(v)) return c.second;
    if (f.is_relation()) {
        const db::ModelMeta& target = f.target_meta();
        const db::FieldMeta* name = target.field("name");
        if (!name) return db::to_text(v);
        db::QueryCore q(target, db::Database::get());
        q.add(db::Q(target.pk().name, v));
        auto rows = q.values({name->name});
        return rows.empty() ? db::to_text(v) : db::to_text(rows.front().front().second);
    }
    if (f.kind == db::FieldKind::Bool) return db::value_to_int(v) ? "Yes" : "No";
    if (auto t = std::get_if<db::DateTime>(&v)) return db::format_datetime(*t).substr(0, 19);
    return db::to_text(v);
}

// A field's label on the pages: the declared one, else its verbose name (or its name made
// readable), capitalised.
std::string field_label(const ModelPages& p, const db::FieldMeta& f) {
    if (auto it = p.labels.find(f.name); it != p.labels.end()) return it->second;
    std::string label =
        f.options.verbose_name.empty() ? forms::pretty_name(f.name) : f.options.verbose_name;
    if (!label.empty())
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    return label;
}

void relabel(forms::Form& form, const std::map<std::string, std::string>& labels) {
    for (const auto& [name, label] : labels)
        if (auto field = form.field(name)) field->label = label;
}

json record_context(const ModelPages& p, const Request& r, const void* record) {
    json fields = json::array();
    auto add = [&](const db::FieldMeta& f) {
        fields.push_back({{"name", f.name},
                          {"label", field_label(p, f)},
                          {"value", display_value(f, f.get(record))}});
    };
    if (p.detail_fields.empty()) {
        for (const auto& f : p.meta->fields)
            if (!f.primary_key) add(f);
    } else {
        for (const auto& n : p.detail_fields) add(p.meta->field_or_throw(n));
    }
    const std::string pk = std::to_string(db::record_id(*p.meta, record));
    const bool may = !change_refusal(p, r, record);
    json urls = json::object();
    if (p.can_view) urls["detail"] = record_url(p, r, "detail", record);
    if (p.can_edit && may) urls["edit"] = record_url(p, r, "edit", record);
    if (p.can_delete && !remove_refusal(p, r, record))
        urls["delete"] = record_url(p, r, "delete", record);
    if (p.list || p.list_page) urls["list"] = r.app->reverse(route(p, "list"));
    return {{"pk", pk},          {"title", record_title(p, record)},
            {"fields", fields},  {"values", forms::record_values(*p.meta, record)},
            {"may_change", may}, {"urls", urls}};
}

// Foreign keys of the form without choices of the module's own offer the target's rows the
// request may see.
void scoped_choices(const ModelPages& p, const Request& r, forms::ModelFormOptions& options) {
    for (const auto& f : p.meta->fields) {
        if (!f.is_relation() || !f.options.editable || options.choices.count(f.name)) continue;
        bool listed =
            options.fields.empty() ||
            std::find(options.fields.begin(), options.fields.end(), f.name) != options.fields.end();
        bool dropped = std::find(options.exclude.begin(), options.exclude.end(), f.name) !=
                       options.exclude.end();
        const db::ModelMeta& target = f.target_meta();
        if (!listed || dropped || !scope::declared(target)) continue;
        auto& out = options.choices[f.name];
        for (auto& [id, label] : scope::choices(r, target)) out.push_back({id, std::move(label)});
    }
}

forms::Form build_form(const ModelPages& p, Request& r, const void* record);

bool allowed(const std::function<bool(const Request&)>& rule, const Request& r) {
    return rule ? rule(r) : superuser(r);
}

// The detail page's lists of related rows: one statement each.
json related_lists(const ModelPages& p, Request& r, const void* record) {
    const std::int64_t key = db::record_id(*p.meta, record);
    const std::string pk = std::to_string(key);
    json out = json::array();
    for (const auto& s : p.related) {
        db::QueryCore q = s.rows ? s.rows(r, record) : db::QueryCore(*s.meta, db::Database::get());
        if (s.meta->soft_delete()) q.add(db::Q(s.meta->soft_delete_field + "__isnull", true));
        if (!s.rows) q.add(db::Q(s.foreign_key, db::Value(key)));
        q = scope::apply(r, std::move(q));
        for (const auto& relation : s.through) q = scope::apply_through(r, std::move(q), relation);
        if (!s.order.empty()) q.set_order(s.order);
        const Pager pager{.per_page = s.per_page, .param = s.id + "_page"};
        std::optional<tables::PageSpan> span;
        if (s.per_page > 0) {
            span = page_span_of(r, q.count(), pager);
            q.set_limit(span->per_page, span->offset());
        } else if (s.shown > 0) {
            // One row more than shown tells whether the list goes on, without counting them all.
            q.set_limit(s.shown + 1, 0);
        }
        const bool removable = !s.remove_route.empty() && allowed(s.may_remove, r);
        json rows = json::array();
        auto add_row = [&](const std::string& id, std::string text) {
            json item = {{"text", std::move(text)}};
            if (!s.link_route.empty()) item["url"] = r.app->reverse(s.link_route, {id});
            if (removable) item["remove_url"] = r.app->reverse(s.remove_route, {id});
            rows.push_back(std::move(item));
        };
        if (s.text) {
            q.add_select_related(s.joined);
            db::LoadedRecords loaded = q.load();
            for (const auto& x : loaded.records)
                add_row(std::to_string(db::record_id(*s.meta, x.get())),
                        s.text(x.get(), loaded.related));
        } else {
            for (const auto& row : q.values({s.meta->pk().name, s.text_field}))
                add_row(db::to_text(row[0].second), db::to_text(row[1].second));
        }
        const bool more = !span && s.shown > 0 && rows.size() > static_cast<std::size_t>(s.shown);
        if (more) rows.erase(rows.size() - 1);
        json list = {{"id", s.id}, {"title", s.title}, {"rows", rows}, {"empty", s.empty}};
        if (span) list["page"] = page_values(r, *span, pager);
        // The links below name the shown record by the foreign key; a list over a query of its
        // own has none to name it by.
        const bool keyed = !s.foreign_key.empty();
        if (more) {
            list["more"] = {{"text", s.more_text}};
            if (!s.more_route.empty() && keyed)
                list["more"]["url"] = r.app->reverse(s.more_route) + "?" + s.foreign_key + "=" + pk;
        }
        if (keyed && !s.add_route.empty() && allowed(s.may_add, r))
            list["add"] = {{"url", r.app->reverse(s.add_route) + "?" + s.foreign_key + "=" + pk},
                           {"text", s.add_text},
                           {"id", s.add_id}};
        if (keyed && s.form_of && !add_refusal(*s.form_of, r)) {
            list["form"] = build_form(*s.form_of, r, nullptr).to_template();
            list["form_action"] =
                r.app->reverse(route(*s.form_of, "add")) + "?" + s.foreign_key + "=" + pk;
            list["form_button"] = s.form_button;
        }
        out.push_back(std::move(list));
    }
    return out;
}

// The add page's form for the request: the module's choices, the scoped ones, its form hook.
forms::Form build_form(const ModelPages& p, Request& r, const void* record) {
    forms::ModelFormOptions options = p.form;
    options.exclude.insert(options.exclude.end(), p.fixed.begin(), p.fixed.end());
    if (p.form_choices) p.form_choices(r, options);
    scoped_choices(p, r, options);
    forms::Form form = forms::model_form(*p.meta, options, record);
    relabel(form, p.labels);
    if (p.prepare_form) p.prepare_form(r, form, record);
    return form;
}

// Reads a valid form into `record` and runs the checks across rows and fields (uniqueness, the
// rules' validate); refusals go on the form.
void apply_and_check(const ModelPages& p, Request& r, forms::Form& form, void* record,
                     bool adding) {
    forms::apply_form(*p.meta, form, record);
    forms::check_unique(*p.meta, form, record);
    if (form.is_valid() && p.rules && p.rules->validate)
        if (auto no = p.rules->validate(r, record, adding)) show_refusal(form, *no);
}

// Stores the checked record in one transaction that also holds it to the writer's scope: by
// `act` when given, else the pages' save_form, the rules' save, the pages' save or save; then
// the form's companions. Whether it was stored; a refusal, or a value taken meanwhile by another
// row, rolls back and goes on the form.
bool store(const ModelPages& p, Request& r, forms::Form& form, void* record, bool adding,
           const std::function<void(Request&, void*)>& act = nullptr,
           const std::vector<std::unique_ptr<CompanionForm>>* companions = nullptr) {
    try {
        db::atomic([&] {
            if (act)
                act(r, record);
            else if (p.save_form)
                p.save_form(r, form, record, adding);
            else if (p.rules && p.rules->save)
                p.rules->save(r, record, adding);
            else if (p.save)
                p.save(r, record, adding);
            else
                db::save_record(*p.meta, record, {}, db::Database::get());
            if (companions)
                for (const auto& c : *companions) c->store(record);
            require_in_scope(p, r, record);
        });
        return true;
    } catch (const policy::Refusal& no) {
        show_refusal(form, no);  // the form is shown again with the input
        return false;
    } catch (const soci::soci_error&) {
        // A write that raced the form's unique check is stopped by the unique index. Its
        // transaction is over, so the row that won is visible now and the refusal is the
        // form's own, beside its field; any other failure goes on as it came.
        bool taken = false;
        try {
            taken = forms::check_unique(*p.meta, form, record);
        } catch (const std::exception&) {
            taken = false;
        }
        if (!taken) throw;
        return false;
    }
}

// Sets the add page's fixed keys on `record` from the request; 404 for a key outside its
// model's scope.
void set_fixed(const ModelPages& p, const Request& r, void* record) {
    for (const auto& name : p.fixed) {
        const db::FieldMeta& f = p.meta->field_or_throw(name);
        auto in_address = r.params.find(name);
        auto id =
            parse_pk(in_address != r.params.end() ? in_address->second : r.GET.get_or(name, ""));
        const db::ModelMeta& target = f.target_meta();
        db::QueryCore one(target, db::Database::get());
        if (id) one.add(db::Q(target.pk().name, db::Value(*id)));
        if (!id || !scope::apply(r, std::move(one)).exists())
            throw http::ObjectNotFound(
                "Request failed: " +
                (f.options.verbose_name.empty() ? f.name : f.options.verbose_name) + " not found.");
        f.set(record, db::Value(*id));
    }
}

// The detail page's sections: per section its title, the texts of the fields that show and
// the text shown when none does.
json detail_sections(const ModelPages& p, const void* record) {
    json out = json::array();
    for (const auto& s : p.sections) {
        json items = json::array();
        for (const auto& name : s.fields) {
            const db::FieldMeta& f = p.meta->field_or_throw(name);
            const db::Value v = f.get(record);
            if (f.kind != db::FieldKind::Bool)
                items.push_back(field_label(p, f) + ": " + display_value(f, v));
            else if (!db::is_null(v) && db::value_to_int(v))
                items.push_back(field_label(p, f));
        }
        out.push_back({{"title", s.title}, {"items", items}, {"empty", s.empty}});
    }
    return out;
}

// Why the request may not take the action on this record; nothing when it may.
std::optional<std::string> action_refusal(const ModelPages& p, const RecordAction& a,
                                          const Request& r, const void* record) {
    if (!a.may_alone)
        if (auto no = change_refusal(p, r, record)) return no;
    if (a.may)
        if (auto no = a.may(r, record)) return no->text();
    return std::nullopt;
}

// Links to the record's actions the request may take.
json action_links(const ModelPages& p, const Request& r, const void* record) {
    json out = json::array();
    const std::string pk = std::to_string(db::record_id(*p.meta, record));
    for (const auto& a : p.actions)
        if (!action_refusal(p, a, r, record))
            out.push_back({{"url", r.app->reverse(a.name, {pk})},
                           {"title", a.title},
                           {"id", a.suffix.substr(0, a.suffix.find('/'))}});
    return out;
}

// 'The <verbose name> "<title>"' or, for records without a title, 'The <verbose name>'.
std::string named(const ModelPages& p, const std::string& title, const char* article = "The ") {
    return article + p.verbose_name + (title.empty() ? "" : " \"" + title + "\"");
}

Response detail_page(const ModelPages& p, Request& r) {
    auto record = addressed_record(p, r);
    if (!record && p.single && !p.single_missing_route.empty())
        return Response::redirect(r.app->reverse(p.single_missing_route));
    if (!record) not_found(p);
    json vars = {{"object", record_context(p, r, record.get())},
                 {"verbose_name", p.verbose_name},
                 {"sections", detail_sections(p, record.get())},
                 {"actions", action_links(p, r, record.get())},
                 {"related", related_lists(p, r, record.get())}};
    if (p.subtitle) vars["subtitle"] = p.subtitle(r, record.get());
    if (p.context) p.context(r, record.get(), vars);
    return r.app->render(r, p.detail_template, vars);
}

Response action_page(const ModelPages& p, const RecordAction& a, Request& r) {
    auto record = addressed_record(p, r);
    if (!record) not_found(p);
    if (auto no = action_refusal(p, a, r, record.get())) throw http::PermissionDenied(*no);
    forms::ModelFormOptions options = p.form;
    options.fields = a.fields;
    options.exclude.clear();
    if (p.form_choices) p.form_choices(r, options);
    scoped_choices(p, r, options);
    if (a.narrow && r.method != "POST") a.narrow(r, record.get(), options);
    forms::Form form = forms::model_form(*p.meta, options, record.get());
    relabel(form, p.labels);
    relabel(form, a.labels);
    const std::string title = record_title(p, record.get());
    const std::string detail = record_url(p, r, "detail", record.get());
    const std::string done = a.done_url ? a.done_url(r, record.get()) : detail;
    return views::form_page(
        r, std::move(form),
        {.title = a.title + (title.empty() ? " this " + p.verbose_name : " \"" + title + "\""),
         .button = a.button.empty() ? a.title : a.button,
         .cancel_url = done},
        [&](forms::Form& f) -> std::optional<Response> {
            apply_and_check(p, r, f, record.get(), false);
            if (!f.is_valid() || !store(p, r, f, record.get(), false, a.act)) return std::nullopt;
            if (a.log_text && r.user)
                r.app->logger()->info("User {} {}", r.user->username, a.log_text(r, record.get()));
            http::success(
                r, a.done_text ? a.done_text(r, record.get()) : named(p, title) + " was changed.");
            return Response::redirect(a.done_url ? a.done_url(r, record.get()) : detail);
        });
}

Response form_page(const ModelPages& p, Request& r, bool adding) {
    std::shared_ptr<void> record;
    if (adding) {
        if (auto no = add_refusal(p, r)) throw http::PermissionDenied(*no);
        record = p.meta->make();
    } else {
        record = addressed_record_in(p, r, false, p.edit_scope);
        if (!record) not_found(p);
        if (auto no = change_refusal(p, r, record.get())) throw http::PermissionDenied(*no);
    }
    if (adding) set_fixed(p, r, record.get());
    const void* edited = adding ? nullptr : record.get();
    std::unique_ptr<forms::Form> made =
        p.make_form ? p.make_form(r, edited)
                    : std::make_unique<forms::Form>(build_form(p, r, edited));
    forms::Form& form = *made;
    std::vector<std::unique_ptr<CompanionForm>> companions;
    for (const auto& c : p.companions) companions.push_back(c.make(r, form, edited));
    if (adding)
        for (const auto& [k, v] : r.GET.items())
            if (form.field(k)) form.initial[k] = v;
    if (r.method == "POST") {
        form.bind(r.POST.items());
        for (const auto& c : companions) c->bind(r);
        if (form.is_valid()) {
            // A form of the module's own checks and stores itself.
            if (!p.make_form) apply_and_check(p, r, form, record.get(), adding);
            if (p.clean) p.clean(r, form, record.get());
        }
        const bool companions_valid = std::all_of(companions.begin(), companions.end(),
                                                  [](const auto& c) { return c->is_valid(); });
        if (form.is_valid() && companions_valid &&
            store(p, r, form, record.get(), adding, nullptr, &companions)) {
            const std::string text = p.saved_text ? p.saved_text(r, record.get(), adding)
                                                  : named(p, record_title(p, record.get())) +
                                                        " was " + (adding ? "added." : "changed.");
            if (!text.empty()) http::success(r, text);
            if (p.after_save) p.after_save(r, form, record.get(), adding);
            return Response::redirect(p.done_url ? p.done_url(r, record.get())
                                                 : record_url(p, r, "detail", record.get()));
        }
    }
    json vars = {
        {"form", form.to_template()},
        {"adding", adding},
        {"verbose_name", p.verbose_name},
        {"cancel_url", p.done_url ? p.done_url(r, record.get())
                       : adding   ? (p.list || p.list_page ? r.app->reverse(route(p, "list")) : "/")
                                  : record_url(p, r, "detail", record.get())}};
    // A page with variables of its own does without the generic record's (their related names
    // cost a statement each).
    if (!adding && !p.form_context) vars["object"] = record_context(p, r, record.get());
    for (std::size_t i = 0; i < companions.size(); ++i)
        vars[p.companions[i].name] = companions[i]->to_template();
    if (p.form_context)
        p.form_context(r, form, edited, vars);
    else if (p.context)
        p.context(r, record.get(), vars);
    // A refused form is shown again like any page (200), with its errors in place.
    return r.app->render(r, p.form_template, vars);
}

// Where removing or restoring goes on to: done_url, else the list, else the site root.
std::string after_removal(const ModelPages& p, const Request& r, const void* record) {
    if (p.done_url && record) return p.done_url(r, record);
    return p.list || p.list_page ? r.app->reverse(route(p, "list")) : "/";
}

Response confirm(const ModelPages& p, Request& r, const std::string& title,
                 const std::string& question, const std::string& button) {
    return confirm_page(r, title, question, button, p.confirm_template,
                        after_removal(p, r, nullptr));
}

// A refused removal or restore: a message and on as after the action, or 403/404.
Response refuse(const ModelPages& p, Request& r, const void* record, const std::string& text) {
    if (!p.refusals_as_messages) {
        if (!record) not_found(p);
        throw http::PermissionDenied(text);
    }
    http::error(r, text);
    return Response::redirect(after_removal(p, r, record));
}

Response delete_page(const ModelPages& p, Request& r) {
    auto record = addressed_record(p, r);
    const std::string refusal = p.remove_refusal.empty()
                                    ? "You may not remove this " + p.verbose_name + "."
                                    : p.remove_refusal;
    if (!record) {
        // A page of its own may be asked to confirm first, whatever it then finds.
        if (p.refusals_as_messages && r.method != "POST")
            return confirm(p, r, "Remove " + p.verbose_name, "Remove this " + p.verbose_name + "?",
                           "Remove");
        return refuse(p, r, nullptr, refusal);
    }
    if (auto no = remove_refusal(p, r, record.get())) {
        if (!p.refusals_as_messages || r.method == "POST") return refuse(p, r, record.get(), *no);
    }
    const std::string title = record_title(p, record.get());
    if (r.method != "POST")
        return confirm(p, r, "Remove " + p.verbose_name,
                       "Remove " + named(p, title, title.empty() ? "this " : "the ") + "?",
                       "Remove");
    const std::string key = key_of(p, record.get());
    try {
        db::atomic([&] {
            if (p.rules && p.rules->remove) {
                p.rules->remove(r, record.get());
            } else if (p.remove) {
                p.remove(r, record.get());
            } else if (p.meta->soft_delete()) {
                p.meta->removal_field().set(record.get(), db::now());
                db::save_record(*p.meta, record.get(), {}, db::Database::get());
            } else {
                db::delete_records(*p.meta, {db::record_id(*p.meta, record.get())},
                                   db::Database::get());
            }
        });
    } catch (const Refusal& e) {
        if (*e.what()) http::error(r, e.what());
        if (!e.redirect().empty()) return Response::redirect(e.redirect());
        return Response::redirect(p.done_url ? p.done_url(r, record.get())
                                             : record_url(p, r, "detail", record.get()));
    } catch (const policy::Refusal& e) {
        http::error(r, e.text());
        return Response::redirect(p.done_url ? p.done_url(r, record.get())
                                             : record_url(p, r, "detail", record.get()));
    }
    const std::string undo =
        p.meta->soft_delete() && p.can_delete ? r.app->reverse(route(p, "undo"), {key}) : "";
    std::string text;
    if (p.removed_text) {
        text = p.removed_text(r, record.get(), undo);
    } else {
        text = templates::escape_html(named(p, title) + " was removed.");
        if (!undo.empty())
            text += " <a href=\"" + templates::escape_html(undo) + "\" class=\"undo\">Undo</a>";
    }
    if (!text.empty()) http::success(r, text, "safe");
    return Response::redirect(after_removal(p, r, record.get()));
}

Response undo_page(const ModelPages& p, Request& r) {
    auto record = addressed_record(p, r, true);
    const std::string refusal = p.undo_refusal.empty()
                                    ? "You may not restore this " + p.verbose_name + "."
                                    : p.undo_refusal;
    if (!record) {
        if (p.refusals_as_messages && r.method != "POST")
            return confirm(p, r, "Restore " + p.verbose_name,
                           "Restore this " + p.verbose_name + "?", "Restore");
        return refuse(p, r, nullptr, refusal);
    }
    if (auto no = change_refusal(p, r, record.get(), "restore")) {
        if (!p.refusals_as_messages || r.method == "POST")
            return refuse(p, r, record.get(), p.undo_refusal.empty() ? *no : refusal);
    }
    const std::string title = record_title(p, record.get());
    if (r.method != "POST")
        return confirm(p, r, "Restore " + p.verbose_name,
                       "Restore " + named(p, title, title.empty() ? "this " : "the ") + "?",
                       "Restore");
    db::atomic([&] {
        if (p.restore) {
            p.restore(r, record.get());
        } else {
            p.meta->removal_field().set(record.get(), std::monostate{});
            db::save_record(*p.meta, record.get(), {}, db::Database::get());
        }
    });
    const std::string text =
        p.restored_text ? p.restored_text(r, record.get()) : named(p, title) + " was restored.";
    if (!text.empty()) http::success(r, text);
    if (p.done_url) return Response::redirect(p.done_url(r, record.get()));
    return Response::redirect(record_url(p, r, "detail", record.get()));
}

// The record a part names (see RecordPart), or nothing.
std::shared_ptr<void> part_record(const ModelPages& p, const RecordPart& part, const Request& r) {
    auto param = [&r](const std::string& name) -> std::optional<std::string> {
        if (auto it = r.params.find(name); it != r.params.end()) return it->second;
        if (r.GET.contains(name)) return r.GET.get_or(name, "");
        return std::nullopt;
    };
    if (part.meta) {
        auto value = param(part.lookup_param);
        if (!value) return nullptr;
        db::QueryCore rows(*part.meta, db::Database::get());
        if (part.lookup != "pk")
            return scope::scoped_one(r, std::move(rows), part.lookup, db::Value(*value));
        auto id = parse_pk(*value);
        return id ? scope::scoped_one(r, std::move(rows), part.meta->pk().name, db::Value(*id))
                  : nullptr;
    }
    if (part.key_param.empty()) return addressed_record(p, r);
    auto id = parse_pk(param(part.key_param).value_or(""));
    return id ? scoped_record(p, r, *id) : nullptr;
}

Response part_page(const ModelPages& p, const RecordPart& part, Request& r) {
    if (part.may && !part.may(r)) throw http::PermissionDenied("");
    auto record = part_record(p, part, r);
    if (!record) {
        if (!part.meta) not_found(p);
        std::string model = part.meta->model_name;
        for (auto& c : model) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        throw http::ObjectNotFound(part.not_found_text.empty()
                                       ? "Request failed: " + model + " not found."
                                       : part.not_found_text);
    }
    json vars = json::object();
    if (part.context)
        vars = part.context(r, record.get());
    else if (p.context)
        p.context(r, record.get(), vars);
    return r.app->render(r, part.template_name, vars);
}

}  // namespace

std::shared_ptr<tables::ReportListView> table_list(const ListOf& decl) {
    static std::mutex built_mutex;
    static std::map<std::string, std::shared_ptr<tables::ReportListView>> built;
    const db::ModelMeta& meta = *decl.meta;
    const std::string path = meta.app_label + ".tables." + meta.model_name + "Table";
    std::lock_guard lock(built_mutex);
    if (auto it = built.find(path); it != built.end()) {
        const auto& first = it->second->table().columns;
        const bool same = std::equal(
            first.begin(), first.end(), decl.columns.begin(), decl.columns.end(),
            [](const tables::Column& a, const tables::Column& b) { return a.name == b.name; });
        if (!same) throw std::logic_error("The list " + path + " is declared twice");
        return it->second;
    }
    auto table = std::make_shared<tables::Table>();
    table->path = path;
    table->model = &meta;
    table->columns = decl.columns;
    table->param_report = decl.report_parameter;
    if (decl.report_parameter != "export") table->param_export = "export";
    table->link_route = decl.name + "_detail";
    table->default_off = decl.default_off;
    table->display_type = decl.display_type;
    table->template_name = decl.row_template;
    if (!decl.empty_text.empty()) table->empty_text = decl.empty_text;
    tables::register_table(table);
    auto list = std::make_shared<tables::ReportListView>();
    tables::PrefMeta preferences = decl.preferences;
    preferences.table_cls = table->path;
    if (preferences.module_name.empty())
        preferences.module_name = meta.model_name + "ListPreferences";
    list->preferences = std::make_shared<tables::ListPreferences>(std::move(preferences));
    list->success_url = decl.name + "_list";
    list->template_name = "views/model_list.html";
    list->ordering = decl.ordering;
    list->key_filters = decl.key_filters;
    built[path] = list;
    return list;
}

namespace {

std::shared_ptr<void> scoped_record_in(const ModelPages& p, const Request& request, std::int64_t id,
                                       bool removed, const scope::ScopeFn& narrow) {
    db::QueryCore q(*p.meta, db::Database::get());
    if (p.meta->soft_delete())
        q.add(db::Q(p.meta->soft_delete_field + "__isnull", db::Value(!removed)));
    q.add(db::Q(p.meta->pk().name, db::Value(id)));
    q = in_scope(p, request, std::move(q), narrow);
    std::shared_ptr<void> out;
    q.for_each_row([&](const std::vector<db::Value>& row) {
        out = p.meta->make();
        db::fill_record(*p.meta, out.get(), row);
    });
    // Found through the model's own scope (a row scope of the pages may reach further).
    if (out && !p.row_scope) scope::note_found(request, *p.meta, id);
    return out;
}

std::shared_ptr<void> addressed_record_in(const ModelPages& p, const Request& request, bool removed,
                                          const scope::ScopeFn& narrow) {
    if (p.single && !request.params.count(p.lookup_param)) {
        auto id = p.single(request);
        return id ? scoped_record_in(p, request, *id, removed, narrow) : nullptr;
    }
    if (p.lookup == "pk" || p.lookup == p.meta->pk().name) {
        auto it = request.params.find(p.lookup_param);
        auto id = it == request.params.end() ? std::nullopt : parse_pk(it->second);
        if (!id) {
            if (p.lookup_param == "pk") throw http::NotFound("");
            return nullptr;
        }
        return scoped_record_in(p, request, *id, removed, narrow);
    }
    auto it = request.params.find(p.lookup_param);
    if (it == request.params.end() || it->second.empty()) return nullptr;
    db::QueryCore q(*p.meta, db::Database::get());
    if (p.meta->soft_delete())
        q.add(db::Q(p.meta->soft_delete_field + "__isnull", db::Value(!removed)));
    q.add(db::Q(p.lookup, db::Value(it->second)));
    q = in_scope(p, request, std::move(q), narrow);
    q.set_limit(1, 0);
    std::shared_ptr<void> out;
    q.for_each_row([&](const std::vector<db::Value>& row) {
        out = p.meta->make();
        db::fill_record(*p.meta, out.get(), row);
    });
    return out;
}

}  // namespace

std::shared_ptr<void> scoped_record(const ModelPages& p, const Request& request, std::int64_t id,
                                    bool removed) {
    return scoped_record_in(p, request, id, removed, nullptr);
}

std::shared_ptr<void> addressed_record(const ModelPages& p, const Request& request, bool removed) {
    return addressed_record_in(p, request, removed, nullptr);
}

std::string record_title(const ModelPages& p, const void* record) {
    if (!p.title_field.empty())
        return db::to_text(p.meta->field_or_throw(p.title_field).get(record));
    return "";
}

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The path of `candidate` when it is one on this site, else nothing.
std::optional<std::string> site_path(const http::Request& request, std::string candidate) {
    if (candidate.empty()) return std::nullopt;
    const std::string self = request.scheme() + "://" + request.host;
    if (!request.host.empty() && lower(candidate.substr(0, self.size())) == lower(self)) {
        candidate.erase(0, self.size());
        if (candidate.empty()) candidate = "/";
        if (candidate[0] != '/') return std::nullopt;  // "http://hostevil.example"
    }
    std::string decoded;
    try {
        decoded = http::percent_decode(candidate, false);
    } catch (const http::MalformedInput&) {
        return std::nullopt;
    }
    // Both forms: a browser follows "/%2F%2Fevil.example" as "//evil.example" after decoding.
    for (const std::string* s : {&candidate, &decoded}) {
        if (s->empty() || (*s)[0] != '/') return std::nullopt;
        if (s->size() > 1 && ((*s)[1] == '/' || (*s)[1] == '\\')) return std::nullopt;
        for (char c : *s)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    }
    return candidate;
}

}  // namespace

http::Response confirm_page(http::Request& r, const std::string& title, const std::string& question,
                            const std::string& button, const std::string& template_name,
                            const std::string& cancel_url) {
    return r.app->render(r, template_name,
                         {{"title", title},
                          {"question", question},
                          {"button", button},
                          {"action", r.full_path()},
                          {"next", site_path(r, r.header("referer")).value_or("")},
                          {"cancel_url", cancel_url.empty() ? std::string("/") : cancel_url}});
}

http::Response confirmation_page(http::Request& r, const std::string& question,
                                 const std::string& button) {
    return confirm_page(r, button, question, button);
}

std::string go_back_target(const http::Request& request, const std::string& fallback_route) {
    // The path of the action itself (its confirmation page) is no page to go back to.
    for (const std::string& candidate :
         {request.POST.get_or("next", ""), request.header("referer")}) {
        auto path = site_path(request, candidate);
        if (!path) continue;
        const std::string bare = path->substr(0, path->find('?'));
        if (bare == request.path) continue;
        return *path;
    }
    return request.app->reverse(fallback_route);
}

http::Response redirect_back(http::Request& request, const std::string& fallback_route) {
    try {
        return http::Response::redirect(go_back_target(request, fallback_route));
    } catch (const std::exception& e) {
        page_logger(request)->warn("Redirection failed: {}", http::log_text(e.what()));
        return http::Response::json({{"detail", "Redirection Error!"}}, 400);
    }
}

http::Response one_click(http::Request& r, const OneClickAction& a) {
    if (a.may && !a.may(r)) throw http::PermissionDenied("");
    if (r.method != "POST")
        return confirm_page(r, a.title.empty() ? a.button : a.title, a.question, a.button,
                            "views/confirm.html",
                            a.fallback_route.empty() ? "" : r.app->reverse(a.fallback_route));
    // The CSRF check is what makes a POST the user's own confirmation.
    if (r.attributes.count("csrf_exempt")) throw http::PermissionDenied("");
    return run_action(r, a);
}

http::Response run_action(http::Request& r, const OneClickAction& a) {
    ActionOutcome outcome;
    try {
        outcome = a.act(r);
    } catch (const http::HttpError&) {
        throw;
    } catch (const std::exception& e) {
        page_logger(r)->warn("{} {} failed: {}", http::log_text(a.route),
                             http::log_text(r.full_path()), http::redact_error(e.what()));
        outcome = ActionOutcome::refused(a.failure_text);
    }
    if (a.json_reply)
        return http::Response::json(
            {{"status", outcome.done ? 1 : 0}, {"message", outcome.message}});
    if (!outcome.message.empty())
        http::add_message(r, outcome.done ? http::MessageLevel::Success : http::MessageLevel::Error,
                          outcome.message, outcome.tags);
    if (!outcome.next.empty()) return http::Response::redirect(outcome.next);
    if (!a.go_back) return http::Response::redirect(r.app->reverse(a.fallback_route));
    return redirect_back(r, a.fallback_route);
}

tables::PageSpan page_span_of(const http::Request& request, long long count, const Pager& pager) {
    return tables::page_span(count, pager.per_page, tables::asked_page(request, pager.param));
}

json page_values(const http::Request& request, const tables::PageSpan& span, const Pager& pager) {
    auto address = [&](long long number) {
        http::QueryDict q;
        for (const auto& [k, v] : request.GET.items())
            if (k != pager.param) q.add(k, v);
        q.add(pager.param, std::to_string(number));
        return request.path + "?" + q.urlencode();
    };
    return {{"number", span.number},
            {"pages", span.pages},
            {"count", span.count},
            {"first", span.first()},
            {"last", span.last()},
            {"previous", span.has_previous() ? json(address(span.number - 1)) : json(nullptr)},
            {"next", span.has_next() ? json(address(span.number + 1)) : json(nullptr)}};
}

RowsPage<db::Row> page_of(const http::Request& request, db::QueryCore rows,
                          const std::vector<std::string>& fields, const Pager& pager) {
    RowsPage<db::Row> out;
    out.span = page_span_of(request, rows.count(), pager);
    rows.set_limit(out.span.per_page, out.span.offset());
    out.rows = rows.values(fields);
    return out;
}

namespace {
std::vector<std::string> paths_of(const std::vector<RowField>& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.path.empty() ? f.key : f.path);
    return out;
}
// The field a path of `m` names through its forward keys, or null.
const db::FieldMeta* field_at(const db::ModelMeta& m, const std::string& path) {
    const db::ModelMeta* model = &m;
    std::size_t start = 0;
    while (model) {
        const std::size_t end = path.find("__", start);
        const std::string name = path.substr(start, end - start);
        const db::FieldMeta* f = name == "pk" ? &model->pk() : model->field(name);
        if (!f || end == std::string::npos) return f;
        model = f->target.empty() ? nullptr : db::ModelRegistry::instance().find(f->target);
        start = end + 2;
    }
    return nullptr;
}
// A value as its field's kind in JSON (engines may return numbers as text).
json value_json(const db::FieldMeta* f, const db::Value& v) {
    using K = db::ColumnKind;
    if (std::holds_alternative<db::DateTime>(v))
        return db::format_datetime(std::get<db::DateTime>(v));
    if (std::holds_alternative<db::Blob>(v)) return db::to_text(v);
    switch (f ? f->column_kind : K::Text) {
        case K::AutoId:
        case K::BigAutoId:
        case K::Int32:
        case K::Int64:
            return db::value_to_int(v);
        case K::Bool:
            return db::value_to_bool(v);
        case K::Double:
            return db::value_to_double(v);
        default:
            break;
    }
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return db::value_to_string(v);
}
std::vector<json> objects_of(const db::ModelMeta& m, const std::vector<db::Row>& rows,
                             const std::vector<RowField>& fields) {
    std::vector<const db::FieldMeta*> kinds;
    for (const auto& path : paths_of(fields)) kinds.push_back(field_at(m, path));
    std::vector<json> out;
    for (const auto& row : rows) {
        json o = json::object();
        for (std::size_t i = 0; i < fields.size() && i < row.size(); ++i)
            o[fields[i].key] =
                db::is_null(row[i].second) ? fields[i].absent : value_json(kinds[i], row[i].second);
        out.push_back(std::move(o));
    }
    return out;
}
}  // namespace

json rows_json(db::QueryCore rows, const std::vector<RowField>& fields) {
    return objects_of(rows.meta(), rows.values(paths_of(fields)), fields);
}

RowsPage<json> json_page_of(const http::Request& request, db::QueryCore rows,
                            const std::vector<RowField>& fields, const Pager& pager) {
    const db::ModelMeta& meta = rows.meta();
    auto page = page_of(request, std::move(rows), paths_of(fields), pager);
    return {objects_of(meta, page.rows, fields), page.span};
}

std::shared_ptr<spdlog::logger> page_logger(const http::Request& request) {
    if (request.app && request.app->logger()) return request.app->logger();
    return spdlog::default_logger();
}

http::Response form_page(http::Request& r, forms::Form form, const FormPageOptions& o,
                         const std::function<std::optional<http::Response>(forms::Form&)>& act) {
    if (r.method == "POST") {
        form.bind(r.POST.items());
        if (form.is_valid())
            if (auto answer = act(form)) return std::move(*answer);
    }
    return r.app->render(r, o.template_name,
                         {{"form", form.to_template()},
                          {"title", o.title},
                          {"intro", o.intro},
                          {"button", o.button},
                          {"cancel_url", o.cancel_url}});
}

std::optional<std::int64_t> parse_pk(const std::string& text) {
    const auto n = db::parse_key(text);
    return n && *n > 0 ? n : std::nullopt;
}

std::int64_t path_pk(const http::Request& request) {
    auto it = request.params.find("pk");
    auto pk = it == request.params.end() ? std::nullopt : parse_pk(it->second);
    if (!pk) throw http::NotFound("");
    return *pk;
}

std::shared_ptr<const ModelPages> install(http::Application& app,
                                          std::shared_ptr<const ModelPages> declared) {
    if (!declared || !declared->meta) throw std::invalid_argument("model pages need a model");
    auto filled = std::make_shared<ModelPages>(*declared);
    if (filled->name.empty())
        for (char c : filled->meta->model_name)
            filled->name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (filled->verbose_name.empty()) filled->verbose_name = filled->name;
    if (filled->verbose_name_plural.empty())
        filled->verbose_name_plural = filled->verbose_name + "s";
    if (filled->title_field.empty() && filled->meta->field("name")) filled->title_field = "name";
    std::shared_ptr<const ModelPages> pages = filled;
    const ModelPages& p = *pages;
    scope::require(*p.meta, "the pages " + p.prefix);
    auto& r = app.router();
    auto page = [&](http::Handler h) { return http::login_required(std::move(h), p.login_url); };
    auto own_address = [&](const char* what, const std::string& fallback) {
        auto it = p.addresses.find(what);
        return it != p.addresses.end() && !it->second.address.empty() ? it->second.address
                                                                      : fallback;
    };
    const std::string list_address = own_address("list", p.prefix);
    if (p.list) {
        scope::require(*p.list->table().model, "the list " + p.prefix);
        auto list = std::make_shared<tables::ReportListView>(*p.list);
        // The list's own forms (columns and filters) lead back to the route it is installed at.
        list->success_url = route(p, "list");
        std::shared_ptr<tables::ReportListView> removed;
        const bool restorable = p.meta->soft_delete() && p.can_delete;
        if (restorable) {
            removed = std::make_shared<tables::ReportListView>(*list);
            removed->link_route = route(p, "undo");
            const db::ModelMeta* meta = p.meta;
            removed->get_queryset = [meta](Request&) {
                db::QueryCore q(*meta, db::Database::get());
                q.add(db::Q(meta->soft_delete_field + "__isnull", db::Value(false)));
                return q;
            };
        }
        auto context = [pages, restorable](bool showing_removed,
                                           std::function<void(Request&, json&)> own) {
            return [pages, restorable, showing_removed, own](Request& q, json& vars) {
                const ModelPages& p = *pages;
                std::string title = (showing_removed ? "removed " : "") + p.verbose_name_plural;
                vars["verbose_name_plural"] = title;
                if (!title.empty())
                    title[0] =
                        static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
                vars["list_title"] = title;
                const bool may_add = !add_refusal(p, q);
                if (p.can_add && may_add) vars["add_url"] = q.app->reverse(route(p, "add"));
                if (restorable && may_add) {
                    const std::string list_url = q.app->reverse(route(p, "list"));
                    if (showing_removed)
                        vars["live_url"] = list_url;
                    else
                        vars["removed_url"] = list_url + "?removed=1";
                }
                if (own) own(q, vars);
            };
        };
        list->get_context_data = context(false, p.list->get_context_data);
        if (removed) removed->get_context_data = context(true, p.list->get_context_data);
        r.add(list_address, page([list, removed, pages](Request& q) {
                  const ModelPages& p = *pages;
                  if (removed && q.GET.get_or("removed", "") == "1" && !add_refusal(p, q))
                      return removed->handle(q);
                  return list->handle(q);
              }),
              route(p, "list"));
        if (p.bulk_delete) {
            auto del = std::make_shared<tables::BulkDeleteView>();
            del->list = list;
            del->undelete_url = p.meta->soft_delete() ? route(p, "bulk_undo") : "";
            del->template_name = p.confirm_template;
            r.add(p.prefix + "delete/", page([del, pages](Request& q) {
                      if (!superuser(q)) throw http::PermissionDenied("You may not remove these.");
                      return del->handle(q);
                  }),
                  route(p, "bulk_delete"));
            if (p.meta->soft_delete()) {
                auto undo = std::make_shared<tables::UndoBulkDeleteView>();
                undo->list = list;
                undo->template_name = p.confirm_template;
                r.add(p.prefix + "undo/", page([undo](Request& q) {
                          if (!superuser(q))
                              throw http::PermissionDenied("You may not restore these.");
                          return undo->handle(q);
                      }),
                      route(p, "bulk_undo"));
            }
        }
    }
    if (!p.list && p.list_page) r.add(list_address, page(p.list_page), route(p, "list"));
    auto form_guard = [&](http::Handler h) {
        return p.forms_superuser_only ? http::super_required(std::move(h), p.login_url)
                                      : page(std::move(h));
    };
    const http::RouteOptions form_options{.body = p.form_body};
    if (p.can_add)
        r.add(own_address("add", p.prefix + "add/"),
              form_guard([pages](Request& q) { return form_page(*pages, q, true); }),
              route(p, "add"), form_options);
    // A record's address: <prefix><key>/<suffix>, unless the page has an address of its own.
    const std::string keyed = p.prefix + "<" + p.lookup_converter + ":" + p.lookup_param + ">/";
    auto address = [&](const char* what, const std::string& suffix) {
        auto it = p.addresses.find(what);
        return it != p.addresses.end() && !it->second.address.empty() ? it->second.address
                                                                      : keyed + suffix;
    };
    if (p.can_view)
        r.add(address("detail", ""), page([pages](Request& q) { return detail_page(*pages, q); }),
              route(p, "detail"));
    if (p.can_edit)
        r.add(address("edit", "edit/"),
              form_guard([pages](Request& q) { return form_page(*pages, q, false); }),
              route(p, "edit"), form_options);
    for (const auto& a : p.actions)
        r.add(keyed + a.suffix, page([pages, &a](Request& q) { return action_page(*pages, a, q); }),
              a.name);
    if (p.can_delete) {
        r.add(address("delete", "delete/"),
              page([pages](Request& q) { return delete_page(*pages, q); }), route(p, "delete"));
        if (p.meta->soft_delete())
            r.add(address("undo", "undo/"),
                  page([pages](Request& q) { return undo_page(*pages, q); }), route(p, "undo"));
    }
    for (const auto& action : p.one_clicks) {
        http::Handler h = [&action](Request& q) { return one_click(q, action); };
        r.add(action.address,
              action.superuser_only ? http::super_required(std::move(h), p.login_url)
                                    : page(std::move(h)),
              action.route);
    }
    for (const auto& part : p.parts)
        r.add(part.address, page([pages, &part](Request& q) { return part_page(*pages, part, q); }),
              part.route);
    for (const auto& extra : p.extra_pages) {
        http::Handler h = [pages, &extra](Request& q) { return extra.handle(*pages, q); };
        r.add(extra.address,
              extra.superuser_only ? http::super_required(std::move(h), p.login_url)
                                   : page(std::move(h)),
              extra.route, http::RouteOptions{.body = extra.body});
    }
    return pages;
}

}  // namespace kestrane::framework::views
