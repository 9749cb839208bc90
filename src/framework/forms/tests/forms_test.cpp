/*
 * Checks the forms layer from single fields up to whole forms. At field level, clean takes the
 * submitted strings and either returns a value or throws a ValidationError whose text is compared.
 * At form level, bind takes submitted pairs, is_valid and errors give the verdict, and
 * cleaned_data and the rendered HTML show the result. Model forms are built both from hand-written
 * field descriptions and from the metadata of a small model. Each test makes its own fields and
 * forms, so the tests can run in any order.
 */
#include "framework/forms/forms.hpp"
#include "framework/forms/model_forms.hpp"
#include "framework/templates/engine.hpp"

#include <gtest/gtest.h>

using namespace kestrane::framework;
using namespace kestrane::framework::forms;

namespace {

// Builds a field of type F and applies the given setups to it, left to right, before it is handed
// out. F is named by the caller and Setup is deduced; with no setup the fold expands to nothing,
// so make<DateField>() gives a field with its defaults.
template <class F, class... Setup>
std::shared_ptr<F> make(Setup... setup) {
    auto f = std::make_shared<F>();
    (setup(*f), ...);
    return f;
}

}  // namespace

// Runs a table of inputs through one field per configuration. The fields are reused from row to
// row, so a result must not depend on what the field cleaned before.
TEST(Forms, FieldsCleanOrExplain) {
    auto name = make<CharField>([](CharField& f) {
        f.max_length = 5;
        f.min_length = 2;
    });
    // A limit of 1 brings out the singular wording: the refusal of "ab" says "1 character".
    auto one = make<CharField>([](CharField& f) { f.max_length = 1; });
    // With truncate, text over max_length is cut instead of refused. The cut counts characters,
    // not bytes: "äöüß" gives "äöü", which is three characters in six bytes, so no UTF-8 sequence
    // is split.
    auto cut = make<CharField>([](CharField& f) {
        f.max_length = 3;
        f.truncate = true;
    });
    auto optional = make<CharField>([](CharField& f) { f.required = false; });
    // The rows for this field separate form from range: "4.0" is whole and gives 4, "4.5" is not.
    // A run of digits too long for 64 bits gets the text for a malformed number, not the one for
    // the upper limit.
    auto count = make<IntegerField>([](IntegerField& f) {
        f.min_value = 1;
        f.max_value = 100;
    });
    auto ratio = make<FloatField>([](FloatField& f) { f.max_value = 1.5; });
    auto mail = make<EmailField>();
    // Browsers send nothing for an unticked box, so an empty raw list is its normal "off". This
    // field refuses that, while the plain one below reads it as false.
    auto agree = make<BooleanField>([](BooleanField& f) { f.required = true; });
    auto flag = make<BooleanField>();
    auto kind = make<ChoiceField>([](ChoiceField& f) {
        // Keys keep their own type: a submitted "2" matches the number 2 and cleans to the number,
        // while "x" cleans to text.
        f.choice_list = {{1, "Good"}, {2, "Bad"}, {"x", "Other"}};
    });
    auto many = make<MultipleChoiceField>([](MultipleChoiceField& f) {
        f.choice_list = {{1, "a"}, {2, "b"}};
    });
    // Takes both 12-hour and 24-hour input: "02:07 PM" gives 14:07:00. 30 February has the right
    // shape but is refused, so the calendar is checked too.
    auto when = make<DateTimeField>();
    // Input with slashes is read month first: "03/05/2024" is 5 March and gives "2024-03-05".
    auto day = make<DateField>();

    // One row of the table. raw is a list because a name can be submitted several times or not at
    // all; an empty list is an absent field. error chooses the check: when it is null, clean must
    // return want, otherwise clean must throw and want is ignored.
    struct Case {
        std::shared_ptr<Field> field;
        std::vector<std::string> raw;
        Value want;         // when valid
        const char* error;  // when invalid
    } cases[] = {
        {name, {"  Ann "}, "Ann", nullptr},
        {name, {}, nullptr, "This field is required."},
        {name, {"   "}, nullptr, "This field is required."},
        {name, {"Annabel"}, nullptr, "Ensure this value has at most 5 characters (it has 7)."},
        {name, {"Grüße"}, "Grüße", nullptr},  // five characters, seven bytes
        {name, {"A"}, nullptr, "Ensure this value has at least 2 characters (it has 1)."},
        {one, {"ab"}, nullptr, "Ensure this value has at most 1 character (it has 2)."},
        {cut, {"abcdef"}, "abc", nullptr},
        {cut, {"äöüß"}, "äöü", nullptr},
        {optional, {""}, "", nullptr},
        {count, {"42"}, 42, nullptr},
        {count, {" 7 "}, 7, nullptr},
        {count, {"4.0"}, 4, nullptr},
        {count, {"4.5"}, nullptr, "Enter a whole number."},
        {count, {"12abc"}, nullptr, "Enter a whole number."},
        {count, {"99999999999999999999999"}, nullptr, "Enter a whole number."},
        {count, {"0"}, nullptr, "Ensure this value is greater than or equal to 1."},
        {count, {"101"}, nullptr, "Ensure this value is less than or equal to 100."},
        {ratio, {"1.25"}, 1.25, nullptr},
        {ratio, {"nan"}, nullptr, "Enter a number."},
        {ratio, {"2"}, nullptr, "Ensure this value is less than or equal to 1.5."},
        {mail, {"ops@corp.example"}, "ops@corp.example", nullptr},
        {mail, {"ops@"}, nullptr, "Enter a valid email address."},
        {mail, {"a@b"}, nullptr, "Enter a valid email address."},
        {mail, {"a..b@c.example"}, nullptr, "Enter a valid email address."},
        {agree, {"on"}, true, nullptr},
        {agree, {}, nullptr, "This field is required."},
        {flag, {}, false, nullptr},
        {flag, {"false"}, false, nullptr},
        {kind, {"2"}, 2, nullptr},
        {kind, {"x"}, "x", nullptr},
        {kind, {"3"}, nullptr, "Select a valid choice. 3 is not one of the available choices."},
        {many, {"1", "2"}, Value({1, 2}), nullptr},
        {many,
         {"1", "9"},
         nullptr,
         "Select a valid choice. 9 is not one of the available choices."},
        {when, {"2024-03-05 02:07 PM"}, "2024-03-05T14:07:00", nullptr},
        {when, {"2024-03-05 14:07:09"}, "2024-03-05T14:07:09", nullptr},
        {when, {"2024-02-30 02:07 PM"}, nullptr, "Enter a valid date/time."},
        {when, {"yesterday"}, nullptr, "Enter a valid date/time."},
        {day, {"2024-03-05"}, "2024-03-05", nullptr},
        {day, {"03/05/2024"}, "2024-03-05", nullptr},
        {day, {"2024-13-01"}, nullptr, "Enter a valid date."},
    };
    for (const auto& c : cases) {
        // Names the row in failure output, since all rows share the same assertion lines. An empty
        // list is tested first because front() on it would be undefined.
        std::string label = c.field->type_name() + " " + (c.raw.empty() ? "<none>" : c.raw.front());
        if (c.error) {
            try {
                c.field->clean(c.raw);
                // Reached when clean returns although an error was expected. The failure is not
                // fatal, so the remaining rows still run.
                ADD_FAILURE() << label << " was accepted";
            } catch (const ValidationError& e) {
                // Fatal, unlike the other checks in the loop, because the next line reads
                // messages()[0] and needs at least one entry.
                ASSERT_EQ(e.messages().size(), 1u) << label;
                EXPECT_EQ(e.messages()[0], c.error) << label;
            }
        } else {
            EXPECT_EQ(c.field->clean(c.raw), c.want) << label;
        }
    }
    // A form's own texts replace the defaults per error code.
    auto seconds = make<IntegerField>([](IntegerField& f) {
        f.max_value = 315360000;
        f.error_messages["max_value"] = "Duration is too large.";
    });
    try {
        // One above the limit, so the number itself is well formed and just the max_value check
        // can refuse it.
        seconds->clean({"315360001"});
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.messages()[0], "Duration is too large.");
    }
}

// Takes one form through its states: unbound, bound to bad data, rendered, then copied and bound
// again. In the bad run a field check, a field hook and the form hook all leave a trace, which
// shows that one refusal does not stop the others.
TEST(Forms, FormBindsValidatesAndRendersForTemplates) {
    Form f;
    // Submitted names are the prefix, a dash and the field name, so "srv-port" feeds port and the
    // bare "name" in the data below is not read. Keys in errors() and cleaned_data() carry no
    // prefix.
    f.prefix = "srv";
    f.add("name", make<CharField>([](CharField& c) {
              c.max_length = 10;
              c.label = "Server name";
          }));
    f.add("port", make<IntegerField>([](IntegerField& c) {
              c.min_value = 1;
              c.max_value = 65535;
          }));
    f.add("password", make<CharField>([](CharField& c) { c.widget = Widget::Password; }));
    f.add("confirm", make<CharField>([](CharField& c) { c.widget = Widget::Password; }));
    f.add("kind", make<ChoiceField>([](ChoiceField& c) {
              c.choice_list = {{1, "Recorder"}, {2, "Gateway"}};
          }));
    // Gets the value the field has already cleaned. What it returns replaces that value, so "rec"
    // ends as "rec!"; a ValidationError thrown here becomes an error of this field.
    f.clean_field("name", [](Form&, const Value& v) {
        if (v.get<std::string>() == "root") throw ValidationError("That name is reserved.");
        return Value(v.get<std::string>() + "!");
    });
    // Runs even when a field was refused, as port is below, so a value may be absent and must be
    // looked for before it is read. An empty field name files the error under non_field_errors().
    f.clean([](Form& form) {
        const Value& d = form.cleaned_data();
        if (d.contains("password") && d.contains("confirm") && d["password"] != d["confirm"])
            form.add_error("", "The passwords do not match.");
    });

    EXPECT_FALSE(f.is_valid()) << "an unbound form is never valid";
    // Not valid, yet without errors: a page that shows the form for the first time has no
    // complaints to print.
    EXPECT_TRUE(f.errors().empty());

    // 70000 is over the port's limit and the two passwords differ, which gives one field error and
    // one form-wide error. The other values are good.
    f.bind({{"srv-name", "<b>x</b>"},
            {"srv-port", "70000"},
            {"srv-password", "a"},
            {"srv-confirm", "b"},
            {"srv-kind", "2"},
            {"name", "ignored"}});
    EXPECT_FALSE(f.is_valid());
    EXPECT_EQ(f.errors().at("port"),
              std::vector<std::string>{"Ensure this value is less than or equal to 65535."});
    EXPECT_EQ(f.non_field_errors(), std::vector<std::string>{"The passwords do not match."});
    // Fields that passed keep their clean values although the form as a whole failed. The markup
    // is kept as typed; escaping happens on output.
    EXPECT_EQ(f.cleaned_data()["name"], "<b>x</b>!");
    EXPECT_EQ(f.cleaned_data()["kind"], 2);

    templates::Engine engine;
    // The template ends with the value of kind and the number of fields, which gives the "|2|5"
    // looked for below.
    auto page = engine.from_string(
        "{% for e in form.non_field_errors %}[{{ e }}]{% endfor %}"
        "{{ form.name.label_tag }}{{ form.name }}{% for e in form.port.errors %}({{ e }}){% endfor "
        "%}"
        "{{ form.password }}|{{ form.kind }}|{{ form.kind.value }}|{{ form.fields|length }}");
    std::string html = page->render(Value{{"form", f.to_template()}});
    EXPECT_NE(html.find("[The passwords do not match.]"), std::string::npos);
    EXPECT_NE(html.find("<label for=\"id_srv-name\">Server name:</label>"), std::string::npos)
        << html;
    // The box shows the submitted text again, escaped and without the "!" that the hook added to
    // the clean value.
    EXPECT_NE(html.find("<input id=\"id_srv-name\" maxlength=\"10\" name=\"srv-name\" required "
                        "type=\"text\" value=\"&lt;b&gt;x&lt;/b&gt;\">"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("(Ensure this value is less than or equal to 65535.)"), std::string::npos);
    EXPECT_EQ(html.find("value=\"a\""), std::string::npos) << "passwords are not echoed";
    EXPECT_NE(html.find("<option value=\"2\" selected>Gateway</option>"), std::string::npos)
        << html;
    EXPECT_NE(html.find("|2|5"), std::string::npos);

    // A copy takes the fields, the prefix and both hooks along. bind drops the data and errors of
    // the earlier run, so a copy of a failed form can become valid.
    Form ok = f;
    ok.bind({{"srv-name", "rec"},
             {"srv-port", "443"},
             {"srv-password", "p"},
             {"srv-confirm", "p"},
             {"srv-kind", "1"}});
    EXPECT_TRUE(ok.is_valid());
    EXPECT_EQ(
        ok.cleaned_data(),
        (Value{{"name", "rec!"}, {"port", 443}, {"password", "p"}, {"confirm", "p"}, {"kind", 1}}));
    Form reserved = f;
    reserved.bind({{"srv-name", "root"},
                   {"srv-port", "1"},
                   {"srv-password", "p"},
                   {"srv-confirm", "p"},
                   {"srv-kind", "1"}});
    // No is_valid() call comes before this one: after bind, errors() is complete by itself.
    EXPECT_EQ(reserved.errors().at("name"), std::vector<std::string>{"That name is reserved."});
}

TEST(Forms, ModelFormFromFieldMetadata) {
    using T = ModelFieldInfo::Type;
    std::vector<ModelFieldInfo> meta = {
        {.type = T::AutoId, .name = "id"},
        {.type = T::Char, .name = "name", .verbose_name = "status", .max_length = 150},
        {.type = T::Char, .name = "action_type", .max_length = 5, .truncate = true},
        {.type = T::Integer, .name = "isError", .default_value = 0},
        {.type = T::ForeignKey,
         .name = "group",
         .verbose_name = "enterprise group",
         .null = true,
         .blank = true,
         .choices = {{1, "Root"}, {4, "Branch"}}},
        {.type = T::DateTime,
         .name = "removalDate",
         .verbose_name = "removal date",
         .null = true,
         .blank = true,
         .editable = false},
        {.type = T::Text, .name = "notes", .blank = true},
    };
    // id is an AutoId and removalDate is not editable, so neither gets a form field. The others
    // keep the order of their descriptions.
    Form all = model_form(meta);
    std::vector<std::string> names;
    for (const auto& [n, f] : all.fields()) names.push_back(n);
    EXPECT_EQ(names,
              (std::vector<std::string>{"name", "action_type", "isError", "group", "notes"}));
    // The label comes from verbose_name with its first letter raised, not from the field name.
    EXPECT_EQ(all["name"].label(), "Status");
    EXPECT_EQ(all["group"].label(), "Enterprise group");
    EXPECT_EQ(all["isError"].value(), 0);
    EXPECT_NE(all["notes"].widget_html().find("<textarea"), std::string::npos);

    // The name list both picks and orders: group comes first although its description stands after
    // name.
    Form some = model_form(meta, {"group", "name"}, {}, Value{{"name", "Online"}, {"group", 4}});
    ASSERT_EQ(some.fields().size(), 2u);
    EXPECT_EQ(some.fields()[0].first, "group");
    EXPECT_EQ(some["name"].value(), "Online");
    // An unknown name throws while the form is being built, so a misspelling cannot quietly
    // produce a form that lacks the field.
    EXPECT_THROW(model_form(meta, {"nosuch"}), std::invalid_argument);

    Form bound = model_form(meta);
    // 151 characters against a limit of 150, 15 characters for a field cut at 5, a number beyond
    // 32 bits and an empty optional key. notes is not submitted at all, which its blank setting
    // allows.
    bound.bind({{"name", std::string(151, 'x')},
                {"action_type", "created-by-user"},
                {"isError", "3000000000"},
                {"group", ""}});
    EXPECT_FALSE(bound.is_valid());
    EXPECT_EQ(bound.errors().at("name")[0],
              "Ensure this value has at most 150 characters (it has 151).");
    // The description of isError sets no bounds; this one follows from the Integer type and is the
    // largest signed 32-bit value.
    EXPECT_EQ(bound.errors().at("isError")[0],
              "Ensure this value is less than or equal to 2147483647.");
    EXPECT_EQ(bound.cleaned_data()["action_type"], "creat") << "cut to length instead of refused";
    EXPECT_EQ(bound.cleaned_data()["group"], "") << "an empty optional relation";
    EXPECT_FALSE(bound.errors().count("notes"));
}

namespace {
// A small model whose two keys point back at the model itself, so no second one is needed. team_id
// must be given and has a scope text; lead_id may be empty and has none.
struct Assignment {
    std::int32_t id = 0;
    std::int64_t team_id = 0;
    std::optional<std::int64_t> lead_id;
    static const db::ModelMeta& meta() {
        // Built on first use and kept until the program ends, so the returned reference stays
        // valid for every form made from it.
        static auto m =
            db::ModelBuilder<Assignment>("formtest", "Assignment")
                .auto_id(&Assignment::id)
                .foreign_key(&Assignment::team_id, "team", "formtest.Assignment",
                             db::OnDelete::Cascade, {.scope_error = "Pick one of your teams."})
                .foreign_key(&Assignment::lead_id, "lead", "formtest.Assignment",
                             db::OnDelete::Cascade, {.null = true, .blank = true})
                .build();
        return *m;
    }
};
}  // namespace

// A key's scope text from its field description refuses a pick outside the offered rows and a
// missing pick of a key that must be given; a key without one keeps the form's own texts.
TEST(Forms, ModelFormKeysRefuseWithTheirScopeText) {
    // Both keys offer the same single row, so a pick of "2" is outside the choices of either and
    // just the wording of the refusal differs.
    const std::vector<Choice> offered = {{1, "Mine"}};
    ModelFormOptions options{.choices = {{"team", offered}, {"lead", offered}}};
    struct Case {
        const char *team, *lead;
        std::map<std::string, std::string> errors;
    };
    for (const auto& c : std::vector<Case>{
             {"1", "", {}},
             {"2", "1", {{"team", "Pick one of your teams."}}},
             {"", "1", {{"team", "Pick one of your teams."}}},
             {"1",
              "2",
              {{"lead", "Select a valid choice. 2 is not one of the available choices."}}},
         }) {
        Form form = model_form(Assignment::meta(), options);
        form.bind({{"team", c.team}, {"lead", c.lead}});
        std::map<std::string, std::string> errors;
        // Takes the first text of each field. Comparing whole maps afterwards also catches an
        // error on a field that should have none.
        for (const auto& [field, texts] : form.errors()) errors[field] = texts.at(0);
        EXPECT_EQ(errors, c.errors) << c.team << "/" << c.lead;
    }
}

// The form holds the same field objects as the local variables, so a change made through the form
// can be read from the locals.
TEST(Forms, AutocompleteOffOnTextPasswordAndEmailInputs) {
    Form f;
    auto name = std::make_shared<CharField>();
    auto secret = std::make_shared<CharField>();
    secret->widget = Widget::Password;
    auto mail = std::make_shared<EmailField>();
    auto count = std::make_shared<IntegerField>();
    auto hidden = std::make_shared<CharField>();
    hidden->widget = Widget::Hidden;
    f.add("name", name)
        .add("secret", secret)
        .add("mail", mail)
        .add("count", count)
        .add("token", hidden);
    turn_autocomplete_off(f);
    for (const auto& field : {name, secret}) EXPECT_EQ(field->attrs["autocomplete"], "off");
    EXPECT_EQ(mail->attrs["autocomplete"], "off");
    // Asks with count() because reading through [] would add the missing key.
    EXPECT_FALSE(count->attrs.count("autocomplete"));
    EXPECT_FALSE(hidden->attrs.count("autocomplete"));
    EXPECT_NE(
        f.field("secret")->render("secret", "id_secret", nullptr).find("autocomplete=\"off\""),
        std::string::npos);
}

// The first pair differs just in its outer spaces, so it would match if the fields trimmed their
// input. Passing true adds the old password field.
TEST(Forms, SetPasswordFormWantsTheSameNewPasswordTwice) {
    Form mismatch = set_password_form(true);
    mismatch.bind({{"old_password", "old"}, {"new_password1", " a b "}, {"new_password2", "a b"}});
    EXPECT_FALSE(mismatch.is_valid());
    EXPECT_EQ(mismatch.errors().at("new_password2"),
              std::vector<std::string>{"The two password fields didn't match."});

    Form same = set_password_form();
    EXPECT_FALSE(same.field("old_password"));
    same.bind({{"new_password1", " a b "}, {"new_password2", " a b "}});
    ASSERT_TRUE(same.is_valid());
    EXPECT_EQ(same.cleaned_data()["new_password1"], " a b ") << "spaces are part of a password";
    // Rendered after a successful bind, when the form holds the submitted passwords, so the last
    // check shows that they stay out of the markup.
    const std::string html = same.to_template()["__html__"].get<std::string>();
    EXPECT_NE(html.find("type=\"password\""), std::string::npos) << html;
    EXPECT_NE(html.find("autocomplete=\"new-password\""), std::string::npos) << html;
    EXPECT_EQ(html.find(" a b "), std::string::npos) << "passwords are not echoed";
}
