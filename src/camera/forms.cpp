/*
 * Builds the forms of the camera pages and turns the edit page's posts into stored rows. Both form
 * sets read the camera's stored rows when constructed, take the post in bind, judge it in is_valid
 * and write it in save, which throws unless the post was valid. The verdict is cached until the
 * next bind, and the templates and error texts run the same check first so that they show its
 * errors. Decoding of uploaded pictures happens in bind, so save only writes results that are
 * already prepared.
 */
#include "camera/forms.hpp"

#include <algorithm>
#include <stdexcept>

#include "camera/static_data.hpp"
#include "framework/templates/value.hpp"
#include "image/models.hpp"

namespace kestrane::camera {

namespace http = kestrane::framework::http;
using json = nlohmann::json;

namespace {

// The inspection statuses in identifier order (their table is the inspection module's, which
// lies above this one).
const std::vector<forms::Choice>& inspection_status_choices() {
    // The numbers are written out here, so a status added to that table is not offered by the
    // filter until it is added to this list too.
    static const std::vector<forms::Choice> c{
        {1, "Good"}, {2, "Bad"}, {3, "Fixed"}, {4, "Not Inspected"}, {5, "Needs Review"}};
    return c;
}

// Sorts by identifier instead of relying on the order in which the enumeration hands out its
// values. The comparison reads the choice values as integers, so they must stay numeric.
std::vector<forms::Choice> camera_status_choices() {
    std::vector<forms::Choice> out;
    for (const auto& s : CameraStatuses().values()) out.push_back({s.id, s.name});
    std::sort(out.begin(), out.end(), [](const forms::Choice& a, const forms::Choice& b) {
        return a.value.get<std::int64_t>() < b.value.get<std::int64_t>();
    });
    return out;
}

// An uploaded file's input: the file itself arrives apart from the form's fields.
class ImageFileField : public forms::Field {
  public:
    ImageFileField() {
        // A form without a file must still pass, because it may just keep or delete its stored
        // image.
        required = false;
        label = "Camera Image";
    }
    std::string type_name() const override { return "FileField"; }
    // The value argument is ignored, since a browser does not let a page preset a file input.
    // Names, ids and extra attributes are escaped because the string is built by hand.
    std::string render(const std::string& name, const std::string& id, const forms::Value&,
                       const std::map<std::string, std::string>& extra_attrs = {}) const override {
        std::string out = "<input type=\"file\" name=\"" + framework::templates::escape_html(name) +
                          "\" accept=\"image/*\"";
        if (!id.empty()) out += " id=\"" + framework::templates::escape_html(id) + "\"";
        for (const auto& [k, v] : extra_attrs)
            out += " " + framework::templates::escape_html(k) + "=\"" +
                   framework::templates::escape_html(v) + "\"";
        return out + ">";
    }

  protected:
    // Text posted under the file's name is no file.
    forms::Value to_value(const std::vector<std::string>&) const override { return nullptr; }
};

// Accepts plain digits only, at most nine of them, so the conversion cannot overflow. "12" gives
// 12, while an absent or empty text, "-1", " 3" and "1234567890" give no number.
std::optional<long long> whole_number(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 9) return std::nullopt;
    for (char c : *text)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(*text);
}

// Writes the four hidden management inputs. The names are not escaped here and the callers mark
// the result as finished markup, so the prefix must be a plain constant. For "camerasupplemental"
// the first input is named "camerasupplemental-TOTAL_FORMS" and its id is the same text after
// "id_".
std::string management_form(const std::string& prefix, std::size_t total, std::size_t initial,
                            int max) {
    auto input = [&](const std::string& name, long long value) {
        const std::string full = prefix + "-" + name;
        return "<input type=\"hidden\" name=\"" + full + "\" value=\"" + std::to_string(value) +
               "\" id=\"id_" + full + "\">";
    };
    return input("TOTAL_FORMS", static_cast<long long>(total)) +
           input("INITIAL_FORMS", static_cast<long long>(initial)) + input("MIN_NUM_FORMS", 0) +
           input("MAX_NUM_FORMS", max);
}

const char* kManagementError = "ManagementForm data is missing or has been tampered with.";

forms::Data posted_fields(const http::Request& request) {
    return forms::Data(request.POST.items().begin(), request.POST.items().end());
}

// Flattens a form's errors to one line, such as "id: first message; image_file: second message". A
// form without errors gives an empty string, which the callers use to skip it.
std::string joined_errors(forms::Form& form) {
    std::string out;
    for (const auto& [field, messages] : form.errors())
        for (const auto& m : messages) out += (out.empty() ? "" : "; ") + field + ": " + m;
    return out;
}

}  // namespace

tables::PreferenceFormSpec CameraListPreferencesForm() {
    return tables::BaseListPreferencesForm(
        {{"STATUS_NAME_MS_FILTER_CHOICES", camera_status_choices()}});
}

tables::PreferenceFormSpec CameraInspectionListPreferencesForm() {
    auto spec = tables::BaseListPreferencesForm(
        {{"STATUS_NAME_MS_FILTER_CHOICES", camera_status_choices()},
         {"CAMERAINSPECTION_STATUS_MS_FILTER_CHOICES", inspection_status_choices()}});
    spec.prepare = [](forms::Form& form) {
        // Removed before the names are collected, or the loop below would bring it back as a
        // hidden field.
        form.remove("show_status");
        std::vector<std::string> shown;
        // The names are gathered first because removing and adding fields while walking the form's
        // field list would change the list being iterated.
        for (const auto& [name, field] : form.fields())
            if (name.rfind("show_", 0) == 0) shown.push_back(name);
        for (const auto& name : shown) {
            auto fixed = std::make_shared<forms::BooleanField>();
            fixed->widget = forms::Widget::Hidden;
            fixed->initial = true;
            // The label has to be copied before the old field is removed under the same name.
            fixed->label = form.field(name)->label;
            form.remove(name);
            form.add(name, fixed);
            form.initial[name] = true;
            // The cleaning step ignores what was posted and returns true, so a missing or altered
            // hidden input cannot switch a column off.
            form.clean_field(name, [](forms::Form&, const forms::Value&) { return true; });
        }
    };
    return spec;
}

forms::Form CameraUpdateForm() {
    return forms::Form();
}

forms::Form CameraImageForm() {
    forms::Form form;
    form.add("image_file", std::make_shared<ImageFileField>());
    return form;
}

// ---- profile images ----

CameraImageFormSet::CameraImageFormSet(const Camera& camera) : camera_(camera) {
    // Ordered by identifier so that the form numbers follow a fixed order. The list is kept after
    // construction because bind checks the posted ids against it.
    images_ = db::objects<CameraImage>()
                  .filter("camera", db::Value(camera.id))
                  .filter("dataType", db::Value(image::IMAGE_TYPE_DEFAULT))
                  .order_by({"id"})
                  .all();
    for (std::size_t i = 0; i < images_.size(); ++i) entries_.push_back(make_entry(i, images_[i]));
    // Two stored images give forms 0 and 1 plus a blank form 2; three stored images give no blank
    // form.
    if (images_.size() < static_cast<std::size_t>(MAX_CAMERA_IMAGE_FORMS))
        entries_.push_back(make_entry(images_.size(), std::nullopt));
}

// Used for the page and for the post alike, so the field names agree: index 1 gives the prefix
// "cameraimage_set-1". The initializer of the entry follows the order of its members.
CameraImageFormSet::Entry CameraImageFormSet::make_entry(std::size_t index,
                                                         std::optional<CameraImage> stored) const {
    Entry e{CameraImageForm(), std::move(stored), std::nullopt, false};
    e.form.prefix = std::string(prefix) + "-" + std::to_string(index);
    auto id = std::make_shared<forms::IntegerField>();
    id->widget = forms::Widget::Hidden;
    // A blank form has no row to name, so a missing id must not be an error here; bind demands it
    // for the stored forms.
    id->required = false;
    e.form.add("id", id);
    auto remove = std::make_shared<forms::BooleanField>();
    remove->label = "Delete";
    e.form.add("DELETE", remove);
    if (e.stored) e.form.initial["id"] = e.stored->id;
    return e;
}

// Throws away the entries made for display and builds new ones from the post. When the management
// fields are refused it returns with no entries, and the non-form error alone makes the set
// invalid.
void CameraImageFormSet::bind(const http::Request& request) {
    bound_ = true;
    checked_ = false;
    entries_.clear();
    non_form_errors_.clear();
    const std::string p = prefix;
    const auto total = whole_number(request.POST.get(p + "-TOTAL_FORMS"));
    const auto initial = whole_number(request.POST.get(p + "-INITIAL_FORMS"));
    if (!total || !initial || *initial > *total) {
        non_form_errors_.push_back(kManagementError);
        return;
    }
    // Checked before the loop, so the posted count cannot make it build more forms than the page
    // allows.
    if (*total > MAX_CAMERA_IMAGE_FORMS) {
        non_form_errors_.push_back("Please submit at most " +
                                   std::to_string(MAX_CAMERA_IMAGE_FORMS) + " forms.");
        return;
    }
    const forms::Data data = posted_fields(request);
    for (long long i = 0; i < *total; ++i) {
        Entry e = make_entry(static_cast<std::size_t>(i), std::nullopt);
        e.form.bind(data);
        // The first INITIAL_FORMS forms stand for stored rows and the rest for new ones. With a
        // total of 3 and an initial count of 2, forms 0 and 1 must name an image of this camera
        // and form 2 starts without a row.
        if (i < *initial) {
            // A stored form names its row, which must be one of the camera's profile images.
            const auto id = whole_number(request.POST.get(e.form.html_name("id")));
            for (const auto& image : images_)
                if (id && image.id == *id) e.stored = image;
            if (!e.stored) {
                // The form's own check runs first, so the error is added to a finished result.
                e.form.is_valid();
                e.form.add_error("id",
                                 "Select a valid choice. That choice is not one of the "
                                 "available choices.");
            }
        }
        entries_.push_back(std::move(e));
    }
    for (const auto& file : request.FILES) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Entry& e = entries_[i];
            // Browsers send an empty part for a file input left blank, so empty data counts as no
            // file.
            if (file.field_name != e.form.html_name("image_file") || file.data.empty()) continue;
            // Decoding is costly, so a form that has already failed or is marked for deletion is
            // passed over.
            if (!e.form.is_valid()) continue;
            if (e.form.cleaned_data().value("DELETE", false)) continue;
            try {
                // The converted picture is kept in the entry for save. A broken rule or a lack of
                // decode slots becomes an error of the field instead of leaving bind as an
                // exception.
                e.upload = prepare_camera_image(file);
            } catch (const ImageRuleError& err) {
                e.form.add_error("image_file", err.what());
            } catch (const ImageDecodesBusy&) {
                e.form.add_error("image_file", "The server is busy; please try again.");
            }
        }
    }
}

// Goes through all the forms even after one has failed, so that each collects its errors. It also
// sets the removal flags that save reads, which is why save must call it first.
bool CameraImageFormSet::is_valid() {
    if (!bound_) return false;
    if (checked_) return valid_;
    checked_ = true;
    valid_ = non_form_errors_.empty();
    for (auto& e : entries_) {
        if (!e.form.is_valid()) {
            valid_ = false;
            continue;
        }
        e.remove = e.form.cleaned_data().value("DELETE", false);
    }
    return valid_;
}

void CameraImageFormSet::save() {
    if (!is_valid()) throw std::logic_error("the image forms are not valid");
    // One transaction for all forms: if one write throws, the deletions and images before it are
    // undone as well.
    db::atomic([&] {
        for (auto& e : entries_) {
            // Deletion is looked at before the upload. A blank form marked for deletion has no row
            // and does nothing.
            if (e.remove) {
                if (e.stored)
                    db::objects<CameraImage>().filter("id", db::Value(e.stored->id)).remove();
                continue;
            }
            if (!e.upload) continue;
            CameraImage row;
            if (e.stored) {
                // Starting from the stored row keeps its id, so the new picture replaces the old
                // one in place. The path changes with it, so the image is no longer found under
                // its former path.
                row = *e.stored;
            } else {
                row.camera_id = camera_.id;
                row.dataType_id = image::IMAGE_TYPE_DEFAULT;
            }
            row.imagePath = e.upload->imagePath;
            row.imageData = e.upload->imageData;
            db::save(row);
        }
    });
}

// Puts the form number before each form's errors, as in "0: image_file: File extension too long".
// With no errors the text is "none", which is also what an unbound set with clean forms gives.
std::string CameraImageFormSet::errors_text() {
    is_valid();
    std::string out;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const std::string text = joined_errors(entries_[i].form);
        if (!text.empty()) out += (out.empty() ? "" : "; ") + std::to_string(i) + ": " + text;
    }
    for (const auto& m : non_form_errors_) out += (out.empty() ? "" : "; ") + m;
    return out.empty() ? "none" : out;
}

json CameraImageFormSet::to_template() {
    // Checked only when bound, so that a freshly opened page shows no errors.
    if (bound_) is_valid();
    json list = json::array();
    std::size_t initial = 0;
    bool blank = false;
    for (auto& e : entries_) {
        json image = nullptr;
        if (e.stored) {
            ++initial;
            image = {{"id", e.stored->id}, {"imagePath", e.stored->imagePath}};
        } else {
            blank = true;
        }
        list.push_back({{"form", e.form.to_template()}, {"image", image}});
    }
    return {{"management_form", framework::templates::safe(management_form(
                                    prefix, entries_.size(), initial, MAX_CAMERA_IMAGE_FORMS))},
            {"forms", list},
            {"non_form_errors", non_form_errors_},
            {"has_blank_form", blank}};
}

// ---- supplemental text ----

CameraSupplementalFormSet::CameraSupplementalFormSet(const Camera& camera) : camera_(camera) {
    stored_ = db::objects<CameraSupplemental>().filter("camera", db::Value(camera.id)).first();
    form_.prefix = std::string(prefix) + "-0";
    auto text = std::make_shared<forms::CharField>();
    text->widget = forms::Widget::Textarea;
    text->required = false;
    // Keeps leading and trailing spaces and line breaks as they were typed.
    text->strip = false;
    text->label = "Additional data";
    form_.add("additionalData", text);
    if (stored_) form_.initial["additionalData"] = stored_->additionalData;
}

void CameraSupplementalFormSet::bind(const http::Request& request) {
    bound_ = true;
    checked_ = false;
    non_form_errors_.clear();
    const std::string p = prefix;
    const auto total = whole_number(request.POST.get(p + "-TOTAL_FORMS"));
    const auto initial = whole_number(request.POST.get(p + "-INITIAL_FORMS"));
    if (!total || !initial || *initial > *total)
        non_form_errors_.push_back(kManagementError);
    else if (*total > 1)
        non_form_errors_.push_back("Please submit at most 1 form.");
    // Bound even when the management fields are refused; the non-form error is enough to keep the
    // set from being saved.
    form_.bind(posted_fields(request));
}

bool CameraSupplementalFormSet::is_valid() {
    if (!bound_) return false;
    if (!checked_) {
        checked_ = true;
        // The form is checked first in the condition, so its field errors are collected even when
        // a non-form error has already decided the result.
        valid_ = form_.is_valid() && non_form_errors_.empty();
    }
    return valid_;
}

void CameraSupplementalFormSet::save() {
    if (!is_valid()) throw std::logic_error("the supplemental form is not valid");
    const auto& clean = form_.cleaned_data()["additionalData"];
    const std::string text = clean.is_string() ? clean.get<std::string>() : "";
    // An existing record is updated even to an empty text, so clearing the field empties the
    // record and does not delete it. Without a record, an empty text creates nothing.
    if (stored_) {
        db::objects<CameraSupplemental>()
            .filter("camera", db::Value(camera_.id))
            .update({{"additionalData", db::Value(text)}});
    } else if (!text.empty()) {
        CameraSupplemental row;
        row.camera_id = camera_.id;
        row.additionalData = text;
        db::save(row);
    }
}

std::string CameraSupplementalFormSet::errors_text() {
    is_valid();
    std::string out = bound_ ? joined_errors(form_) : "";
    for (const auto& m : non_form_errors_) out += (out.empty() ? "" : "; ") + m;
    return out.empty() ? "none" : out;
}

json CameraSupplementalFormSet::to_template() {
    if (bound_) is_valid();
    // The set always states one form; the initial count is 1 only if the camera had a record when
    // the set was constructed.
    return {{"management_form",
             framework::templates::safe(management_form(prefix, 1, stored_ ? 1 : 0, 1))},
            {"forms", json::array({{{"form", form_.to_template()}}})},
            {"non_form_errors", non_form_errors_}};
}

}  // namespace kestrane::camera
