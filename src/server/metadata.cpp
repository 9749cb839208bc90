/*
 * Looks up the metadata records of recorders and cameras for one request and builds the JSON
 * answers and documentation for them. The public lookups all go the same way: find the visible
 * rows, reduce them to name, slug and metadata reference, then load the records through find_one
 * or find_list. Exceptions from the lookups are caught here, logged in full and turned into a
 * failure answer that names only their kind. The functions after the class share one list of field
 * names, so the representation and its schema have the same keys.
 */
#include "server/metadata.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_map>

#include "framework/scope/records.hpp"
#include "framework/scope/scope.hpp"
#include "server/models.hpp"
#include "utils/metadata.hpp"

namespace kestrane::server {

using db::Value;
using nlohmann::json;

namespace {

// Keeps a null reference apart from the number 0, so that a row without metadata is not looked up
// under an identifier.
std::optional<std::int64_t> opt_int(const Value& v) {
    if (db::is_null(v)) return std::nullopt;
    return db::value_to_int(v);
}

// The live recorders within the request's scope (with this slug, when given), in this order.
std::vector<Server> visible_servers(const framework::http::Request& request,
                                    const std::optional<std::string>& slug,
                                    std::vector<std::string> order = {}) {
    // The scope is laid over the live rows first; slug and order only narrow or sort what the user
    // may see. An unset slug means every visible recorder, while an empty one is still a filter.
    auto rows = framework::scope::scoped(request, db::nondeleted<Server>());
    if (slug) rows = rows.filter("slug", Value(*slug));
    if (!order.empty()) rows = rows.order_by(std::move(order));
    return rows.all();
}

// The one visible live recorder with this slug; DoesNotExist or MultipleObjectsReturned.
Server visible_server(const framework::http::Request& request, const std::string& slug) {
    // Throws unless exactly one row matches, so callers need no check of the result but must run
    // inside a try block.
    return framework::scope::scoped(request, db::nondeleted<Server>()).get("slug", Value(slug));
}

// The registered camera model, or nothing when the camera module is not part of the process.
const db::ModelMeta* camera_meta() {
    return db::ModelRegistry::instance().find("camera.Camera");
}

}  // namespace

// The request is kept by reference and has to outlive this object. Without a logger the
// process-wide default one is used, so logger_ can be used unchecked.
MetadataUtils::MetadataUtils(const framework::http::Request& request,
                             std::shared_ptr<spdlog::logger> logger,
                             std::optional<std::string> server_slug,
                             std::optional<std::string> camera_slug)
    : request_(request),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      server_slug_(std::move(server_slug)),
      camera_slug_(std::move(camera_slug)) {}

// Anything that is neither of the two query exceptions counts as a database error, including the
// one thrown when the camera model is not registered.
std::string MetadataUtils::failure_kind(const std::exception& e) {
    if (dynamic_cast<const db::DoesNotExist*>(&e)) return "not found";
    if (dynamic_cast<const db::MultipleObjectsReturned*>(&e)) return "not unique";
    return "database error";
}

// Builds the failure half of an outcome; the caller pairs it with true. The status is repeated in
// the body and the message is logged as it is sent.
json MetadataUtils::fail(int status, const std::string& message) const {
    logger_->error("{}", message);
    return {{"exception", true}, {"status", status}, {"data", message}};
}

// On failure `error` receives the kind and the result is empty; on success `error` is left
// untouched. An unset slug is looked up as empty text.
std::optional<MetadataUtils::Object> MetadataUtils::find_server(std::string& error) const {
    try {
        auto s = visible_server(request_, server_slug_.value_or(""));
        return Object{s.name, s.slug, s.metadata_id};
    } catch (const std::exception& e) {
        // The log keeps the whole error; the answer names its kind only.
        logger_->error("Metadata lookup of Server(slug: {}) failed: {}", server_slug_.value_or(""),
                       e.what());
        error = failure_kind(e);
        return std::nullopt;
    }
}

// The optional holds a value whenever this returns: a failed lookup leaves as an exception. That
// is why get_camera_metadata_detail dereferences it unchecked.
std::optional<std::int64_t> MetadataUtils::server_id_of(const std::string& slug) const {
    return visible_server(request_, slug).id;
}

std::vector<MetadataUtils::Object> MetadataUtils::visible_cameras(
    std::int64_t server_id, const std::optional<std::string>& slug) const {
    // The camera type is unknown here, so the query is built from the registered model and the
    // columns are read by name. Both this lookup and a wrong column name throw, which the callers
    // turn into an answer.
    const db::ModelMeta* cm = camera_meta();
    if (!cm) throw db::DatabaseError("camera records are not available");
    db::QueryCore rows = framework::scope::apply(request_, db::QueryCore(*cm, db::Database::get()));
    rows.add(db::Q("server", Value(server_id)));
    if (slug) rows.add(db::Q("slug", Value(*slug)));
    rows.set_order({"id"});
    std::vector<Object> out;
    for (auto& rec : rows.load().records) {
        // The pointer belongs to the loaded record, so the values are put into an Object before
        // the loop moves on.
        const void* p = rec.get();
        out.push_back({db::to_text(cm->field_or_throw("name").get(p)),
                       db::to_text(cm->field_or_throw("slug").get(p)),
                       opt_int(cm->field_or_throw("metadata").get(p))});
    }
    return out;
}

std::pair<std::optional<options::Metadata>, std::string> MetadataUtils::find_one(
    const Object& o) const {
    // The kind stays "not found" for an object without a reference, where no query runs; a failed
    // query replaces it. The message is empty on success, otherwise for example "Failed to get
    // Metadata for 'North'(slug: n1); error given: not found."
    std::string kind = "not found";
    try {
        if (o.metadata_id)
            return {db::objects<options::Metadata>().get("id", Value(*o.metadata_id)), ""};
        logger_->error("{}(slug: {}) has no metadata record", o.name, o.slug);
    } catch (const std::exception& e) {
        logger_->error("Metadata lookup of {}(slug: {}) failed: {}", o.name, o.slug, e.what());
        kind = failure_kind(e);
    }
    return {std::nullopt, "Failed to get Metadata for '" + o.name + "'(slug: " + o.slug +
                              "); error given: " + kind + "."};
}

MetadataListOutcome MetadataUtils::find_list(const std::vector<Object>& objects,
                                             const char* model) const {
    // Every record in one statement, however many rows refer to one.
    std::vector<Value> ids;
    // With references 5, none and 5, ids holds 5 twice, by_id holds record 5 once, and the result
    // has two copies of it while the middle object is logged and skipped.
    for (const auto& o : objects)
        if (o.metadata_id) ids.push_back(Value(*o.metadata_id));
    std::unordered_map<std::int64_t, options::Metadata> by_id;
    std::string kind = "not found";
    if (!ids.empty()) {
        try {
            // A failure here leaves by_id empty, so every object is then logged with the kind of
            // that failure.
            for (auto& m : db::objects<options::Metadata>().filter("id__in", ids).all())
                by_id.emplace(m.id, std::move(m));
        } catch (const std::exception& e) {
            logger_->error("Metadata lookup of the {} records failed: {}", model, e.what());
            kind = failure_kind(e);
        }
    }
    std::vector<options::Metadata> out;
    for (const auto& o : objects) {
        auto it = o.metadata_id ? by_id.find(*o.metadata_id) : by_id.end();
        if (it != by_id.end()) {
            // Copied, not moved: a later object may refer to the same record.
            out.push_back(it->second);
            continue;
        }
        if (!o.metadata_id) logger_->error("{}(slug: {}) has no metadata record", o.name, o.slug);
        logger_->error("Failed to get Metadata for '{}'(slug: {}); error given: {}.", o.name,
                       o.slug, kind);
    }
    // Only a list without a single record is a failure. A shorter list is a success, so results
    // cannot be matched to objects by position.
    if (out.empty())
        return {fail(500, std::string("Failed to get all ") + model + " Metadata objects."), true};
    return {std::move(out), false};
}

MetadataOutcome MetadataUtils::get_server_metadata_detail() const {
    std::string error;
    auto s = find_server(error);
    if (!s)
        return {fail(500, "Failed to get Server(slug: " + server_slug_.value_or("") +
                              "); error given: " + error),
                true};
    // The two failures stay distinct: above, the recorder was not found; here it was, but its
    // record was not.
    auto [record, message] = find_one(*s);
    if (!record) return {fail(500, message), true};
    return {std::move(*record), false};
}

MetadataOutcome MetadataUtils::get_camera_metadata_detail() const {
    const std::string prefix =
        "Failed to get Camera for Server(slug: " + server_slug_.value_or("") + "); error given: ";
    std::vector<Object> cameras;
    try {
        auto server_id = server_id_of(server_slug_.value_or(""));
        // An unset camera slug becomes empty text, not "all cameras". Any count other than one is
        // reported as "not found", two cameras with one slug included.
        cameras = visible_cameras(*server_id, camera_slug_.value_or(""));
        if (cameras.size() != 1) throw db::DoesNotExist("Camera matching query does not exist.");
    } catch (const std::exception& e) {
        logger_->error("Camera metadata lookup on Server(slug: {}) failed: {}",
                       server_slug_.value_or(""), e.what());
        return {fail(500, prefix + failure_kind(e)), true};
    }
    auto [record, message] = find_one(cameras.front());
    if (!record) return {fail(500, message), true};
    return {std::move(*record), false};
}

MetadataListOutcome MetadataUtils::get_servers_metadatas_list() const {
    std::vector<Object> servers;
    try {
        // The identifier settles the order of recorders that share a metadata reference.
        for (auto& s : visible_servers(request_, std::nullopt, {"metadata", "id"}))
            servers.push_back({s.name, s.slug, s.metadata_id});
    } catch (const std::exception& e) {
        logger_->error("Metadata lookup of the servers failed: {}", e.what());
        return {fail(500, "Failed to get Servers; error given: " + failure_kind(e)), true};
    }
    // Nothing visible is a 404, a failed lookup a 500. The check also keeps find_list from
    // reporting an empty input as failed records.
    if (servers.empty()) return {fail(404, "No Servers returned."), true};
    return find_list(servers, "Server");
}

MetadataListOutcome MetadataUtils::get_cameras_metadatas_list() const {
    const std::string slug = server_slug_.value_or("");
    std::vector<Object> cameras;
    std::string server_name;
    try {
        auto s = visible_server(request_, slug);
        // Kept outside the try block because the 404 message below needs the name.
        server_name = s.name;
        cameras = visible_cameras(s.id, std::nullopt);
    } catch (const std::exception& e) {
        logger_->error("Camera metadata lookup on Server(slug: {}) failed: {}", slug, e.what());
        return {fail(500, "Failed to get Cameras for Server(slug: " + slug +
                              "); error given: " + failure_kind(e)),
                true};
    }
    if (cameras.empty())
        return {fail(404, "No Cameras returned for '" + server_name + "'(slug: " + slug + ")"),
                true};
    return find_list(cameras, "Camera");
}

json server_metadata_json(const options::Metadata& m) {
    json out = json::object();
    out["id"] = m.id;
    const auto& meta = options::Metadata::meta();
    // Every listed name must be a column of the model, else field_or_throw ends the call. Null
    // stays JSON null; other values are given as text, whatever their column type.
    for (const auto& [id, name] : utils::SERVER_MDATA_TYPE_SYS_BUNCH()) {
        Value v = meta.field_or_throw(name).get(&m);
        out[name] = db::is_null(v) ? json(nullptr) : json(db::to_text(v));
    }
    return out;
}

json server_metadata_swagger_schema() {
    json props = json::object();
    props["id"] = {{"type", "integer"}, {"readOnly", true}, {"title", "ID"}};
    for (const auto& [id, name] : utils::SERVER_MDATA_TYPE_SYS_BUNCH()) {
        std::string title = name;
        // Only the first letter changes: "postalCode" becomes "PostalCode". The cast is needed
        // because toupper is undefined for negative char values. An empty name would have no first
        // letter.
        title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
        props[name] = {{"type", "string"}, {"nullable", true}, {"title", title}};
    }
    return {{"type", "object"}, {"title", "ServerMetadata"}, {"properties", props}};
}

namespace {
// The shared 404 and 500 entries; both response builders start from a fresh copy and add their own
// "200".
json error_responses() {
    return {{"404",
             {{"description", "No server found error message"},
              {"content",
               {{"application/json",
                 {{"schema", {{"type", "string"}}},
                  {"example",
                   "Failed to get Server(slug: 00000000-0000-0000-0000-0000000000); error given: "
                   "not found (404)"}}}}}}},
            {"500",
             {{"description", "No response from server error message"},
              {"content",
               {{"application/json",
                 {{"schema", {{"type", "string"}}},
                  {"example",
                   "Failed to get Metadata object for 'server_name', error given: "
                   "'error_message'"}}}}}}}};
}
}  // namespace

json server_mdata_list_swagger_responses() {
    // A braced pair of plain strings, as after "required", becomes a JSON array; pairs that each
    // start with a string key become an object.
    json page = {{"type", "object"},
                 {"required", {"count", "results"}},
                 {"properties",
                  {{"count", {{"type", "integer"}}},
                   {"next", {{"type", "string"}, {"format", "uri"}, {"nullable", true}}},
                   {"previous", {{"type", "string"}, {"format", "uri"}, {"nullable", true}}},
                   {"results", server_metadata_swagger_schema()}}}};
    json out = error_responses();
    out["200"] = {{"description", "OK"}, {"content", {{"application/json", {{"schema", page}}}}}};
    return out;
}

json server_mdata_retrieve_swagger_responses() {
    json out = error_responses();
    // The reference resolves only if the document registers server_metadata_swagger_schema under
    // the name "ServerMetadata".
    out["200"] = {
        {"description", "OK"},
        {"content",
         {{"application/json", {{"schema", {{"$ref", "#/components/schemas/ServerMetadata"}}}}}}}};
    return out;
}

json server_mdata_slug_parameter() {
    return {{"name", "Slug"},
            {"in", "query"},
            {"required", true},
            {"description", "Server slug"},
            {"schema", {{"type", "string"}}},
            {"example", "00000000-0000-0000-0000-0000000000"}};
}

}  // namespace kestrane::server
