#pragma once
// What one simulated recorder holds. The simulator answers the stand-in library's requests from
// this state, and the control socket reads it back and changes it.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrane::zqsim {

using nlohmann::json;

struct Camera {
    uint32_t id = 0;
    std::string name;
    bool enabled = true;
    bool multistream = false;  // a parent camera with extra streams
    uint32_t parent = 0;       // for a stream of a multistream camera: the parent's id
    bool primary = true;
    int32_t width = 640;
    int32_t height = 480;
    int32_t framerate = 15;
    int32_t quality = 70;
    // One recording mode letter per hour of a week from Sunday 0:00: O off, M on motion, R all
    // the time, A on alarm.
    std::string schedule = std::string(168, 'R');
    // The camera's device as the library reports it: an analog camera has no address. `device`
    // 0 is the camera's own id.
    std::string ip, serialNumber, type = "IP";
    int32_t port = 80;
    int32_t format = 5;  // ZQAPI_VideoRecordingFormat H264
    uint32_t device = 0;
    // The picture: frozen keeps the time it froze at, covered is a black lens, dx/dy move it.
    bool frozen = false;
    double frozenAt = 0;
    bool covered = false;
    int32_t dx = 0;
    int32_t dy = 0;
    int32_t emptyFrames = 0;  // this many frame requests more are answered without a picture
};

struct Device {
    uint32_t id = 0;
    std::string kind;  // "audio", "serial", "input", "output", "sensor", "accesscontrol"
    std::string name, model, firmware, ip, message;
    std::string type;  // the device's type name
};

// A hardware sensor; a `value` of null is a value the recorder cannot read.
struct Sensor {
    int32_t id = 0;
    std::string label;
    json value = 0;
};

// A named thing of a device (an input trigger, an analytics rule) or of the recorder (a soft
// trigger, an export profile).
struct Named {
    uint32_t device = 0;
    uint32_t id = 0;
    std::string name;
};

// A drive or a storage unit, by index.
struct Storage {
    uint32_t index = 0;
    std::string name, type, message;
};

struct ArchiveTarget {
    int32_t id = 0;
    std::string address, mountPoint;
    int64_t tmOldest = 0, tmHourEnd = 0, tmHourCurrent = 0, dtmContentAge = 0;
};

struct Archiving {
    int64_t tmOldest = 0;
    int64_t dtmContentAge = 0;
};

struct ExportStatus {
    int32_t profileId = -1;  // -1: an export started by hand
    int32_t state = 0;
};

struct HealthMessage {
    int32_t alarm = 0;
    std::string message, code;
    int64_t time = 0;
};

// A serial port; `address` and `ipPort` only for IP serial ports. `use` 0 is unused.
struct SerialPort {
    uint32_t id = 0;
    std::string name;
    int32_t use = 1;
    std::string address;
    int32_t ipPort = 0;
};

struct MetadataItem {
    std::string guid;
    int32_t type = 4;  // 1 the recorder itself, 4 a camera
    uint32_t itemDataU32 = 0;
    std::string itemDataString;
    std::vector<std::pair<std::string, std::string>> properties;  // (name, value)
};

struct User {
    std::string username;
    std::string password;  // empty once migrated to a secure password
    int32_t loginMethod = 0;
    int32_t role = 0;
    std::string groupGuid;  // empty: no custom group
    int32_t settings = 0;
    int32_t disabled = 0;
    int64_t activeStart = 0;
    int64_t activeEnd = 0;
    std::string secureHash;  // secure password verifier, hex
    std::string secureSalt;
};

struct Group {
    std::string guid;
    std::string name;
    uint32_t perm = 0;
    uint32_t groupPerm = 0;
    uint32_t admin = 0;
    std::vector<std::pair<int32_t, uint32_t>> priorities;  // (priority type, value)
    // Per-device permissions: (device id, device bit, privilege).
    std::vector<std::tuple<uint32_t, int32_t, uint32_t>> inputs;
};

// A group of the recorder's group tree; groups with the Map flag (1) carry a map blob.
struct MapGroup {
    uint32_t id = 0;
    uint32_t parent = 0;  // 0: a root
    uint32_t flags = 0;
    std::string guid;
    std::string name;
    std::vector<uint32_t> children;
};

struct IdentityProvider {
    std::string name;
    std::string issuerUrl, authEndPt, tokenEndPt, jwksEndPt, clientIdAg, clientIdCc, scopeAg,
        roleAryPathAg;
    bool enabled = true;
    std::string metadata, jwks;  // the provider's documents, as pushed by the system
    std::vector<std::pair<std::string, std::string>> roles;  // (provider group, recorder role)
};

struct Ownership {
    std::string ownerGuid;
    uint32_t features = 0;
    std::vector<std::string> users, groups;
    std::vector<int32_t> indicators;
};

struct Failover {
    int32_t state = 0;  // the failover state the system last set
    int32_t statusId = 0;
    // A recorder with no failback under way reports "nothing" (200).
    int32_t failbackState = 200;
    int32_t failbackProgress = 0;
    // The configuration that came with the last state change, as text; `secureGiven` tells
    // whether a secure users part came with it at all.
    std::string settings;
    std::string secureSettings;
    bool secureGiven = false;
    // The failback agent and the failback the system started (and stopped).
    bool agentRunning = false;
    std::string agentToken;
    int32_t agentPort = 0;
    int64_t agentStart = 0, agentEnd = 0;
    bool failbackRunning = false;
    std::string failbackToken, failbackHost;
    int32_t failbackPort = 0;
    // The last pinned-spare reset window and how many resets came.
    int64_t resetStart = 0, resetEnd = 0;
    int32_t resets = 0;
    // A spare's agent: the address it answers on, the recordings of the failover window it
    // serves and how many of them cannot be read; whether its reset fails.
    std::string agentHost = "127.0.0.1";
    int32_t recordings = 0;
    int32_t unreadable = 0;
    bool resetFails = false;
    // A protected recorder: the simulated recorder whose agent its failback fetches from (0:
    // none), and the files its last failback fetched and failed to fetch.
    uint32_t linkedSpare = 0;
    int32_t transferred = 0;
    int32_t failedFiles = 0;
};

// What the recorder's hardware and installed software offer a configuration taken over from
// another recorder; part of the settings export, never changed by an import.
struct Platform {
    int32_t memoryMb = 16384;
    std::vector<std::string> plugins;
    int32_t captureCards = 0;
    bool watchdog = true;
    bool failoverSupported = true;
};

// The second-reviewer check: enabled with its two passwords, and whether a check passed.
struct SecondReviewer {
    bool enabled = false;
    std::string passwordOne, passwordTwo;
    bool authorized = false;
};

struct LogEntry {
    int64_t time = 0;
    int32_t status = 0;
    int32_t auditType = 0;
    uint32_t camera = 0;
    std::string data1, data2;
};

struct AutoConnection {
    uint32_t id = 0;
    std::string address;
    uint16_t port = 0;
    int32_t enabled = 1;
};

// One health indicator setting: its type, level (0 nothing, 1 warning, 2 error) and whether the
// recorder raises it.
struct IndicatorSetting {
    int32_t type = 0;
    int32_t level = 0;
    int32_t enabled = 1;
};

struct RecorderState {
    std::string serial;
    std::string model = "QR-8000";
    std::string description;
    std::string version = "9.4.1";
    std::string package = "enterprise";
    std::string hardware = "QR8-HW2";
    Platform platform;
    std::vector<Camera> cameras;
    std::vector<Device> devices;
    std::vector<User> users;
    std::vector<Group> groups;
    std::vector<IdentityProvider> idps;
    Ownership ownership;
    // Further owners, each holding its own features and items (no feature or item is held by
    // two owners); the first owner is `ownership`.
    std::vector<Ownership> otherOwners;
    Failover failover;
    int32_t secureMigrated = 0;  // users migrated to secure passwords so far
    std::string migratedBy;      // the ownership name the last migration ran under
    SecondReviewer secondReviewer;
    std::vector<LogEntry> logs;
    std::map<std::string, int32_t> ints;       // server integers by key number
    std::map<std::string, std::string> blobs;  // GUID text -> base64
    std::vector<AutoConnection> autoConnections;
    std::vector<IndicatorSetting> indicators;
    std::string settings;  // the configuration export, as text
    std::vector<MapGroup> mapGroups;
    std::vector<uint32_t> streams;        // cameras whose live stream the system opened
    int64_t discoverInterval = 0;         // as the system last set it
    json logRequests = json::array();     // the server-log requests, as they came
    json updateRequests = json::array();  // the software updates asked for, as they came
    std::vector<Sensor> sensors;
    std::vector<Named> inputTriggers, softTriggers, analyticsRules, exportProfiles;
    std::vector<Storage> drives, storage;
    std::vector<ArchiveTarget> targets;
    Archiving archiving;
    ExportStatus exportStatus;
    std::vector<HealthMessage> healthMessages;
    std::vector<SerialPort> uartPorts, ipPorts;
    bool metadataSupported = true;  // false: the metadata calls answer -2
    int32_t securePasswords = 0;    // what SecurePasswordsEnabled answers
    std::vector<MetadataItem> metadata;
    // Secure passwords sent for users not written yet: user name -> (verifier hash, salt).
    std::map<std::string, std::pair<std::string, std::string>> pendingSecure;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Camera, id, name, enabled, multistream, parent,
                                                primary, width, height, framerate, quality,
                                                schedule, frozen, frozenAt, covered, dx, dy,
                                                emptyFrames, ip, serialNumber, type, port, format,
                                                device)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Device, id, kind, name, model, firmware, ip,
                                                message, type)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Sensor, id, label, value)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Named, device, id, name)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Storage, index, name, type, message)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ArchiveTarget, id, address, mountPoint, tmOldest,
                                                tmHourEnd, tmHourCurrent, dtmContentAge)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Archiving, tmOldest, dtmContentAge)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ExportStatus, profileId, state)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(HealthMessage, alarm, message, code, time)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SerialPort, id, name, use, address, ipPort)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(MetadataItem, guid, type, itemDataU32,
                                                itemDataString, properties)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Group, guid, name, perm, groupPerm, admin,
                                                priorities, inputs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(MapGroup, id, parent, flags, guid, name, children)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(IdentityProvider, name, issuerUrl, authEndPt,
                                                tokenEndPt, jwksEndPt, clientIdAg, clientIdCc,
                                                scopeAg, roleAryPathAg, enabled, metadata, jwks,
                                                roles)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Ownership, ownerGuid, features, users, groups,
                                                indicators)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(
    Failover, state, statusId, failbackState, failbackProgress, settings, secureSettings,
    secureGiven, agentRunning, agentToken, agentPort, agentStart, agentEnd, failbackRunning,
    failbackToken, failbackHost, failbackPort, resetStart, resetEnd, resets, agentHost, recordings,
    unreadable, resetFails, linkedSpare, transferred, failedFiles)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Platform, memoryMb, plugins, captureCards, watchdog,
                                                failoverSupported)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SecondReviewer, enabled, passwordOne, passwordTwo,
                                                authorized)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(LogEntry, time, status, auditType, camera, data1,
                                                data2)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(AutoConnection, id, address, port, enabled)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(IndicatorSetting, type, level, enabled)

// Users come in with an optional clear "password"; they go out through the two functions below.
void from_json(const json& j, User& u);

// A user as the library reads it (with its password, as a recorder hands it to its client).
json UserForLibrary(const User& u);
// A user as the control socket shows it: the password is never shown, only whether one is set.
json UserForControl(const User& u);

// The whole state as the control socket shows it.
json StateForControl(const RecorderState& s);
// Applies the members present in `patch` (same shape as StateForControl; users may carry a
// "password"). Throws std::invalid_argument on a bad value.
void ApplyPatch(RecorderState& s, const json& patch);

// The configuration export: every part of the state that a configuration import restores.
std::string ExportSettings(const RecorderState& s);
void ImportSettings(RecorderState& s, const std::string& text);

// A generated recorder: `cameras` cameras (every fourth one multistream with one extra stream),
// two devices per four cameras, an admin and `users` more users, three groups, one identity
// provider.
RecorderState GenerateRecorder(const std::string& serial, int cameras, int users,
                               const std::string& adminPassword);

// The verifier of a secure password: SHA-256 of salt and password, lower-case hex.
std::string SecureVerifier(const std::string& salt, const std::string& password);
bool PasswordMatches(const User& u, const std::string& password);
// Moves every user with a clear password to a secure one; returns how many moved.
int MigrateSecurePasswords(RecorderState& s);

}  // namespace kestrane::zqsim
