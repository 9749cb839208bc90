// The failover group form and the manual failover form: which servers they offer, how a
// group's members are saved from the chosen ids, and the texts of their refusals.
//
// The functions read and write on the calling thread's session of `d`; safe from any thread.
// Database failures propagate.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "failover/models.hpp"
#include "framework/forms/forms.hpp"
#include "framework/http/request.hpp"
#include "server/models.hpp"

namespace kestrane::organization {
struct EnterpriseUser;
}

namespace kestrane::failover {

namespace forms = framework::forms;

// A multiple choice of server ids that never refuses an id: a chosen server that is no longer
// offered (it entered a failover meanwhile) is accepted, and saving the group sorts it out.
// Values that are no whole number are dropped.
class MultipleChoiceFieldWithValidation : public forms::MultipleChoiceField {
  public:
    std::string type_name() const override { return "MultipleChoiceFieldWithValidation"; }

  protected:
    forms::Value to_value(const std::vector<std::string>& raw) const override;
};

// The servers of one enterprise group as a form offers them: the group's path (its names from
// the top down, joined by " / ") and its servers as (id, name), sorted by name.
struct ServerChoiceGroup {
    std::string path;
    std::vector<forms::Choice> choices;
};
// The servers of `servers` (a query over the server records) grouped by their group's path,
// the groups sorted by path. Two statements whatever the number of servers.
std::vector<ServerChoiceGroup> servers_with_groups(const framework::db::QueryCore& servers,
                                                   db::Database& d = db::Database::get());

// The live servers a group's form offers as spares (`group` null: a new group) and as protected
// servers. A new group offers the same servers for both: those whose failover status is not
// "Not Supported" and that are members of no group.
framework::db::QueryCore offered_spares(const FailoverGroup* group,
                                        db::Database& d = db::Database::get());
framework::db::QueryCore offered_protected(const FailoverGroup* group,
                                           db::Database& d = db::Database::get());
// The server ids an existing group's form has chosen: its spares and its protected servers,
// those in a pairing left out.
std::vector<std::int64_t> preselected_spares(const FailoverGroup& group,
                                             db::Database& d = db::Database::get());
std::vector<std::int64_t> preselected_protected(const FailoverGroup& group,
                                                db::Database& d = db::Database::get());

// What saving a group's members could not do.
struct GroupSaveResult {
    // Names of the servers not added because a live member holds their address and port.
    std::vector<std::string> conflicts;
    bool refused = false;  // a chosen server was in a pairing
    // The warnings the page shows for them (empty when none).
    std::vector<std::string> warnings() const;
};
inline constexpr const char* IN_USE_WARNING =
    "In-use spares and servers that have failed over cannot be removed from or added to the "
    "failover group";

// How many server ids one statement of the group save names at most.
inline constexpr std::size_t SERVER_ID_BATCH = 1000;

// Stores `group` and makes its members the chosen spare and protected servers: members not
// chosen are dropped (in batches of SERVER_ID_BATCH ids), chosen live servers are added unless
// another live member of any group has the same address and the same port (recorders behind one
// address differ by port); a spare outside the root group is first moved into it (freeing its
// identity there among removed servers). Servers in a pairing are neither added nor dropped.
// Runs in one transaction.
GroupSaveResult save_failover_group(FailoverGroup& group, const std::vector<std::int64_t>& spares,
                                    const std::vector<std::int64_t>& protected_servers,
                                    db::Database& d = db::Database::get());

// The ids found in both lists, in the order of `spares`.
std::vector<std::int64_t> ids_in_both(const std::vector<std::int64_t>& spares,
                                      const std::vector<std::int64_t>& protected_servers);
// 'Server <name> cannot be added to both spare and protected lists.' ("Servers" and the names
// joined by ", " for more than one) over the live servers among `ids`; empty text for none.
std::string get_server_in_both_lists_error(const std::vector<std::int64_t>& ids,
                                           db::Database& d = db::Database::get());

// The spares the manual failover form offers for a protected server: the servers `user` may
// see, live, in status "Spare Standby" and spares of the server's first group, as (id, name)
// sorted by name. Empty when the server is protected in no group.
std::vector<forms::Choice> manual_failover_spare_choices(const organization::EnterpriseUser& user,
                                                         std::int64_t protected_server_id,
                                                         db::Database& d = db::Database::get());
// The same for the request's user: the spares among the servers in the request's scope.
std::vector<forms::Choice> manual_failover_spare_choices(const framework::http::Request& request,
                                                         std::int64_t protected_server_id,
                                                         db::Database& d = db::Database::get());

// The manual failover pop-up's form: a spare ("failoverGroupSpare", the choices above) for the
// protected server the request names (its query's "serverid", else the posted "server") among
// the live servers in the request's scope, which it keeps; refused while it names none.
struct ManualFailoverForm : forms::Form {
    std::optional<server::Server> protected_server;
    // The server for the pop-up's template: {"id", "name", "slug"}, null without one.
    nlohmann::json server_json() const;
};
std::unique_ptr<ManualFailoverForm> manual_failover_form(const framework::http::Request& request);
// Schedules the failover of a valid form's server to its chosen spare: {"status": 1, "message"};
// {"status": 0, "message": why} and nothing scheduled when either does not support failover, or
// is in a pairing already.
nlohmann::json schedule_manual_failover(ManualFailoverForm& form,
                                        db::Database& d = db::Database::get());

// A group form's field of server ids offering `groups`' servers (none required), and the same
// choices by group for the template: [{"path", "choices": [{"value", "label"}]}].
std::shared_ptr<MultipleChoiceFieldWithValidation> server_field(
    std::string label, const std::vector<ServerChoiceGroup>& groups);
nlohmann::json choice_groups(const std::vector<ServerChoiceGroup>& groups);

}  // namespace kestrane::failover
