// The forms of the camera pages: the list-preference forms of the camera and inspection lists,
// and the forms of the camera edit page (the camera's form, which edits none of its fields, the
// set of its profile images and its supplemental text).
//
// The preference form declarations are plain values. A form set belongs to one request.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera/image_api.hpp"
#include "camera/models.hpp"
#include "camera/tables.hpp"
#include "framework/forms/forms.hpp"
#include "framework/http/request.hpp"
#include "framework/tables/tables.hpp"

namespace kestrane::camera {

namespace forms = kestrane::framework::forms;

// The camera list's preference form: the status multi-select offers the camera statuses in
// identifier order.
tables::PreferenceFormSpec CameraListPreferencesForm();
// The inspection list's preference form: the camera statuses and the inspection statuses
// (Good, Bad, Fixed, Not Inspected, Needs Review); no show switch of the status icon, and every
// other show switch a hidden field that stays true whatever is posted.
tables::PreferenceFormSpec CameraInspectionListPreferencesForm();

// The camera's own form on the edit page: no fields (the page changes the images and the
// supplemental text only).
forms::Form CameraUpdateForm();
// The form of one profile image: "image_file", an optional file labelled "Camera Image" whose
// input accepts images.
forms::Form CameraImageForm();

inline constexpr int MAX_CAMERA_IMAGE_FORMS = 3;

// The camera's profile images (kind Default) as a set of forms named "cameraimage_set-<i>-...":
// one form per stored image, lowest identifier first, then one blank form while there are
// fewer than MAX_CAMERA_IMAGE_FORMS. Each form carries the stored row's "id" and a "DELETE"
// switch; the management fields "cameraimage_set-TOTAL_FORMS" and "-INITIAL_FORMS" say how many
// forms a post holds.
class CameraImageFormSet {
  public:
    static constexpr const char* prefix = "cameraimage_set";

    explicit CameraImageFormSet(const Camera& camera);

    // Binds the set to a post: its fields and the files "cameraimage_set-<i>-image_file".
    void bind(const framework::http::Request& request);
    // Whether the bound post is acceptable: the management fields are whole numbers, no more
    // than MAX_CAMERA_IMAGE_FORMS forms, each stored form names one of the camera's profile
    // images, and each uploaded file passes the image rules (prepare_camera_image), converted
    // once here. False for an unbound set.
    bool is_valid();
    // Stores a valid post: a form marked for deletion removes its stored row, a form with a file
    // stores it (in its row, or a new profile image), a form without either changes nothing.
    // Throws std::logic_error when the set is not valid.
    void save();

    // The errors of the whole set, and each form's by field (for the log line).
    const std::vector<std::string>& non_form_errors() const { return non_form_errors_; }
    std::string errors_text();
    // "management_form" (its hidden inputs), "forms" (each {"form", "image" (the stored row's
    // id, path and data address, or null)}), "non_form_errors", "has_blank_form".
    nlohmann::json to_template();

  private:
    struct Entry {
        forms::Form form;
        std::optional<CameraImage> stored;
        std::optional<PreparedImage> upload;
        bool remove = false;
    };
    Entry make_entry(std::size_t index, std::optional<CameraImage> stored) const;

    Camera camera_;
    std::vector<CameraImage> images_;
    std::vector<Entry> entries_;
    std::vector<std::string> non_form_errors_;
    bool bound_ = false;
    bool checked_ = false;
    bool valid_ = false;
};

// The camera's supplemental record as a set of one form, "camerasupplemental-0-additionalData",
// with its management fields; no deletion.
class CameraSupplementalFormSet {
  public:
    static constexpr const char* prefix = "camerasupplemental";

    explicit CameraSupplementalFormSet(const Camera& camera);
    void bind(const framework::http::Request& request);
    bool is_valid();
    // Stores the text in the camera's supplemental record (made when the text is not empty).
    // Throws std::logic_error when the set is not valid.
    void save();
    std::string errors_text();
    nlohmann::json to_template();

  private:
    Camera camera_;
    std::optional<CameraSupplemental> stored_;
    forms::Form form_;
    std::vector<std::string> non_form_errors_;
    bool bound_ = false;
    bool checked_ = false;
    bool valid_ = false;
};

}  // namespace kestrane::camera
