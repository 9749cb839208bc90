// The `tampering` tool: runs the tampering analysis on one query image against one reference.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include "tampering/cli.hpp"

int main(int argc, char** argv) {
    // Whatever the shell's umask, what this program creates (configuration, database, logs,
    // media, keys) is its owner's only.
    ::umask(S_IRWXG | S_IRWXO);
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        const int status = kestrane::tampering::run_tampering_cli(args, std::cout, std::cerr);
        std::cout.flush();
        return status;
    } catch (const std::exception& e) {
        // Whatever escapes still ends as one reply of the analysis-error class.
        std::cout
            << "{\"success\": false, \"error\": \"InternalError\", \"message\": \"internal error\"}"
            << std::endl;
        std::cerr << e.what() << std::endl;
        return 2;
    }
}
