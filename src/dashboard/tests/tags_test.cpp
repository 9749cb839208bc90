// The page tag libraries' filters and tags, rendered through the template engine as pages use
// them.
#include <gmock/gmock.h>

#include "dashboard/tags.hpp"
#include "framework/forms/form_tags.hpp"
#include "organization/models.hpp"

namespace kestrane::dashboard {
namespace {

using templates::Value;
using ::testing::HasSubstr;
using ::testing::Not;

class TagsTest : public ::testing::Test {
  protected:
    TagsTest() : engine_(templates::EngineOptions{.dirs = {KN_DEFAULT_TEMPLATE_DIR}}) {
        add_tag_libraries(engine_);
        engine_.add_library("form_extras", framework::forms::form_library());
    }
    std::string render(const std::string& source, const Value& vars = Value::object()) {
        return engine_.from_string(source)->render(vars);
    }
    templates::Engine engine_;
};

TEST_F(TagsTest, FormatDurationWritesWholeSecondsOrUnknown) {
    struct Case {
        Value value;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{{0, "Unknown"},
                                           {nullptr, "Unknown"},
                                           {"", "Unknown"},
                                           {90061, "1 day, 1 hour, 1 minute, 1 second"},
                                           {"90061", "1 day, 1 hour, 1 minute, 1 second"},
                                           {61.7, "1 minute, 1 second"},
                                           {1209600, "2 weeks"},
                                           {7260, "2 hours, 1 minute"}})
        EXPECT_EQ(render("{% load common_utils %}{{ d|format_duration }}", {{"d", c.value}}),
                  c.text)
            << c.value.dump();
}

TEST_F(TagsTest, ValueHelpers) {
    const Value vars = {{"items", {"a", "b", "c"}}, {"map", {{"k", "v"}}}, {"n", 7}};
    struct Case {
        std::string source, text;
    };
    for (const Case& c : std::vector<Case>{
             {"{{ items|previous_item:0 }}", "c"},
             {"{{ items|previous_item:2 }}", "b"},
             {"{{ items|previous_item:9 }}", ""},
             {"{{ items|previous_item:'x' }}", ""},
             {"{{ items|next_item:0 }}", "b"},
             {"{{ items|next_item:2 }}", ""},
             {"{{ items|next_item:'x' }}", ""},
             {"{{ map|get_item:'k' }}", "v"},
             {"{{ map|get_item:'missing' }}", ""},
             {"{{ n|concatenate:'px' }}", "7px"},
             {"{{ map|object_class_name }} {{ items|object_class_name }}", "dict list"},
         })
        EXPECT_EQ(render("{% load list_extras common_utils base_extras %}" + c.source, vars),
                  c.text)
            << c.source;
}

TEST_F(TagsTest, StatusMarkupFollowsTheFirstFlagSet) {
    struct Case {
        Value status;
        std::string plain, server;
    };
    const std::string stack =
        "<span class=\"icon-stack\"><i class=\"icon-server status "
        "icon-stack-1x\"></i><i class=\"";
    for (const Case& c : std::vector<Case>{
             {{{"isError", 1}, {"isWarning", 1}},
              "<i class=\"status icon-error-circle error\"></i>",
              stack + "icon-error-circle error badge icon-stack-2x\"></i></span>"},
             {{{"isError", 0}, {"isWarning", 1}, {"isDetached", 1}},
              "<i class=\"status icon-warning-circle warning\"></i>",
              stack + "icon-warning-circle warning badge icon-stack-2x\"></i></span>"},
             {{{"isDetached", true}},
              "<i class=\"status icon-minus-circle disabled\"></i>",
              stack + "icon-minus-circle disabled badge icon-stack-2x\"></i></span>"},
             {{{"isError", 0}},
              "<i class=\"status icon-success-circle success\"></i>",
              stack + "icon-check-circle success badge icon-stack-2x\"></i></span>"}}) {
        const Value vars = {{"s", c.status}};
        EXPECT_EQ(render("{% load list_extras %}{{ s|get_status_icon }}", vars), c.plain);
        EXPECT_EQ(render("{% load list_extras %}{{ s|get_server_status_icon }}", vars), c.server);
    }
    EXPECT_THAT(render("{% load list_extras %}{{ s|get_camera_status_icon }}", {{"s", {}}}),
                HasSubstr("<i class=\"icon-video-cam status icon-stack-1x\">"));
    EXPECT_THAT(render("{% load list_extras %}{{ s|get_webservice_status_icon }}", {{"s", {}}}),
                HasSubstr("<i class=\"icon-webservice status icon-stack-1x\">"));
}

TEST_F(TagsTest, EventMarkupShowsEndAndAcknowledgement) {
    struct Case {
        Value event;
        std::string first, second;
    };
    for (const Case& c :
         std::vector<Case>{{{{"endTime", nullptr}, {"ackTime", nullptr}},
                            "icon-event-open",
                            "icon-warning-circle unacknowledged"},
                           {{{"endTime", "2026-01-01 10:00:00"}, {"ackTime", nullptr}},
                            "icon-event-closed",
                            "icon-warning-circle unacknowledged"},
                           {{{"endTime", ""}, {"ackTime", "2026-01-01 10:00:00"}},
                            "icon-event-open",
                            "icon-check-circle acknowledged"}})
        EXPECT_EQ(render("{% load list_extras %}{{ e|get_event_status_icon }}", {{"e", c.event}}),
                  "<span class=\"icon-stack\"><i class=\"" + c.first +
                      " status icon-stack-1x\"></i><i class=\"" + c.second +
                      " badge icon-stack-2x\"></i></span>");
}

TEST_F(TagsTest, InspectionColours) {
    struct Case {
        Value id;
        std::string border;
    };
    for (const Case& c : std::vector<Case>{{nullptr, "warning-status-border"},
                                           {4, "warning-status-border"},
                                           {2, "bad-status-border"},
                                           {1, "good-status-border"},
                                           {3, "good-status-border"},
                                           {5, ""},
                                           {"2", "bad-status-border"}})
        EXPECT_EQ(
            render("{% load inspection_extras %}{{ s|get_status_border_color }}", {{"s", c.id}}),
            c.border)
            << c.id.dump();
    struct Colour {
        Value status;
        std::string css;
    };
    for (const Colour& c : std::vector<Colour>{{{{"isError", 1}, {"isWarning", 1}}, "bad-status"},
                                               {{{"isError", 0}, {"isWarning", 0}}, "good-status"},
                                               {{{"isWarning", 1}}, ""}})
        EXPECT_EQ(render("{% load inspection_extras %}{{ s|get_status_color }}", {{"s", c.status}}),
                  c.css);
    const std::string button = render("{% load inspection_extras %}{% render_status_button s %}",
                                      {{"s", {{"id", 2}, {"name", "Bad"}, {"isError", 1}}}});
    EXPECT_THAT(button, HasSubstr("id=\"id_2\""));
    EXPECT_THAT(button, HasSubstr("bad-status"));
    EXPECT_THAT(button, HasSubstr(">Bad<"));
}

TEST_F(TagsTest, CaptureasStoresTheBlockAndNeedsAName) {
    EXPECT_EQ(render("{% load detail_extras %}{% captureas v %}hi {{ name }}{% endcaptureas %}"
                     "[{{ v }}]",
                     {{"name", "<b>"}}),
              "[hi &lt;b&gt;]");
    try {
        render("{% load detail_extras %}{% captureas %}x{% endcaptureas %}");
        FAIL() << "compiled without a name";
    } catch (const templates::TemplateError& e) {
        EXPECT_THAT(e.what(), HasSubstr(CAPTUREAS_NAME_ERROR));
    }
}

TEST_F(TagsTest, DetailFieldsAndHeaders) {
    EXPECT_THAT(render("{% load detail_extras %}{% render_field_with_ellipsis v 'serial number' %}",
                       {{"v", ""}}),
                HasSubstr("text-truncate\">-</div>"));
    EXPECT_THAT(render("{% load detail_extras %}{% render_field_with_value v 'serial NUMBER' %}",
                       {{"v", "X1"}}),
                HasSubstr(">Serial Number<"));
    EXPECT_THAT(render("{% load detail_extras %}"
                       "{% render_field_external_url o 'address' 'web page' o.address %}",
                       {{"o", {{"address", "10.0.0.5"}}}}),
                HasSubstr("href=\"http://10.0.0.5\""));
    const std::string header = render(
        "{% load table_extras %}{% render_table_header 'Servers' 'stage' 1 5 9 '/x/' True %}");
    EXPECT_THAT(header, HasSubstr("1 to 5 of 9"));
    EXPECT_THAT(header, HasSubstr("href=\"/x/\""));
    EXPECT_THAT(header, HasSubstr("chart-toggle"));
    EXPECT_THAT(render("{% load list_extras %}{% render_list_title 'Users' '/edit/' 'a=1' %}"),
                HasSubstr("href=\"/edit/?a=1\""));
}

TEST_F(TagsTest, DetailFieldsOfAnObjectShowItsVerboseNamesAndRelationLinks) {
    const std::string group_model = organization::EnterpriseGroup::meta().key();
    const Value vars = {
        // A plain object of values naming its model.
        {"group",
         {{"_model", group_model},
          {"name", "Branch"},
          {"autoSyncManaged", "Yes"},
          {"lft", 3},
          {"parent", {{"name", "Root"}, {"url", "/group/1/"}}}}},
        // The record context of the model pages.
        {"record",
         {{"fields",
           {{{"name", "serial"}, {"label", "Serial NUMBER"}, {"value", "X1"}},
            {{"name", "site"}, {"label", "Site"}, {"value", "North"}, {"url", "/site/4/"}}}}}},
        // A plain object without a model.
        {"plain", {{"ip_address", "10.0.0.5"}}}};
    struct Case {
        std::string source, label, field, url;
    };
    for (const Case& c : std::vector<Case>{
             {"{% render_field group 'name' %}", "Name", "Branch", ""},
             {"{% render_field group 'autoSyncManaged' %}",
              "Automatically Synchronise Managed Users", "Yes", ""},
             {"{% render_field group 'lft' %}", "Lft", "3", ""},
             {"{% render_field group 'parent' %}", "Parent", "Root", "/group/1/"},
             {"{% render_field record 'serial' %}", "Serial Number", "X1", ""},
             {"{% render_field record 'site' %}", "Site", "North", "/site/4/"},
             {"{% render_field plain 'ip_address' %}", "Ip Address", "10.0.0.5", ""},
             {"{% render_field_with_label group 'parent' 'parent GROUP' %}", "Parent Group", "Root",
              "/group/1/"},
             {"{% render_field_with_label record 'serial' 'device serial' %}", "Device Serial",
              "X1", ""},
         }) {
        const std::string out = render("{% load detail_extras %}" + c.source, vars);
        EXPECT_THAT(out, HasSubstr("text-secondary\">" + c.label + "</div>")) << c.source;
        if (c.url.empty()) {
            EXPECT_THAT(out, HasSubstr("detail-value\">" + c.field + "</div>")) << c.source;
            EXPECT_THAT(out, Not(HasSubstr("href"))) << c.source;
        } else {
            EXPECT_THAT(out, HasSubstr("<a href=\"" + c.url + "\">" + c.field + "</a>"))
                << c.source;
        }
    }
    for (const auto& [source, name] : std::vector<std::pair<std::string, std::string>>{
             {"{% get_verbose_field_name group 'autoSyncManaged' %}",
              "Automatically Synchronise Managed Users"},
             {"{% get_verbose_field_name group 'parent' %}", "Parent"},
             {"{% get_verbose_field_name record 'serial' %}", "Serial Number"},
             {"{% get_verbose_field_name plain 'ip_address' %}", "Ip Address"}})
        EXPECT_EQ(render("{% load detail_extras %}" + source, vars), name) << source;
    // The object must have the field.
    for (const std::string source :
         {"{% render_field group 'missing' %}", "{% render_field record 'missing' %}",
          "{% render_field_with_label plain 'missing' 'x' %}",
          "{% get_verbose_field_name group 'missing' %}", "{% render_field nothing 'name' %}"})
        EXPECT_ANY_THROW(render("{% load detail_extras %}" + source, vars)) << source;
}

TEST_F(TagsTest, PrivilegesKeepOnlyTheSetFlagsOfEachGroup) {
    // A role as its record values: every flag by name, some set.
    Value role = Value::object();
    for (const auto& name : organization::all_privileges()) role[name] = false;
    role["Live"] = true;  // a top-level flag, in none of the three groups
    role["Ptz"] = true;
    role["LiveCameras"] = true;
    role["TwoWayAudio"] = true;
    role["SearchEvents"] = 1;
    role["Users"] = true;
    const std::string out =
        render("{% load user_role_extras %}{% render_privileges role %}", {{"role", role}});
    auto section = [&](const std::string& id) {
        const auto from = out.find("id=\"" + id + "\"");
        EXPECT_NE(from, std::string::npos) << id;
        return from == std::string::npos ? "" : out.substr(from, out.find("</ul>", from) - from);
    };
    auto items = [](const std::string& html) {
        std::vector<std::string> out;
        const std::string open = "<li class=\"privilege\">";
        for (auto at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
            const auto start = at + open.size();
            out.push_back(html.substr(start, html.find("</li>", start) - start));
        }
        return out;
    };
    EXPECT_THAT(items(section("viewing-privileges")),
                ::testing::ElementsAre("Available In Live Cameras", "Allow Ptz", "2-Way Audio"));
    EXPECT_THAT(items(section("searching-privileges")),
                ::testing::ElementsAre("Available In Search Events"));
    EXPECT_THAT(items(section("config-privileges")), ::testing::ElementsAre("User Admin"));
    // No flag set: each group is empty.
    const std::string none = render("{% load user_role_extras %}{% render_privileges role %}",
                                    {{"role", {{"Live", false}}}});
    EXPECT_THAT(none, Not(HasSubstr("class=\"privilege\"")));
}

TEST_F(TagsTest, FormFieldEntries) {
    const Value choices = Value::array({{{"value", 1}, {"label", "One"}},
                                        {{"value", 2}, {"label", "Two"}},
                                        {{"value", "x"}, {"label", "Ex"}}});
    struct Case {
        Value value;
        std::string label;
    };
    for (const Case& c :
         std::vector<Case>{{"2", "Two"}, {2, "Two"}, {"3", ""}, {"x", "Ex"}, {nullptr, ""}})
        EXPECT_EQ(render("{% load form_extras %}{{ f|display_selected }}",
                         {{"f", {{"value", c.value}, {"choices", choices}}}}),
                  c.label)
            << c.value.dump();

    const Value input = {{"__html__", "<input type=\"text\" name=\"a\">"}, {"name", "a"}};
    EXPECT_EQ(render("{% load form_extras %}{{ f|add_class_to_field:'wide' }}", {{"f", input}}),
              "<input class=\"wide\" type=\"text\" name=\"a\">");

    const Value box = {{"__html__", "<input type=\"checkbox\" name=\"b\">"},
                       {"label", "Box"},
                       {"html_name", "b"},
                       {"errors", Value::array({"Required"})}};
    EXPECT_THAT(render("{% load form_extras %}{% render_checkbox_field f %}", {{"f", box}}),
                HasSubstr("kn-field error"));
    EXPECT_THAT(render("{% load form_extras %}{% render_checkbox_field_with_id f 'x' True %}",
                       {{"f", box}}),
                HasSubstr("kn-field hide"));
    // An absent field renders the fragment without values.
    EXPECT_THAT(render("{% load form_extras %}{% render_checkbox_field missing %}"),
                Not(HasSubstr("Box")));

    struct When {
        std::string type, value, shown;
    };
    for (const When& w :
         std::vector<When>{{"DateTimeField", "2026-03-03 14:05:00", "2026-03-03 02:05 PM"},
                           {"DateField", "2026-03-03 00:00:00", "2026-03-03"},
                           {"DateTimeField", "", ""}})
        EXPECT_THAT(render("{% load form_extras %}{% render_datetime_field f %}",
                           {{"f", {{"value", w.value}, {"field_type", w.type}, {"label", "At"}}}}),
                    HasSubstr("value=\"" + w.shown + "\""))
            << w.value;
    const std::string listed =
        render("{% load form_extras %}{% render_datetime_field_for_list f %}",
               {{"f", {{"auto_id", "id_form-0-id_start"}, {"label", "Start"}, {"value", ""}}}});
    EXPECT_THAT(listed, HasSubstr("id=\"start\""));
    EXPECT_THAT(listed, Not(HasSubstr("Start")));
    EXPECT_THAT(render("{% load form_extras %}{% render_title 'server' o %}", {{"o", "rec-1"}}),
                HasSubstr(">Edit rec-1<"));
    EXPECT_THAT(render("{% load form_extras %}{% render_title 'server' o %}", {{"o", nullptr}}),
                HasSubstr(">Add server<"));
}

}  // namespace
}  // namespace kestrane::dashboard
