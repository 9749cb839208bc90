/*
 * Carries the e-mail server settings between the database row and JSON. An update goes through
 * validate(), which collects the errors of all fields before it throws, and then through apply(),
 * which changes only the fields that were given. schema() describes the same fields for reading
 * and writing, so its limits and required list have to be kept in step with validate() and
 * to_json().
 */
#include "zqemail/serializers.hpp"

namespace kestrane::zqemail {

namespace {

// The longest user name and link back the settings take.
constexpr std::size_t kMaxText = 150;

// Takes JSON booleans, the integers 0 and 1 and the listed spellings, which are case-sensitive.
// Anything else, such as 2, "yes" or null, gives nullopt, which the caller reports as an error.
std::optional<bool> read_bool(const rest::json& in) {
    if (in.is_boolean()) return in.get<bool>();
    if (in.is_string()) {
        const auto& s = in.get_ref<const std::string&>();
        if (s == "true" || s == "True" || s == "1" || s == "on") return true;
        if (s == "false" || s == "False" || s == "0" || s == "off") return false;
    }
    if (in.is_number_integer()) {
        auto n = in.get<long long>();
        if (n == 0 || n == 1) return n == 1;
    }
    return std::nullopt;
}

}  // namespace

// The password is left out, so reading the settings doesn't reveal it.
rest::json EmailServerUpdateSerializer::to_json(const EmailServer& row) {
    return {{"host", row.host},
            {"userName", row.userName},
            {"fromAddress", row.fromAddress},
            {"requiresTLS", row.requiresTLS != 0},
            {"urlBackToServer", row.urlBackToServer}};
}

EmailServerUpdate EmailServerUpdateSerializer::validate(const rest::json& body, bool partial,
                                                        db::Database& d) {
    // Must come first: looking up a field in an array or a string finds nothing, so a partial
    // update with such a body would pass as an empty one.
    if (!body.is_object())
        throw rest::ValidationError({{"non_field_errors",
                                      {"Invalid data. Expected a dictionary, but got " +
                                       std::string(body.type_name()) + "."}}});
    rest::ErrorMap errors;
    EmailServerUpdate out;
    const db::ModelMeta& meta = EmailServer::meta();
    // Texts of the row, checked by their field descriptions.
    auto text = [&](const char* name, std::optional<std::string>& into, bool required,
                    std::size_t limit) {
        auto it = body.find(name);
        // A field that is not sent stays unset in `out`, and apply() then keeps the row's value.
        // With `partial` this holds for required fields too.
        if (it == body.end()) {
            if (required && !partial) errors[name].push_back("This field is required.");
            return;
        }
        db::Value v;
        if (auto refused = rest::read_field_value(*meta.field(name), *it, v, d)) {
            errors[name].push_back(*refused);
            return;
        }
        // A value the field accepts but that is not text becomes an empty string, which clears the
        // setting, unlike a field left out.
        std::string s = std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "";
        // A limit of 0 turns this check off; host and fromAddress are then judged by their field
        // descriptions alone.
        if (limit && s.size() > limit) {
            errors[name].push_back("Ensure this field has no more than " + std::to_string(limit) +
                                   " characters.");
            return;
        }
        into = std::move(s);
    };
    text("host", out.host, true, 0);
    text("userName", out.userName, false, kMaxText);
    text("fromAddress", out.fromAddress, true, 0);
    text("urlBackToServer", out.urlBackToServer, false, kMaxText);
    auto flag = [&](const char* name, std::optional<bool>& into, bool required) {
        auto it = body.find(name);
        if (it == body.end()) {
            if (required && !partial) errors[name].push_back("This field is required.");
            return;
        }
        if (auto b = read_bool(*it))
            into = *b;
        else
            errors[name].push_back("Must be a valid boolean.");
    };
    flag("requiresTLS", out.requiresTLS, true);
    flag("anonymous", out.anonymous, false);
    // Null counts as not given. An empty string is accepted here too, and apply() ignores it.
    if (auto it = body.find("new_password"); it != body.end()) {
        if (it->is_string())
            out.new_password = it->get<std::string>();
        else if (!it->is_null())
            errors["new_password"].push_back("Not a valid string.");
    }
    if (!errors.empty()) throw rest::ValidationError(std::move(errors));
    return out;
}

// Changes a copy and moves it into `row` at the end, so an exception on the way, for instance
// while the password is set, leaves the row as it was.
void EmailServerUpdateSerializer::apply(const EmailServerUpdate& u, EmailServer& row) {
    EmailServer next = row;
    // validate() sets no length limit of its own for host, so it is cut here: of 160 characters
    // the first 150 are kept.
    if (u.host) next.host = u.host->substr(0, kMaxText);
    if (u.userName) next.userName = *u.userName;
    if (u.fromAddress) next.fromAddress = *u.fromAddress;
    if (u.requiresTLS) next.requiresTLS = *u.requiresTLS ? 1 : 0;
    if (u.urlBackToServer) next.urlBackToServer = *u.urlBackToServer;
    if (u.new_password && !u.new_password->empty()) next.set_clearpassword(*u.new_password);
    // Comes after the user name and password, so that anonymous wins when all of them are sent
    // together. False or absent changes nothing; it does not bring old credentials back.
    if (u.anonymous.value_or(false)) {
        next.userName.clear();
        next.password.clear();
    }
    row = std::move(next);
}

rest::json EmailServerUpdateSerializer::schema(bool for_write) {
    const rest::json text = {{"type", "string"}, {"maxLength", 150}};
    rest::json props = {{"host", text}, {"userName", text}};
    if (for_write) props["new_password"] = {{"type", "string"}, {"writeOnly", true}};
    props["fromAddress"] = {{"type", "string"}, {"format", "email"}, {"maxLength", 150}};
    props["requiresTLS"] = {{"type", "boolean"}};
    props["urlBackToServer"] = text;
    if (for_write) props["anonymous"] = {{"type", "boolean"}, {"writeOnly", true}};
    rest::json s = {{"type", "object"}, {"properties", props}};
    // The same three fields that validate() requires in a full update.
    if (for_write) s["required"] = {"host", "fromAddress", "requiresTLS"};
    return s;
}

}  // namespace kestrane::zqemail
