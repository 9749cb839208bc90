#include "apps/apps.hpp"
#include "installer/commands.hpp"

int main(int argc, char** argv) {
    kestrane::apps::register_installer_commands();
    return kestrane::installer::installer_main(argc, argv);
}
