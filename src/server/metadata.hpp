// Metadata lookups of the REST endpoints: the metadata record of a recorder or camera the user
// may see, or the records of a list of them, with the failure answers the endpoints give; the
// recorder metadata representation and the documentation schemas of those endpoints.
//
// Cameras are read through the model registry ("camera.Camera", with its registered visibility
// rule), so this module does not depend on the camera module.
//
// A MetadataUtils serves one request on one thread.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "framework/http/request.hpp"
#include "options/models.hpp"

namespace kestrane::server {

// (result, failed): the record(s) and false, or {"exception": true, "status", "data": message}
// and true.
using MetadataOutcome = std::pair<std::variant<options::Metadata, nlohmann::json>, bool>;
using MetadataListOutcome =
    std::pair<std::variant<std::vector<options::Metadata>, nlohmann::json>, bool>;

class MetadataUtils {
  public:
    MetadataUtils(const framework::http::Request& request, std::shared_ptr<spdlog::logger> logger,
                  std::optional<std::string> server_slug, std::optional<std::string> camera_slug);

    // The metadata record of the visible, live recorder with the slug.
    MetadataOutcome get_server_metadata_detail() const;
    // The metadata record of the visible camera with the camera slug on that recorder.
    MetadataOutcome get_camera_metadata_detail() const;
    // The records of the visible, live recorders in order of their metadata reference; recorders
    // without a record are skipped.
    MetadataListOutcome get_servers_metadatas_list() const;
    // The records of the recorder's visible cameras; cameras without a record are skipped.
    MetadataListOutcome get_cameras_metadatas_list() const;

    // The part of a failure message after "error given: ": the kind of failure only ("not
    // found", "not unique", "database error"), never the engine's text.
    static std::string failure_kind(const std::exception& e);

  private:
    struct Object {
        std::string name, slug;
        std::optional<std::int64_t> metadata_id;
    };
    nlohmann::json fail(int status, const std::string& message) const;
    std::optional<Object> find_server(std::string& error) const;
    std::vector<Object> visible_cameras(std::int64_t server_id,
                                        const std::optional<std::string>& slug) const;
    std::optional<std::int64_t> server_id_of(const std::string& slug) const;
    std::pair<std::optional<options::Metadata>, std::string> find_one(const Object& o) const;
    MetadataListOutcome find_list(const std::vector<Object>& objects, const char* model) const;

    const framework::http::Request& request_;
    std::shared_ptr<spdlog::logger> logger_;
    std::optional<std::string> server_slug_, camera_slug_;
};

// ServerMetadataSerializer: {"id", the thirteen metadata fields}.
nlohmann::json server_metadata_json(const options::Metadata& m);

// Documentation of the metadata endpoints: the "ServerMetadata" object, the list and detail
// responses (200, 404, 500) and the required "Slug" query parameter of the recorder detail.
nlohmann::json server_metadata_swagger_schema();
nlohmann::json server_mdata_list_swagger_responses();
nlohmann::json server_mdata_retrieve_swagger_responses();
nlohmann::json server_mdata_slug_parameter();

}  // namespace kestrane::server
