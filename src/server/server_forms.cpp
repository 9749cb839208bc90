/*
 * Builds the forms that add, edit, bulk-edit and bulk-add recorders, checks what was posted and
 * writes the result. A constructor assembles the model's own fields first, then the gateway,
 * failover and host name fields with their starting values. The two single forms install a clean
 * hook that runs the shared duplicate checks, and their save() reads the cleaned data which that
 * validation leaves behind. A committed save fills a Server, settles its gateway, and then stores
 * gateway, recorder and failover membership in that order within one transaction, because each
 * later row carries the id of an earlier one.
 */
#include "server/server_forms.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "fleethost/names.hpp"
#include "framework/forms/model_forms.hpp"
#include "messaging/ipc_client.hpp"
#include "options/models.hpp"
#include "organization/visibility.hpp"
#include "server/ddns_hooks.hpp"
#include "server/passwords.hpp"
#include "server/serializers.hpp"
#include "server/services.hpp"
#include "webservice/visibility.hpp"

namespace kestrane::server {

using json = nlohmann::json;
using db::Value;

namespace {

// These numbers go straight into serverStatus_id, connectionType_id and ddnsStatus_id, so they
// must agree with the ids of the rows those columns refer to.
constexpr std::int64_t STATUS_LOCATING = 1;
constexpr std::int64_t STATUS_LISTENING = -1;
// The direction of the connection: a TO_SERVER recorder is dialled at its address, a FROM_SERVER
// recorder calls in and is known by its serial. The duplicate checks and both saves branch on it.
constexpr std::int64_t TO_SERVER = 1;
constexpr std::int64_t FROM_SERVER = 2;
constexpr std::int64_t DDNS_NOT_CONFIGURED = 1;
constexpr std::int64_t DDNS_PENDING = 3;

const char* const EXAMPLE_HOST = "recorder.example.com";

// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative values, which a plain char holds for bytes above 127 on many platforms.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A text choice: offered as a list, but any text is taken, so that the form's own checks can
// refuse a value that is gone (a removed failover group) with their own words.
class TextChoiceField : public forms::ChoiceField {
  public:
    std::string type_name() const override { return "TypedChoiceField"; }

  protected:
    forms::Value to_value(const std::vector<std::string>& raw) const override {
        // When a field was posted several times the last value counts; raw must hold at least one.
        std::string s = raw.back();
        // Trims both ends, so "  3 " becomes "3". Text of blanks only is emptied by the first
        // erase; the search in the second then finds nothing, its npos + 1 wraps to 0, and erasing
        // from 0 on an empty string is harmless.
        s.erase(0, s.find_first_not_of(" \t\r\n"));
        s.erase(s.find_last_not_of(" \t\r\n") + 1);
        return s;
    }
};

std::shared_ptr<forms::CharField> text_field(std::string label, std::string placeholder = "") {
    auto f = std::make_shared<forms::CharField>();
    f->label = std::move(label);
    f->required = false;
    if (!placeholder.empty()) f->attrs["placeholder"] = std::move(placeholder);
    return f;
}

// The "new-password" hint asks browsers not to fill in a password they have saved. Without it an
// untouched edit form could post one and so replace the stored password.
std::shared_ptr<forms::CharField> password_field(std::string label, std::string placeholder) {
    auto f = forms::PasswordField(std::move(label), "new-password");
    f->required = false;
    f->attrs["placeholder"] = std::move(placeholder);
    return f;
}

// Optional by design: when no choice was made the cleaned value reads as "" through text(), and
// the code that uses it must treat that as a case of its own.
std::shared_ptr<forms::ChoiceField> choice_field(std::string label,
                                                 std::vector<forms::Choice> choices,
                                                 forms::Value initial = nullptr) {
    auto f = std::make_shared<forms::ChoiceField>();
    f->label = std::move(label);
    f->required = false;
    f->choice_list = std::move(choices);
    f->initial = std::move(initial);
    return f;
}

// Same set-up as choice_field, but a posted value outside the list gets through. Code reading such
// a field has to check the value itself.
std::shared_ptr<TextChoiceField> text_choice_field(std::string label,
                                                   std::vector<forms::Choice> choices,
                                                   forms::Value initial = nullptr) {
    auto f = std::make_shared<TextChoiceField>();
    f->label = std::move(label);
    f->required = false;
    f->choice_list = std::move(choices);
    f->initial = std::move(initial);
    return f;
}

std::shared_ptr<forms::BooleanField> check_box(std::string label) {
    auto f = std::make_shared<forms::BooleanField>();
    f->label = std::move(label);
    f->initial = false;
    return f;
}

// Compares labels byte by byte, so "(" sorts before letters and capitals before small letters.
// Entries with equal labels keep their order.
void sort_by_label(std::vector<forms::Choice>& choices) {
    std::stable_sort(
        choices.begin(), choices.end(),
        [](const forms::Choice& a, const forms::Choice& b) { return a.label < b.label; });
}

// The server record's fields a single add or edit form shows (the rest never comes from a page).
forms::Form server_model_form(const organization::EnterpriseUser& user, const Server* instance,
                              std::vector<std::string> fields, db::Database& d) {
    forms::ModelFormOptions options;
    options.fields = std::move(fields);
    std::vector<forms::Choice> groups;
    // Only the groups returned for this user become choices, which is what confines the group a
    // recorder can be put in. The constructors later count this list to decide whether the field
    // is worth showing.
    for (const auto& [id, path] : organization::get_all_ancestor_paths(user, d))
        groups.push_back({id, path});
    options.choices["group"] = std::move(groups);
    return forms::model_form(Server::meta(), options, instance);
}

// The web service's stored address reduced to its host and port, as the edit form compares it.
bool same_location(const std::string& stored, const std::string& host) {
    return lower(address_netloc(stored)) == lower(host);
}

std::optional<std::string> hostname_domain_of(const Server& s, db::Database& d) {
    const auto& hooks = ddns_hooks();
    // Empty both for a recorder without a host name and for a site without the hook;
    // set_webservice then falls back to the plain address.
    if (!s.hostname_id || !hooks.hostname_domain) return std::nullopt;
    return hooks.hostname_domain(*s.hostname_id, d);
}

// Accepts text only if the number uses all of it: "12" gives 12, while "12abc" stops after two
// characters and gives nothing. Empty text, words and numbers too large for the type give nothing
// as well, the last two by way of the exceptions stoll throws.
std::optional<std::int64_t> whole_number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        const long long id = std::stoll(text, &used);
        if (used != text.size()) return std::nullopt;
        return id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The failover fields: hidden without any failover group, otherwise "(No Failover Group)"
// followed by every group.
void add_failover_fields(forms::Form& form, db::Database& d) {
    auto groups = db::objects<failover::FailoverGroup>(d).order_by({"name", "id"}).all();
    // The value "0" stands for no group. Both saves read it as such, so no real group may have the
    // id 0.
    std::vector<forms::Choice> choices{{"0", "(No Failover Group)"}};
    for (const auto& g : groups) choices.push_back({std::to_string(g.id), g.name});
    auto group = text_choice_field("Failover group", std::move(choices), "0");
    auto spare =
        choice_field("Designate as a spare", {{"N", "No"}, {"Y", "Yes"}}, forms::Value("N"));
    // The fields are hidden and not left out, because the constructors look them up by name and
    // the saves read their values.
    if (groups.empty()) {
        group->widget = forms::Widget::Hidden;
        spare->widget = forms::Widget::Hidden;
    }
    form.add("failover_group", group);
    form.add("is_spare", spare);
}

void add_hostname_fields(forms::Form& form, std::string placeholder) {
    form.add("newhostname", text_field("Name", std::move(placeholder)));
    form.add("ddns_enabled", check_box("Dynamic"));
    const auto& hooks = ddns_hooks();
    // Only the label depends on the hook; the value "raruduve" stays the same, and the edit form
    // selects by that value.
    const std::string zone = hooks.zone ? hooks.zone() : std::string("hosted zone");
    form.add("dns_provider",
             choice_field("Provider", {{"raruduve", zone}, {"other", "Other"}}, "other"));
}

// The checks both single forms share, before their own requirements.
void shared_checks(BaseServerForm& form, const Server* stored) {
    auto& data = form.cleaned_data();
    db::Database& d = form.database();
    // The port is optional on the single forms, so a blank one arrives as null. It is filled in
    // here, before the address check below needs a number.
    if (data.contains("port") && data["port"].is_null()) data["port"] = DEFAULT_SERVER_PORT;
    const bool field_errors = !form.errors().empty();
    // A field that failed its own check may have no cleaned value, so a comparison with stored
    // recorders could rest on a blank. The duplicate checks wait until the fields are in order.
    if (field_errors) return;
    std::string address = form.text("address");
    std::string serial = form.text("serial");
    std::optional<std::string> username;
    if (data.contains("username") && data["username"].is_string())
        username = data["username"].get<std::string>();
    // A new recorder is treated as one that is dialled, so a typed address is compared; with a
    // serial alone the address is empty and only the serial check further down has an effect.
    const std::int64_t type = stored ? stored->connectionType_id : TO_SERVER;
    // An edit that leaves a value empty keeps the stored one; the checks see what is stored.
    if (stored) {
        if (type == TO_SERVER && address.empty()) address = stored->address;
        if (type == FROM_SERVER && serial.empty()) serial = stored->serial;
        if (!username || username->empty()) username = stored->username;
    }
    const std::int32_t port = data.contains("port") && data["port"].is_number_integer()
                                  ? data["port"].get<std::int32_t>()
                                  : (stored ? stored->port : DEFAULT_SERVER_PORT);
    if (type == TO_SERVER || !stored) {
        auto live = get_non_reverse_conn_server_qs(address, port, username, std::nullopt, true, d);
        // Leaves the edited recorder out of the search. Otherwise saving it with an unchanged
        // address would find its own row and be refused as a duplicate.
        if (stored) live = live.exclude("id", Value(stored->id));
        if (!address.empty() && live.exists()) {
            // The error goes under the empty name and not beside a field, since address, port and
            // user name together make the duplicate.
            form.add_error("", DUPLICATE_ADDRESS_TEXT);
            return;
        }
    }
    // Looks at the address as typed, not at the one filled in from the stored recorder. On the add
    // form a serial without an address is also exactly what makes save() store a recorder that
    // calls in.
    if (!serial.empty() && form.text("address").empty()) {
        // The group is the posted one, else the stored recorder's, else the user's own, else the
        // root group. The serial is looked up with this group, so the order decides which
        // recorders it can collide with.
        const std::int64_t group =
            data.contains("group") && data["group"].is_number_integer()
                ? data["group"].get<std::int64_t>()
                : (stored ? stored->group_id
                          : form.user().group_id.value_or(organization::ROOT_GROUP_ID));
        // Serials are compared without regard to case on both sides: a recorder reports its
        // serial in upper case, an administrator may type it in either.
        auto live = get_reverse_conn_server_qs(serial, group, true, d, true);
        if (stored) live = live.exclude("id", Value(stored->id));
        if (live.exists()) form.add_error("", DUPLICATE_SERIAL_TEXT);
    }
}

// A site without the server password key cannot store a recorder password: the form says so
// beside the field and nothing is stored.
void require_password_key(forms::Form& form, const std::string& field) {
    // The add form calls this whether or not a password was typed, except in bulk edit. The edit
    // form calls it only for a new password, so other details can still be changed on a site
    // without the key.
    if (!server_password_vault()) form.add_error(field, NO_SERVER_PASSWORD_KEY_TEXT);
}

}  // namespace

// ---- discovery ----

DiscoverService::DiscoverService(std::string probe_type, std::shared_ptr<spdlog::logger> logger)
    : probe_type_(std::move(probe_type)), logger_(std::move(logger)) {}

json DiscoverService::run(db::Database& d) {
    // Both lists are emptied first, so a run that ends early returns an empty array and not the
    // result of the run before.
    items_ = json::array();
    filtered_ = json::array();
    const bool recorders = probe_type_ == DISCOVERY_PROBE_RECORDERS;
    // A probe type other than the two known ones ends here, before a channel is opened.
    if (!recorders && probe_type_ != DISCOVERY_PROBE_WEBSERVICES) return filtered_;
    ImporterChannel channel = importer_channel();
    json reply;
    // Looking up the address and waiting for the reply can both throw. Either failure is logged
    // and treated as nothing found, so a form that probes in its constructor can still be built.
    try {
        auto address = channel.address_of(fleethost::DISCOVERY_SITE_NAME);
        reply = messaging::IPCMessagingClient(address, {{"type", probe_type_}, {"data", nullptr}},
                                              channel.secret(), logger_)
                    .run(channel.wait_ms);
    } catch (const std::exception& e) {
        (logger_ ? logger_ : spdlog::default_logger())
            ->info("Discovery request failed: {}", e.what());
        return filtered_;
    }
    if (!reply.is_array()) return filtered_;
    items_ = reply;
    std::vector<Value> addresses;
    for (const auto& item : items_)
        if (item.is_object() && item.contains("address") && item["address"].is_string())
            addresses.emplace_back(item["address"].get<std::string>());
    // The addresses already in use are fetched with one query for the whole reply. Recorders are
    // compared with live recorders and gateways with live gateways, so a removed one can be
    // offered again.
    std::set<std::string> known;
    if (!addresses.empty()) {
        db::QueryCore rows = recorders ? db::objects<Server>(d).live().core()
                                       : db::objects<webservice::Webservice>(d).live().core();
        rows.add(db::Q("address__in", addresses));
        for (const auto& row : rows.values({"address"})) known.insert(db::to_text(row[0].second));
    }
    for (const auto& item : items_) {
        if (!item.is_object() || !item.contains("address") || !item["address"].is_string())
            continue;
        if (!known.count(item["address"].get<std::string>())) filtered_.push_back(item);
    }
    return filtered_;
}

// ---- gateways ----

std::string address_netloc(const std::string& address) {
    std::string rest = address;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    return rest.substr(0, rest.find('/'));
}

webservice::Webservice get_or_create_webservice(
    const std::string& address, const std::string& username, const std::string& password,
    bool add_admin_credentials, const std::string& admin_username,
    const std::string& admin_password, bool commit, db::Database& d) {
    // The address is normalised before the host is taken from it, so the search and a newly
    // created row start from the same form of the address.
    const std::string normalised = webservice::get_valid_url(address);
    const std::string host = address_netloc(normalised);
    // The host is matched exactly (ignoring case): a gateway at 10.0.0.15 is not the one at
    // 10.0.0.1. The text condition narrows the rows in the statement, the comparison decides.
    std::optional<webservice::Webservice> found;
    // A gateway is identified by host, port and user name together: the same host with another
    // user name becomes a second gateway. Rows are tried by ascending id, so among several matches
    // the oldest id is used every time.
    for (const auto& w : db::objects<webservice::Webservice>(d)
                             .filter("username", Value(username))
                             .filter("address__icontains", Value(host))
                             .order_by({"id"})
                             .all())
        if (same_location(w.address, host)) {
            found = w;
            break;
        }
    webservice::Webservice w;
    if (found) {
        w = *found;
        // A match may be a gateway that was removed earlier. It is revived in its own row and set
        // back to locating; a live match keeps the status it has. Its stored address is kept in
        // both cases, scheme included.
        if (w.removalDate) {
            w.removalDate.reset();
            w.webserviceStatus_id = webservice::LOCATING_STATUS;
        }
    } else {
        w.address = normalised;
        w.username = username;
        w.webserviceStatus_id = webservice::LOCATING_STATUS;
        w.slug = db::generate_slug();
    }
    // Applies to a found gateway too, so the password given here replaces the stored one for every
    // recorder that shares the gateway.
    w.set_clearpassword(password);
    if (!add_admin_credentials) {
        w.adminUsername = "";
        w.adminPassword = "";
    } else {
        w.adminUsername = admin_username;
        // A blank administrator password keeps the stored one. The edit form relies on this, as it
        // shows the stored administrator name but never the password. Without the administration
        // option both values are cleared above.
        if (!admin_password.empty()) w.set_clearadminpassword(admin_password);
    }
    // Without commit a new gateway is returned with id 0, which save_webservice takes as the sign
    // that it still has to be stored.
    if (commit) db::save(w, {}, d);
    return w;
}

// ---- the form base ----

BaseServerForm::BaseServerForm(forms::Form base, organization::EnterpriseUser user, bool bulk_edit,
                               std::optional<json> discovered_webservices, db::Database& d)
    : forms::Form(std::move(base)), user_(std::move(user)), bulk_edit_(bulk_edit), db_(&d) {
    // A caller that already has the discovery result passes it in; otherwise building the form
    // sends the probe and waits for the answer. Anything but an array is then replaced by an empty
    // one, because the code below loops over the entries and counts them.
    discovered_ = discovered_webservices ? *discovered_webservices
                                         : DiscoverService(DISCOVERY_PROBE_WEBSERVICES).run(d);
    if (!discovered_.is_array()) discovered_ = json::array();

    // Starts without choices. The constructors of the derived forms must call
    // set_webservice_nondiscovery_choices, since the offered entries differ from form to form.
    add("webservice_selection", choice_field("Web service", {}));
    add("webservice_address",
        text_field("Address", std::string("IP address or name e.g. ") + "gateway.example.com"));
    add("webservice_password",
        password_field("Server password", "Quorlen Web Service Server password"));
    add("webservice_username",
        text_field("Server username", "Quorlen Web Service Server username"));
    add("webservice_adminPassword",
        password_field("Administrator password", "Quorlen Web Service Administrator password"));
    add("webservice_adminUsername",
        text_field("Administrator username", "Quorlen Web Service Administrator username"));

    std::vector<forms::Choice> existing;
    auto visible = db::objects<webservice::Webservice>(d)
                       .live()
                       .filter(webservice::visible_webservices_condition(user_, d))
                       .order_by({"address", "id"});
    for (const auto& w : visible.all())
        existing.push_back({w.id, w.address + " | " + w.username.value_or("")});
    // Has to be read before the list is moved into the field on the next line. It decides later
    // whether "existing" is offered at all.
    any_visible_webservice_ = !existing.empty();
    auto webservices = choice_field("", std::move(existing));
    add("webservices", webservices);

    std::vector<forms::Choice> found;
    for (const auto& item : discovered_) {
        const std::string address = item.value("address", "");
        const std::string name = item.value("name", "");
        found.push_back({address, " " + address + "   " + name + " "});
    }
    add("discovery_webservice", choice_field("", std::move(found)));
    add("checkAdministration", check_box("Web Service Administration"));
    add("liveStreaming", check_box("Enable Live Streaming"));
}

void BaseServerForm::set_webservice_nondiscovery_choices(std::vector<forms::Choice> base) {
    // Adds the entries common to all forms and sorts the result by label. A form that passes its
    // three usual entries, with two gateways discovered and one stored, shows: (No web service),
    // Create new web service, Discover web service (2), Select existing web service, Use server
    // address and credentials.
    base.push_back(
        {"discovery", "Discover web service (" + std::to_string(discovered_.size()) + ")"});
    if (any_visible_webservice_) base.push_back({"existing", "Select existing web service"});
    sort_by_label(base);
    auto f = std::static_pointer_cast<forms::ChoiceField>(field("webservice_selection"));
    f->choice_list = std::move(base);
    if (bulk_edit_) f->initial = "nochange";
}

// A missing or null field reads as "", so callers need no separate test. Values that are not text
// come back as their JSON form: the number 8080 as "8080", true as "true".
std::string BaseServerForm::text(const std::string& name) const {
    const auto& data = cleaned_data();
    if (!data.contains(name) || data[name].is_null()) return "";
    if (data[name].is_string()) return data[name].get<std::string>();
    return data[name].dump();
}

// Anything but a true boolean counts as off, including a field that is missing from the cleaned
// data.
bool BaseServerForm::checked(const std::string& name) const {
    const auto& data = cleaned_data();
    return data.contains(name) && data[name].is_boolean() && data[name].get<bool>();
}

WebserviceChoice BaseSingleServerForm::set_webservice(bool clear_web_info, bool commit,
                                                      const Server& server) {
    // The administrator credentials travel with the choice because an existing gateway is returned
    // below as it is stored; save_webservice writes them to it afterwards. A selection that
    // matches no branch, such as "nochange" or "", returns neither a gateway nor a request to
    // clear, which leaves the recorder's link alone.
    WebserviceChoice out{std::nullopt, text("webservice_adminPassword"),
                         text("webservice_adminUsername")};
    const std::string selection = text("webservice_selection");
    if (clear_web_info || selection == "none") {
        out.clear = true;
        return out;
    }
    if (selection == "new" || selection == "discovery" || selection == "server") {
        std::string address, username, password;
        if (selection == "server") {
            // The recorder's own address serves as the gateway's, with its host name preferred
            // when it has one. The address, user name, password and host name of `server` must
            // therefore be final before this method is called.
            auto domain = hostname_domain_of(server, *db_);
            address = domain ? *domain : server.address;
            username = server.username.value_or("");
            // The add form names its field "password", the edit form "new_password". When the
            // typed value is blank, the password already held by the recorder is used, so an edit
            // need not repeat it.
            const std::string typed = field("password") ? text("password") : text("new_password");
            password = !typed.empty() ? typed : server.clearpassword();
        } else {
            address =
                selection == "new" ? text("webservice_address") : text("discovery_webservice");
            username = text("webservice_username");
            password = text("webservice_password");
        }
        out.webservice = get_or_create_webservice(
            address, username, password, checked("checkAdministration"),
            text("webservice_adminUsername"), text("webservice_adminPassword"), commit, *db_);
    } else if (selection == "existing") {
        if (auto id = whole_number(text("webservices")))
            out.webservice =
                db::objects<webservice::Webservice>(*db_).filter("id", Value(*id)).first();
    }
    return out;
}

void BaseSingleServerForm::save_webservice(Server& server, WebserviceChoice& choice) {
    // Clearing and linking exclude each other: a choice with `clear` set carries no gateway, so
    // the method ends at the next line.
    if (choice.clear) server.webservice_id.reset();
    if (!choice.webservice) return;
    if (choice.webservice->id == 0) db::save(*choice.webservice, {}, *db_);
    server.webservice_id = choice.webservice->id;
    // Written only when both name and password were given. For a gateway picked from the existing
    // ones this is the step that stores them, and the change affects every recorder that uses the
    // gateway.
    if (!choice.admin_password.empty() && !choice.admin_username.empty()) {
        choice.webservice->adminUsername = choice.admin_username;
        choice.webservice->set_clearadminpassword(choice.admin_password);
        db::save(*choice.webservice, {}, *db_);
    }
}

void BaseSingleServerForm::save_failover_servers(
    std::optional<failover::FailoverGroupServer> protected_member,
    std::optional<failover::FailoverGroupSpare> spare_member, const Server& server) {
    // Must run after the recorder is saved, since a new recorder has no id before that. At most
    // one of the two arguments is set by the saves; the spare would win if both were.
    if (spare_member) {
        spare_member->server_id = server.id;
        db::save(*spare_member, {.force_insert = true}, *db_);
    } else if (protected_member) {
        protected_member->server_id = server.id;
        db::save(*protected_member, {}, *db_);
    }
}

std::int64_t root_group_id(db::Database& d) {
    // In a nested-set tree the root has the lowest left bound, so the first row by lft is the
    // root; equal bounds are settled by id. The constant serves for a table without groups.
    auto root = db::objects<organization::EnterpriseGroup>(d).order_by({"lft", "id"}).first();
    return root ? root->id : organization::ROOT_GROUP_ID;
}

// ---- the add form ----

ServerCreateForm::ServerCreateForm(const organization::EnterpriseUser& user, bool bulk_edit,
                                   std::optional<json> discovered_webservices, db::Database& d)
    : BaseSingleServerForm(
          server_model_form(
              user, nullptr,
              {"port", "username", "password", "group", "serial", "connectionHeartbeat"}, d),
          user, bulk_edit, std::move(discovered_webservices), d) {
    auto port = field("port");
    port->required = false;
    auto username = std::static_pointer_cast<forms::Field>(field("username"));
    auto password = password_field("Password", bulk_edit ? "Leave blank to keep current password"
                                                         : "Quorlen Server Administrator password");
    // The model's password field is swapped for one that is optional and has its own placeholder.
    // The clean hook decides when a password is required.
    remove("password");
    add("password", password);
    username->attrs["placeholder"] = bulk_edit ? "Leave blank to keep current username"
                                               : "Quorlen Server Administrator username";
    field("serial")->attrs["placeholder"] = "Serial Number";
    field("connectionHeartbeat")->initial = 30;

    auto group = std::static_pointer_cast<forms::ChoiceField>(field("group"));
    group->initial = user_.group_id ? json(*user_.group_id) : json(nullptr);
    // With a single group there is nothing to choose. The count is taken before the bulk entry
    // "Select group" is added below; after it, a lone group would count as two and the field would
    // stay visible.
    if (group->choice_list.size() == 1) group->widget = forms::Widget::Hidden;
    if (bulk_edit) {
        port->initial = nullptr;
        port->attrs["placeholder"] = "Leave blank to keep current port";
        group->required = false;
        if (group->widget != forms::Widget::Hidden)
            group->choice_list.push_back({0, "Select group"});
        // The value 0 stands for no group chosen, and the field is optional here so that this is
        // accepted.
        group->initial = 0;
    } else {
        port->initial = DEFAULT_SERVER_PORT;
    }

    add_failover_fields(*this, d);
    add_hostname_fields(*this, "Hostname (optional)");
    add("address", text_field("Address", std::string("IP address or name e.g. ") + EXAMPLE_HOST));
    std::vector<forms::Choice> connections;
    for (const auto& c : db::objects<ConnectionType>(d).order_by({"id"}).all())
        connections.push_back({std::to_string(c.id), c.name});
    add("connection", text_choice_field("Server Connection Type", std::move(connections), "1"));
    if (bulk_edit) {
        std::vector<forms::Choice> ddns{{"disable", "Disable dynamic DNS"},
                                        {"enable", "Enable dynamic DNS"},
                                        {"nochange", "Leave existing settings"}};
        std::vector<forms::Choice> streaming{{"disable", "Disable live streaming"},
                                             {"enable", "Enable live streaming"},
                                             {"nochange", "Leave existing settings"}};
        sort_by_label(ddns);
        sort_by_label(streaming);
        add("dynamic_dns_selection", choice_field("Choices", std::move(ddns), "nochange"));
        add("live_streaming_selection",
            choice_field("Live Streaming", std::move(streaming), "nochange"));
    }
    auto oauth = check_box("Login using OAuth");
    add("use_oauth", oauth);

    if (bulk_edit)
        set_webservice_nondiscovery_choices({{"nochange", "Leave existing settings"},
                                             {"none", "Clear web service settings"},
                                             {"new", "Create new web service"},
                                             {"server", "Use server address and credentials"}});
    else
        set_webservice_nondiscovery_choices({{"none", "(No web service)"},
                                             {"new", "Create new web service"},
                                             {"server", "Use server address and credentials"}});
    forms::turn_autocomplete_off(*this);

    // The hook captures nothing and works on the form it is handed, so it holds no pointer that
    // could go stale when a form is moved. The cast is valid because only this constructor
    // installs it.
    clean([](forms::Form& f) {
        auto& form = static_cast<ServerCreateForm&>(f);
        shared_checks(form, nullptr);
        // Bulk edit leaves blank fields as they are, so the demands for a user name, a password
        // and the password key do not apply.
        if (form.bulk_edit()) return;
        if (!form.checked("use_oauth")) {
            for (const char* name : {"username", "password"})
                if (form.text(name).empty()) form.add_error(name, REQUIRED_UNLESS_OAUTH_TEXT);
        }
        require_password_key(form, "password");
    });
}

Server ServerCreateForm::save(bool commit) {
    db::Database& d = *db_;
    const std::string newhostname = text("newhostname");
    const bool ddns_enabled = checked("ddns_enabled");
    const std::string serial = text("serial");
    const std::string typed_address = text("address");
    // A serial without an address means the recorder calls in. If both are given the address wins
    // and the recorder is dialled.
    const bool outbound = !serial.empty() && typed_address.empty();

    Server s;
    forms::apply_form(Server::meta(), *this, &s);
    s.address = typed_address;
    s.serial = serial;
    s.liveStreaming = checked("liveStreaming");
    s.use_oauth = checked("use_oauth");
    s.set_clearpassword(text("password"));
    s.removalDate.reset();
    s.importer_id = options::BRAIN_IMPORTER_ID;
    if (!outbound) {
        s.connectionType_id = TO_SERVER;
        s.serverStatus_id = STATUS_LOCATING;
    } else {
        s.connectionType_id = FROM_SERVER;
        s.serverStatus_id = STATUS_LISTENING;
        // The serial doubles as the address, so the row does not end up with an empty one. The
        // typed address stays empty and is passed on that way to the host name hook.
        s.address = serial;
    }
    // A recorder removed earlier comes back in its own row (its cameras, events and saved
    // configurations stay attached). Its port counts too, as for the REST API: another port is
    // another recorder.
    auto removed = outbound ? get_reverse_conn_server_qs(serial, s.group_id, false, d).first()
                            : get_non_reverse_conn_server_qs(s.address, s.port, s.username,
                                                             s.group_id, false, d)
                                  .first();
    if (removed) {
        // Taking over the old id makes the save update that row with the values from this form.
        // The metadata id is carried over too, so the transaction below does not create a second
        // metadata row for it.
        s.id = removed->id;
        s.lastStatusUpdate = removed->lastStatusUpdate;
        s.metadata_id = removed->metadata_id;
    }
    // A returning recorder also gets a new slug, so a page address built from its former slug no
    // longer matches.
    s.slug = db::generate_slug();
    s.ddnsStatus_id = ddns_enabled ? DDNS_PENDING : DDNS_NOT_CONFIGURED;
    const auto& hooks = ddns_hooks();
    // Comes before the gateway is settled: set_webservice reads the recorder's hostname_id for the
    // "server" choice, so a name assigned by the hook has to be in place by then.
    if (hooks.set_server_hostname)
        hooks.set_server_hostname(
            s, newhostname.empty() ? std::nullopt : std::optional<std::string>(newhostname),
            typed_address, d);

    std::optional<failover::FailoverGroupServer> protected_member;
    std::optional<failover::FailoverGroupSpare> spare_member;
    const auto group = whole_number(text("failover_group"));
    bool clear_web_info = false;
    if (text("is_spare") == "Y" && group) {
        // A spare gets no web service and moves to the root group whatever group was posted. The
        // search for a removed recorder above has already used the posted group. The server_id of
        // 0 is a placeholder that save_failover_servers fills in.
        clear_web_info = true;
        s.group_id = root_group_id(d);
        spare_member = failover::FailoverGroupSpare{.server_id = 0, .failoverGroup_id = *group};
    } else if (group && *group != 0) {
        protected_member = failover::FailoverGroupServer{};
        protected_member->failoverGroup_id = *group;
    }
    // The gateway is worked out but not stored, so a new one has no id to link. Only a cleared
    // link shows in the returned recorder; no recorder, metadata or membership is written.
    if (!commit) {
        auto choice = set_webservice(clear_web_info, false, s);
        if (choice.clear) s.webservice_id.reset();
        return s;
    }
    db::atomic(
        [&] {
            // The order follows the ids: the gateway and the metadata must exist before the
            // recorder that points at them, and the recorder before its failover membership. An
            // exception in any step undoes the others.
            auto choice = set_webservice(clear_web_info, true, s);
            save_webservice(s, choice);
            if (!s.metadata_id) {
                options::Metadata metadata;
                db::save(metadata, {}, d);
                s.metadata_id = metadata.id;
            }
            s.save(d);
            save_failover_servers(protected_member, spare_member, s);
        },
        d);
    return s;
}

// ---- the edit form ----

ServerUpdateForm::ServerUpdateForm(const organization::EnterpriseUser& user, Server instance,
                                   std::optional<json> discovered_webservices, db::Database& d)
    : BaseSingleServerForm(
          server_model_form(user, &instance,
                            {"port", "username", "group", "serial", "connectionHeartbeat"}, d),
          user, false, std::move(discovered_webservices), d),
      instance_(std::move(instance)) {
    // The base class was built from the passed recorder before that was moved into instance_, as
    // bases are initialised ahead of members. From here on instance_ is the recorder being edited.
    field("port")->required = false;
    add("new_password", password_field("Password", "Leave blank to keep current password"));
    auto group = std::static_pointer_cast<forms::ChoiceField>(field("group"));
    if (group->choice_list.size() == 1) group->widget = forms::Widget::Hidden;

    add_failover_fields(*this, d);
    auto failover_group = field("failover_group");
    auto is_spare = field("is_spare");
    // Hidden at this point means that there are no failover groups. Otherwise the present role is
    // preselected: a spare is looked for first, then a protected member.
    if (failover_group->widget == forms::Widget::Hidden) {
        failover_group->attrs["data-trulyhidden"] = "true";
    } else if (auto spare = instance_.spare(d)) {
        is_spare->initial = "Y";
        failover_group->initial = std::to_string(spare->failoverGroup_id);
    } else if (auto member = instance_.failoverServer(d)) {
        failover_group->initial = std::to_string(member->failoverGroup_id);
    }
    // During an active failover the role cannot be chosen. The preselected values stay in the
    // hidden fields, so the same group and role come back and save() leaves the membership
    // untouched.
    if (failover_group->widget != forms::Widget::Hidden && instance_.active_failover(d)) {
        failover_group->widget = forms::Widget::Hidden;
        is_spare->widget = forms::Widget::Hidden;
    }

    const auto& hooks = ddns_hooks();
    const std::string zone = hooks.zone ? hooks.zone() : std::string("example.com");
    add_hostname_fields(*this, "Name e.g recorder1.customer." + zone);
    field("dns_provider")->initial = instance_.dynamicDNS() ? "raruduve" : "other";
    field("ddns_enabled")->initial = instance_.dynamicDNS();
    if (auto domain = hostname_domain_of(instance_, d)) field("newhostname")->initial = *domain;
    add("address", text_field("Address", std::string("IP address or name e.g. ") + EXAMPLE_HOST));
    field("address")->initial = instance_.address;
    add("use_oauth", check_box("Login using OAuth"));
    field("use_oauth")->initial = instance_.use_oauth;
    field("liveStreaming")->initial = instance_.liveStreaming;

    set_webservice_nondiscovery_choices({{"none", "(No web service)"},
                                         {"new", "Create new web service"},
                                         {"server", "Use server address and credentials"}});
    auto selection = field("webservice_selection");
    selection->initial = "none";
    if (instance_.webservice_id) {
        auto w = db::objects<webservice::Webservice>(d)
                     .filter("id", Value(*instance_.webservice_id))
                     .first();
        if (w) {
            const std::string location = lower(address_netloc(w->address));
            const bool same_address =
                location == lower(instance_.address) ||
                location == lower(instance_.address + ":" + std::to_string(instance_.port));
            if (same_address && w->username == instance_.username) {
                selection->initial = "server";
                if (w->adminUsername && !w->adminUsername->empty()) {
                    field("checkAdministration")->initial = true;
                    field("webservice_adminUsername")->initial = *w->adminUsername;
                    // The stored password is not sent to the page. A blank field is safe to post,
                    // because get_or_create_webservice then keeps the stored value.
                    field("webservice_adminPassword")->attrs["placeholder"] =
                        "Leave blank to keep current administration password";
                }
            } else {
                selection->initial = "existing";
                field("webservices")->initial = w->id;
            }
        }
    }
    forms::turn_autocomplete_off(*this);

    clean([](forms::Form& f) {
        auto& form = static_cast<ServerUpdateForm&>(f);
        shared_checks(form, &form.instance_);
        // A blank user name is fine as long as the recorder has one stored, since save() falls
        // back to it. The error is left for a recorder that would end up with neither a user name
        // nor OAuth.
        if (!form.checked("use_oauth") && form.text("username").empty() &&
            !(form.instance_.username && !form.instance_.username->empty()))
            form.add_error("username", REQUIRED_UNLESS_OAUTH_TEXT);
        if (!form.text("new_password").empty()) require_password_key(form, "new_password");
    });
}

Server ServerUpdateForm::save(bool commit) {
    db::Database& d = *db_;
    // Keeps the stored state, because apply_form overwrites the copy in `s`. The fallbacks for
    // blank fields, the failover comparison and the search for an abandoned gateway all need the
    // old values.
    const Server before = instance_;
    Server s = instance_;
    const std::string newhostname = text("newhostname");
    const bool ddns_enabled = checked("ddns_enabled");
    forms::apply_form(Server::meta(), *this, &s);
    s.liveStreaming = checked("liveStreaming");
    s.use_oauth = checked("use_oauth");
    // What an edit leaves empty keeps its stored value: the address a recorder is dialled at,
    // the serial it calls in with, the user name.
    const std::string typed_address = text("address");
    if (before.connectionType_id == TO_SERVER) {
        s.address = typed_address.empty() ? before.address : typed_address;
        s.serial = text("serial").empty() ? before.serial : text("serial");
    } else {
        if (text("serial").empty()) s.serial = before.serial;
        s.address = typed_address.empty() ? before.address : typed_address;
    }
    if (!s.username || s.username->empty()) s.username = before.username;
    if (const std::string pw = text("new_password"); !pw.empty()) s.set_clearpassword(pw);

    const auto& hooks = ddns_hooks();
    if (hooks.set_server_hostname)
        hooks.set_server_hostname(
            s, newhostname.empty() ? std::nullopt : std::optional<std::string>(newhostname),
            s.address, d);
    s.ddnsStatus_id = ddns_enabled ? DDNS_PENDING : DDNS_NOT_CONFIGURED;

    // Missing or unreadable text counts as 0, no group, which for a recorder in a group means
    // leaving it.
    const auto group = whole_number(text("failover_group")).value_or(0);
    std::optional<failover::FailoverGroupServer> protected_member;
    std::optional<failover::FailoverGroupSpare> spare_member;
    bool clear_web_info = false;
    bool drop_memberships = false;
    // Memberships are touched only if group or role changes. A protected member of group 3 posting
    // 3 keeps its row; posting 5 drops it and makes one for 5; posting 0 drops it and makes none.
    // A spare of group 3 posted as no spare with group 3 has no protected membership yet, so its
    // spare row is replaced by one.
    const auto spare = before.spare(d);
    const auto member = before.failoverServer(d);
    if (text("is_spare") == "Y") {
        // A spare loses its web service on each save, even if its membership stays the same; the
        // move to the root group happens only with a new spare membership.
        clear_web_info = true;
        if (!(spare && spare->failoverGroup_id == group)) {
            drop_memberships = true;
            s.group_id = root_group_id(d);
            spare_member = failover::FailoverGroupSpare{.server_id = 0, .failoverGroup_id = group};
        }
    } else if (!(member && member->failoverGroup_id == group)) {
        drop_memberships = true;
        if (group != 0) {
            protected_member = failover::FailoverGroupServer{};
            protected_member->failoverGroup_id = group;
        }
    }
    if (!commit) {
        auto choice = set_webservice(clear_web_info, false, s);
        if (choice.clear) s.webservice_id.reset();
        return s;
    }
    db::atomic(
        [&] {
            // Called ahead of this recorder's own save and inside the transaction, so its database
            // changes are rolled back if a later step throws.
            modify_conflicting_server(s.address, s.username.value_or(""), s.group_id, s.serial,
                                      s.connectionType_id, true, d);
            // Rows of both kinds are deleted, so a change from protected to spare or back does not
            // leave the recorder in both roles. The new membership is written at the end of the
            // transaction.
            if (drop_memberships) {
                db::objects<failover::FailoverGroupSpare>(d)
                    .filter("server", Value(s.id))
                    .remove(true);
                db::objects<failover::FailoverGroupServer>(d)
                    .filter("server", Value(s.id))
                    .remove(true);
            }
            auto choice = set_webservice(clear_web_info, true, s);
            save_webservice(s, choice);
            s.save(d);
            // Looks after the gateway the recorder has just left, also when the link was cleared.
            // This must follow the recorder's save: before it, the recorder's own row would still
            // count as a user of the old gateway, which would then never be removed.
            if (before.webservice_id && before.webservice_id != s.webservice_id) {
                auto old = db::objects<webservice::Webservice>(d)
                               .filter("id", Value(*before.webservice_id))
                               .first();
                if (old && !old->has_non_deleted_servers(d))
                    db::objects<webservice::Webservice>(d)
                        .filter("id", Value(old->id))
                        .remove(false);
            }
            save_failover_servers(protected_member, spare_member, s);
        },
        d);
    // A further save on the same form then compares with what is now stored and not with the state
    // at the time the page was opened.
    instance_ = s;
    return s;
}

// ---- the bulk add forms ----

BaseBulkServerCreateForm::BaseBulkServerCreateForm(const organization::EnterpriseUser& user,
                                                   std::optional<json> discovered_webservices,
                                                   db::Database& d)
    : BaseServerForm(server_model_form(user, nullptr, {"username", "password", "group"}, d), user,
                     false, std::move(discovered_webservices), d) {
    // User name, password and group are all optional here. The checks in shared_checks belong to
    // the clean hooks of the two single forms and do not run for this one.
    auto username = field("username");
    username->required = false;
    username->attrs["placeholder"] = "Quorlen Server Administrator username";
    remove("password");
    add("password", password_field("Password", "Quorlen Server Administrator password"));
    auto group = std::static_pointer_cast<forms::ChoiceField>(field("group"));
    group->required = false;
    group->initial = user_.group_id ? json(*user_.group_id) : json(nullptr);
    // The same rule as on the single forms: a list with one group offers no choice, so the field
    // is hidden and the initial group applies.
    if (group->choice_list.size() == 1) group->widget = forms::Widget::Hidden;
    set_webservice_nondiscovery_choices({{"none", "(No web service)"},
                                         {"new", "Create new web service"},
                                         {"server", "Use server address and credentials"}});
    forms::turn_autocomplete_off(*this);
}

ServerDiscoveryCreateForm::ServerDiscoveryCreateForm(const organization::EnterpriseUser& user,
                                                     const json& discovered_recorders,
                                                     std::optional<json> discovered_webservices,
                                                     db::Database& d)
    : BaseBulkServerCreateForm(user, std::move(discovered_webservices), d) {
    auto servers = std::make_shared<forms::MultipleChoiceField>();
    servers->label = "Servers";
    // At least one recorder has to be ticked, unlike the other added fields, which may stay blank.
    servers->required = true;
    for (const auto& item : discovered_recorders) {
        // Entries that are not objects are skipped, because value() throws on them and one bad
        // entry would keep the whole form from being built.
        if (!item.is_object()) continue;
        const std::string address = item.value("address", "");
        // The address alone is the posted value; the MAC and the name appear only in the label to
        // help tell recorders apart. A missing property reads as empty text.
        servers->choice_list.push_back({address, "  " + address + "   " + item.value("mac", "") +
                                                     "   " + item.value("name", "") + " "});
    }
    add("servers", servers);
}

}  // namespace kestrane::server
