/*
 * Carries out named actions on a recorder, each run with the connection map and a set of JSON
 * arguments. An action finds its connection by server_id, reads its values through the argument
 * helpers, calls the library and reports through the log, the response map, the shared cache or
 * the failover module. connected() serves actions that need a live handle, served_connection()
 * those that can do part of their work without one. Library calls stay on the polling thread,
 * while notify() hands slow messages to another one. The names become known through
 * install_server_action_functions().
 */
#include "importerlibs/actions/server_action_functions.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "failover/listener.hpp"
#include "framework/db/connection.hpp"
#include "importerlibs/cache.hpp"
#include "importerlibs/connection/recorder_users.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/db/event_functions.hpp"
#include "messaging/installation_secret.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/site_registry.hpp"
#include "server/services.hpp"
#include "server/static_data.hpp"
#include "settings/environment.hpp"
#include "utils/helpers.hpp"
#include "zqapi/conversions.hpp"
#include "zqapi/enums.hpp"

namespace kestrane::importerlibs {

namespace {

using nlohmann::json;
using zqapi_binding::Bytes;
using zqapi_binding::FSucceeded;
using zqapi_binding::RcExcept;

// Together with the 50 ms pause this limits the waiting in one snapshot to about a second (20 x 50
// ms), plus the time spent in library calls.
constexpr int kSnapshotAttempts = 20;
constexpr auto kSnapshotPause = std::chrono::milliseconds(50);
constexpr const char* kConfigFileName = "settings.settings";
constexpr auto kServerLogsType = static_cast<std::int32_t>(zqapi::ZQAPI_LogType::System);
constexpr auto kAuditLogsType = static_cast<std::int32_t>(zqapi::ZQAPI_LogType::Audit);

// The result refers into args.kwargs or to a shared static null, so it must not outlive args. A
// missing argument and an explicit null look the same to callers.
const json& arg(const ServerActionArgs& args, const char* name) {
    static const json null;
    auto it = args.kwargs.find(name);
    return it == args.kwargs.end() ? null : *it;
}

// A value that is not a string comes back as its JSON text: 17 gives "17" and true gives "true".
// Missing and null both give an empty string.
std::string text_arg(const ServerActionArgs& args, const char* name) {
    const json& v = arg(args, name);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return v.dump();
}

// Fractions lose their decimals, so 2.7 gives 2. Text goes through std::stoll, which throws when
// it does not start with a number or the number does not fit. A missing argument throws as well,
// so use optional_int_arg where absence is allowed.
std::int64_t int_arg(const ServerActionArgs& args, const char* name) {
    const json& v = arg(args, name);
    if (v.is_number()) return v.get<std::int64_t>();
    if (v.is_string()) return std::stoll(v.get<std::string>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    throw std::invalid_argument(std::string("\"") + name + "\" is not a whole number");
}

// Only a missing value, null or empty text counts as absent. Text such as "abc" is present but
// unusable and still throws from int_arg.
std::optional<std::int64_t> optional_int_arg(const ServerActionArgs& args, const char* name) {
    const json& v = arg(args, name);
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return std::nullopt;
    return int_arg(args, name);
}

// A flag as the requester meant it: null stays unknown, texts and numbers by their truth.
std::optional<bool> flag_arg(const ServerActionArgs& args, const char* name) {
    // The empty result matters to get_single_jpeg, which treats an unknown flag differently from
    // both true and false.
    const json& v = arg(args, name);
    if (v.is_null()) return std::nullopt;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    // Text is true as soon as it is not empty, whatever it says. Below, an array or object is true
    // when it has elements.
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.empty();
}

// Throws when server_id is missing, so an action without a target ends before it touches a
// connection.
std::int64_t server_id_of(const ServerActionArgs& args) {
    return int_arg(args, "server_id");
}

// The length is passed along, so zero bytes inside a configuration do not cut it short.
Bytes bytes_of(const std::string& s) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The connection of the server with a live library handle, or null.
ZqapiServerConnectionImpl* connected(ConnectionMap& connections, const ServerActionArgs& args) {
    // A connection can be in the map while its session is closed, hence the second check. The
    // answer holds only for the moment: code that polls the sockets afterwards has to ask for the
    // handle again.
    auto* c = served_connection(connections, server_id_of(args));
    return c && c->zqhandle() ? c : nullptr;
}

void put_response(const ServerActionArgs& args, json reply) {
    // Without a map or an identifier there is no place to leave the reply, and it is dropped
    // without an error.
    const std::string identifier = text_arg(args, "request_identifier");
    if (args.response_map && !identifier.empty())
        args.response_map->put(identifier, std::move(reply));
}

// One request/reply message to a listener of the system; the reply is not read. It goes from
// the cache's notice thread: the listener's address is a database read and its reply may take
// up to a second, and the caller is the polling thread, which serves every recorder.
void notify(Cache& cache, const std::string& site_name, json request, const utils::Logger& logger) {
    // Names the queued job. It has to be built before request is moved into the closure below.
    std::string what = site_name + " " + request.value("type", std::string());
    // The closure runs after notify has returned, so it owns its site name, request and logger.
    // The cache is held by reference and must outlive the queued job.
    auto send = [&cache, site_name, request = std::move(request), logger] {
        std::optional<std::string> address;
        cache.runDbQuery()([&] {
            // The lease ends with this inner callback, so no database session is held while the
            // message waits for its reply.
            db::Database::Lease lease(cache.database());
            messaging::SessionProvider sessions = [&lease]() -> soci::session& {
                return lease.session();
            };
            address = messaging::get_site_address(site_name, sessions);
        });
        messaging::IPCMessagingClient(address, request,
                                      messaging::installation_secret(settings::site_root()), logger)
            .run(1000);
    };
    cache.notices().post(std::move(what), std::move(send));
}

// The time in UTC as ISO text. strftime writes whole seconds only, so the microseconds are taken
// separately and padded to six digits: 1500 microseconds past the second end in ".001500+00:00".
std::string iso_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::tm tm{};
    // gmtime_r fills the caller's own structure, where gmtime would share one between threads.
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:06d}+00:00", buf, micros);
}

void install(const char* name, std::function<void(ConnectionMap&, const ServerActionArgs&)> fn) {
    register_server_action_function(name, std::move(fn));
}

}  // namespace

// Null has three causes: the id is not in the map, its entry is empty, or the connection is of
// another class. The handle is not checked, so callers must do that before they use it.
ZqapiServerConnectionImpl* served_connection(ConnectionMap& connections, std::int64_t server_id) {
    auto it = connections.find(server_id);
    if (it == connections.end() || !it->second) return nullptr;
    return dynamic_cast<ZqapiServerConnectionImpl*>(it->second.get());
}

// MIME text is broken into lines, so everything outside the Base64 alphabet is dropped before
// decoding: "QUJD", a line break and "REVG" are decoded as "QUJDREVG".
std::string decode_mime_base64(const std::string& text) {
    std::string compact;
    compact.reserve(text.size());
    // The unsigned type keeps std::isalnum defined for bytes above 127.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '+' || c == '/' || c == '=')
            compact.push_back(static_cast<char>(c));
    }
    return utils::base64_decode(compact);
}

// False covers both a recorder that is not connected and a refusal by the library; the log line
// tells them apart. An unusable port throws instead, but only once a connection has been found.
bool add_outbound_connection(ConnectionMap& connections, const ServerActionArgs& args) {
    const std::string serial = text_arg(args, "serial");
    const std::string address = text_arg(args, "outbound_address");
    // Stays empty unless the library was called, so the failure message names a return code only
    // when there is one.
    std::optional<std::int32_t> code;
    if (auto* c = connected(connections, args)) {
        auto record = zqapi::Record::Make<_ZQAPI_AutoConnection>(
            {{"enabled", 1},
             {"address", address},
             {"port", static_cast<std::uint16_t>(int_arg(args, "outbound_port"))}});
        code = RcExcept([&] { c->zqhandle()->UpdateAutoConnection(record); });
        if (*code == 0) {
            utils::info(args.logger,
                        "Added outbound connection address: {address} from server serial: {serial}",
                        fmt::arg("address", address), fmt::arg("serial", serial));
            return true;
        }
    }
    // The text grows by the code part only after a library call; the 0 given for a missing code is
    // therefore not shown.
    utils::info(args.logger,
                std::string("Failed to add outbound connection for server serial {serial}, "
                            "outbound address: {address}") +
                    (code ? " zqapi return code: {code}" : ""),
                fmt::arg("serial", serial), fmt::arg("address", address),
                fmt::arg("code", code.value_or(0)));
    return false;
}

bool remove_outbound_connection(ConnectionMap& connections, const ServerActionArgs& args) {
    const std::string serial = text_arg(args, "serial");
    const std::string id = text_arg(args, "outbound_id");
    std::optional<std::int32_t> code;
    if (auto* c = connected(connections, args)) {
        // Removal goes through the same library call as adding: enabled is -1 instead of 1, and
        // the entry is named by its id, not by its address. The id is read as text for the log and
        // again as a number for the record.
        auto record = zqapi::Record::Make<_ZQAPI_AutoConnection>(
            {{"id", static_cast<std::uint32_t>(int_arg(args, "outbound_id"))}, {"enabled", -1}});
        code = RcExcept([&] { c->zqhandle()->UpdateAutoConnection(record); });
        if (*code == 0) {
            utils::info(args.logger,
                        "Removed outbound connection id: {id} from server serial: {serial}",
                        fmt::arg("id", id), fmt::arg("serial", serial));
            return true;
        }
    }
    utils::info(args.logger,
                std::string("Failed to remove outbound id: {id}, on server serial: {serial}") +
                    (code ? " zqapi return code: {code}" : ""),
                fmt::arg("id", id), fmt::arg("serial", serial), fmt::arg("code", code.value_or(0)));
    return false;
}

// Asks the recorder to export its settings and returns without waiting for them. True means that
// the request was accepted, not that a configuration has arrived.
bool trigger_server_config(ConnectionMap& connections, const ServerActionArgs& args) {
    const std::string serial = text_arg(args, "serial");
    std::optional<std::int32_t> code;
    if (auto* c = connected(connections, args)) {
        code = RcExcept([&] { c->zqhandle()->ExportServerSettings(); });
        if (*code == 0) {
            utils::info(args.logger,
                        "Triggered configuration callback from server serial: {serial}",
                        fmt::arg("serial", serial));
            return true;
        }
    }
    utils::info(
        args.logger,
        std::string("Failed to trigger configuration callback from server serial: {serial}") +
            (code ? " zqapi return code: {code}" : ""),
        fmt::arg("serial", serial), fmt::arg("code", code.value_or(0)));
    return false;
}

// Records the wanted picture size for the camera and starts a stream if none is running. The size
// is recorded even while the recorder is disconnected, because only the library call needs a
// handle.
void subscribe_live_camera(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = served_connection(connections, server_id_of(args));
    if (!c) return;
    const auto camera = static_cast<std::int32_t>(int_arg(args, "camera_id"));
    // A missing width or height is recorded as 0. unsubscribe_live_camera fills gaps the same way,
    // so both calls describe the same entry.
    const bool streaming = c->cache().camera_resolution().update_resolution(
        server_id_of(args), camera,
        static_cast<std::int32_t>(optional_int_arg(args, "width").value_or(0)),
        static_cast<std::int32_t>(optional_int_arg(args, "height").value_or(0)));
    // A camera that already streams is not added a second time.
    if (streaming || !c->zqhandle()) return;
    try {
        c->zqhandle()->StreamAddCamera(static_cast<std::uint32_t>(camera));
    } catch (const zqapi_binding::Error&) {
        // Logged and not passed on, so one refused camera does not end the caller's work.
        utils::LogException("Failed to subscribe to stream for camera " + std::to_string(camera),
                            args.logger);
    }
}

void unsubscribe_live_camera(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = served_connection(connections, server_id_of(args));
    if (!c) return;
    const auto camera = static_cast<std::int32_t>(int_arg(args, "camera_id"));
    // Removes this viewer's size first and then asks whether the camera is still needed. The
    // stream is closed only when it is not, so one viewer leaving does not take the picture from
    // the others.
    const bool still_needed = c->cache().camera_resolution().remove_stream(
        server_id_of(args), camera,
        static_cast<std::int32_t>(optional_int_arg(args, "width").value_or(0)),
        static_cast<std::int32_t>(optional_int_arg(args, "height").value_or(0)));
    if (!still_needed && c->zqhandle())
        c->zqhandle()->StreamDelCamera(static_cast<std::uint32_t>(camera));
}

// Fetches one picture, trying until a frame comes or the attempts run out, and leaves the outcome
// in the response map. keep_stream has three states: unknown opens a stream and closes it after a
// success, true leaves the stream open, false closes it with or without a picture. A stream is
// opened here only in the unknown case. The calling thread is held up for the whole wait.
bool get_single_jpeg(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = connected(connections, args);
    if (!c) {
        put_response(args, {{"result", false}, {"error", "No ZQAPI handle"}});
        return false;
    }
    const std::int64_t server_id = server_id_of(args);
    const auto guid = static_cast<std::uint32_t>(int_arg(args, "server_device_guid"));
    const std::optional<bool> keep_stream = flag_arg(args, "keep_stream");
    bool got_image = false;
    bool result = false;
    try {
        if (!keep_stream) c->zqhandle()->StreamAddCamera(guid);
        auto width = optional_int_arg(args, "width");
        auto height = optional_int_arg(args, "height");
        // One missing dimension discards the other too: a width of 640 without a height is
        // replaced, and both values come from the aspect ratio.
        if (!width || !height) {
            const json& ratio = arg(args, "aspect_ratio");
            auto [w, h] = server::_get_resolution(
                ratio.is_number() ? std::optional<double>(ratio.get<double>()) : std::nullopt);
            width = w;
            height = h;
        }
        const auto quality =
            static_cast<std::uint8_t>(optional_int_arg(args, "quality").value_or(80));
        // Keeps the latest failure, not the first. It stays empty when the frames were merely
        // empty, and the reply is then a plain "no_image".
        std::optional<std::string> last_error;
        for (int attempt = 0; attempt < kSnapshotAttempts && !got_image; ++attempt) {
            // The loop occupies the polling thread, so it has to serve the library's sockets
            // itself; otherwise a frame could not come in between two attempts.
            zqapi::ProcessZQAPISockets(args.logger);
            // The poll step may have closed the session.
            auto* handle = c->zqhandle();
            if (!handle) {
                last_error = "No ZQAPI handle";
                break;
            }
            try {
                auto image = handle->GetJpegSizedEx(guid, static_cast<std::int32_t>(*width),
                                                    static_cast<std::int32_t>(*height), quality);
                if (!image.empty()) {
                    const std::string bytes(image.begin(), image.end());
                    put_response(
                        args, {{"result", true},
                               {"data", "data:image/jpeg;base64," + utils::base64_encode(bytes)}});
                    got_image = true;
                    break;
                }
            } catch (const zqapi_binding::Error& e) {
                // A frame of no bytes is reported as code 0: no picture yet, not a failure.
                if (e.err != 0) last_error = e.what();
            } catch (const std::exception& e) {
                // Other exceptions count as a failed attempt too, and the loop goes on to the next
                // one.
                last_error = e.what();
            }
            std::this_thread::sleep_for(kSnapshotPause);
        }
        // Successful attempts have already stored their reply inside the loop, so only the failure
        // is reported here.
        if (!got_image) {
            put_response(args, {{"result", false},
                                {"error", last_error ? "no_image: " + *last_error : "no_image"}});
        }
        result = got_image;
    } catch (const std::exception& e) {
        utils::LogException("get_single_jpeg", args.logger);
        put_response(args, {{"result", false}, {"error", e.what()}});
        result = false;
    }
    // A given flag decides alone. Without one, a stream is closed after a picture and left open
    // after a failed snapshot.
    const bool close = keep_stream ? !*keep_stream : got_image;
    // A live view that subscribed to the camera still needs its stream.
    const bool held = !c->cache()
                           .camera_resolution()
                           .get_resolutions_for(server_id, static_cast<std::int32_t>(guid))
                           .empty();
    // The handle is asked for again because polling may have closed the session since the last
    // check.
    if (close && !held && c->zqhandle()) {
        // The reply is already stored and the result fixed, so a failure to close the stream
        // changes neither.
        try {
            c->zqhandle()->StreamDelCamera(guid);
        } catch (const std::exception&) {
        }
    }
    return result;
}

// Works through user_owner_list, whose entries are pairs such as ["user1", "owner1"]. A refusal
// concerns that one user and the loop goes on. A missing list is a JSON null, over which the loop
// runs zero times.
void remove_user_from_server(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = served_connection(connections, server_id_of(args));
    if (!c) return;
    const std::int64_t server_id = server_id_of(args);
    for (const auto& pair : arg(args, "user_owner_list")) {
        // A malformed entry is passed over without a log line.
        if (!pair.is_array() || pair.size() < 2) continue;
        // A name sent as a number is used as text: 1234 becomes "1234".
        const std::string user = pair[0].is_string() ? pair[0].get<std::string>() : pair[0].dump();
        // An owner that is not text becomes empty, and AsZqapiOwner then leaves the session's
        // owner name as it is.
        const std::string owner = pair[1].is_string() ? pair[1].get<std::string>() : "";
        // A null handle may be passed: the user then counts as not found, and the attempt is
        // logged as failed.
        const std::int32_t code = delete_zqapi_user(c->zqhandle(), user, owner, args.logger);
        if (code == 0) {
            utils::info(args.logger, "Removed user: {user} from server id: {server_id}",
                        fmt::arg("user", user), fmt::arg("server_id", server_id));
        } else {
            utils::info(args.logger,
                        "Failed to remove user: {user} from server id: {server_id} code: {code}",
                        fmt::arg("user", user), fmt::arg("server_id", server_id),
                        fmt::arg("code", code));
        }
    }
}

// Without a live handle the request is dropped and not kept for a later connection. Library errors
// are not turned into a code here, so they would reach the caller.
void update_discovery_timeout(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = served_connection(connections, server_id_of(args));
    if (!c || !c->zqhandle()) return;
    c->zqhandle()->SetDiscoverInterval(int_arg(args, "timeout"));
}

// Three outcomes: nothing when the recorder is not connected, false when the library refused the
// new name, true when it was changed.
std::optional<bool> update_server_description(ConnectionMap& connections,
                                              const ServerActionArgs& args) {
    auto* c = connected(connections, args);
    if (!c) return std::nullopt;
    const std::string description = text_arg(args, "description");
    const std::int32_t code = RcExcept([&] { c->zqhandle()->SetServerDescription(description); });
    if (code != 0) {
        utils::warning(args.logger, "Failed to change server name {description} {code}",
                       fmt::arg("description", description), fmt::arg("code", code));
        return false;
    }
    utils::info(args.logger, "Server name changed to {description}",
                fmt::arg("description", description));
    return true;
}

// The failover service repeats a state request on every pass until the recorder's new state
// reaches it; the recorder's own notice of the change comes with its next configuration, which
// can take longer than a pass. So the state is read back and reported at once.
static void report_failover_state(ZqapiServerConnectionImpl& c, const ServerActionArgs& args) {
    // The caller must have made sure of the handle, which is used here without a check.
    const std::int32_t now = c.zqhandle()->GetFailoverState();
    // A state that has no matching status id is stored as empty, so the cache does not go on
    // showing the previous status.
    std::optional<std::int64_t> status;
    if (auto id = zqapi::FailoverStatusIdFor(now)) status = *id;
    c.cache().servers().set_failover_state(server_id_of(args), status);
}

// A recorder that is not connected gives false, the same answer as a failed attempt.
bool make_spare(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = connected(connections, args);
    return c && c->zqapiConnection()->make_spare();
}

bool set_failover_state(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = connected(connections, args);
    if (!c) return false;
    const auto state = static_cast<std::int32_t>(int_arg(args, "failover_state"));
    // The state is sent with empty configuration bytes; apply_config_with_failover_state is the
    // variant that carries a configuration. A refusal returns before the report, so the cache
    // keeps its old status.
    if (!FSucceeded([&] { c->zqhandle()->SetFailoverState(state, Bytes{}); })) return false;
    report_failover_state(*c, args);
    return true;
}

// Sends a new failover state together with a configuration. Both configurations arrive as Base64
// text and are decoded before the library is called.
bool apply_config_with_failover_state(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = connected(connections, args);
    if (!c) return false;
    const auto state = static_cast<std::int32_t>(int_arg(args, "failover_state"));
    const std::string config = decode_mime_base64(text_arg(args, "raw_config"));
    // The secure part is optional: missing text becomes empty bytes, and the call is made all the
    // same.
    const std::string secure_text = text_arg(args, "secure_raw_config");
    const std::string secure =
        secure_text.empty() ? std::string() : decode_mime_base64(secure_text);
    if (!FSucceeded(
            [&] { c->zqhandle()->SetFailoverStateEx(state, bytes_of(config), bytes_of(secure)); }))
        return false;
    // Reads the state back from the recorder instead of storing the requested one, so the cache
    // shows what the recorder really took on.
    report_failover_state(*c, args);
    return true;
}

// A missing or null start flag means stop, and missing times are passed on as 0. The work itself
// is done by the connection object.
bool start_stop_failback_agent(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = connected(connections, args);
    if (!c) return false;
    return c->zqapiConnection()->start_stop_failback_agent(
        text_arg(args, "token"), optional_int_arg(args, "start_time").value_or(0),
        optional_int_arg(args, "end_time").value_or(0), flag_arg(args, "start").value_or(false));
}

// Same defaults as for the agent: no start flag means stop, no port means 0 and no host an empty
// text.
bool start_stop_failback(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = connected(connections, args);
    if (!c) return false;
    return c->zqapiConnection()->start_stop_failback(
        text_arg(args, "token"), static_cast<int>(optional_int_arg(args, "port").value_or(0)),
        text_arg(args, "host"), flag_arg(args, "start").value_or(false));
}

bool pinned_spare_reset(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = connected(connections, args);
    if (!c) return false;
    return c->zqapiConnection()->reset_pinned_spare(
        optional_int_arg(args, "start_time").value_or(0),
        optional_int_arg(args, "end_time").value_or(0));
}

// Only refreshes the cached status, by the same steps as report_failover_state. True means that
// the state was read, not that it has a known status id.
bool get_failover_state(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = connected(connections, args);
    if (!c) return false;
    const std::int32_t state = c->zqhandle()->GetFailoverState();
    std::optional<std::int64_t> status;
    if (auto id = zqapi::FailoverStatusIdFor(state)) status = *id;
    c->cache().servers().set_failover_state(server_id_of(args), status);
    return true;
}

bool get_failback_state(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = connected(connections, args);
    if (!c) return false;
    // Stored as the library reports it, without the translation into a status id that the failover
    // state goes through.
    c->cache().servers().set_failback_state(server_id_of(args), c->zqhandle()->GetFailbackState());
    return true;
}

// Reads the recorder's whole ownership to report a single entry, the owner of the Failover
// feature.
void get_failover_ownership(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = served_connection(connections, server_id_of(args));
    if (!c) return;
    const auto owned = get_zqapi_ownership(c->zqhandle());
    constexpr auto kFailover = static_cast<std::int32_t>(zqapi::ZQAPI_FeatureOwnership::Failover);
    auto it = owned.features.find(kFailover);
    // Also the way out for a disconnected recorder, whose ownership reads as empty. Nothing is
    // reported then, whereas wrapped_update_zqapi_ownership reports an empty object when it finds
    // no owner.
    if (it == owned.features.end()) return;
    // JSON object keys must be strings, so the feature number is written as text.
    failover::update_server_ownership(server_id_of(args),
                                      json{{std::to_string(kFailover), it->second}}, args.logger,
                                      c->cache().database());
}

// Answers from the cached status and asks the recorder nothing, so no handle is needed.
void get_server_connection_status(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = served_connection(connections, server_id_of(args));
    if (!c) return;
    const auto status = c->cache().servers().get_server_current_status(server_id_of(args));
    // An unknown status counts as not connected, just like the listed disconnected ones.
    const bool is_connected = status && !server::DISCONNECTED_SERVER_STATUS_IDS().count(*status);
    failover::update_server_connection(server_id_of(args), is_connected, iso_now(), args.logger,
                                       c->cache().database());
}

// Starts a log request and replies at once. A result of true says that the recorder accepted the
// request; the log itself is not waited for. The target path and file name are not used here but
// kept in the configuration cache.
void get_server_log(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = served_connection(connections, server_id_of(args));
    if (!c) {
        put_response(args, {{"result", false}, {"error", "server not served here"}});
        return;
    }
    const std::int64_t server_id = server_id_of(args);
    const std::string identifier = text_arg(args, "request_identifier");
    try {
        auto& configs = c->cache().server_config();
        // A request whose identifier is already the cached one leaves the stored path and name
        // alone. For others they are stored before the library call, so they are in place whenever
        // the recorder starts to answer.
        if (configs.get_server_auto_audit_log(server_id) !=
            std::optional<std::string>(identifier)) {
            configs.update_server_log_path(server_id, text_arg(args, "log_file_path"));
            configs.update_server_log_filename(server_id, text_arg(args, "log_filename"));
            configs.update_request_identifier(server_id, identifier);
        }
        if (!c->zqhandle()) {
            put_response(args, {{"result", false}, {"error", "No ZQAPI handle"}});
            return;
        }
        const std::string log_type = text_arg(args, "log_type");
        // Any type but the audit log asks for the system log.
        const bool audit = log_type == "Audit Logs";
        auto request = zqapi::Record::Make<_ZQAPI_ServerLogRequest>(
            {{"type", audit ? kAuditLogsType : kServerLogsType},
             {"start", optional_int_arg(args, "start_time").value_or(0)},
             {"end", optional_int_arg(args, "end_time").value_or(0)}});
        // The level is set for the system log only; an audit request goes out without one.
        if (!audit) request.Set("level", static_cast<std::int32_t>(zqapi::ZQAPI_LogLevel::Verbose));
        const std::int32_t code = RcExcept([&] { c->zqhandle()->GetServerLog(request); });
        if (code != 0) {
            utils::warning(args.logger, "GetServerLog returned {code}", fmt::arg("code", code));
            put_response(args, {{"result", false},
                                {"error", "GetServerLog returned " + std::to_string(code)}});
            return;
        }
        put_response(args, {{"result", true}});
    } catch (const std::exception& e) {
        // The requester gets its answer before the exception moves on, so it is not left waiting,
        // and the caller still learns of the failure.
        put_response(args, {{"result", false}, {"error", e.what()}});
        throw;
    }
}

// Writes the cached configuration of a server to a file in the folder server_path. It comes from
// the cache, so this works while the recorder is disconnected. Once the work has begun, success
// and failure both end in a reply followed by a notice to the diagnostics service.
void get_server_config(ConnectionMap& connections, const ServerActionArgs& args) {
    auto* c = served_connection(connections, server_id_of(args));
    if (!c) {
        put_response(args, {{"result", false}, {"error", "server not served here"}});
        return;
    }
    const std::int64_t server_id = server_id_of(args);
    // Starts as a success; each failure below replaces it, and the one final step sends whatever
    // it holds.
    json reply = {{"result", true}};
    try {
        auto& configs = c->cache().server_config();
        configs._get_global_server_config_cache();  // reloaded when due
        auto contents = configs.get_config_contents_for_server_id(server_id);
        if (!contents.normal) {
            utils::warning(args.logger, "No config available for server {server_id}",
                           fmt::arg("server_id", server_id));
            reply = {{"result", false},
                     {"error", "No config available for server " + std::to_string(server_id)}};
        } else {
            std::string why;
            const int fd =
                open_diagnostics_file(text_arg(args, "server_path"), kConfigFileName, why);
            // A negative descriptor means that there is no open file to write or close, and the
            // reason has been put into why.
            if (fd < 0) {
                utils::warning(args.logger,
                               "Server config not written for server {server_id}: {reason}",
                               fmt::arg("server_id", server_id), fmt::arg("reason", why));
                reply = {{"result", false}, {"error", why}};
            } else {
                const std::string& bytes = *contents.normal;
                std::size_t done = 0;
                bool failed = false;
                // write may take fewer bytes than offered, so the loop goes on from done. If 4096
                // of 10000 bytes were taken, the next call offers the remaining 5904 from offset
                // 4096.
                while (done < bytes.size()) {
                    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                    if (n < 0) {
                        // A signal interrupted the call before any byte was written, so the same
                        // range is offered again.
                        if (errno == EINTR) continue;
                        failed = true;
                        break;
                    }
                    done += static_cast<std::size_t>(n);
                }
                ::close(fd);
                // The file may hold part of the bytes by now, so the reply must not stay a
                // success.
                if (failed)
                    reply = {{"result", false}, {"error", "writing the configuration failed"}};
            }
        }
    } catch (const std::exception& e) {
        utils::LogException("get_server_config", args.logger);
        reply = {{"result", false}, {"error", e.what()}};
    }
    // The reply is stored before the notice is queued, so it is already there when the listener
    // reacts.
    put_response(args, reply);
    notify(c->cache(), DIAGNOSTICS_SERVICE_DOMAIN(),
           {{"type", "server_log_response_queue"},
            {"server_id", server_id},
            {"request_identifier", arg(args, "request_identifier")}},
           args.logger);
}

// Takes or gives up a feature for an owner and returns the library's code, or nothing without a
// connection. The request carries only the feature; user, role and indicator stay unset, so no
// single item changes hands here.
std::optional<std::int32_t> wrapped_update_zqapi_ownership(ConnectionMap& connections,
                                                           const ServerActionArgs& args) {
    auto* c = connected(connections, args);
    if (!c || !c->zqapiConnection()) return std::nullopt;
    OwnershipRequest request;
    request.feature = static_cast<std::int32_t>(optional_int_arg(args, "feature").value_or(0));
    const auto result = update_zqapi_ownership(
        c->zqhandle(), text_arg(args, "owner_guid"),
        static_cast<std::int32_t>(int_arg(args, "ownership_action")), request);
    // The failover service asks for the feature and waits for the owner the recorder now holds;
    // without this report it would learn it only at its next refresh, minutes later.
    constexpr auto kFailover = static_cast<std::int32_t>(zqapi::ZQAPI_FeatureOwnership::Failover);
    // The number may combine several features, so the Failover bits are tested by mask. The report
    // follows whatever code the update gave, so after a refusal the service still learns who
    // really holds the feature.
    if ((request.feature & kFailover) == kFailover) {
        const auto owned = get_zqapi_ownership(c->zqhandle());
        // Stays an empty object when nobody owns the feature, so a release is reported too.
        json owners = json::object();
        if (auto it = owned.features.find(kFailover); it != owned.features.end())
            owners[std::to_string(kFailover)] = it->second;
        failover::update_server_ownership(server_id_of(args), owners, args.logger,
                                          c->cache().database());
    }
    return result;
}

// Ties each action to the name that requests use, so renaming one here cuts off its senders. The
// registered callback returns void: results such as the bool of make_spare are dropped, and a
// requester learns the outcome only through the response map, the cache, the log or the failover
// module.
void install_server_action_functions() {
    install("add_outbound_connection",
            [](ConnectionMap& m, const ServerActionArgs& a) { add_outbound_connection(m, a); });
    install("remove_outbound_connection",
            [](ConnectionMap& m, const ServerActionArgs& a) { remove_outbound_connection(m, a); });
    install("trigger_server_config",
            [](ConnectionMap& m, const ServerActionArgs& a) { trigger_server_config(m, a); });
    install("subscribe_live_camera", subscribe_live_camera);
    install("unsubscribe_live_camera", unsubscribe_live_camera);
    install("get_single_jpeg",
            [](ConnectionMap& m, const ServerActionArgs& a) { get_single_jpeg(m, a); });
    install("remove_user_from_server", remove_user_from_server);
    install("update_discovery_timeout", update_discovery_timeout);
    install("update_server_description",
            [](ConnectionMap& m, const ServerActionArgs& a) { update_server_description(m, a); });
    install("wrapped_update_zqapi_ownership", [](ConnectionMap& m, const ServerActionArgs& a) {
        wrapped_update_zqapi_ownership(m, a);
    });
    install("make_spare", [](ConnectionMap& m, const ServerActionArgs& a) { make_spare(m, a); });
    install("apply_config_with_failover_state", [](ConnectionMap& m, const ServerActionArgs& a) {
        apply_config_with_failover_state(m, a);
    });
    install("set_failover_state",
            [](ConnectionMap& m, const ServerActionArgs& a) { set_failover_state(m, a); });
    install("start_stop_failback",
            [](ConnectionMap& m, const ServerActionArgs& a) { start_stop_failback(m, a); });
    install("start_stop_failback_agent",
            [](ConnectionMap& m, const ServerActionArgs& a) { start_stop_failback_agent(m, a); });
    install("pinned_spare_reset",
            [](ConnectionMap& m, const ServerActionArgs& a) { pinned_spare_reset(m, a); });
    install("get_failover_state",
            [](ConnectionMap& m, const ServerActionArgs& a) { get_failover_state(m, a); });
    install("get_failback_state",
            [](ConnectionMap& m, const ServerActionArgs& a) { get_failback_state(m, a); });
    install("get_failover_ownership", get_failover_ownership);
    install("get_server_connection_status", get_server_connection_status);
    install("get_server_log", get_server_log);
    install("get_server_config", get_server_config);
}

}  // namespace kestrane::importerlibs
