// The image and inspection-data endpoints of one camera (its profile image, its reference image
// taken from the live stream, its inspection comments and its inspection settings), and the
// rules every image stored for a camera follows: checked, converted to RGB, scaled down to fit
// 1920 x 1080 and kept as JPEG, one row per camera and image kind.
//
// The functions are safe to call from any request thread; the snapshot source is set at
// start-up (or by a test) before requests are served.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "camera/models.hpp"
#include "framework/http/request.hpp"
#include "framework/rest/router.hpp"
#include "server/models.hpp"

namespace kestrane::camera {

inline constexpr std::size_t MAX_INSPECTION_COMMENT_LENGTH = 300;
inline constexpr int STORED_IMAGE_MAX_WIDTH = 1920;
inline constexpr int STORED_IMAGE_MAX_HEIGHT = 1080;
inline constexpr int STORED_IMAGE_JPEG_QUALITY = 75;
// The setting that bounds the pixels of an image this system decodes, and its default.
inline constexpr const char* MAX_IMAGE_PIXELS_SETTING = "_KN_MAX_IMAGE_PIXELS";
inline constexpr long long DEFAULT_MAX_IMAGE_PIXELS = 50'000'000;
// The setting that bounds the bytes one decode may hold (3 per pixel, as images are decoded to
// RGB), and its default: the pixel bound's default at 3 bytes a pixel.
inline constexpr const char* MAX_IMAGE_DECODE_BYTES_SETTING = "_KN_MAX_IMAGE_DECODE_BYTES";
inline constexpr long long DEFAULT_MAX_IMAGE_DECODE_BYTES = 150'000'000;
// The setting of how many images this process decodes at once (1 to 64), and its default.
inline constexpr const char* IMAGE_DECODES_AT_ONCE_SETTING = "_KN_IMAGE_DECODES_AT_ONCE";
inline constexpr long long DEFAULT_IMAGE_DECODES_AT_ONCE = 4;
// The setting of how long a decode waits for a free slot, in seconds (0 to 600), and its
// default.
inline constexpr const char* IMAGE_DECODE_WAIT_SETTING = "_KN_IMAGE_DECODE_WAIT_SECONDS";
inline constexpr double DEFAULT_IMAGE_DECODE_WAIT_SECONDS = 5;
// The setting of how long the reference-image endpoint waits for a recorder's snapshot, in
// seconds (the importer is asked to wait as long for the recorder), and its default.
inline constexpr const char* REFERENCE_IMAGE_WAIT_SETTING = "_KN_REFERENCE_IMAGE_WAIT_SECONDS";
inline constexpr double DEFAULT_REFERENCE_IMAGE_WAIT_SECONDS = 10;

// A refusal of the image rules; what() is the text the endpoints show.
class ImageRuleError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// No decode slot came free within image_decode_wait_seconds(); the endpoints answer 503 with
// Retry-After.
class ImageDecodesBusy : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The pixel bound in force: the setting's value when it is a positive number, else the default.
// Read at every call.
long long max_image_pixels();
// The snapshot wait in force: the setting's value when it is from 0.1 to 600 s, else the
// default. Read at every call.
double reference_image_wait_seconds();
// The decoded-bytes bound in force: the setting's value when it is a positive number, else the
// default. Read at every call.
long long max_image_decode_bytes();
// The decodes allowed at once: the setting's value when it is from 1 to 64, else the default.
// Read at every acquisition.
int image_decodes_at_once();
// The longest wait for a decode slot: the setting's value when it is from 0 to 600 s, else the
// default. Read at every call.
double image_decode_wait_seconds();
// Called by every decode while it holds its slot, just before it decodes (an empty function
// for none); lets a test hold decodes in flight.
void set_image_decode_hook(std::function<void()> hook);

struct ImageSize {
    long long width = 0;
    long long height = 0;
};
// The width and height a PNG or JPEG file states in its header, read without decoding it;
// nothing for other data or a header that ends early.
std::optional<ImageSize> image_header_size(std::string_view bytes);

// The size an image of `size` is stored at: scaled down, keeping its aspect ratio, to fit
// within 1920 x 1080; never enlarged.
ImageSize fitted_size(ImageSize size);

// Checks `bytes` as an image and returns it as stored: RGB, fitted by bicubic resampling,
// JPEG of quality 75. Throws ImageRuleError "Invalid image data." for data that is no PNG or
// JPEG or does not decode, and "Image too large: W x H pixels, more than N." when the header
// states more pixels than max_image_pixels(), or "Image too large to decode: W x H pixels take
// B bytes, more than N." when the picture as decoded would take more than
// max_image_decode_bytes() (then nothing is decoded). A JPEG to be scaled down is decoded at
// 1/2, 1/4 or 1/8 of its size where that still covers the fitted size, W x H being that size. At
// most image_decodes_at_once() decodes run at once in this process; one that finds no slot free
// within image_decode_wait_seconds() throws ImageDecodesBusy.
db::Blob to_stored_jpeg(std::string_view bytes);

// An uploaded file as it is stored: its new path (a new UUID text and the file name's
// extension) and its data (to_stored_jpeg).
struct PreparedImage {
    std::string imagePath;
    db::Blob imageData;
};
// Checks `file` by the rules of create_camera_image and converts it, storing nothing. Throws
// ImageRuleError with the texts listed there (other than the camera's) and ImageDecodesBusy.
PreparedImage prepare_camera_image(const framework::http::UploadedFile& file);

// Stores an uploaded file as the camera's image of `kind`: the first row of that kind (lowest
// id) gets the new data and a new path (a new UUID text and the file name's extension), or a
// row is added when the camera has none. Returns the stored row. Throws ImageRuleError
// "Invalid camera object" for an unsaved camera, "Missing file extension in image_data name",
// "File extension too long" (when the path would not fit its column) and the texts of
// to_stored_jpeg; database errors propagate.
CameraImage create_camera_image(const Camera& camera, const framework::http::UploadedFile& file,
                                std::int64_t kind, db::Database& d = db::Database::get());
// The same for standard Base64 text, stored under a new UUID text without extension. Throws
// ImageRuleError "Invalid base64 data." and the texts of to_stored_jpeg.
CameraImage create_camera_image_from_bytes(const Camera& camera, const std::string& base64,
                                           std::int64_t kind,
                                           db::Database& d = db::Database::get());

// Where the reference-image endpoint gets a live snapshot: Base64 JPEG text, empty when none
// arrived. The default asks the importer that serves the camera's recorder, keeping the
// stream open and waiting up to reference_image_wait_seconds().
using SnapshotSource = std::function<std::string(const Camera&, const server::Server&)>;
// Replaces the snapshot source (an empty function restores the default).
void set_snapshot_source(SnapshotSource source);

// Declares the row scopes of what these endpoints read of this module: a camera's images,
// inspection records and inspection comments, each visible while its camera is. (The
// inspection settings belong to the inspection module, which declares theirs the same way.)
void declare_image_api_scopes();

// Registers the endpoints below "cameras/<camera slug>/": "profile/image/" (POST),
// "profile/<image path>/image/" (GET, DELETE), "reference/image/" (POST, route
// "camera-reference-image"), "inspections/comments/" (GET, POST) and "inspections/settings/"
// (GET, PATCH). Every one needs a logged-in user and finds the camera among the cameras that
// user may see.
void register_camera_image_api(framework::rest::ApiRouter& router);

}  // namespace kestrane::camera
