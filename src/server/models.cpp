/*
 * Describes the tables of recorders, their events, alerts, comments and history, and does the
 * row-level work on them: saving, removal, password coding, failover lookups and display text.
 * Each meta() builds its description once in a function-local static and hands out a reference
 * that stays valid for the life of the program. Single and bulk saves share prep_for_save(), while
 * single and bulk deletion both keep failover group members out. The failover predicates all rest
 * on the pairing that failed_over_server() finds. register_models() pulls in the dependent modules
 * first, then these tables, then the list preferences.
 */
#include "server/models.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <ctime>
#include <set>

#include "framework/db/helpers.hpp"
#include "framework/db/rolloff.hpp"
#include "framework/http/request.hpp"
#include "options/models.hpp"
#include "server/list_preferences.hpp"
#include "server/passwords.hpp"
#include "server/scheduling.hpp"
#include "versioning/models.hpp"
#include "webservice/models.hpp"

namespace kestrane::server {

using db::FieldKind;
using db::OnDelete;
using db::Value;

namespace {

// Shared by the lookup tables that hold just an id and a name, so T must have both members. It
// keeps no static itself: each caller stores the result, which gives every model its own single
// instance.
template <class T>
std::unique_ptr<db::ModelMeta> named_table(const char* model, const char* label,
                                           bool ordered = false) {
    db::ModelBuilder<T> b("server", model);
    b.field(&T::id, "id", FieldKind::AutoId);
    b.truncating_char_field(&T::name, "name", 150, {.verbose_name = label});
    // Without this the model declares no default order, so callers that need a stable one must ask
    // for it.
    if (ordered) b.ordering({"name"});
    return b.build();
}

// Null, bool, integer and double keep their JSON types; every other alternative, such as a
// timestamp, becomes text. An integer 7 gives 7, not "7", and null gives JSON null rather than an
// empty string.
nlohmann::json value_json(const Value& v) {
    if (db::is_null(v)) return nullptr;
    if (auto p = std::get_if<bool>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return *p;
    if (auto p = std::get_if<double>(&v)) return *p;
    return db::to_text(v);
}

}  // namespace

const db::ModelMeta& ServerModel::meta() {
    static const auto m = named_table<ServerModel>("ServerModel", "server model", true);
    return *m;
}

// The columns come wholly from the shared device status helper, so a change there changes this
// table too.
const db::ModelMeta& ServerStatus::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerStatus> b("server", "ServerStatus");
        event::add_device_status_fields(b);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& ConnectionType::meta() {
    static const auto m = named_table<ConnectionType>("ConnectionType", "connection type");
    return *m;
}

const db::ModelMeta& DDNSStatus::meta() {
    static const auto m = named_table<DDNSStatus>("DDNSStatus", "DDNS Status");
    return *m;
}

// The block runs on the first call only; C++ makes initialization of a function-local static
// thread-safe, so concurrent first callers wait for one build. Relations name their targets as
// strings, which lets tables refer to each other without calling one another's meta() here.
const db::ModelMeta& Server::meta() {
    static const auto m = [] {
        db::ModelBuilder<Server> b("server", "Server");
        b.field(&Server::id, "id", FieldKind::AutoId);
        db::add_slug_field(b);
        db::add_removal_date_field(b);
        b.truncating_char_field(&Server::address, "address", 100, {.verbose_name = "address"});
        // The default is a row id, not a flag: a server created without a connection type points
        // at row 1 of that table, which therefore has to exist. ddnsStatus below works the same
        // way.
        b.foreign_key(&Server::connectionType_id, "connectionType", "server.ConnectionType",
                      OnDelete::Cascade,
                      {.verbose_name = "server connection type", .default_value = Value(1)});
        b.foreign_key(&Server::ddnsStatus_id, "ddnsStatus", "server.DDNSStatus", OnDelete::Cascade,
                      {.verbose_name = "Dynamic DNS Status", .default_value = Value(1)});
        b.field(&Server::desiredOldestContent, "desiredOldestContent", FieldKind::Int32,
                {.null = true, .blank = true, .verbose_name = "desired oldest content"});
        b.field(&Server::enhancedAuth, "enhancedAuth", FieldKind::Bool,
                {.null = true, .blank = true, .default_value = Value(false)});
        // Nullable but cascading: a server may have no failover status, yet deleting the status
        // row it does point at takes the server with it. hostname below is unlinked instead.
        b.foreign_key(&Server::failoverStatus_id, "failoverStatus", "failover.FailoverStatus",
                      OnDelete::Cascade, {.null = true, .blank = true});
        b.foreign_key(&Server::group_id, "group", "organization.EnterpriseGroup", OnDelete::Cascade,
                      {.default_value = Value(organization::ROOT_GROUP_ID)});
        b.field(&Server::hasSecondReviewer, "hasSecondReviewer", FieldKind::Bool,
                {.default_value = Value(false)});
        // A row of the site table (its domain is the registered host name). Losing the row
        // unlinks the recorder; the recorder itself stays.
        b.foreign_key(&Server::hostname_id, "hostname", "sites.Site", OnDelete::SetNull,
                      {.null = true, .blank = true});
        b.foreign_key(&Server::importer_id, "importer", "options.Importer", OnDelete::Cascade,
                      {.default_value = Value(options::BRAIN_IMPORTER_ID)});
        b.field(&Server::lastStatusUpdate, "lastStatusUpdate", FieldKind::DateTime,
                {.verbose_name = "last status update", .auto_now_add = true});
        b.truncating_char_field(&Server::mac, "mac", 100, {.default_value = Value("")});
        b.truncating_char_field(&Server::name, "name", 384, {.verbose_name = "server name"});
        b.field(&Server::oldestContent, "oldestContent", FieldKind::DateTime,
                {.null = true, .blank = true, .verbose_name = "oldest content"});
        // The bounds are the usable TCP port numbers; 0 is excluded because it means "pick one" to
        // the socket layer.
        b.field(&Server::port, "port", FieldKind::Int32,
                {.verbose_name = "port",
                 .default_value = Value(DEFAULT_SERVER_PORT),
                 .min_value = 1,
                 .max_value = 65535});
        // Holds the vault's encoded form, never clear text from set_clearpassword(). Null and the
        // empty string are distinct states that clearpassword() treats differently.
        b.field(&Server::password, "password", FieldKind::Text, {.null = true, .blank = true});
        b.field(&Server::runningSince, "runningSince", FieldKind::DateTime,
                {.null = true, .blank = true});
        b.truncating_char_field(&Server::serial, "serial", 384, {.blank = true});
        b.foreign_key(&Server::serverModel_id, "serverModel", "server.ServerModel",
                      OnDelete::Cascade,
                      {.null = true, .blank = true, .verbose_name = "server model"});
        b.foreign_key(&Server::serverPlatform_id, "serverPlatform", "versioning.Platform",
                      OnDelete::Cascade,
                      {.null = true, .blank = true, .verbose_name = "server platform"});
        b.foreign_key(&Server::serverStatus_id, "serverStatus", "server.ServerStatus",
                      OnDelete::Cascade, {.verbose_name = "server status"});
        b.truncating_char_field(&Server::username, "username", 255,
                                {.null = true, .blank = true, .verbose_name = "username"});
        b.foreign_key(&Server::webservice_id, "webservice", "webservice.Webservice",
                      OnDelete::SetNull, {.blank = true, .verbose_name = "web service"});
        b.field(&Server::liveStreaming, "liveStreaming", FieldKind::Bool,
                {.verbose_name = "Live streaming", .default_value = Value(false)});
        // The server form and the REST serializer refuse a heartbeat outside its range with the
        // range's text (is_connection_heartbeat_valid reads both from here).
        b.field(&Server::connectionHeartbeat, "connectionHeartbeat", FieldKind::Int32,
                {.verbose_name = "Connection heartbeat",
                 .default_value = Value(30),
                 .min_value = MIN_HEARTBEAT_TIMEOUT,
                 .max_value = MAX_HEARTBEAT_TIMEOUT,
                 .bounds_error = "ensure connection heartbeat value is greater than " +
                                 std::to_string(MIN_HEARTBEAT_TIMEOUT) + " and less than " +
                                 std::to_string(MAX_HEARTBEAT_TIMEOUT)});
        b.field(&Server::failbackSupported, "failbackSupported", FieldKind::Bool,
                {.verbose_name = "Has failback support", .default_value = Value(false)});
        // The braces deduce one initializer_list element type, so every member listed here must
        // have the same type. A column of another type or length needs its own call outside the
        // loop.
        for (auto [member, name, label] :
             {std::tuple{&Server::operatingSystem, "operatingSystem", "Operating System"},
              std::tuple{&Server::motherboardVendor, "motherboardVendor", "Motherboard Vendor"},
              std::tuple{&Server::motherboardModel, "motherboardModel", "Motherboard Model"},
              std::tuple{&Server::biosVendor, "biosVendor", "Bios Vendor"},
              std::tuple{&Server::biosVersion, "biosVersion", "Bios Version"}})
            b.truncating_char_field(member, name, 255,
                                    {.null = true, .blank = true, .verbose_name = label});
        b.field(&Server::processors, "processors", FieldKind::Json,
                {.blank = true, .default_value = Value("{}")});
        b.field(&Server::memoryTotal, "memoryTotal", FieldKind::Int64,
                {.verbose_name = "Memory Total", .default_value = Value(std::int64_t{0})});
        // A factory rather than a fixed default, because the metadata is built once: a plain
        // db::now() value would give every later row the time of that first build.
        b.field(&Server::lastSaveOrUpdate, "lastSaveOrUpdate", FieldKind::DateTime,
                {.default_factory = [] { return Value(db::now()); }});
        b.touch_on_update("lastSaveOrUpdate");
        b.foreign_key(&Server::metadata_id, "metadata", "options.Metadata", OnDelete::Cascade,
                      {.null = true, .blank = true});
        b.field(&Server::use_oauth, "use_oauth", FieldKind::Bool,
                {.verbose_name = "Login using OAuth", .default_value = Value(false)});
        b.many_to_many("productVersions", "versioning.ProductVersion", "server_serverproduct");
        // Two relations lead to the same FailoverGroup model, so each needs its own through table
        // and its own reverse name: protectedServers here, spareServers for the next.
        b.many_to_many("protectedByGroups", "failover.FailoverGroup",
                       "failover_failovergroupserver", "protectedServers");
        b.many_to_many("spareFailoverGroups", "failover.FailoverGroup",
                       "failover_failovergroupspare", "spareServers");
        // The same two columns are indexed in both orders, because a composite index mainly helps
        // queries that constrain its leading column: this one by id, the next by group.
        b.partial_index("server_server_live_group_idx", {"id", "group_id"}, "removalDate");
        b.partial_index("server_server_live_by_group_idx", {"group_id", "id"}, "removalDate");
        b.partial_index("server_server_live_status_name_idx", {"serverStatus_id", "name", "id"},
                        "removalDate");
        // The relation list exists only on the built metadata, so the column names are corrected
        // after build() and before the object becomes shared and const.
        auto meta = b.build();
        // The through tables name their columns after their own fields.
        for (auto& rel : meta->many_to_many) {
            rel.from_column = "server_id";
            // Everything other than productVersions gets failoverGroup_id. That fits the two
            // failover relations; a new many-to-many to another model needs its own case here.
            rel.to_column =
                rel.name == "productVersions" ? "productVersion_id" : "failoverGroup_id";
        }
        return meta;
    }();
    return *m;
}

void Server::prep_for_save() {
    lastSaveOrUpdate = db::now();
    if (name.empty()) name = !address.empty() ? address : serial;
    if (address.empty()) address = serial;
}

// The object itself is changed by the preparation, so the caller sees the filled-in name, address
// and timestamp afterwards.
bool Server::save(db::Database& d) {
    prep_for_save();
    return db::save(*this, {}, d);
}

std::string Server::str(db::Database& d) const {
    // The status is compared first, so the spare lookup costs a query only for servers with status
    // 5. Both must hold for the suffix to appear.
    if (failoverStatus_id == std::int64_t{5} && spare(d)) return name + " (spare)";
    return name;
}

// Membership in either role blocks deletion. The second query is skipped when the first finds a
// row.
bool Server::is_deletable(db::Database& d) const {
    return !spare(d) && !failoverServer(d);
}

// The check comes before any change, so a refused server is left untouched whichever kind of
// deletion was asked for. bulk_delete() skips such servers instead of throwing.
void Server::remove(bool permanentDelete, db::Database& d) {
    if (!is_deletable(d))
        throw framework::http::PermissionDenied(name +
                                                " is in a failover group. It cannot be deleted.");
    db::remove(*this, permanentDelete, d);
}

// Returns an empty string both for an empty password and when no key is configured, the latter
// with an error in the log, so callers cannot tell the two apart from the result alone.
std::string Server::clearpassword() const {
    // Handled before the vault is fetched: an empty password needs no key and must not log an
    // error.
    if (password && password->empty()) return "";
    auto vault = server_password_vault();
    if (!vault) {
        spdlog::error("Password decryption failed: no server password key is configured.");
        return "";
    }
    // Null is passed on as nullopt so that the vault decides what an unset password yields.
    if (!password) return vault->clear_from_b64enc(std::nullopt);
    return vault->clear_from_b64enc(*password);
}

// Changes only the object; the caller still has to save. If encoding throws, the assignment never
// happens and the previous password stays.
void Server::set_clearpassword(const std::string& clear) {
    password = get_clear_password(clear);
}

// Takes clear text and returns the encoded form for storage, the opposite direction to
// clearpassword(). A missing key throws here instead of being logged, since carrying on would mean
// storing a password that was never encoded.
std::string Server::get_clear_password(const std::string& clear) {
    auto vault = server_password_vault();
    if (!vault) throw ServerPasswordKeyError(NO_SERVER_PASSWORD_KEY_TEXT);
    return vault->b64enc_from_clear(clear);
}

// Looks for a product link whose version belongs to ZQ_SERVER, then reads that version's name.
// With several matching links the lowest link id wins, which keeps the answer stable between
// calls. No link, or no version row behind it, gives nullopt.
std::optional<std::string> Server::serverVersion(db::Database& d) const {
    auto links = db::objects<ServerProduct>(d)
                     .filter("server", Value(id))
                     .filter("productVersion__product", Value(versioning::ZQ_SERVER))
                     .order_by({"id"})
                     .first();
    if (!links) return std::nullopt;
    auto v = db::objects<versioning::ProductVersion>(d)
                 .filter("id", Value(links->productVersion_id))
                 .first();
    if (!v) return std::nullopt;
    return v->name;
}

std::optional<std::string> Server::oldest_content_display_string() const {
    if (!oldestContent) return std::nullopt;
    auto age = db::get_duration(*oldestContent);
    // Under a day the age is shown in tenths of a day: 43200 seconds is 0.5 and prints "0.5".
    // Rounding can reach the edges, so 85000 seconds (0.98) prints "1" and 3000 seconds (0.03)
    // prints "0"; {:g} drops the trailing ".0". From one day on, only whole days are shown.
    if (age.days < 1) {
        double fraction = std::round(static_cast<double>(age.seconds) / 86400.0 * 10.0) / 10.0;
        return fmt::format("{:g}", fraction);
    }
    return std::to_string(age.days);
}

std::string Server::get_absolute_url(const framework::http::Router& router) const {
    return router.reverse("serverdetail", {slug});
}

// Looks up the server's membership as a spare. The row is identified elsewhere here by its
// server_id, so no ordering is applied.
std::optional<failover::FailoverGroupSpare> Server::spare(db::Database& d) const {
    return db::objects<failover::FailoverGroupSpare>(d).filter("server", Value(id)).first();
}

// Looks up the server's membership as a protected server. If there are several rows, the one with
// the lowest id is used, and every failover method here relies on that same choice.
std::optional<failover::FailoverGroupServer> Server::failoverServer(db::Database& d) const {
    return db::objects<failover::FailoverGroupServer>(d)
        .filter("server", Value(id))
        .order_by({"id"})
        .first();
}

// Finds the pairing the server takes part in, on either side. The protected side is tried first
// and wins; a protected member without a pairing still falls through to the spare check.
std::optional<failover::FailedOverServer> Server::failed_over_server(db::Database& d) const {
    if (auto protected_member = failoverServer(d))
        if (auto pairing = db::objects<failover::FailedOverServer>(d)
                               .filter("failoverGroupServer", Value(protected_member->id))
                               .first())
            return pairing;
    if (auto spare_member = spare(d))
        return db::objects<failover::FailedOverServer>(d)
            .filter("failoverGroupSpare", Value(spare_member->server_id))
            .first();
    return std::nullopt;
}

// This and the next two predicates split the pairings between them: for a given pairing exactly
// one is true, and without a pairing all are false. Each call queries again, so results taken at
// different moments may reflect different rows.
bool Server::automatic_failover(db::Database& d) const {
    auto p = failed_over_server(d);
    return p && !p->manualFailover && !p->manualFailback;
}

bool Server::manually_failedover(db::Database& d) const {
    auto p = failed_over_server(d);
    return p && p->manualFailover && !p->manualFailback;
}

bool Server::pending_failback(db::Database& d) const {
    auto p = failed_over_server(d);
    // Tests presence, not content: once manualFailback holds any value the pairing counts as
    // pending failback, even if manualFailover is set as well.
    return p && p->manualFailback.has_value();
}

bool Server::active_failover(db::Database& d) const {
    // One pairing decides all three cases.
    return failed_over_server(d).has_value();
}

// Broader than active_failover(): status 4 or 5 counts even when no pairing row exists. The
// pairing is queried first, so the status is consulted only when none is found.
bool Server::active_failover_status(db::Database& d) const {
    return active_failover(d) || failoverStatus_id == std::int64_t{4} ||
           failoverStatus_id == std::int64_t{5};
}

// Answers only for the protected side; a server that is itself the spare gets nullopt unless it
// also has a protected membership with a pairing.
std::optional<Server> Server::failedOverSpare(db::Database& d) const {
    auto protected_member = failoverServer(d);
    if (!protected_member) return std::nullopt;
    auto pairing = db::objects<failover::FailedOverServer>(d)
                       .filter("failoverGroupServer", Value(protected_member->id))
                       .first();
    if (!pairing) return std::nullopt;
    // The spare's key is a server id, so it can be used directly to fetch the Server row.
    return db::objects<Server>(d).filter("id", Value(pairing->failoverGroupSpare_id)).first();
}

std::optional<failover::FailoverGroup> Server::protectedByFailoverGroup(db::Database& d) const {
    auto member = failoverServer(d);
    if (!member) return std::nullopt;
    return db::objects<failover::FailoverGroup>(d)
        .filter("id", Value(member->failoverGroup_id))
        .first();
}

std::optional<failover::FailoverGroup> Server::spareFailoverGroup(db::Database& d) const {
    auto member = spare(d);
    if (!member) return std::nullopt;
    return db::objects<failover::FailoverGroup>(d)
        .filter("id", Value(member->failoverGroup_id))
        .first();
}

// Returns the active log row as a JSON object keyed by column name. The server's role as protected
// is tried first; the spare role is tried only if that finds nothing and the server is a spare.
// The lowest id wins within a role.
std::optional<nlohmann::json> Server::failover_log(db::Database& d) const {
    auto logs = db::objects<failover::FailoverLog>(d).filter("isActiveFailover", Value(true));
    auto log = logs.filter("protectedServer", Value(id)).order_by({"id"}).first();
    if (!log && spare(d)) log = logs.filter("spareServer", Value(id)).order_by({"id"}).first();
    if (!log) return std::nullopt;
    nlohmann::json out = nlohmann::json::object();
    for (auto& f : failover::FailoverLog::meta().fields) out[f.column] = value_json(f.get(&*log));
    return out;
}

db::QuerySet<Server> ServerManager(db::Database& d) {
    return db::index_objects<Server>(d);
}

// Marks the servers in the query as removed by date and leaves out failover group members without
// reporting them. Returns the number of rows updated and the shared removal time; with nothing to
// delete that is 0 and the current time.
std::pair<long long, db::DateTime> Server::bulk_delete(
    const std::optional<organization::EnterpriseUser>& user, const db::QuerySet<Server>& qs,
    db::Database& d) {
    // Collects members of both kinds across all groups. The set removes duplicates, so a server
    // listed in several groups appears once in the exclusion.
    std::set<std::int64_t> members;
    for (auto& row : db::objects<failover::FailoverGroupServer>(d).values({"server"}))
        members.insert(db::value_to_int(row[0].second));
    for (auto& row : db::objects<failover::FailoverGroupSpare>(d).values({"server"}))
        members.insert(db::value_to_int(row[0].second));
    std::vector<Value> member_ids(members.begin(), members.end());
    // The rows are loaded before the update because the deletion events below need the full
    // objects, not just their ids.
    std::vector<Server> servers = qs.exclude("id__in", member_ids).all();
    std::vector<Value> ids;
    for (auto& s : servers) ids.emplace_back(s.id);
    db::DateTime removal = db::now();
    long long count =
        ids.empty()
            ? 0
            : ServerManager(d).filter("id__in", ids).update({{"removalDate", Value(removal)}});
    // A query-level update sends no signals: the deletion events are raised here.
    auto hooks = event::admin_event_hooks();
    for (auto& s : servers) {
        // The update changed the table, not these copies. Setting the same timestamp here, ahead
        // of the snapshot, makes the event describe the removed state.
        s.removalDate = removal;
        // The hooks are optional: without an event creator deletion still works and simply raises
        // nothing, and without a snapshot function key_changes is an empty object.
        if (!hooks.safe_create_admin_event) continue;
        nlohmann::json context = nlohmann::json::object();
        context["key_changes"] = hooks.get_instance_snapshot
                                     ? hooks.get_instance_snapshot(meta(), &s, "DELETE")
                                     : nlohmann::json::object();
        if (user) context["user"] = user->id;
        hooks.safe_create_admin_event("SERVER_DELETED", meta(), &s, "DELETE", context);
    }
    return {count, removal};
}

// The bulk calls do not go through Server::save(), so the preparation is repeated here for every
// object before the first write. Additions are written before updates, and either list may be
// empty.
void bulk_save(std::vector<Server>& added, std::vector<Server>& updated, db::Database& d) {
    for (auto& s : added) s.prep_for_save();
    for (auto& s : updated) s.prep_for_save();
    // 1 << 30 is 1073741824, larger than any realistic list, so each call asks for a single batch.
    const int one_batch = 1 << 30;
    if (!added.empty()) db::bulk_create(added, one_batch, d);
    if (updated.empty()) return;
    // Every column except the primary key is written, changed or not. Objects in the updated list
    // must therefore be fully loaded, or their default values overwrite stored ones.
    std::vector<std::string> fields;
    for (auto& f : Server::meta().fields)
        if (!f.primary_key) fields.push_back(f.name);
    db::bulk_update(updated, fields, one_batch, d);
}

const db::ModelMeta& ServerSupplemental::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerSupplemental> b("server", "ServerSupplemental");
        b.one_to_one(&ServerSupplemental::server_id, "server", "server.Server", OnDelete::Cascade,
                     {.related_name = "serversupplemental"});
        // Applies to the field added just before it, so the order matters. With the server link as
        // primary key, a server can have at most one supplemental row.
        b.as_primary_key();
        b.field(&ServerSupplemental::additionalData, "additionalData", FieldKind::Text,
                {.blank = true, .verbose_name = "additional data"});
        return b.build();
    }();
    return *m;
}

// The rows behind Server's productVersions relation. Its link columns must keep the names
// server_id and productVersion_id, which Server::meta() sets on that relation.
const db::ModelMeta& ServerProduct::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerProduct> b("server", "ServerProduct");
        b.field(&ServerProduct::id, "id", FieldKind::AutoId);
        b.foreign_key(&ServerProduct::server_id, "server", "server.Server", OnDelete::Cascade);
        b.foreign_key(&ServerProduct::productVersion_id, "productVersion",
                      "versioning.ProductVersion", OnDelete::Cascade);
        return b.build();
    }();
    return *m;
}

// A missing server or version row contributes an empty string rather than an error, so with both
// missing the result is a single space.
std::string ServerProduct::str(db::Database& d) const {
    auto s = db::objects<Server>(d).filter("id", Value(server_id)).first();
    auto v =
        db::objects<versioning::ProductVersion>(d).filter("id", Value(productVersion_id)).first();
    return (s ? s->str(d) : std::string()) + " " + (v ? v->str() : std::string());
}

// ---- events ----

const db::ModelMeta& ServerEventType::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerEventType> b("server", "ServerEventType");
        b.field(&ServerEventType::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&ServerEventType::name, "name", 384,
                                {.verbose_name = "event type"});
        b.ordering({"name"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& ServerEvent::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerEvent> b("server", "ServerEvent");
        event::add_event_base_fields(b);
        b.foreign_key(&ServerEvent::serverEventType_id, "serverEventType", "server.ServerEventType",
                      OnDelete::Cascade);
        b.field(&ServerEvent::lookup, "lookup", FieldKind::Int32, {.null = true, .blank = true});
        // Newest events come first unless a query sets its own order.
        b.ordering({"-startTime"});
        b.index("server_serv_endTime_cddf72_idx", {"endTime", "ackTime"});
        b.index("server_serverevent_startTime_idx", {"startTime"});
        auto built = b.build();
        // Passes the function itself, not its result, so the alert metadata need not be built at
        // this point. Runs on the built metadata, before it is shared.
        event::keep_alert_state(*built, {.alert = &ServerAlert::meta, .sources = {"server"}});
        // The lambda adapts the signature: roll-off hands over a logger and a database, but the
        // filter depends only on the cut-off time.
        db::register_roll_off_hooks(
            *built, {.get_roll_off_filter_args =
                         [](db::DateTime drop_off, const db::RollOffHooks::Logger&, db::Database&) {
                             return ServerEvent::get_roll_off_filter_args(drop_off);
                         }});
        return built;
    }();
    return *m;
}

ServerEventType ServerEvent::eventType(db::Database& d) const {
    return db::objects<ServerEventType>(d).get("id", Value(serverEventType_id));
}

// Uses the plain name, not Server::str(), so event text never carries the " (spare)" suffix.
std::string ServerEvent::get_source(db::Database& d) const {
    return db::objects<Server>(d).get("id", Value(server_id)).name;
}

// The time is cut to whole seconds and shown in the process's local time zone, in the format of
// the current C locale, so the same event can read differently on differently configured hosts.
// localtime_r fills a local buffer and so avoids the one localtime shares between threads.
std::string ServerEvent::str(db::Database& d) const {
    std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(startTime));
    std::tm local{};
    localtime_r(&t, &local);
    char when[64];
    std::strftime(when, sizeof when, "%c", &local);
    return get_source(d) + " " + eventType(d).name + " on " + when;
}

// Expresses "the server is not removed" as a subquery that can be combined into other conditions,
// where server_events() applies the equivalent restriction as a ready-made query.
db::Q ServerEvent::live_source_condition() {
    return db::Q("server__in", db::select_of(db::nondeleted<Server>().core()));
}

db::QuerySet<ServerEvent> server_events(db::Database& d) {
    return db::objects<ServerEvent>(d).filter("server__removalDate__isnull", Value(true));
}

// Includes events of servers that carry a removal date, which server_events() leaves out.
db::QuerySet<ServerEvent> all_server_events(db::Database& d) {
    return db::objects<ServerEvent>(d);
}

const db::ModelMeta& ServerAlert::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerAlert> b("server", "ServerAlert");
        event::add_alert_base_fields(b);
        b.foreign_key(&ServerAlert::event_id, "event", "server.ServerEvent", OnDelete::Cascade,
                      {.related_name = "alerts"});
        // Copies of the event's facts: no constraint and no delete rule of their own, the alert
        // goes with its event.
        b.foreign_key(&ServerAlert::server_id, "server", "server.Server", OnDelete::DoNothing,
                      {.null = true, .blank = true, .editable = false});
        event::add_kept_event_state_fields(b);
        // The dashboard counts a user's live alerts by these flags and the recorder.
        b.partial_index("server_serveralert_live_open_idx", {"user_id", "eventOpen", "server_id"},
                        "removalDate");
        b.partial_index("server_serveralert_live_unacked_idx",
                        {"user_id", "eventUnacked", "server_id"}, "removalDate");
        return b.build();
    }();
    return *m;
}

std::string ServerAlert::str(db::Database& d) const {
    auto e = db::objects<ServerEvent>(d).get("id", Value(event_id));
    return "Alert: " + e.eventType(d).name;
}

// Reads the event itself rather than the state copied onto the alert. Acknowledgement takes
// precedence over closing: an event with both ackTime and endTime is "Acknowledged", one with only
// endTime is "Closed", one with neither is "Open".
std::string ServerAlert::get_status(db::Database& d) const {
    auto e = db::objects<ServerEvent>(d).get("id", Value(event_id));
    if (e.ackTime) return "Acknowledged";
    return e.endTime ? "Closed" : "Open";
}

const db::ModelMeta& ServerEventComment::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerEventComment> b("server", "ServerEventComment");
        comment::add_comment_base_fields(b);
        b.foreign_key(&ServerEventComment::event_id, "event", "server.ServerEvent",
                      OnDelete::Cascade, {.related_name = "comments"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& ServerEventHistory::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerEventHistory> b("server", "ServerEventHistory");
        b.field(&ServerEventHistory::id, "id", FieldKind::AutoId);
        db::add_history_action_fields(b, "organization.EnterpriseUser");
        b.foreign_key(&ServerEventHistory::event_id, "event", "server.ServerEvent",
                      OnDelete::Cascade, {.related_name = "history"});
        return b.build();
    }();
    return *m;
}

// Lists referenced tables ahead of the tables that point at them, for example Server before
// ServerEvent and ServerEvent before ServerAlert. Keep that order when adding a model.
std::vector<const db::ModelMeta*> server_models() {
    return {&ServerModel::meta(),
            &ServerStatus::meta(),
            &ConnectionType::meta(),
            &DDNSStatus::meta(),
            &Server::meta(),
            &ServerSupplemental::meta(),
            &ServerProduct::meta(),
            &ServerEventType::meta(),
            &ServerEvent::meta(),
            &ServerAlert::meta(),
            &ServerEventComment::meta(),
            &ServerEventHistory::meta()};
}

// Covers the record tables without the list preferences, for callers that need only the former.
// Server's foreign keys name tables from several of these modules, which are registered ahead of
// it.
void register_record_models() {
    organization::register_models();
    event::register_models();
    options::register_models();
    webservice::register_models();
    failover::register_models();
    // The returned list is dropped on purpose: calling it makes every meta() above build its
    // description.
    server_models();
    register_scheduling_models();
}

void register_models() {
    register_record_models();
    list_preference_models();
}

}  // namespace kestrane::server
