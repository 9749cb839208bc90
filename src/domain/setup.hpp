// Start-up of the directory module for a program: its schema history, the credential vault
// keys its bind passwords are kept under, and its login backend in the authentication chain.
#pragma once

#include <memory>

#include "framework/app/app.hpp"
#include "framework/db/migrations.hpp"
#include "framework/http/auth.hpp"
#include "utils/logging.hpp"
#include "vault/vault_keys.hpp"

namespace kestrane::domain {

// Registers the domain schema history with the registry; calling it again does nothing.
void register_app(
    framework::db::MigrationRegistry& migrations = framework::db::MigrationRegistry::instance());

// The directory module's descriptor (app "domain", after "organization"): its models and
// search index, schema history, row scopes, REST resources, pages with their menu entries and
// login backend.
framework::App app();

// Adds the directory, local, promoted-user and group login backend to the chain. Call it before
// any other backend that checks passwords, so that its rules decide first.
void install_login_backend(framework::http::Authenticator& auth, utils::Logger logger);

}  // namespace kestrane::domain
