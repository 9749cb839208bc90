// The four camera list-preference records generated from the camera list tables: every stored
// column with its kind, width, nulls, default and label.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "camera/models.hpp"
#include "camera/tables.hpp"

namespace kestrane::camera {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::FieldKind;

// Describes one boolean column. `name` is the list column without its prefix: check() looks for
// "show_" + name, so "ipaddr" stands for "show_ipaddr". `on` is the stored default and `label` the
// verbose name.
struct Flag {
    std::string name;
    bool on;
    std::string label;
};

// The order matters, because camera_list_flags() pairs these names with labels by position. The
// vector is built once and handed out by reference.
const std::vector<std::string>& metadata() {
    static const std::vector<std::string> m{
        "description", "address", "city",    "state", "postalCode", "country",       "location",
        "department",  "phone",   "contact", "email", "assetTag",   "additionalData"};
    return m;
}

// Sixteen columns are spelled out and the thirteen metadata columns are appended. The eight that
// are on here are the same eight that the test at the end expects a new user to see.
std::vector<Flag> camera_list_flags() {
    std::vector<Flag> f{{"status", true, "health status"},
                        {"name", true, "name"},
                        {"ipaddr", true, "address"},
                        {"server_name", true, "server name"},
                        {"server_group_name", false, "group name"},
                        {"mac", true, "MAC address"},
                        {"status_name", true, "status"},
                        {"model_name", false, "camera model"},
                        {"productVersions_name", false, "camera firmware"},
                        {"lastConnection", true, "last connection"},
                        {"lastRecordedVideo", true, "last recorded video"},
                        {"format", false, "format"},
                        {"framerate", false, "frame rate"},
                        {"lastMotion", false, "last motion"},
                        {"recordingMode", false, "recording mode"},
                        {"resolution", false, "resolution"}};
    // Must stay as long as metadata() and in the same order, since the loop below indexes both
    // with one counter. A name added there without a label here would read past the end.
    const std::vector<std::string> labels{
        "description", "address", "city",    "state", "postal code", "country",        "location",
        "department",  "phone",   "contact", "email", "asset tag",   "additional data"};
    // For i = 4 this appends {"metadata_postalCode", false, "postal code"}. Metadata columns start
    // hidden.
    for (std::size_t i = 0; i < metadata().size(); ++i)
        f.push_back({"metadata_" + metadata()[i], false, labels[i]});
    return f;
}

// Maps each column that is filtered by free text to the stored width of its filter. The date
// columns and "status_name" are absent because camera_list() gives them other kinds of filter, and
// "status" has no filter at all.
std::map<std::string, int> camera_list_text_filters() {
    std::map<std::string, int> f{{"name", 150},
                                 {"ipaddr", 100},
                                 {"server_name", 384},
                                 {"mac", 50},
                                 {"server_group_name", 128},
                                 {"productVersions_name", 150},
                                 {"model_name", 512},
                                 {"format", 150},
                                 {"framerate", 512},
                                 {"resolution", 150},
                                 {"recordingMode", 512}};
    for (const auto& m : metadata()) f["metadata_" + m] = 512;
    return f;
}

// Holds what one record must store beyond the five columns check() starts from. Names are bare
// list columns, and check() adds the prefixes and suffixes that turn them into stored column
// names.
struct Expected {
    std::vector<Flag> flags;
    std::map<std::string, int> text_filters;  // column -> width
    // Each name stands for four stored columns: start, end, duration and duration period.
    std::vector<std::string> time_filters;
    // Each name stands for one "_ms_filter" column, which holds a comma-separated list of whole
    // numbers.
    std::vector<std::string> ms_filters;
    std::string display_type;  // "" : none
};

Expected camera_list() {
    return {camera_list_flags(),
            camera_list_text_filters(),
            {"lastConnection", "lastRecordedVideo", "lastMotion"},
            {"status_name"},
            ""};
}

// Derived from the camera list, so a column added there is expected here too, but switched on.
Expected inspection_list() {
    Expected e = camera_list();
    // Iterates by reference so that the defaults change in `e` itself. The two inspection columns
    // appended afterwards carry their own default.
    for (auto& f : e.flags) f.on = true;
    e.flags.push_back({"camerainspection_created", true, "inspection time"});
    e.flags.push_back({"camerainspection_status", true, "inspection status"});
    e.time_filters.push_back("camerainspection_created");
    e.ms_filters.push_back("camerainspection_status");
    return e;
}

// `via` is the path from the listed row to its event: empty for events, "event_" for alerts, where
// "startTime" becomes "event_startTime". The id, comment count and action link belong to the row
// itself and take no prefix. An empty `via` also selects the display type's target model.
Expected event_list(const std::string& via) {
    return {{{"id", true, "ID"},
             {via + "startTime", true, "start time"},
             {via + "endTime", false, "end time"},
             {via + "server_name", true, "server"},
             {via + "server_group_name", false, "group"},
             {via + "details", false, "details"},
             {via + "ackUser_username", true, "acknowledged by"},
             {via + "ackTime", true, "acknowledgement time"},
             {"comment_count", true, "comment count"},
             {"action_link", true, "actions"},
             {via + "cameraEventType_name", true, "event type"},
             {via + "camera_name", true, "camera"},
             {via + "countInDuration", true, "event count"}},
            {{"id", 512},
             {via + "server_name", 384},
             {via + "server_group_name", 128},
             {via + "details", 512},
             {via + "camera_name", 150},
             {via + "cameraEventType_name", 384}},
            {via + "startTime", via + "endTime", via + "ackTime"},
            {},
            via.empty() ? "event.EventDisplayType" : "event.AlertDisplayType"};
}

// Compares in both directions. Every expected column is looked up and tested, and its name is
// collected on the way; at the end the collected names must equal the record's whole field set, so
// an unexpected column fails as well.
void check(const tables::ListPreferences& prefs, const std::string& table, const Expected& e) {
    const fdb::ModelMeta& m = prefs.meta();
    // Adds the model name to every failure below, since the same checks run for four records.
    SCOPED_TRACE(m.model_name);
    EXPECT_EQ(m.app_label, "camera");
    EXPECT_EQ(m.table, table);
    // Starts with the columns common to all four records. Of these, only "id" is not examined
    // below.
    std::set<std::string> expected{"id", "user", "name", "sort_field", "results_per_page"};
    // Notes the name before looking it up, so a column that is tested is also counted as expected
    // and no second list has to be maintained.
    auto field = [&](const std::string& n) -> const fdb::FieldMeta& {
        expected.insert(n);
        return m.field_or_throw(n);
    };
    EXPECT_EQ(field("name").options.max_length, 255);
    EXPECT_EQ(field("sort_field").options.max_length, 100);
    EXPECT_EQ(fdb::value_to_int(*field("results_per_page").options.default_value), 10);
    EXPECT_EQ(field("user").target, "organization.EnterpriseUser");
    EXPECT_EQ(field("user").on_delete, fdb::OnDelete::Cascade);
    for (const auto& f : e.flags) {
        const auto& x = field("show_" + f.name);
        EXPECT_EQ(x.kind, FieldKind::Bool) << f.name;
        EXPECT_EQ(fdb::value_to_bool(*x.options.default_value), f.on) << f.name;
        EXPECT_EQ(x.options.verbose_name, f.label) << f.name;
    }
    // An unused text filter is stored as an empty string, not as null, in contrast to the time
    // filters below.
    for (const auto& [column, width] : e.text_filters) {
        const auto& x = field(column + "_filter");
        EXPECT_EQ(x.kind, FieldKind::Char) << column;
        EXPECT_EQ(x.options.max_length, width) << column;
        EXPECT_FALSE(x.options.null) << column;
        EXPECT_EQ(fdb::value_to_string(*x.options.default_value), "") << column;
    }
    // For "lastMotion" the four names are lastMotion_start_filter, lastMotion_end_filter,
    // lastMotion_duration_filter and lastMotion_duration_period_filter. All of them allow null.
    for (const auto& column : e.time_filters) {
        for (const char* end : {"_start_filter", "_end_filter"}) {
            const auto& x = field(column + end);
            EXPECT_EQ(x.kind, FieldKind::DateTime) << column;
            EXPECT_TRUE(x.options.null) << column;
        }
        const auto& duration = field(column + "_duration_filter");
        EXPECT_EQ(duration.kind, FieldKind::Int32) << column;
        EXPECT_TRUE(duration.options.null) << column;
        const auto& period = field(column + "_duration_period_filter");
        EXPECT_EQ(period.options.max_length, 32) << column;
        EXPECT_TRUE(period.options.null) << column;
    }
    for (const auto& column : e.ms_filters) {
        const auto& x = field(column + "_ms_filter");
        EXPECT_EQ(x.options.max_length, 128) << column;
        EXPECT_TRUE(x.options.null) << column;
        EXPECT_TRUE(fdb::is_null(*x.options.default_value)) << column;
        // A check that returns nullopt accepts the value. Negative numbers and the empty string
        // count as valid.
        for (const char* good : {"1", "3,-2,10", ""})
            EXPECT_EQ(x.check(fdb::Value(std::string(good))), std::nullopt) << good;
        // Rejected are empty items, spaces, letters, and a minus sign anywhere but once in front
        // of a number.
        for (const char* bad : {"1,,2", "1, 2", ",1", "1,", "a", "--1", "1-2"})
            EXPECT_EQ(x.check(fdb::Value(std::string(bad))),
                      std::optional<std::string>("Enter only digits separated by commas."))
                << bad;
    }
    // Only the event and alert lists name a display type, so the two camera lists skip this. If
    // they stored the column anyway, the comparison of names below would fail.
    if (!e.display_type.empty()) {
        const auto& x = field("display_type");
        EXPECT_EQ(x.target, e.display_type);
        EXPECT_FALSE(x.options.null);
        EXPECT_EQ(x.on_delete, fdb::OnDelete::Cascade);
        EXPECT_EQ(fdb::value_to_int(*x.options.default_value), 1);
    }
    std::set<std::string> names;
    for (const auto& f : m.fields) names.insert(f.name);
    EXPECT_EQ(names, expected) << "columns beyond or short of the list's";
}

TEST(CameraListPreferenceRecords, StoreExactlyTheListColumnsWithTheirDefaultsAndLabels) {
    // Registration runs ahead of the lookups in the model registry further down.
    register_list_preferences();
    check(*CameraListPreferences(), "camera_cameralistpreferences", camera_list());
    check(*CameraInspectionListPreferences(), "camera_camerainspectionlistpreferences",
          inspection_list());
    check(*CameraEventListPreferences(), "camera_cameraeventlistpreferences", event_list(""));
    check(*CameraAlertListPreferences(), "camera_cameraalertlistpreferences", event_list("event_"));
    // The records are models of the camera application, found by name.
    for (const char* name :
         {"camera.CameraListPreferences", "camera.CameraInspectionListPreferences",
          "camera.CameraEventListPreferences", "camera.CameraAlertListPreferences"})
        EXPECT_NE(fdb::ModelRegistry::instance().find(name), nullptr) << name;
    // The camera list shows its eight columns to a new user.
    std::vector<std::string> shown;
    // Collects names in table order, and the vector comparison below is sensitive to order, so
    // moving a column in the table fails here even when its default is unchanged.
    for (const auto& c : CameraListPreferences()->table().columns)
        if (CameraListPreferences()->table().shown_by_default(c.name)) shown.push_back(c.name);
    EXPECT_EQ(shown,
              (std::vector<std::string>{"status", "name", "ipaddr", "server_name", "mac",
                                        "status_name", "lastConnection", "lastRecordedVideo"}));
}

}  // namespace
}  // namespace kestrane::camera
