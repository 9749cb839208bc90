// Costs of the runtime's building blocks: one request/reply exchange over loopback, the vault's
// cipher and credential generation, and a SPAKE2+ exchange.
#include <benchmark/benchmark.h>

#include <string>

#include "messaging/ipc_client.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/process_queues.hpp"
#include "rurivuzozoz/spake2plus.hpp"
#include "vault/credentials_vault.hpp"
#include "vault/vault_keys.hpp"

namespace km = kestrane::messaging;
namespace kv = kestrane::vault;
namespace rz = kestrane::rurivuzozoz;

namespace {

const std::string kSecret(64, 's');

kv::VaultKeys keys() {
    return {"bench-key-000000", std::string(16, '\x07')};
}

void BM_IpcRoundTrip(benchmark::State& state) {
    km::IPCMessagingListener listener(kSecret, [](const nlohmann::json& req) {
        return nlohmann::json{{"id", req["id"]}, {"ok", true}};
    });
    listener.serve();
    nlohmann::json request = {{"id", "x"}, {"type", "server_action"}, {"server_id", 12}};
    for (auto _ : state) {
        auto reply = km::IPCMessagingClient(listener.address(), request, kSecret).run();
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_IpcRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_InProcessRequestAnswer(benchmark::State& state) {
    auto registry = km::initialize_process_queue_registry({"worker"});
    auto in = registry->get_q("worker");
    for (auto _ : state) {
        km::Request req(registry);
        req.send("worker", {{"n", 1}});
        auto payload = std::any_cast<km::RequestPayload>(*in->get_nowait());
        registry->get_q(payload.location)->put(payload.data);
        benchmark::DoNotOptimize(req.wait_response());
    }
}
BENCHMARK(BM_InProcessRequestAnswer)->Unit(benchmark::kMicrosecond);

void BM_VaultEncryptDecrypt(benchmark::State& state) {
    kv::CredentialsVault vault(keys(), nullptr);
    for (auto _ : state) {
        std::string c = vault.b64enc_from_clear("recorder password 1234");
        benchmark::DoNotOptimize(vault.clear_from_b64enc(c));
    }
}
BENCHMARK(BM_VaultEncryptDecrypt)->Unit(benchmark::kMicrosecond);

void BM_GenerateVaultItems(benchmark::State& state) {
    kv::CredentialsVault vault(keys(), nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(vault.generate_vault_items("Correct Horse 9!"));
}
BENCHMARK(BM_GenerateVaultItems)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Spake2PlusExchange(benchmark::State& state) {
    std::string key(64, '\x21');
    key[40] = 'q';
    std::string record = rz::generate_verifier(key);
    rz::SessionContext ctx{"bench", "p", "v"};
    for (auto _ : state) {
        rz::Prover prover(key, ctx);
        rz::Verifier verifier(record, ctx);
        auto reply = verifier.respond(prover.share());
        benchmark::DoNotOptimize(verifier.confirm(prover.finish(reply.share, reply.confirm)));
    }
}
BENCHMARK(BM_Spake2PlusExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
