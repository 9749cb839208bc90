// The `tampering` tool: runs the tampering analysis on one query image against one reference.
#include <iostream>
#include <string>
#include <vector>

#include "tampering/cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = kestrane::tampering::run_tampering_cli(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
