// The installer's dispatcher with the organization's commands ("create_admin" among them).
#include "installer/commands.hpp"
#include "organization/admin.hpp"

int main(int argc, char** argv) {
    kestrane::organization::register_installer_commands();
    return kestrane::installer::installer_main(argc, argv);
}
