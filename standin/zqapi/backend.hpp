#pragma once
// The recorder behind the stand-in library. The export layer (exports.cpp) implements the
// library's calling protocols; everything it reports about a recorder comes from a Backend, so a
// backend that talks to a recorder simulator over the network can replace the in-process fake.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrane::standin {

// One callback that the recorder raises, delivered inside the next Recv, Select or Send.
struct Event {
    int32_t kind = 0;
    intptr_t value = 0;
    std::vector<uint8_t> payload;
    bool nullPayload = false;
    size_t size = 0;                              // the byte count handed to the callback
    std::optional<std::array<uint8_t, 16>> guid;  // BinaryData: value becomes the GUID address
};

// One frame of a camera.
struct Frame {
    std::vector<uint8_t> bytes;
    int32_t width = 0;
    int32_t height = 0;
};

// Not safe across threads; one per connection, driven from the thread that drives the handle.
class Backend {
  public:
    virtual ~Backend() = default;
    virtual int32_t Open(const std::string& host, uint16_t port) = 0;
    // 0 when the recorder takes the request. Whether the login succeeded comes afterwards, in
    // the recorder's login callback (the in-process fake raises it itself): a refused password
    // is a request taken (0) and answered by a callback carrying the refusal, never a success.
    virtual int32_t Login(const std::string& user, const std::string& password) = 0;
    virtual int32_t Close() = 0;
    // Server texts by key ("model", "serial", "description", "version", "package", "settings").
    virtual std::optional<std::string> ServerText(const std::string& key) = 0;
    virtual int32_t SetServerText(const std::string& key, const std::string& value) = 0;
    virtual int32_t GetServerInt(int32_t key) = 0;
    virtual int32_t SetServerInt(int32_t key, int32_t value) = 0;
    // Device texts by device id and key ("firmware", "message", "name", "model", "ip",
    // "user", "password").
    virtual std::optional<std::string> DeviceText(uint32_t device, const std::string& key) = 0;
    virtual std::optional<Frame> CameraFrame(uint32_t camera) = 0;
    virtual std::vector<int32_t> Numbers(const std::string& key) = 0;
    // Blobs by GUID text.
    virtual std::optional<std::vector<uint8_t>> Blob(const std::string& guid) = 0;
    virtual int32_t PutBlob(const std::string& guid, std::vector<uint8_t> bytes) = 0;
    // OAuth role mappings of an identity provider: (provider group, recorder role).
    virtual std::vector<std::pair<std::string, std::string>> OAuthRoles(const std::string& idp) = 0;
    virtual int32_t AddOAuthRole(const std::string& idp, const std::string& group,
                                 const std::string& role) = 0;
    // Outbound connections by id: (address, port, enabled).
    virtual std::optional<std::tuple<std::string, uint16_t, int32_t>> AutoConnection(
        uint32_t id) = 0;
    // Callbacks that are due now, in order.
    virtual std::vector<Event> TakeEvents() = 0;
    virtual void Raise(Event e) = 0;

    // A backend that talks to a recorder over a socket of its own (the network backend) says so
    // here; the export layer then hands that socket out, and Recv reads through Pump. The
    // in-process fake keeps these defaults.
    virtual int SocketFd() { return -1; }
    // Takes over a socket that a recorder opened towards us; -1001 when not supported.
    virtual int32_t Adopt(int fd) {
        (void)fd;
        return -1001;
    }
    // Reads what has arrived without waiting; negative when the recorder is gone.
    virtual int32_t Pump() { return 0; }
    // Whether callbacks, or frames not yet looked at, wait in the backend after a call took
    // them off the socket with its answer: the socket will not wake the caller's selector for
    // them.
    virtual bool HasUndelivered() const { return false; }
    virtual void SetTimeoutMs(uint32_t ms) { (void)ms; }
    // The code to report when a text, device text or frame read above came back empty.
    virtual int32_t MissingCode() { return -1004; }
    // A frame of a chosen size and quality (0: the camera's own).
    virtual std::optional<Frame> CameraFrameSized(uint32_t camera, int32_t width, int32_t height,
                                                  int quality) {
        (void)width, (void)height, (void)quality;
        return CameraFrame(camera);
    }
    // A frame for a single call that reads only its size (a resolution query): a fresh one,
    // which is not kept for a fill that never follows.
    virtual std::optional<Frame> CameraFrameUnkept(uint32_t camera) { return CameraFrame(camera); }
    // Any other request, with JSON text arguments; gives the result code and the JSON text
    // answer. -1001 (not supported) by default.
    virtual std::pair<int32_t, std::string> Call(const std::string& op, const std::string& args) {
        (void)op, (void)args;
        return {-1001, std::string()};
    }
};

// The in-process recorder used by tests and benchmarks; its data is set through the test hooks.
class FakeRecorder : public Backend {
  public:
    int32_t Open(const std::string& host, uint16_t port) override;
    int32_t Login(const std::string& user, const std::string& password) override;
    int32_t Close() override;
    std::optional<std::string> ServerText(const std::string& key) override;
    int32_t SetServerText(const std::string& key, const std::string& value) override;
    int32_t GetServerInt(int32_t key) override;
    int32_t SetServerInt(int32_t key, int32_t value) override;
    std::optional<std::string> DeviceText(uint32_t device, const std::string& key) override;
    std::optional<Frame> CameraFrame(uint32_t camera) override;
    std::vector<int32_t> Numbers(const std::string& key) override;
    std::optional<std::vector<uint8_t>> Blob(const std::string& guid) override;
    int32_t PutBlob(const std::string& guid, std::vector<uint8_t> bytes) override;
    std::vector<std::pair<std::string, std::string>> OAuthRoles(const std::string& idp) override;
    int32_t AddOAuthRole(const std::string& idp, const std::string& group,
                         const std::string& role) override;
    std::optional<std::tuple<std::string, uint16_t, int32_t>> AutoConnection(uint32_t id) override;
    std::vector<Event> TakeEvents() override;
    void Raise(Event e) override;

    // Test data.
    std::map<std::string, std::string> serverTexts{{"model", "QR-8000"},
                                                   {"serial", "QR8-000123"},
                                                   {"description", "Stand-in recorder"},
                                                   {"version", "9.4.1"},
                                                   {"package", "enterprise"}};
    std::map<int32_t, int32_t> serverInts;
    std::map<std::pair<uint32_t, std::string>, std::string> deviceTexts;
    std::map<uint32_t, Frame> frames;
    std::map<std::string, std::vector<int32_t>> numbers;
    std::map<std::string, std::vector<uint8_t>> blobs;
    std::vector<Event> pending;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> oauthRoles;
    std::map<uint32_t, std::tuple<std::string, uint16_t, int32_t>> autoConnections;
    std::string user, password;
    bool open = false;
};

// The backend of every new connection (Init). The in-process FakeRecorder for now; a backend
// that talks to a recorder simulator process plugs in here.
std::unique_ptr<Backend> MakeBackend();
// The backend that talks to a recorder simulator over TCP (net_backend.cpp). MakeBackend picks it
// when the environment variable KN_ZQSIM is set to anything but "" or "0".
std::unique_ptr<Backend> MakeNetBackend();
// The backend behind a live library handle, or null. Counts as a library call on the handle.
Backend* BackendOf(void* handle);
// Drops the lists read through this handle, so that the next reads ask the recorder again.
void ForgetLists(void* handle);
// Makes `camera` the one whose picture the handle's compressed-frame read hands out.
void NoteFrameCamera(void* handle, uint32_t camera);

}  // namespace kestrane::standin
