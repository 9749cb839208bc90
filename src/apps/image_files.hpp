// Moving the recorder and camera pictures that older releases kept as files into the database.
#pragma once

#include <filesystem>

#include "framework/db/connection.hpp"
#include "utils/logging.hpp"

namespace kestrane::apps {

// For every ServerImage whose imagePath begins with "serverfull", then every CameraImage whose
// imagePath begins with "camerafull": reads the file named by imagePath below `media_folder`,
// stores its bytes as imageData and gives the picture a fresh file name with the old extension;
// the changed rows of each model are written back together. A picture whose file cannot be read,
// or whose path would lead out of `media_folder`, is skipped with an error line ("Failed to
// update image on model ..."). Returns how many pictures moved.
int move_image_files(const std::filesystem::path& media_folder, const utils::Logger& logger,
                     framework::db::Database& d);

}  // namespace kestrane::apps
