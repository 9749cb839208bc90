/*
 * Turns a server's users, groups and feature owners into one JSON report. Each section is built as
 * its own object, then all pass together through the password-hiding step, and only its result is
 * returned.
 */
#include "importerlibs/users_and_groups.hpp"

#include "utils/masking.hpp"

namespace kestrane::importerlibs {

nlohmann::json ZqapiUsersAndGroups::report() const {
    nlohmann::json users_json = nlohmann::json::object();
    for (const auto& [name, user] : users) {
        nlohmann::json u{{"userRoleName", user.userRoleName},
                         // The value is hidden below; only whether it is set is written here.
                         {"password", ""},
                         {"isLdap", user.isLdap},
                         {"role_guid", user.role_guid},
                         {"settings", user.settings}};
        // An unset owner leaves the key out for a user, whereas a group gets an explicit null.
        if (user.owner) u["owner"] = *user.owner;
        users_json[name] = std::move(u);
    }
    nlohmann::json groups_json = nlohmann::json::object();
    for (const auto& [name, group] : groups) {
        nlohmann::json g{{"name", group.userrole.name}, {"ptzPriority", group.ptzPriority}};
        g["owner"] = group.owner ? nlohmann::json(*group.owner) : nlohmann::json();
        nlohmann::json per_server = nlohmann::json::object();
        for (const auto& [id, basic] : group.permissions)
            per_server[std::to_string(id)] =
                basic.guid ? nlohmann::json(*basic.guid) : nlohmann::json();
        g["permissions"] = std::move(per_server);
        groups_json[name] = std::move(g);
    }
    nlohmann::json owners = nlohmann::json::object();
    // JSON object keys must be strings, so the feature is written as its number in decimal.
    for (const auto& [feature, owner] : feature_owners)
        owners[std::to_string(static_cast<std::uint32_t>(feature))] = owner;
    // The order of this tuple matters: the result is unpacked by position below.
    auto hidden = utils::DebugReportUtils::remove_passwords_from_user_config_report(
        {server_id, std::move(users_json), std::move(groups_json), std::move(owners)});
    return {{"server_id", std::get<0>(hidden)},
            {"users", std::get<1>(hidden)},
            {"groups", std::get<2>(hidden)},
            {"feature_owners", std::get<3>(hidden)}};
}

}  // namespace kestrane::importerlibs
