// Cost of validating one token: key from the key table or derived from the password, for
// each profile.
#include "token_builder.hpp"
#include "vantrel/cvantrel.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

using namespace kestrane::vantrel;
using namespace kestrane::vantrel::testing;

constexpr int64_t kNow = 1'800'000'000;

void Validate(benchmark::State& state, int32_t etype, bool from_keytab) {
    const std::string password = "Bench-Password-1";
    std::string service_key;
    StringToKey(service_key, password, "EXAMPLE.TEST", "svc", etype, 4096);
    const std::string keytab = "/tmp/kn-vantrel-bench-" + std::to_string(getpid()) + ".keytab";
    WriteFile(keytab, KeytabBytes({{.type = static_cast<uint16_t>(etype), .key = service_key}}));
    TokenSpec s;
    s.etype = s.session_etype = etype;
    s.service_key = service_key;
    s.session_key = Random(etype == 18 ? 32 : 16);
    s.authtime = kNow - 60;
    s.endtime = kNow + 3600;
    s.ctime = kNow;
    const Bytes token = BuildToken(s);
    for (auto _ : state) {
        ValidatorOptions o;
        o.keytab_path = from_keytab ? keytab : "/nonexistent/kn-vantrel.keytab";
        o.replay_cache = nullptr;
        o.clock = [] { return kNow; };
        CVantrel v("HTTP/svc.example.test", "svc", from_keytab ? "" : password, 300, std::move(o));
        if (!v.Parse(U(token), static_cast<uint32_t>(token.size())))
            state.SkipWithError("token refused");
    }
    unlink(keytab.c_str());
}

void BM_Aes256Keytab(benchmark::State& s) {
    Validate(s, 18, true);
}
void BM_Aes256Password(benchmark::State& s) {
    Validate(s, 18, false);
}
void BM_Aes128Password(benchmark::State& s) {
    Validate(s, 17, false);
}
void BM_Rc4Keytab(benchmark::State& s) {
    Validate(s, 23, true);
}
void BM_Rc4Password(benchmark::State& s) {
    Validate(s, 23, false);
}
BENCHMARK(BM_Aes256Keytab);
BENCHMARK(BM_Aes256Password);
BENCHMARK(BM_Aes128Password);
BENCHMARK(BM_Rc4Keytab);
BENCHMARK(BM_Rc4Password);

}  // namespace

BENCHMARK_MAIN();
