// Writes seed tokens for the fuzz target into the folder given as the only argument: valid
// tokens for each profile under the fuzz key table's keys, and a few damaged ones.
#include "fuzz_keys.hpp"
#include "token_builder.hpp"
#include "vantrel/cvantrel.hpp"

#include <cstdio>

using namespace kestrane::vantrel;
using namespace kestrane::vantrel::testing;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s folder\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string keytab = dir + "/../seeds.keytab";
    fuzzing::WriteKeytab(keytab);
    int n = 0;
    for (int32_t etype : {17, 18, 23}) {
        for (int32_t session : {17, 18, 23}) {
            TokenSpec s;
            s.etype = etype;
            s.service_key = fuzzing::Key(etype);
            s.session_etype = session;
            s.session_key = fuzzing::SessionKey(session);
            s.authtime = fuzzing::kNow - 60;
            s.starttime = fuzzing::kNow - 60;
            s.endtime = fuzzing::kNow + 3600;
            s.ctime = fuzzing::kNow;
            const Bytes token = BuildToken(s);
            // A seed must pass the whole flow, or the fuzzer starts far from the deep paths.
            ValidatorOptions o;
            o.keytab_path = keytab;
            o.replay_cache = nullptr;
            o.clock = [] { return fuzzing::kNow; };
            CVantrel v(fuzzing::kService, "svc", "", MAX_CLOCK_SKEW, std::move(o));
            if (!v.Parse(U(token), static_cast<uint32_t>(token.size()))) {
                std::fprintf(stderr, "seed %d/%d does not validate: %s\n", etype, session,
                             v.Messages().back().c_str());
                return 1;
            }
            WriteFile(dir + "/seed-" + std::to_string(n++), token);
            WriteFile(dir + "/seed-" + std::to_string(n++), token.substr(0, token.size() / 2));
        }
    }
    return 0;
}
