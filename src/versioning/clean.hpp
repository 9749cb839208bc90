// The catalogue part of the installer's clean command: merges platforms, products and versions
// that older versions and recorder reports left duplicated, and drops platforms that no
// product's table knows.
//
// Every reference is found through the model registry (every foreign key towards a platform,
// product or version that a registered model declares, live or removed rows alike), so all
// applications must be registered first. Runs on the calling thread; each pass is one
// transaction, and a database error ends the clean-up with that error, the passes before it
// staying done.
#pragma once

#include <spdlog/logger.h>

#include <memory>

#include "framework/db/connection.hpp"

namespace kestrane::versioning {

namespace db = kestrane::framework::db;

// Platform rows of one name are merged onto the lowest identifier.
void clean_duplicate_platforms(db::Database& d,
                               const std::shared_ptr<spdlog::logger>& logger = nullptr);
// Platforms whose name is no display name of the platform name table and that carry versions of
// a product other than camera firmware: their versions go (with what refers to them) and the
// rows that point at the platform lose that reference, then the platform goes. A platform that
// a live server or a camera model refers to stays, and so do the versions a live server runs:
// recorders report such platforms and versions, and would only report them again.
void clean_unknown_platforms(db::Database& d,
                             const std::shared_ptr<spdlog::logger>& logger = nullptr);
// Product rows of one name are merged onto the lowest identifier.
void clean_duplicate_products(db::Database& d,
                              const std::shared_ptr<spdlog::logger>& logger = nullptr);
// Versions of one name, platform and product are merged onto the lowest identifier: every
// reference moves to it, then a live duplicate is soft-deleted and a removed one deleted.
void clean_duplicate_versions(db::Database& d,
                              const std::shared_ptr<spdlog::logger>& logger = nullptr);

// The four passes in that order.
void clean(const std::shared_ptr<spdlog::logger>& logger, db::Database& d = db::Database::get());

}  // namespace kestrane::versioning
