// The image page: shows a picture passed to it as Base64 text.
#pragma once

#include <optional>
#include <string>

#include "framework/http/application.hpp"

namespace kestrane::image {

// The data URI of `img_data` when it is Base64 text (standard alphabet, padded, blanks read as
// "+"), optionally after "data:image/png;base64," or "data:image/jpeg;base64,"; text without a
// prefix is shown as JPEG. Nothing for anything else.
std::optional<std::string> image_data_uri(const std::string& img_data);

// display_image: GET "display-image/?img_data=...". Missing or empty: 400 "No image data
// provided.". Text that is no Base64 picture: 400 "Invalid image data.". Otherwise the template
// display_image.html under a policy that allows no script and no outside resource. Reads no
// database and needs no login.
framework::http::Response display_image(const framework::http::Application& app,
                                        framework::http::Request& request);

// Adds the page to the site's root routes.
void install_pages(framework::http::Application& app);

}  // namespace kestrane::image
