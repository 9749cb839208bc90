#include <sys/stat.h>
#include "apps/apps.hpp"
#include "installer/commands.hpp"

int main(int argc, char** argv) {
    // Whatever the shell's umask, what this program creates (configuration, database, logs,
    // media, keys) is its owner's only.
    ::umask(S_IRWXG | S_IRWXO);
    kestrane::apps::register_installer_commands();
    return kestrane::installer::installer_main(argc, argv);
}
