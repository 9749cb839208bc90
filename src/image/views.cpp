/*
 * Turns the img_data query parameter into a data URI and renders it in a page. The text goes from
 * display_image to image_data_uri, which strips a known prefix, restores plus signs, has is_base64
 * check the rest and then puts the prefix back. The picture bytes themselves are not decoded.
 */
#include "image/views.hpp"

namespace kestrane::image {

namespace http = framework::http;

namespace {

const char* const kPrefixes[] = {"data:image/png;base64,", "data:image/jpeg;base64,"};
// Only the picture itself may load: no script, style sheet, frame or form target.
const char* const kPolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'self'";

bool is_base64(const std::string& s) {
    if (s.empty() || s.size() % 4 != 0) return false;
    // At most two trailing "=" count as padding: "ab==" leaves "ab" to check, while "a===" leaves
    // "a=" and fails on the remaining sign.
    std::size_t pad = 0;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    for (std::size_t i = 0; i + pad < s.size(); ++i) {
        char c = s[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> image_data_uri(const std::string& img_data) {
    std::string prefix = "data:image/jpeg;base64,";
    std::string body = img_data;
    for (const char* p : kPrefixes) {
        std::string candidate(p);
        // Matches at the start only and by exact case; any other prefix stays in the body and
        // fails there on its ":".
        if (body.rfind(candidate, 0) == 0) {
            prefix = candidate;
            body = body.substr(candidate.size());
            break;
        }
    }
    // A "+" sent unescaped in a query string arrives as a blank.
    for (char& c : body)
        if (c == ' ') c = '+';
    // An input that was nothing but a prefix has an empty body by now and is refused here.
    if (!is_base64(body)) return std::nullopt;
    return prefix + body;
}

http::Response display_image(const http::Application& app, http::Request& request) {
    const std::string img_data = request.GET.get_or("img_data", "");
    if (img_data.empty()) return http::Response::text("No image data provided.", 400);
    auto uri = image_data_uri(img_data);
    if (!uri) return http::Response::text("Invalid image data.", 400);
    http::Response r = http::Response::html(app.render_to_string(
        request, "display_image.html", {{"img_data", img_data}, {"img_src", *uri}}));
    r.set_header("Content-Security-Policy", kPolicy);
    return r;
}

void install_pages(http::Application& app) {
    // The route keeps a plain pointer, so the application must outlive the handler.
    const http::Application* site = &app;
    app.router().add(
        "display-image/", [site](http::Request& request) { return display_image(*site, request); },
        "display_image");
}

}  // namespace kestrane::image
