/*
 * Runs a manifest update as a chain of early returns: host check, record of the address, then the
 * parse of an upload or the start of the refresh. The address built first serves twice, as the
 * site's domain and as the link base the parser gets for a zip.
 */
#include "versioning/services.hpp"

#include "messaging/site_registry.hpp"
#include "utils/helpers.hpp"
#include "utils/logging.hpp"
#include "versioning/manifest.hpp"
#include "versioning/refresh.hpp"

namespace kestrane::versioning {

std::optional<std::string> process_manifest_request(const framework::http::Request& request,
                                                    const std::shared_ptr<spdlog::logger>& logger,
                                                    db::Database& d) {
    const std::string address =
        request.scheme() + "://" + request.host + utils::build_media_installers_path();
    // The port is dropped for this comparison only: "localhost:8080" is tested as "localhost", and
    // without a colon the whole host is kept.
    const std::string hostname = request.host.substr(0, request.host.find(':'));
    if (hostname == "localhost" || hostname == "127.0.0.1") return LOCALHOST_MANIFEST_ERROR;
    {
        // The block ends the lease before d goes on to the parser or the refresh.
        db::Database::Lease lease(d);
        messaging::SessionProvider sessions = [&lease]() -> soci::session& {
            return lease.session();
        };
        messaging::update_system_url(address, request.host, sessions);
    }
    const framework::http::UploadedFile* upload = nullptr;
    for (const auto& f : request.FILES)
        if (f.field_name == "ini") {
            upload = &f;
            break;
        }
    try {
        if (!upload) {
            run_manifest_thread(logger, d);
            return std::nullopt;
        }
        const auto text = get_manifest_contents(logger, upload->file_name, upload->data);
        // No text and empty text get the same answer, whether or not the upload was a zip.
        if (!text || text->empty()) return NO_MANIFEST_IN_ZIP;
        const bool zip = upload->file_name.ends_with(".zip");
        parse_manifest(logger, *text, zip ? std::optional<std::string>(address) : std::nullopt, d);
    } catch (...) {
        utils::LogException("processing manifest", logger);
        return MANIFEST_PROCESSING_ERROR;
    }
    return std::nullopt;
}

}  // namespace kestrane::versioning
