// Loads the recorder library from the folder in argv[1] (empty: the loader's search path), makes
// one handle and prints the library's version text.
#include <cstdio>

#include "zqapi.hpp"

int main(int argc, char** argv) {
    try {
        kestrane::zqapi_binding::InitApi(argc > 1 ? argv[1] : "");
        kestrane::zqapi_binding::ZqApi api;
        std::printf("%s\n", kestrane::zqapi_binding::ZqApi::GetVersion().value_or("").c_str());
        return 0;
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return 2;
    }
}
