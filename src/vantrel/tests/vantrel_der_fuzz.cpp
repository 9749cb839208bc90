// libFuzzer target: the element reader, the field tables and the whole validation flow on
// arbitrary bytes. Nothing may read outside the input, crash or hang, whatever the input.
//
// The key table holds keys for every profile, so mutated tokens built under those keys (the
// seeds written by vantrel_fuzz_seeds) reach decryption and the encrypted parts.
#include "fuzz_keys.hpp"
#include "vantrel/cvantrel.hpp"

#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace kestrane::vantrel;

void Walk(const SElement& e, int depth) {
    (void)e.GetInt();
    (void)e.GetTime();
    (void)e.GetString();
    if (depth > 8) return;
    SElement child;
    if (!e.FirstChild(child)) return;
    for (int i = 0; i < 64; ++i) {
        Walk(child, depth + 1);
        SElement next;
        if (!child.NextSibling(next)) break;
        child = next;
    }
}

const std::string& KeytabPath() {
    static const std::string path = [] {
        // The test run names a file inside its work folder; by hand, a file of this process.
        if (const char* given = std::getenv("VANTREL_FUZZ_KEYTAB")) {
            kestrane::vantrel::fuzzing::WriteKeytab(given);
            return std::string(given);
        }
        std::string p = "/tmp/kn-vantrel-fuzz-" + std::to_string(getpid()) + ".keytab";
        kestrane::vantrel::fuzzing::WriteKeytab(p);
        std::atexit([] { unlink(KeytabPath().c_str()); });
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    SElement e;
    if (e.Parse(copy.data(), static_cast<uint32_t>(copy.size()))) {
        Walk(e, 0);
        std::vector<std::string> messages;
        std::vector<SField> table{{"a", TAG_integer},
                                  {"b", TAG_general_string, true},
                                  {"c", TAG_sequence},
                                  {"d", TAG_time, true}};
        ValidateFields(e, table, messages);
    }

    ValidatorOptions options;
    options.keytab_path = KeytabPath();
    options.replay_cache = nullptr;
    options.clock = [] { return kestrane::vantrel::fuzzing::kNow; };
    CVantrel v(kestrane::vantrel::fuzzing::kService, "svc", "", MAX_CLOCK_SKEW, std::move(options));
    const bool ok = v.Parse(data, static_cast<uint32_t>(size));
    if (ok && v.Messages().size() != 2) std::abort();
    if (!ok && v.Messages().empty()) std::abort();
    return 0;
}
