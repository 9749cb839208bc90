// zqapi_bench [seconds-per-measure]: callbacks per second through the stand-in library and the
// binding's dispatch into a receiver that does nothing, and the cost per call of a plain call,
// a text out, a sized out and a record fill. Prints one line per measure.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "standin_hooks.hpp"
#include "zqapi.hpp"

namespace zb = kestrane::zqapi_binding;
using Clock = std::chrono::steady_clock;

namespace {

zb::testing::Hooks hooks;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Callbacks of one kind, queued in batches and delivered by one Select each; only delivery is
// timed.
void Callbacks(zb::ZqApi& api, const char* label, int32_t kind, size_t payloadBytes,
               double budget) {
    std::vector<uint8_t> payload(payloadBytes, 1);
    size_t delivered = 0;
    api.SetCallback([&](zb::ZQAPI_ParamType, const zb::CallbackValue&, const zb::CallbackPayload&,
                        size_t) { ++delivered; });
    const size_t batch = 10000;
    double timed = 0;
    size_t total = 0;
    while (timed < budget) {
        static const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        for (size_t i = 0; i < batch; ++i) {
            if (kind == 40) {  // BinaryData: the value is the address of the blob's GUID
                hooks.zqtest_RaiseBinaryData(api.hev(), guid, payload.data(), payload.size());
            } else {
                hooks.zqtest_Raise(api.hev(), kind, 7, payload.data(), payload.size(),
                                   payload.size(), 0);
            }
        }
        auto t0 = Clock::now();
        api.Select(0);
        timed += Seconds(t0, Clock::now());
        total += batch;
    }
    if (delivered != total) std::fprintf(stderr, "lost callbacks: %zu of %zu\n", delivered, total);
    std::printf("callbacks %-28s %12.0f per second (%zu delivered)\n", label, total / timed, total);
}

void PerCall(const char* label, double budget, const std::function<void()>& call) {
    size_t n = 0;
    auto t0 = Clock::now();
    double spent = 0;
    while (spent < budget) {
        for (int i = 0; i < 1000; ++i) call();
        n += 1000;
        spent = Seconds(t0, Clock::now());
    }
    std::printf("call      %-28s %12.0f ns per call (%zu calls)\n", label, spent * 1e9 / n, n);
}

}  // namespace

int main(int argc, char** argv) {
    double budget = argc > 1 ? std::atof(argv[1]) : 0.5;
    zb::InitApi(KN_STANDIN_DIR);
    hooks.Load(std::string(KN_STANDIN_DIR) + "/libzqAPI.so");
    zb::ZqApi api;

    Callbacks(api, "Motion (common payload)", 6, 72, budget);
    Callbacks(api, "ServerLogData (own record)", 56, 72, budget);
    Callbacks(api, "BinaryData (4 KiB bytes)", 40, 4096, budget);

    hooks.zqtest_SetDeviceText(api.hev(), 1, "firmware", "4.2.0-beta");
    hooks.zqtest_SetOAuthRole(api.hev(), "idp01", "operators", "Operator");
    std::vector<int32_t> rates = {10, 100, 1000};
    hooks.zqtest_SetNumbers(api.hev(), "rates", rates.data(), rates.size());
    PerCall("plain GetServerInt", budget, [&] { (void)api.GetServerInt(1); });
    PerCall("text out GetServerModel", budget, [&] { (void)api.GetServerModel(); });
    PerCall("sized out GetDeviceFirmware", budget, [&] { (void)api.GetDeviceFirmware(1); });
    PerCall("record fill GetOAuthRoleByIdx", budget,
            [&] { (void)api.GetOAuthRoleByIdx("idp01", 0); });
    PerCall("record list (3) GetAvailableNetworkRates", budget,
            [&] { (void)api.GetAvailableNetworkRates(); });
    return 0;
}
