#include "installer/commands.hpp"

int main(int argc, char** argv) {
    return kestrane::installer::installer_main(argc, argv);
}
