/*
 * Answers recorder requests from maps in memory, with no socket, and chooses at run time between
 * this recorder and the network one. Setters write the maps that the getters read, and a key that
 * was not stored gives nullopt, zero or an empty list. Login is the one request that needs Open
 * first; it queues an event, which waits until TakeEvents collects it.
 */
#include <cstdlib>

#include "backend.hpp"
#include "standin_codes.h"

namespace kestrane::standin {

int32_t FakeRecorder::Open(const std::string& host, uint16_t) {
    if (host.empty()) return ZQSTANDIN_ERR_CONNECT;
    open = true;
    return 0;
}

// The in-process recorder takes every login and answers it with a successful login callback.
int32_t FakeRecorder::Login(const std::string& u, const std::string& p) {
    if (!open) return ZQSTANDIN_ERR_NOT_OPEN;
    user = u;
    password = p;
    // The payload is 72 zero bytes and the size beside it is also 72, so the two have to change
    // together.
    Raise(Event{2, 0, std::vector<uint8_t>(72, 0), false, 72, {}});
    return 0;
}

// Clears only the flag: stored values and queued events stay, so a login event can still be taken
// after the close.
int32_t FakeRecorder::Close() {
    open = false;
    return 0;
}

std::optional<std::string> FakeRecorder::ServerText(const std::string& key) {
    auto it = serverTexts.find(key);
    if (it == serverTexts.end()) return std::nullopt;
    return it->second;
}

int32_t FakeRecorder::SetServerText(const std::string& key, const std::string& value) {
    serverTexts[key] = value;
    return 0;
}

// A missing key reads as 0, the same as a stored 0, whereas ServerText keeps the two cases apart.
int32_t FakeRecorder::GetServerInt(int32_t key) {
    auto it = serverInts.find(key);
    return it == serverInts.end() ? 0 : it->second;
}

int32_t FakeRecorder::SetServerInt(int32_t key, int32_t value) {
    serverInts[key] = value;
    return 0;
}

std::optional<std::string> FakeRecorder::DeviceText(uint32_t device, const std::string& key) {
    auto it = deviceTexts.find({device, key});
    if (it == deviceTexts.end()) return std::nullopt;
    return it->second;
}

std::optional<Frame> FakeRecorder::CameraFrame(uint32_t camera) {
    auto it = frames.find(camera);
    if (it == frames.end()) return std::nullopt;
    return it->second;
}

std::vector<int32_t> FakeRecorder::Numbers(const std::string& key) {
    auto it = numbers.find(key);
    return it == numbers.end() ? std::vector<int32_t>{} : it->second;
}

std::optional<std::vector<uint8_t>> FakeRecorder::Blob(const std::string& guid) {
    auto it = blobs.find(guid);
    if (it == blobs.end()) return std::nullopt;
    return it->second;
}

int32_t FakeRecorder::PutBlob(const std::string& guid, std::vector<uint8_t> bytes) {
    blobs[guid] = std::move(bytes);
    return 0;
}

std::vector<std::pair<std::string, std::string>> FakeRecorder::OAuthRoles(const std::string& idp) {
    auto it = oauthRoles.find(idp);
    return it == oauthRoles.end() ? std::vector<std::pair<std::string, std::string>>{} : it->second;
}

int32_t FakeRecorder::AddOAuthRole(const std::string& idp, const std::string& group,
                                   const std::string& role) {
    // The first role creates the provider's list; adding the same pair twice keeps two entries.
    oauthRoles[idp].emplace_back(group, role);
    return 0;
}

std::optional<std::tuple<std::string, uint16_t, int32_t>> FakeRecorder::AutoConnection(
    uint32_t id) {
    auto it = autoConnections.find(id);
    if (it == autoConnections.end()) return std::nullopt;
    return it->second;
}

std::vector<Event> FakeRecorder::TakeEvents() {
    std::vector<Event> out;
    // The swap empties the queue, so each event is handed out once.
    out.swap(pending);
    return out;
}

void FakeRecorder::Raise(Event e) {
    pending.push_back(std::move(e));
}

std::unique_ptr<Backend> MakeBackend() {
    const char* net = std::getenv("KN_ZQSIM");
    // Unset, empty and "0" choose the in-process recorder; other values, even "false", choose the
    // network.
    if (net && *net && std::string(net) != "0") return MakeNetBackend();
    return std::make_unique<FakeRecorder>();
}

}  // namespace kestrane::standin
