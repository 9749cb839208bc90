// Generic model pages: list (the list-table framework with preferences, filters and CSV
// export), detail, add, edit, delete and undo, and bulk delete with its undo, over one model's
// field description, its declared row scope and its form options.
//
// A module declares its pages as one ModelPages value and installs it; every page runs its
// query through the model's row scope (a record outside it answers 404), changes state only on
// POST with the CSRF token (GET answers a confirmation page), and validates input with the
// model's field description (the texts the API shows too). A form whose value another row
// took between the form's unique check and its store (the unique index refused the write) is
// shown again with that check's text beside the field, like any refused form.
//
// Declarations are made at start-up and then shared read-only by every request thread; the
// hooks must be safe to call concurrently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/forms/model_forms.hpp"
#include "framework/http/application.hpp"
#include "framework/policy/record_rules.hpp"
#include "framework/scope/scope.hpp"
#include "framework/tables/tables.hpp"

namespace kestrane::framework::views {

using json = nlohmann::json;

// Thrown by a page hook to refuse an action with a message for the user: the page shows the
// message and goes to `redirect` (the record's detail page when empty).
class Refusal : public std::runtime_error {
  public:
    explicit Refusal(const std::string& message, std::string redirect = "")
        : std::runtime_error(message), redirect_(std::move(redirect)) {}
    const std::string& redirect() const { return redirect_; }

  private:
    std::string redirect_;
};

struct ModelPages;

// A list on a detail page of rows of another model: those that refer to the shown record, or
// those of any query over that model. Read through that model's declared scope (and, for
// `through`, the scopes of the records the rows point at), in one statement whatever the number
// of rows (two when it pages: the count and the page).
struct RelatedList {
    std::string id;  // the list's element id
    std::string title;
    const db::ModelMeta* meta = nullptr;  // the related model
    std::string foreign_key;              // its field naming the shown record
    // The rows of the shown record as any query over `meta` (the members of a group through a
    // link table, a user's rows of another kind), in place of those whose `foreign_key` names
    // it; the scope still narrows them. The removed rows of a soft-delete model stay out.
    std::function<db::QueryCore(const http::Request&, const void* record)> rows;
    // Its foreign keys whose records must be in their own model's scope too (a grant in a
    // visible group is shown only when its user is visible).
    std::vector<std::string> through;
    std::vector<std::string> order;  // default: the related model's order
    // A row's text: the value of `text_field`, or `text` over the related record (see
    // text_of), read with the records its forward keys `joined` lead to (such as "group"; same
    // statement).
    std::string text_field;
    std::vector<std::string> joined;
    std::function<std::string(const void* record, const db::RelatedRows& joined)> text;
    std::string link_route;    // each row links to this route with the row's key
    std::string remove_route;  // and offers this removal route to whom `may_remove` allows
    std::function<bool(const http::Request&)> may_remove;
    std::string empty = "None";
    // The detail page shows the first `shown` rows (a record may have thousands; 0: all of
    // them); when there are more it says `more_text`, linked to `more_route` (the related
    // model's list page, which takes the foreign key as a key filter, see
    // tables::ReportListView::key_filters) with "?<foreign_key>=<key>" when there is one.
    int shown = 10;
    std::string more_route;
    std::string more_text = "Show all";
    // Pages of `per_page` rows instead (0: no pages), the page named by the query parameter
    // "<id>_page"; the list then carries "page" (see page_values) in place of "more".
    long long per_page = 0;
    // A link adding a row that refers to the shown record (its key in the parameter named as
    // the foreign key), to whom `may_add` allows.
    std::string add_route, add_text, add_id;
    std::function<bool(const http::Request&)> may_add;
    // The add form of these (installed) pages of the related model, below the list for whom
    // they let add: it posts to their add page with the shown record in the foreign key's
    // parameter (a key those pages take as fixed).
    std::shared_ptr<const ModelPages> form_of;
    std::string form_button = "Add";
};

// A titled list of some of a record's fields on its detail page (a role's privileges by kind):
// a boolean field shows its label when it is true and nothing otherwise, any other field its
// label and value.
struct DetailSection {
    std::string title;
    std::vector<std::string> fields;
    std::string empty = "None";  // shown when no field shows
};

// A page of one purpose on a stored record (moving, assigning, renaming it) at
// <prefix><pk>/<suffix>, route `name`: a form of some of the model form's fields, with their
// field description, validators, labels, scoped choices and choice refusals. A record outside
// the request's scope answers 404, one the request may not act on 403; the detail page links
// to it (element id: the suffix without its slash) for those who may.
struct RecordAction {
    std::string suffix;  // "move/"
    std::string name;
    // "Move": the page's title is 'Move "<record title>"', the detail page's link says "Move".
    std::string title;
    std::string button;  // the form's button (default: the title)
    std::vector<std::string> fields;
    std::map<std::string, std::string> labels;  // its own field labels (over the pages' labels)
    // Narrows the choices the form offers for this request and record. A posted value is
    // checked against the full choices, so that storing can refuse it with its own reason.
    std::function<void(const http::Request&, const void* record, forms::ModelFormOptions&)> narrow;
    // Who may act: whom the record's change rules let change it, and `may` besides; `may` alone
    // when `may_alone`.
    std::function<policy::Verdict(const http::Request&, const void* record)> may;
    bool may_alone = false;
    // Stores the record with the submitted values (default: as the edit page does: the record
    // rules' save, else the pages' save, else save). A policy::Refusal it throws rolls back and
    // is shown beside the field it names.
    std::function<void(http::Request&, void* record)> act;
    // The message afterwards (default: 'The <verbose name> "<title>" was changed.'), the line
    // logged ("User <username> " and this text; nothing when unset) and where it leads (default:
    // the record's detail page, which is also the form's cancel link).
    std::function<std::string(http::Request&, const void* record)> done_text;
    std::function<std::string(http::Request&, const void* record)> log_text;
    std::function<std::string(const http::Request&, const void* record)> done_url;
};

// What a one-click action did: whether it was done, the message it leaves the user (none when
// empty; a success message when done, else an error) and, when not empty, the address it goes
// on to in place of its action's rule.
struct ActionOutcome {
    bool done = true;
    std::string message;
    std::string tags;  // the message's extra tags; "safe": the text is markup the action escaped
    std::string next;
    static ActionOutcome success(std::string message = "", std::string tags = "") {
        return {true, std::move(message), std::move(tags), ""};
    }
    static ActionOutcome refused(std::string message, std::string tags = "") {
        return {false, std::move(message), std::move(tags), ""};
    }
    // The same outcome going on to `address`.
    ActionOutcome then(std::string address) && {
        next = std::move(address);
        return std::move(*this);
    }
};

// A one-click action (promote, resync, fail back) at `address` (below the site root), route
// `route`, for logged-in users (superusers only when `superuser_only`; others go to the login
// page) whom `may` allows (403 otherwise, before anything else). A GET answers the confirmation
// page (confirm_page: `question`, `button`, titled `title`, default the button) and changes
// nothing. A POST, which the CSRF check let through (an action never acts on a route exempt from
// it: 403), runs `act` and leaves its message; then it goes back by go_back_target, falling back
// to `fallback_route`, or straight to `fallback_route` when `go_back` is false (an action that
// removes the page it was reached from), or where the outcome says (the confirmation page's
// Cancel leads to `fallback_route` too without a referring page). With `json_reply` it answers
// {"status": 1 when done else 0, "message": its text} instead (for pages that post by script).
// An exception `act` throws, other than an HTTP answer (403, 404, ...), which passes as it came,
// is logged (its text redacted and escaped) and shown as `failure_text`, not done.
struct OneClickAction {
    std::string address;
    std::string route;
    std::string question;
    std::string button;
    std::string title;
    bool superuser_only = true;
    std::function<bool(const http::Request&)> may;
    std::string fallback_route;
    bool go_back = true;
    bool json_reply = false;
    std::string failure_text = "The action failed.";
    std::function<ActionOutcome(http::Request&)> act;
};

// Answers a request of the action as described above (`install` routes the pages' actions
// through it; a module's own route may too).
http::Response one_click(http::Request& request, const OneClickAction& action);
// What a confirmed POST of the action does, at once and whatever the request's method, for a
// caller that decided the request may act (`may` is not asked).
http::Response run_action(http::Request& request, const OneClickAction& action);

// A page of a module's own installed with the pages of a model (a popup form), at `address`
// (below the site root) under route `route`, for logged-in users (superusers only when
// `superuser_only`; others go to the login page). The handler gets the pages as installed.
struct ExtraPage {
    std::string address;
    std::string route;
    bool superuser_only = false;
    std::function<http::Response(const ModelPages& pages, http::Request& request)> handle;
    // What its posts carry: forms of data, or uploads, which get a larger bound.
    http::BodyKind body = http::BodyKind::Data;
};

// A part of a record's page that the page reloads in place (a table of its members, a block of
// notices) at `address` (below the site root), route `route`, for logged-in users (others go to
// the login page) whom `may` allows (403 before the record is read). The record is the one the
// address names as on the detail page (ModelPages::lookup); with `key_param`, the one whose key
// is the value of the parameter of that name, the address's or else the query's. It is read
// through the pages' scope: a record outside it, a missing one and a value that is no key all
// answer 404 with the pages' not-found text. The part renders `template_name` with `context` of
// the record, by default the variables the pages' `context` gives the detail page.
//
// With `meta` the record is one of that model instead, read through its declared scope and
// named by the address parameter `lookup_param` matched against its field `lookup` ("pk": its
// key, as written); its 404 says `not_found_text` (default 'Request failed: <model> not
// found.'). PagesOf<T>::add_part declares a part with its context over the record as its type.
struct RecordPart {
    std::string address;
    std::string route;
    std::string template_name;
    std::string key_param;
    std::function<bool(const http::Request&)> may;
    std::function<json(http::Request&, const void* record)> context;
    const db::ModelMeta* meta = nullptr;
    std::string lookup = "pk";
    std::string lookup_param = "pk";
    std::string not_found_text;
};

// A form shown and posted beside a record's add or edit form (the record's pictures, a text the
// record keeps in a row of its own): bound with the form, stored with the record in the same
// transaction, and shown on the form page. Belongs to one request.
class CompanionForm {
  public:
    virtual ~CompanionForm() = default;
    virtual void bind(const http::Request& request) = 0;
    // False for an unbound form; a post is stored only when every companion is valid.
    virtual bool is_valid() const = 0;
    // Stores what was posted for the saved record (after the record, in its transaction).
    virtual void store(const void* record) = 0;
    virtual json to_template() const = 0;
};

// A companion of the add and edit form, made per request given the page's form and the edited
// record (null when adding), shown as the page variable `name`.
struct Companion {
    std::string name;
    std::function<std::unique_ptr<CompanionForm>(http::Request&, forms::Form& form,
                                                 const void* record)>
        make;
};

// Where a page lives instead of its default address and route name.
struct PageAddress {
    std::string address;  // below the site root, with the route parameter of the record's key
    std::string route;
};

struct ModelPages {
    const db::ModelMeta* meta = nullptr;
    std::string prefix;  // address below the site root, with its slash ("library/books/")
    // Route base: <name>_list, _detail, _add, _edit, _delete, ... (default: the model's name in
    // lower case).
    std::string name;
    std::string verbose_name;         // "book" in messages and titles (default: as `name`)
    std::string verbose_name_plural;  // the list's title (default: verbose_name and "s")
    // The field that names a record in messages (default: "name" where the model has one, else
    // the record's key).
    std::string title_field;
    std::string login_url = "/accounts/login/";

    // How an address names a record: its route parameter `lookup_param` (converter
    // `lookup_converter`) matched against the field path `lookup` ("scheduledAction__slug";
    // default the key), and `key`, the value a record's addresses carry (needed with a lookup
    // other than the key).
    std::string lookup = "pk";
    std::string lookup_param = "pk";
    std::string lookup_converter = "int";
    std::function<std::string(const void* record)> key;
    // Pages at addresses and route names of their own, by page: "list", "add", "detail",
    // "edit", "delete", "undo" (default <prefix>, <prefix>add/, <prefix><key>/...,
    // <name>_detail, ...).
    std::map<std::string, PageAddress> addresses;
    // The 404 text of a record that is not in the request's scope (default: 'Request failed:
    // <verbose name> not found.').
    std::string not_found_text;
    // The row scope of these pages in place of the model's declared one (which must still be
    // declared), for pages that serve a narrower part than the model's other readers: a user's
    // own records, removed ones included, where the declared scope shows every visible live
    // record. Empty: the declared scope.
    scope::ScopeFn row_scope;
    // Removing and restoring report a refusal, a record outside the scope included, as an error
    // message and go on as after the action (done_url), instead of answering 403 or 404.
    bool refusals_as_messages = false;
    // Pages of the one record a site keeps (its directory settings): the detail, edit and
    // delete addresses (see `addresses`) carry no key, and `single` names the record they show
    // to the request (nothing: there is none, which answers 404, or on the detail page goes to
    // `single_missing_route` when that is set). The record is still read through the scope.
    std::function<std::optional<std::int64_t>(const http::Request&)> single;
    std::string single_missing_route;

    // The list page (its table, preferences and template); route <name>_list. Without one the
    // model has no list page, nor bulk delete. The page gets "list_title", "add_url" when the
    // request may add, and on soft-delete models "removed_url" (the removed rows, each linked
    // to its restore page, for those who may add) or "live_url" while it shows them.
    std::shared_ptr<tables::ReportListView> list;
    bool bulk_delete = true;  // <name>_bulk_delete and <name>_bulk_undo below the list
    // A list page of the module's own instead (a tree rather than a table); it must read its
    // rows through scope::apply like every other page. Used when `list` is empty.
    std::function<http::Response(http::Request&)> list_page;

    std::vector<std::string> detail_fields;  // shown on the detail page (empty: every field)
    std::vector<RelatedList> related;        // lists below the detail page's fields
    forms::ModelFormOptions form;            // add/edit form
    // Sections of the record's fields between the detail page's fields and lists.
    std::vector<DetailSection> sections;
    // A line under the detail page's title (a record's place in a tree).
    std::function<std::string(http::Request&, const void* record)> subtitle;
    // Pages of one purpose on a record.
    std::vector<RecordAction> actions;
    // Field labels in place of the verbose names, on the detail page and in the forms.
    std::map<std::string, std::string> labels;
    bool can_add = true, can_view = true, can_edit = true, can_delete = true;
    // Foreign keys the add page takes from the request's parameter of the same name (in the
    // address or the query) instead of the form; a key naming no record in its model's scope
    // answers 404.
    std::vector<std::string> fixed;

    // Fills per-request form choices. Foreign keys the hook leaves alone offer the target's
    // rows within the request's scope (labelled by their "name"), when the target declared one.
    std::function<void(http::Request&, forms::ModelFormOptions&)> form_choices;
    // Adjusts the built form (fields that only adding shows, fields outside the model, error
    // texts); `record` is null when adding.
    std::function<void(http::Request&, forms::Form&, const void* record)> prepare_form;
    // Checks across fields after the field checks (add_error refuses); `record` holds the
    // submitted values and may take values of fields outside the model.
    std::function<void(http::Request&, forms::Form&, void* record)> clean;
    // Whether the request may add records (default: a superuser).
    std::function<bool(const http::Request&)> may_add;
    // Whether the request may change or remove this (visible) record (default: a superuser).
    std::function<bool(const http::Request&, const void* record)> may_change;
    // Whether the request may remove this record (default: may_change); refused with
    // `remove_refusal` when set.
    std::function<bool(const http::Request&, const void* record)> may_remove;
    std::string remove_refusal;
    // Stores a new or changed record (default: save).
    std::function<void(http::Request&, void* record, bool created)> save;
    // Removes a record (default: soft delete where the model has one, else delete). A Refusal
    // it throws rolls back and is shown (nothing is shown for an empty text, for a hook that
    // put its own message).
    std::function<void(http::Request&, void* record)> remove;
    // Restores a removed record (default: clears its removal time).
    std::function<void(http::Request&, void* record)> restore;
    // Refusal text of restoring (default: 'You may not restore this <verbose name>.').
    std::string undo_refusal;
    // The message after removing, given the address of its undo page (empty for a model without
    // soft delete), marked safe HTML (default: 'The <verbose name> "<title>" was removed.' and
    // an Undo link); after restoring (default: '... was restored.'; nothing when empty).
    std::function<std::string(http::Request&, const void* record, const std::string& undo_url)>
        removed_text;
    std::function<std::string(http::Request&, const void* record)> restored_text;
    // Pages of the module's own installed with these (popups).
    std::vector<ExtraPage> extra_pages;
    // One-click actions installed with these.
    std::vector<OneClickAction> one_clicks;
    // Parts of a record's page refreshed in place, installed with these.
    std::vector<RecordPart> parts;
    // Extra variables of the detail and form pages.
    std::function<void(http::Request&, const void* record, json& vars)> context;
    // The message after saving (default: 'The <verbose name> "<title>" was added.' or
    // "changed."; none when the hook gives empty text).
    std::function<std::string(http::Request&, const void* record, bool created)> saved_text;
    // Where saving, removing or restoring a record leads, and the add and edit pages' cancel
    // link (on an add page the record holds its fixed keys; default: the record's detail page
    // after saving and restoring, the list after removing).
    std::function<std::string(const http::Request&, const void* record)> done_url;
    // The model's record rules (shared with its viewsets). may_add, may_change and may_remove
    // are asked before the hooks above (which still apply, as the viewsets' permissions do) and
    // refuse with their own texts (403); validate runs before `clean`; save and remove, where
    // stated, take the place of the hooks. Refused input is shown beside the field it names
    // (above the form when none), a refused removal as a message on the record's page.
    std::shared_ptr<const policy::RecordPolicy> rules;

    // The add and edit form of the module's own in place of the one built from `form` and the
    // hooks above (a form class with fields beyond the record's and a save of its own), made
    // at the start of every visit of those pages; `record` is null when adding. The pages then
    // neither copy its values into the record nor check its uniqueness or the rules' validate:
    // `clean` and `save_form` do what it needs.
    std::function<std::unique_ptr<forms::Form>(http::Request&, const void* record)> make_form;
    // Stores a valid add or edit form in place of the rules' save, `save` and save, leaving the
    // stored values in `record`.
    std::function<void(http::Request&, forms::Form&, void* record, bool created)> save_form;
    // Forms posted with the add and edit form.
    std::vector<Companion> companions;
    // Runs after the saved record's transaction and its saved message: requests to peers that
    // must follow the stored change, warnings about it.
    std::function<void(http::Request&, forms::Form&, const void* record, bool created)> after_save;
    // Extra variables of the add and edit pages in place of `context` and of the edited record's
    // generic "object", given their form (bound when a refused post is shown again); `record` is
    // null when adding.
    std::function<void(http::Request&, forms::Form&, const void* record, json& vars)> form_context;
    // The row scope in which the edit page finds its record, in place of the pages' (one may
    // see records one may not change).
    scope::ScopeFn edit_scope;
    // What posts of the add and edit pages carry (uploads get a larger bound); with
    // `forms_superuser_only` other users go to the login page, as on superuser-only pages,
    // instead of being refused.
    http::BodyKind form_body = http::BodyKind::Data;
    bool forms_superuser_only = false;

    std::string detail_template = "views/model_detail.html";
    std::string form_template = "views/model_form.html";
    std::string confirm_template = "views/confirm.html";
};

// A popup form of model T's records (PagesOf<T>::popup), the add or edit form of a page that
// opens it in a modal: GET renders `template_name` with "form" and "is_bound"; a POST binds the
// form and answers JSON, `reply` of a valid form (which stores what the form describes) or
// {"status": 0, "html": the popup rendered with the form's errors}. An editing popup's address
// names a live record in the request's scope like the detail page's (404 otherwise).
template <class T, class F>
struct PopupOf {
    std::string template_name;
    bool editing = false;
    // The form for the request; `record` is the edited one (null when adding).
    std::function<std::unique_ptr<F>(http::Request&, const T* record)> form;
    std::function<json(http::Request&, F&, const T* record)> reply;
    std::function<void(http::Request&, F&, json& vars)> context;  // extra page variables
};

// A refreshed part of a page over a record of model R (PagesOf<T>::add_part; see RecordPart):
// R is the pages' own model, or another one, then named by `lookup_param` and `lookup`.
template <class R>
struct PartOf {
    std::string address, route, template_name, key_param;
    std::function<bool(const http::Request&)> may;
    std::function<json(http::Request&, const R&)> context;
    std::string lookup = "pk", lookup_param = "pk";
    std::string not_found_text;
};

// A record action of model T with its hooks taking the record as T (PagesOf<T>::add_action).
template <class T>
struct ActionOf {
    std::string suffix, name, title, button;
    std::vector<std::string> fields;
    std::map<std::string, std::string> labels;
    std::function<void(const http::Request&, const T&, forms::ModelFormOptions&)> narrow;
    std::function<policy::Verdict(const http::Request&, const T&)> may;
    bool may_alone = false;
    std::function<void(http::Request&, T&)> act;
    std::function<std::string(http::Request&, const T&)> done_text, log_text;
    std::function<std::string(const http::Request&, const T&)> done_url;
};

namespace detail {
// `f` over a record given as void* (the pages' untyped hooks); empty stays empty.
template <class T, class Ret, class Req, class... Rest>
std::function<Ret(Req, const void*, Rest...)> untyped(
    std::function<Ret(Req, const T&, Rest...)> f) {
    if (!f) return nullptr;
    return [f](Req r, const void* x, Rest... rest) {
        return f(r, *static_cast<const T*>(x), std::forward<Rest>(rest)...);
    };
}
template <class T, class Ret, class Req>
std::function<Ret(Req, void*)> untyped(std::function<Ret(Req, T&)> f) {
    if (!f) return nullptr;
    return [f](Req r, void* x) { return f(r, *static_cast<T*>(x)); };
}
}  // namespace detail

// The pages of model T declared with hooks that take the record as T (the untyped hooks of
// ModelPages stay usable beside them).
template <class T>
struct PagesOf : ModelPages {
    PagesOf(std::string address, std::string route_name, std::string title = "") {
        meta = &T::meta();
        prefix = std::move(address);
        name = std::move(route_name);
        title_field = std::move(title);
    }
    using Rule = std::function<bool(const http::Request&, const T&)>;
    void change_if(Rule rule) {
        may_change = [rule](const http::Request& r, const void* x) {
            return rule(r, *static_cast<const T*>(x));
        };
    }
    void remove_if(Rule rule, std::string refusal = "") {
        may_remove = [rule](const http::Request& r, const void* x) {
            return rule(r, *static_cast<const T*>(x));
        };
        remove_refusal = std::move(refusal);
    }
    // `record` is null when adding.
    void on_form(std::function<void(http::Request&, forms::Form&, const T* record)> f) {
        prepare_form = [f](http::Request& r, forms::Form& form, const void* x) {
            f(r, form, static_cast<const T*>(x));
        };
    }
    void on_clean(std::function<void(http::Request&, forms::Form&, T&)> f) {
        clean = [f](http::Request& r, forms::Form& form, void* x) {
            f(r, form, *static_cast<T*>(x));
        };
    }
    void on_save(std::function<void(http::Request&, T&, bool created)> f) {
        save = [f](http::Request& r, void* x, bool created) { f(r, *static_cast<T*>(x), created); };
    }
    void on_remove(std::function<void(http::Request&, T&)> f) {
        remove = [f](http::Request& r, void* x) { f(r, *static_cast<T*>(x)); };
    }
    // Follows the model's record rules (the ones its viewsets follow too).
    void follow(const policy::RecordRules<T>& r) { rules = r.erased(); }
    // Extra variables of the pages that show a stored record (detail and edit).
    void on_record(std::function<void(http::Request&, const T&, json&)> f) {
        context = [f](http::Request& r, const void* x, json& vars) {
            if (x) f(r, *static_cast<const T*>(x), vars);
        };
    }
    // Extra variables of every page that shows a record or its form; `record` is null on the
    // add page.
    void on_page(std::function<void(http::Request&, const T* record, json&)> f) {
        context = [f](http::Request& r, const void* x, json& vars) {
            f(r, static_cast<const T*>(x), vars);
        };
    }
    // The add and edit form of the module's own (make_form); `record` is null when adding.
    void form_by(std::function<std::unique_ptr<forms::Form>(http::Request&, const T* record)> f) {
        make_form = [f](http::Request& r, const void* x) { return f(r, static_cast<const T*>(x)); };
    }
    void on_save_form(std::function<void(http::Request&, forms::Form&, T&, bool created)> f) {
        save_form = [f](http::Request& r, forms::Form& form, void* x, bool created) {
            f(r, form, *static_cast<T*>(x), created);
        };
    }
    void after_saving(std::function<void(http::Request&, forms::Form&, const T&, bool created)> f) {
        after_save = [f](http::Request& r, forms::Form& form, const void* x, bool created) {
            f(r, form, *static_cast<const T*>(x), created);
        };
    }
    // Extra variables of the add and edit pages (form_context); `record` is null when adding.
    void on_form_page(std::function<void(http::Request&, forms::Form&, const T* record, json&)> f) {
        form_context = [f](http::Request& r, forms::Form& form, const void* x, json& vars) {
            f(r, form, static_cast<const T*>(x), vars);
        };
    }
    // Adds a companion of the add and edit form; `record` is null when adding.
    void add_companion(
        std::string name,
        std::function<std::unique_ptr<CompanionForm>(http::Request&, forms::Form&, const T* record)>
            f) {
        companions.push_back(
            {std::move(name), [f](http::Request& r, forms::Form& form, const void* x) {
                 return f(r, form, static_cast<const T*>(x));
             }});
    }
    // Adds a part of a record's page refreshed in place (RecordPart), over a record of the
    // pages' model or, as PartOf<R>, of model R.
    template <class R = T>
    void add_part(PartOf<R> p) {
        parts.push_back({.address = std::move(p.address),
                         .route = std::move(p.route),
                         .template_name = std::move(p.template_name),
                         .key_param = std::move(p.key_param),
                         .may = std::move(p.may),
                         .context = detail::untyped<R>(std::move(p.context)),
                         .meta = std::is_same_v<R, T> ? nullptr : &R::meta(),
                         .lookup = std::move(p.lookup),
                         .lookup_param = std::move(p.lookup_param),
                         .not_found_text = std::move(p.not_found_text)});
    }
    void saved_text_of(std::function<std::string(http::Request&, const T&, bool created)> f) {
        saved_text = [f](http::Request& r, const void* x, bool created) {
            return f(r, *static_cast<const T*>(x), created);
        };
    }
    void subtitle_of(std::function<std::string(http::Request&, const T&)> f) {
        subtitle = detail::untyped<T>(std::move(f));
    }
    void add_action(ActionOf<T> a) {
        actions.push_back({.suffix = std::move(a.suffix),
                           .name = std::move(a.name),
                           .title = std::move(a.title),
                           .button = std::move(a.button),
                           .fields = std::move(a.fields),
                           .labels = std::move(a.labels),
                           .narrow = detail::untyped<T>(a.narrow),
                           .may = detail::untyped<T>(a.may),
                           .may_alone = a.may_alone,
                           .act = detail::untyped<T>(a.act),
                           .done_text = detail::untyped<T>(a.done_text),
                           .log_text = detail::untyped<T>(a.log_text),
                           .done_url = detail::untyped<T>(a.done_url)});
    }
    void done_at(std::function<std::string(const http::Request&, const T&)> f) {
        done_url = [f](const http::Request& r, const void* x) {
            return f(r, *static_cast<const T*>(x));
        };
    }
    // Addresses name a record by the field path `path` through route parameter `param`, and a
    // record's addresses carry `f` of it.
    void look_up_by(std::string path, std::string param, std::string converter,
                    std::function<std::string(const T&)> f) {
        lookup = std::move(path);
        lookup_param = std::move(param);
        lookup_converter = std::move(converter);
        key = [f](const void* x) { return f(*static_cast<const T*>(x)); };
    }
    void on_restore(std::function<void(http::Request&, T&)> f) {
        restore = [f](http::Request& r, void* x) { f(r, *static_cast<T*>(x)); };
    }
    void removed_text_of(
        std::function<std::string(http::Request&, const T&, const std::string& undo_url)> f) {
        removed_text = [f](http::Request& r, const void* x, const std::string& undo) {
            return f(r, *static_cast<const T*>(x), undo);
        };
    }
    void restored_text_of(std::function<std::string(http::Request&, const T&)> f) {
        restored_text = detail::untyped<T>(std::move(f));
    }
    // Adds a popup form at `address`, route `route_name`, for superusers only.
    template <class F>
    void popup(std::string address, std::string route_name, PopupOf<T, F> p);
};

// A related list's row text over its record as R (RelatedList::text).
template <class R>
std::function<std::string(const void*, const db::RelatedRows&)> text_of(
    std::function<std::string(const R&)> f) {
    return [f](const void* x, const db::RelatedRows&) { return f(*static_cast<const R*>(x)); };
}
// The same with the records of the list's `joined` keys (read them with joined_record).
template <class R>
std::function<std::string(const void*, const db::RelatedRows&)> text_of(
    std::function<std::string(const R&, const db::RelatedRows&)> f) {
    return [f](const void* x, const db::RelatedRows& joined) {
        return f(*static_cast<const R*>(x), joined);
    };
}
// The record of type U that a related list's joined key `path` leads to under key `id` (null
// when there is none).
template <class U>
const U* joined_record(const db::RelatedRows& joined, const std::string& path, std::int64_t id) {
    return static_cast<const U*>(joined.one(path, id));
}

// A page of one form that is no record's add or edit form (a password change, moving a record):
// GET shows the form; a POST binds it and, when its fields are valid, calls `act`, which either
// refuses with form.add_error (the form is shown again, each error beside its field) or returns
// the answer (a redirect). The template gets "form", "title", "intro", "button", "cancel_url".
struct FormPageOptions {
    std::string title;
    std::string intro;  // a line above the form
    std::string button = "Save";
    std::string cancel_url;
    std::string template_name = "views/form_page.html";
};
http::Response form_page(http::Request& request, forms::Form form, const FormPageOptions& options,
                         const std::function<std::optional<http::Response>(forms::Form&)>& act);

// The page asking to confirm a change that only a POST to the same address (query string
// included) makes: a form with the CSRF token and, as its field "next", the referring page when
// that is a path on this site (see go_back_target), which its Cancel link leads back to; without
// one, Cancel leads to `cancel_url` (the action's fallback; empty: the site root). Cancel is a
// plain link, so that it works under the site's script policy.
http::Response confirm_page(http::Request& request, const std::string& title,
                            const std::string& question, const std::string& button,
                            const std::string& template_name = "views/confirm.html",
                            const std::string& cancel_url = "");
// The same page titled by its button, for page actions that go back where they came from.
http::Response confirmation_page(http::Request& request, const std::string& question,
                                 const std::string& button);

// Where a page action goes back to: the referring page (the posted "next" field of the
// confirmation page, else the Referer header) when it is a path on this site and not the
// action's own address, else the address of `fallback_route`. An absolute Referer of this very
// site is reduced to its path first. A path counts only when, as sent and percent-decoded, it
// begins with one "/" not followed by "/" or "\\" and holds no backslash or control character.
// Throws when the fallback route does not resolve.
std::string go_back_target(const http::Request& request, const std::string& fallback_route);
// A redirect to go_back_target; 400 {"detail": "Redirection Error!"} when it cannot be built.
http::Response redirect_back(http::Request& request, const std::string& fallback_route);
// The logger of page actions (the application's, else the default one).
std::shared_ptr<spdlog::logger> page_logger(const http::Request& request);

// A list page's declaration: `columns` over `meta`'s rows for pages named `name`, the rows'
// order when the user asks none (the key always ends it) and, where not the defaults, the
// preference record's app and model.
struct ListOf {
    const db::ModelMeta* meta = nullptr;
    std::string name;
    std::vector<tables::Column> columns;
    std::vector<std::string> ordering;
    tables::PrefMeta preferences;
    // Forward keys the list takes as exact filters from the address (tables::ReportListView).
    std::vector<std::string> key_filters;
    std::string empty_text;  // the table's text without rows (default: the table's)
    // Columns hidden until the user shows them.
    std::vector<std::string> default_off;
    // The table's display-type entry (the preference record then stores the user's choice).
    std::optional<tables::DisplayType> display_type;
    // The query parameter asking for the CSV file (default "export"); "export" asks for it too.
    std::string report_parameter = "export";
    // The row template (default: the table's, "tablelinkid.html" for linked rows).
    std::string row_template;
};

// The list page of a declaration: the table "<app>.tables.<Model>Table" linking each row to its
// detail page, exported as CSV with its report parameter or "export", with per-user preferences
// (model
// "<app>.<Model>ListPreferences") and the template "views/model_list.html". The first call for
// a table registers it and builds the list; later calls (the model's registration and its
// pages may both ask) get that same list, and throw std::logic_error when they declare other
// columns.
std::shared_ptr<tables::ReportListView> table_list(const ListOf& list);

// Adds the pages' routes to `app` (checks the model's scope is declared first; throws
// scope::MissingScope otherwise) and keeps `pages` alive with them. Returns the pages as
// installed (their defaults filled in).
std::shared_ptr<const ModelPages> install(http::Application& app,
                                          std::shared_ptr<const ModelPages> pages);

// A record key as written in an address or a form: digits only, above zero; nothing otherwise.
std::optional<std::int64_t> parse_pk(const std::string& text);
// The key of the address parameter "pk"; answers 404 (http::NotFound) when it is none.
std::int64_t path_pk(const http::Request& request);

// How a list on a page pages: rows a page, and the query parameter naming the page.
struct Pager {
    long long per_page = 10;
    std::string param = "page";
};
// The page the request asks for of a list of `count` rows (tables::page_span: a page that is no
// number is the first, one past the end the last).
tables::PageSpan page_span_of(const http::Request& request, long long count, const Pager& pager);
// The page for templates: "number", "pages", "count", "first" and "last" (the 1-based positions
// of its first and last rows, 0 without rows), "previous" and "next" (the page's own address
// with the page parameter of the page before and after; null where there is none).
json page_values(const http::Request& request, const tables::PageSpan& span, const Pager& pager);

// One page of rows of a query, and where it lies among all of them.
template <class Row>
struct RowsPage {
    std::vector<Row> rows;
    tables::PageSpan span;
};
// The request's page of `rows`, any query already narrowed as the caller needs and ordered: two
// statements, the count of all and the page.
template <class T>
RowsPage<T> page_of(const http::Request& request, const db::QuerySet<T>& rows,
                    const Pager& pager = {}) {
    RowsPage<T> out;
    out.span = page_span_of(request, rows.count(), pager);
    out.rows = rows.slice(out.span.offset(), out.span.offset() + out.span.per_page).all();
    return out;
}
// The same over an untyped query, reading `fields` of each row.
RowsPage<db::Row> page_of(const http::Request& request, db::QueryCore rows,
                          const std::vector<std::string>& fields, const Pager& pager = {});

// A value of a query's rows as a template shows it: the field path `path` (through forward
// keys, "status__name"; default: `key`) under `key`, `absent` where it is null (a nullable key
// without its record, an empty field).
struct RowField {
    std::string key;
    std::string path;
    json absent = nullptr;
};
// The rows of `rows` as template objects of `fields`, in one statement (the records the paths
// lead to joined into it): whole numbers, numbers, booleans and texts as themselves, date-times
// in their stored text form.
json rows_json(db::QueryCore rows, const std::vector<RowField>& fields);
// The request's page of `rows` as such objects: two statements, the count and the page.
RowsPage<json> json_page_of(const http::Request& request, db::QueryCore rows,
                            const std::vector<RowField>& fields, const Pager& pager = {});

// The scoped record of the model with that key, or nothing (removed records only when
// `removed`). The building block the pages use; exposed for modules' own pages.
std::shared_ptr<void> scoped_record(const ModelPages& pages, const http::Request& request,
                                    std::int64_t id, bool removed = false);

// The scoped record named by the request's address (see ModelPages::lookup), live or removed
// ones; nothing when there is none.
std::shared_ptr<void> addressed_record(const ModelPages& pages, const http::Request& request,
                                       bool removed = false);

template <class T>
template <class F>
void PagesOf<T>::popup(std::string address, std::string route_name, PopupOf<T, F> p) {
    auto shared = std::make_shared<const PopupOf<T, F>>(std::move(p));
    extra_pages.push_back(
        {.address = std::move(address),
         .route = std::move(route_name),
         .superuser_only = true,
         .handle = [shared](const ModelPages& pages, http::Request& r) {
             const PopupOf<T, F>& p = *shared;
             std::shared_ptr<void> record;
             if (p.editing) {
                 record = addressed_record(pages, r);
                 if (!record)
                     throw http::ObjectNotFound(pages.not_found_text.empty()
                                                    ? "Request failed: " + pages.verbose_name +
                                                          " not found."
                                                    : pages.not_found_text);
             }
             const T* edited = static_cast<const T*>(record.get());
             std::unique_ptr<F> form = p.form(r, edited);
             auto vars = [&](bool bound) {
                 json v = {{"form", form->to_template()}, {"is_bound", bound}};
                 if (p.context) p.context(r, *form, v);
                 return v;
             };
             if (r.method == "POST") {
                 form->bind(r.POST.items());
                 if (form->is_valid()) return http::Response::json(p.reply(r, *form, edited));
                 return http::Response::json(
                     {{"status", 0},
                      {"html", r.app->render_to_string(r, p.template_name, vars(true))}});
             }
             return r.app->render(r, p.template_name, vars(false));
         }});
}

// The name of a record in messages: its title field (empty without one; messages then speak of
// "the <verbose name>").
std::string record_title(const ModelPages& pages, const void* record);

}  // namespace kestrane::framework::views
