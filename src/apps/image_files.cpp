#include "apps/image_files.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "camera/models.hpp"
#include "framework/db/model.hpp"
#include "server/pictures.hpp"

namespace kestrane::apps {

namespace db = framework::db;
namespace fs = std::filesystem;

namespace {

// The bytes of `name` below `folder`. A stored name is a plain relative path: one that is
// absolute or climbs with ".." is refused rather than read from elsewhere on the machine.
db::Blob read_picture(const fs::path& folder, const std::string& name) {
    const fs::path rel(name);
    if (name.empty() || rel.is_absolute() || rel.has_root_name())
        throw std::runtime_error("the path is not inside the media folder");
    for (const auto& part : rel)
        if (part == "..") throw std::runtime_error("the path is not inside the media folder");
    std::ifstream in(folder / rel, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + (folder / rel).string());
    db::Blob bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + (folder / rel).string());
    return bytes;
}

template <class T>
int move_model(const fs::path& folder, const std::string& prefix, const utils::Logger& logger,
               db::Database& d) {
    std::vector<T> changed;
    for (auto& image : db::objects<T>(d)
                           .filter("imagePath__startswith", db::Value(prefix))
                           .order_by({"id"})
                           .all()) {
        try {
            image.imageData = read_picture(folder, image.imagePath);
        } catch (const std::exception& e) {
            utils::error(logger, "Failed to update image on model {model} at {path}: {error}",
                         fmt::arg("model", T::meta().model_name), fmt::arg("path", image.imagePath),
                         fmt::arg("error", std::string(e.what())));
            continue;
        }
        image.imagePath = server::generate_server_image_file_name(image.imagePath);
        changed.push_back(std::move(image));
    }
    if (!changed.empty()) db::bulk_update(changed, {"imagePath", "imageData"}, 500, d);
    return static_cast<int>(changed.size());
}

}  // namespace

int move_image_files(const fs::path& media_folder, const utils::Logger& logger, db::Database& d) {
    int moved = move_model<server::ServerImage>(media_folder, "serverfull", logger, d);
    moved += move_model<camera::CameraImage>(media_folder, "camerafull", logger, d);
    return moved;
}

}  // namespace kestrane::apps
