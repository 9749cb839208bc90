#include "state.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace kestrane::zqsim {

std::string SecureVerifier(const std::string& salt, const std::string& password) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) throw std::runtime_error("no digest context");
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, salt.data(), salt.size());
    EVP_DigestUpdate(ctx, password.data(), password.size());
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

bool PasswordMatches(const User& u, const std::string& password) {
    if (!u.secureHash.empty()) return SecureVerifier(u.secureSalt, password) == u.secureHash;
    return u.password == password;
}

int MigrateSecurePasswords(RecorderState& s) {
    int moved = 0;
    for (auto& u : s.users) {
        if (!u.secureHash.empty() || u.password.empty()) continue;
        unsigned char raw[16];
        if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes");
        static const char* hex = "0123456789abcdef";
        u.secureSalt.clear();
        for (unsigned char b : raw) {
            u.secureSalt += hex[b >> 4];
            u.secureSalt += hex[b & 15];
        }
        u.secureHash = SecureVerifier(u.secureSalt, u.password);
        u.password.clear();
        ++moved;
    }
    s.secureMigrated += moved;
    return moved;
}

void from_json(const json& j, User& u) {
    if (!j.is_object()) throw std::invalid_argument("a user is an object");
    u.username = j.value("username", u.username);
    if (j.contains("password")) {
        u.password = j.at("password").get<std::string>();
        u.secureHash.clear();
        u.secureSalt.clear();
    }
    u.loginMethod = j.value("loginMethod", u.loginMethod);
    u.role = j.value("role", u.role);
    u.groupGuid = j.value("groupGuid", u.groupGuid);
    u.settings = j.value("settings", u.settings);
    u.disabled = j.value("disabled", u.disabled);
    u.activeStart = j.value("activeStart", u.activeStart);
    u.activeEnd = j.value("activeEnd", u.activeEnd);
    if (j.contains("securePasswordHash")) {
        u.secureHash = j.at("securePasswordHash").get<std::string>();
        u.secureSalt = j.value("securePasswordSalt", std::string());
        if (!u.secureHash.empty()) u.password.clear();
    }
    if (u.username.empty()) throw std::invalid_argument("a user needs a username");
}

json UserForLibrary(const User& u) {
    return json{{"username", u.username},
                {"password", u.password},
                {"loginMethod", u.loginMethod},
                {"role", u.role},
                {"groupGuid", u.groupGuid},
                {"settings", u.settings},
                {"disabled", u.disabled},
                {"activeStart", u.activeStart},
                {"activeEnd", u.activeEnd},
                {"securePasswordHash", u.secureHash},
                {"securePasswordSalt", u.secureSalt}};
}

json UserForControl(const User& u) {
    json j = UserForLibrary(u);
    j.erase("password");
    j.erase("securePasswordSalt");
    j["hasPassword"] = !u.password.empty() || !u.secureHash.empty();
    j["secure"] = !u.secureHash.empty();
    return j;
}

namespace {
json SettingsJson(const RecorderState& s) {
    json users = json::array();
    for (const auto& u : s.users) users.push_back(UserForLibrary(u));
    return json{{"description", s.description},
                {"cameras", s.cameras},
                {"devices", s.devices},
                {"users", users},
                {"groups", s.groups},
                {"idps", s.idps},
                {"ownership", s.ownership},
                {"ints", s.ints},
                {"autoConnections", s.autoConnections},
                // What a failover compatibility check compares (the library reads it from the
                // two exports it is given).
                {"platform",
                 {{"version", s.version},
                  {"memoryMb", s.platform.memoryMb},
                  {"plugins", s.platform.plugins},
                  {"captureCards", s.platform.captureCards},
                  {"watchdog", s.platform.watchdog},
                  {"failoverSupported", s.platform.failoverSupported},
                  {"drives", s.drives.size()},
                  {"securePasswords", s.securePasswords}}}};
}
}  // namespace

json StateForControl(const RecorderState& s) {
    json users = json::array();
    for (const auto& u : s.users) users.push_back(UserForControl(u));
    return json{
        {"serial", s.serial},
        {"model", s.model},
        {"description", s.description},
        {"version", s.version},
        {"package", s.package},
        {"hardware", s.hardware},
        {"platform", s.platform},
        {"cameras", s.cameras},
        {"devices", s.devices},
        {"users", users},
        {"groups", s.groups},
        {"idps", s.idps},
        {"ownership", s.ownership},
        {"otherOwners", s.otherOwners},
        {"failover", s.failover},
        {"secureMigrated", s.secureMigrated},
        {"migratedBy", s.migratedBy},
        {"secondReviewer",
         {{"enabled", s.secondReviewer.enabled}, {"authorized", s.secondReviewer.authorized}}},
        {"logs", s.logs},
        {"ints", s.ints},
        {"autoConnections", s.autoConnections},
        {"indicators", s.indicators},
        {"blobs", s.blobs.size()},
        {"settingsBytes", s.settings.size()},
        {"streams", s.streams},
        {"mapGroups", s.mapGroups},
        {"discoverInterval", s.discoverInterval},
        {"logRequests", s.logRequests},
        {"updateRequests", s.updateRequests},
        {"sensors", s.sensors},
        {"inputTriggers", s.inputTriggers},
        {"softTriggers", s.softTriggers},
        {"analyticsRules", s.analyticsRules},
        {"exportProfiles", s.exportProfiles},
        {"drives", s.drives},
        {"storage", s.storage},
        {"targets", s.targets},
        {"archiving", s.archiving},
        {"exportStatus", s.exportStatus},
        {"healthMessages", s.healthMessages},
        {"uartPorts", s.uartPorts},
        {"ipPorts", s.ipPorts},
        {"metadataSupported", s.metadataSupported},
        {"securePasswords", s.securePasswords},
        {"metadata", s.metadata}};
}

void ApplyPatch(RecorderState& s, const json& p) {
    if (!p.is_object()) throw std::invalid_argument("a state change is an object");
    try {
        for (const auto& [k, v] : p.items()) {
            if (k == "serial") {
                s.serial = v.get<std::string>();
            } else if (k == "model") {
                s.model = v.get<std::string>();
            } else if (k == "description") {
                s.description = v.get<std::string>();
            } else if (k == "version") {
                s.version = v.get<std::string>();
            } else if (k == "package") {
                s.package = v.get<std::string>();
            } else if (k == "hardware") {
                s.hardware = v.get<std::string>();
            } else if (k == "cameras") {
                s.cameras = v.get<std::vector<Camera>>();
            } else if (k == "devices") {
                s.devices = v.get<std::vector<Device>>();
            } else if (k == "users") {
                std::vector<User> users;
                for (const auto& u : v) {
                    User x;
                    from_json(u, x);
                    users.push_back(std::move(x));
                }
                s.users = std::move(users);
            } else if (k == "groups") {
                s.groups = v.get<std::vector<Group>>();
            } else if (k == "idps") {
                s.idps = v.get<std::vector<IdentityProvider>>();
            } else if (k == "ownership") {
                s.ownership = v.get<Ownership>();
            } else if (k == "otherOwners") {
                s.otherOwners = v.get<std::vector<Ownership>>();
            } else if (k == "failover") {
                // Partial, as the platform below: a test gives a spare recordings without
                // undoing the failover state the system set.
                json merged = s.failover;
                merged.merge_patch(v);
                s.failover = merged.get<Failover>();
            } else if (k == "platform") {
                // A partial change keeps the members it does not name.
                json merged = s.platform;
                merged.merge_patch(v);
                s.platform = merged.get<Platform>();
            } else if (k == "logs") {
                s.logs = v.get<std::vector<LogEntry>>();
            } else if (k == "ints") {
                s.ints = v.get<std::map<std::string, int32_t>>();
            } else if (k == "autoConnections") {
                s.autoConnections = v.get<std::vector<AutoConnection>>();
            } else if (k == "indicators") {
                s.indicators = v.get<std::vector<IndicatorSetting>>();
            } else if (k == "settings") {
                s.settings = v.get<std::string>();
            } else if (k == "secondReviewer") {
                s.secondReviewer = v.get<SecondReviewer>();
            } else if (k == "mapGroups") {
                s.mapGroups = v.get<std::vector<MapGroup>>();
            } else if (k == "sensors") {
                s.sensors = v.get<std::vector<Sensor>>();
            } else if (k == "inputTriggers") {
                s.inputTriggers = v.get<std::vector<Named>>();
            } else if (k == "softTriggers") {
                s.softTriggers = v.get<std::vector<Named>>();
            } else if (k == "analyticsRules") {
                s.analyticsRules = v.get<std::vector<Named>>();
            } else if (k == "exportProfiles") {
                s.exportProfiles = v.get<std::vector<Named>>();
            } else if (k == "drives") {
                s.drives = v.get<std::vector<Storage>>();
            } else if (k == "storage") {
                s.storage = v.get<std::vector<Storage>>();
            } else if (k == "targets") {
                s.targets = v.get<std::vector<ArchiveTarget>>();
            } else if (k == "archiving") {
                s.archiving = v.get<Archiving>();
            } else if (k == "exportStatus") {
                s.exportStatus = v.get<ExportStatus>();
            } else if (k == "healthMessages") {
                s.healthMessages = v.get<std::vector<HealthMessage>>();
            } else if (k == "uartPorts") {
                s.uartPorts = v.get<std::vector<SerialPort>>();
            } else if (k == "ipPorts") {
                s.ipPorts = v.get<std::vector<SerialPort>>();
            } else if (k == "metadataSupported") {
                s.metadataSupported = v.get<bool>();
            } else if (k == "securePasswords") {
                s.securePasswords = v.get<int32_t>();
            } else if (k == "metadata") {
                s.metadata = v.get<std::vector<MetadataItem>>();
            } else if (k == "blobs") {
                // GUID text -> the blob in Base64.
                s.blobs = v.get<std::map<std::string, std::string>>();
            } else {
                throw std::invalid_argument("unknown state member '" + k + "'");
            }
        }
    } catch (const json::exception& e) {
        throw std::invalid_argument(std::string("bad state value: ") + e.what());
    }
}

std::string ExportSettings(const RecorderState& s) {
    return SettingsJson(s).dump();
}

void ImportSettings(RecorderState& s, const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        throw std::invalid_argument("the configuration is not a JSON object");
    // A configuration brings no hardware with it.
    j.erase("platform");
    RecorderState copy = s;
    ApplyPatch(copy, j);  // all or nothing
    s = std::move(copy);
}

RecorderState GenerateRecorder(const std::string& serial, int cameras, int users,
                               const std::string& adminPassword) {
    RecorderState s;
    s.serial = serial;
    s.description = "Simulated recorder " + serial;
    uint32_t next = 1;
    for (int i = 0; i < cameras; ++i) {
        Camera c;
        c.id = next++;
        c.name = "Camera " + std::to_string(i + 1);
        c.width = (i % 3 == 0) ? 1280 : 640;
        c.height = (i % 3 == 0) ? 720 : 480;
        c.multistream = (i % 4 == 3);
        c.ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        c.serialNumber = serial + "-C" + std::to_string(c.id);
        s.cameras.push_back(c);
        if (c.multistream) {
            Camera st = c;
            st.id = next++;
            st.name = c.name + " stream 2";
            st.multistream = false;
            st.parent = c.id;
            st.primary = false;
            st.ip.clear();
            st.serialNumber.clear();
            st.width = 320;
            st.height = 240;
            s.cameras.push_back(st);
        }
    }
    uint32_t dev = 1000;
    for (int i = 0; i < (cameras + 3) / 4; ++i) {
        s.devices.push_back(Device{dev++, "audio", "Audio " + std::to_string(i + 1), "QA-1",
                                   "1.0." + std::to_string(i), "10.0.0." + std::to_string(i + 10),
                                   "", "Audio"});
        s.devices.push_back(Device{dev++, "input", "Input " + std::to_string(i + 1), "QI-4", "2.1",
                                   "", "", "Input"});
    }
    s.groups.push_back(Group{"6f1d3a4e-0000-4000-8000-000000000001",
                             "Operators",
                             0x3ff,
                             0x7,
                             0,
                             {{0, 5}, {1, 3}, {2, 1}},
                             {}});
    s.groups.push_back(
        Group{"6f1d3a4e-0000-4000-8000-000000000002", "Viewers", 0x3, 0x1, 0, {{0, 1}}, {}});
    s.groups.push_back(
        Group{"6f1d3a4e-0000-4000-8000-000000000003", "Auditors", 0x1, 0x1, 0x4, {}, {}});
    User admin;
    admin.username = "admin";
    admin.password = adminPassword;
    admin.role = 4;
    s.users.push_back(admin);
    for (int i = 0; i < users; ++i) {
        User u;
        u.username = "user" + std::to_string(i + 1);
        u.password = "pw-" + serial + "-" + std::to_string(i + 1);
        u.role = 1 + i % 3;
        u.groupGuid = s.groups[i % s.groups.size()].guid;
        s.users.push_back(u);
    }
    IdentityProvider idp;
    idp.name = "idp01";
    idp.issuerUrl = "https://login.example.test/realm";
    idp.clientIdAg = "kestrane-ag";
    idp.clientIdCc = "kestrane-cc";
    idp.scopeAg = "openid";
    idp.roleAryPathAg = "roles";
    idp.roles = {{"cctv-admins", "Administrator"}, {"cctv-ops", "Operators"}};
    s.idps.push_back(idp);
    s.ints["1"] = 1;
    // What the recorder's alarm and health callbacks name.
    s.sensors = {Sensor{1, "Main board voltage", 12}, Sensor{2, "CPU temperature", 61},
                 Sensor{3, "Chassis fan", 2400}};
    s.softTriggers = {Named{0, 1, "Lobby panic button"}, Named{0, 2, "Close gates"}};
    for (const auto& d : s.devices)
        if (d.kind == "input") s.inputTriggers.push_back(Named{d.id, 0, d.name + " contact 1"});
    if (!s.cameras.empty())
        s.analyticsRules.push_back(Named{s.cameras.front().id, 1, "Loitering at the door"});
    s.exportProfiles = {Named{0, 1, "Nightly export"}};
    s.drives = {Storage{0, "Drive 1", "", "Degraded: reallocated sectors"},
                Storage{1, "Drive 2", "", "Healthy"}};
    s.storage = {Storage{0, "Array 0", "RAID 5", "Rebuilding"}};
    s.targets = {ArchiveTarget{1, "\\\\nas01\\video", "/mnt/archive1", 0, 0, 0, 0},
                 ArchiveTarget{2, "/mnt/archive2", "/mnt/archive2", 0, 0, 0, 0}};
    s.archiving = Archiving{0, 30 * 86400};
    s.healthMessages = {HealthMessage{1, "Battery low", "B12", 0}};
    s.uartPorts = {SerialPort{1, "COM1", 1, "", 0}};
    s.ipPorts = {SerialPort{2, "Till 1", 1, "10.0.5.20", 4001}};
    return s;
}

}  // namespace kestrane::zqsim
