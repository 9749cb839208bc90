/*
 * Keeps the process's one set of hooks in a function-local static, empty until set.
 */
#include "server/ddns_hooks.hpp"

namespace kestrane::server {

namespace {

DdnsHooks& hooks() {
    static DdnsHooks h;
    return h;
}

}  // namespace

void set_ddns_hooks(DdnsHooks h) {
    hooks() = std::move(h);
}

const DdnsHooks& ddns_hooks() {
    return hooks();
}

}  // namespace kestrane::server
