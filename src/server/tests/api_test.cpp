// The recorder events and saved-configuration endpoints over loopback HTTP: which recorder a
// nested address names, what the event chores refuse and write, who is left out of comments and
// history, which configurations and events are listed, and the statements a page costs.
#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "camera/api.hpp"
#include "camera/tests/api_loopback.hpp"
#include "comment/comments.hpp"
#include "failover_pages/views.hpp"
#include "framework/db/connection.hpp"
#include "framework/scope/scope.hpp"
#include "options/models.hpp"
#include "organization/app.hpp"
#include "scheduling/app.hpp"
#include "server/api.hpp"
#include "server/configs.hpp"
#include "server/events_web.hpp"
#include "server/models.hpp"

namespace kestrane::server::testing {
namespace {

namespace fdb = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;
using fdb::Value;
using ojson = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Fixture of the tests below. It sets up two recorders, `head` without a group and `office` in the
// group Branch, and two users, `root`, a superuser without a group, and `plain` in Branch. The
// tests compare what each of them gets for the same address. The helpers write rows straight
// through the model layer, so a test can start from a state that no endpoint under test has
// produced, such as a removed recorder that still has events.
class ServerApiTest : public camera::testing::ApiLoopbackTest {
  protected:
    void SetUp() override {
        ApiLoopbackTest::SetUp();
        // A skip raised in the base `SetUp` only returns from that function. Without this check
        // the rest would go on and write rows into an environment the base has given up on.
        if (IsSkipped()) return;
        // `SetUp` runs before each test, so these declarations are repeated when several tests run
        // in one process and have to bear that.
        organization::declare_scopes();
        declare_event_scopes();
        declare_api_scopes();
        // The failover log and the scheduled actions served beside the events.
        failover::declare_page_scopes();
        scheduling::declare_scopes();
        root = user("root");
        // The flag is set on the object in memory, so the second save is what brings it into the
        // database. Requests name their user only by a username, so the stored row is what counts
        // for them.
        root.is_superuser = true;
        fdb::save(root);
        branch = group("Branch");
        // A user of the branch: he sees the branch's recorders only.
        plain = user("plain", branch.id);
        // The missing group argument is what keeps `head` out of `plain`'s sight. `branch` is
        // saved before, because `plain` and `office` both store its id.
        head = server("head");
        office = server("office", branch.id);
        // Both sets of routes go into one router, because later tests look up camera viewsets
        // beside those of the recorders and fetch cameras below a recorder's address.
        serve([](rest::ApiRouter& router) {
            register_api(router);
            camera::register_api(router);
        });
    }
    // The start time is counted back from now, so a larger `minutes_ago` means an older event that
    // comes later in a newest-first list. Two events made with the default are only moments apart;
    // tests that check the order pass different minutes.
    ServerEvent event_of(const Server& s, int minutes_ago = 5) {
        return event(s, 10000, fdb::now() - std::chrono::minutes(minutes_ago));
    }
    // Removal here means setting `removalDate`: the row stays, and so do the events, comments and
    // history entries that point to it. The update goes to the table by id, so an object the test
    // already holds does not change. It works for each model that has `id` and `removalDate`.
    void remove_row(const fdb::ModelMeta& meta, std::int64_t id) {
        fdb::QueryCore q(meta, fdb::Database::get());
        q.add(fdb::Q("id", Value(id)));
        q.update({{"removalDate", Value(fdb::now())}});
    }
    // The media row is saved first because the configuration stores its id. The configuration is
    // returned after its own save, since callers use its id and slug.
    ServerConfig config(const Server& s, const std::string& name) {
        ServerConfigMedia m;
        m.fileData = "configs/" + name;
        fdb::save(m);
        ServerConfig c;
        c.server_id = s.id;
        c.media_id = m.id;
        c.name = name;
        c.date = fdb::now();
        fdb::save(c);
        return c;
    }
    // Writes a comment or a history entry without the endpoints, so a comment made here brings no
    // history entry with it, as a posted one does. The two models differ in one field; `if
    // constexpr` drops the branch that does not fit `R`, which would not compile for the other
    // model.
    template <class R>
    R add_row(const ServerEvent& e, const organization::EnterpriseUser& u) {
        R r{};
        r.event_id = e.id;
        r.user_id = u.id;
        r.created = fdb::now();
        if constexpr (std::is_same_v<R, ServerEventComment>)
            r.comment = "by " + u.username;
        else
            r.action_type = "Viewed";
        fdb::save(r);
        return r;
    }
    // Counts in the table and not through the API, so a request that answers with an error but has
    // still written an entry is noticed.
    long long history_rows(const ServerEvent& e) {
        return fdb::objects<ServerEventHistory>().filter("event", Value(e.id)).count();
    }
    // Keeps the order of the answer, so a comparison with `ElementsAre` checks the sorting as well
    // as the content. It takes the array of rows itself: `body["results"]` for a page, the whole
    // body for a plain list.
    static std::vector<std::int64_t> ids(const ojson& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r["id"].get<std::int64_t>());
        return out;
    }

    // Filled anew for each test. They are copies from the time of the set-up and do not follow
    // what a request writes, so tests read a row again to see its stored state.
    organization::EnterpriseUser root, plain;
    organization::EnterpriseGroup branch;
    Server head, office;
};

// Two kinds of refusal are told apart. When the recorder is not found, the answer is 404 with a
// message naming the slug, the same for an unknown, a removed and an unseen recorder. When the
// event is not found below the recorder, only the status is checked.
TEST_P(ServerApiTest, NestedEventsNameOnlyALiveRecorderTheUserSees) {
    auto older = event_of(office, 30);
    auto newer = event_of(office, 1);
    auto at_head = event_of(head);
    auto gone = server("gone", branch.id);
    event_of(gone);
    // The event has to exist before its recorder is removed. The case asks as `root`, who sees
    // recorders of any group, so the 404 comes from the removal and not from the group.
    remove_row(Server::meta(), gone.id);
    const ojson missing_gone{{"detail", "server (" + gone.slug + ") does not exist"}};
    struct Case {
        const char* why;
        std::string path;
        std::string who;
        int status;
        ojson body;  // null: not compared
    };
    // A null body skips the comparison. Where a body is given it must match as a whole:
    // `?fields=id,group` has to return exactly these two keys, and `group` is the id of the
    // recorder's group, here Branch.
    const std::vector<Case> cases = {
        {"an unknown slug", "servers/nowhere/events/", "plain", 404,
         ojson{{"detail", "server (nowhere) does not exist"}}},
        {"a recorder of another branch", "servers/" + head.slug + "/events/", "plain", 404,
         ojson{{"detail", "server (" + head.slug + ") does not exist"}}},
        {"a removed recorder", "servers/" + gone.slug + "/events/", "root", 404, missing_gone},
        {"another recorder's event",
         "servers/" + office.slug + "/events/" + std::to_string(at_head.id) + "/", "root", 404,
         nullptr},
        {"an event of a recorder of another branch",
         "servers/" + head.slug + "/events/" + std::to_string(at_head.id) + "/", "plain", 404,
         nullptr},
        {"a key that is no number", "servers/" + office.slug + "/events/x1/", "plain", 404,
         nullptr},
        {"its own event",
         "servers/" + office.slug + "/events/" + std::to_string(older.id) + "/?fields=id,group",
         "plain", 200, ojson{{"id", older.id}, {"group", branch.id}}},
        {"anonymous", "servers/" + office.slug + "/events/", "", 403, nullptr},
    };
    for (const auto& c : cases) {
        auto a = send("GET", c.path, c.who);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text.substr(0, 300);
        if (!c.body.is_null()) {
            EXPECT_EQ(a.body, c.body) << c.why;
        }
    }
    // `office` has events from 30 minutes and 1 minute ago, so the expected order is `newer`,
    // `older`. The event at `head` must not appear, and `server` is given as the slug, not the id.
    auto list = send("GET", "servers/" + office.slug + "/events/", "plain");
    ASSERT_EQ(list.status, 200) << list.text;
    EXPECT_THAT(ids(list.body["results"]), ElementsAre(newer.id, older.id)) << "newest first";
    EXPECT_EQ(list.body["results"][0]["server"], office.slug);
}

// The event of a removed recorder is missing everywhere, but the answers differ: it is absent from
// the list, its own address answers 404, and the chores on it (acknowledge, comment, history)
// answer 400 with a message naming the id.
TEST_P(ServerApiTest, AllEventsLeaveOutRemovedRecordersAndAnswerTheirChoresAsMissing) {
    auto live = event_of(office, 2);
    auto gone = server("gone", branch.id);
    auto orphan = event_of(gone, 1);
    remove_row(Server::meta(), gone.id);
    // An event at `head`, which `plain` must not find in the list of all events and `root` must
    // not find below `office`.
    event_of(head);

    auto list = send("GET", "servers/events/", "plain");
    ASSERT_EQ(list.status, 200) << list.text;
    EXPECT_THAT(ids(list.body["results"]), ElementsAre(live.id));
    EXPECT_EQ(list.body["results"][0]["group"], branch.id);
    EXPECT_EQ(send("GET", "servers/events/" + std::to_string(orphan.id) + "/", "root").status, 404);
    auto nested = send("GET", "servers/" + office.slug + "/events/", "root");
    EXPECT_THAT(ids(nested.body["results"]), ElementsAre(live.id));

    const std::string no_event = "There is no event with id " + std::to_string(orphan.id) + ".";
    const std::string base = "servers/events/" + std::to_string(orphan.id) + "/";
    // Each body is one that the other tests show accepted for an event in sight, so the 400 can
    // only come from the event being missing. `root` asks, so his group is not the reason either.
    for (const auto& [method, path, body] :
         std::vector<std::tuple<std::string, std::string, ojson>>{
             {"PUT", "acknowledge/", ojson{{"ack", true}}},
             {"POST", "comments/", ojson{{"comment", "late"}}},
             {"POST", "history/", ojson{{"actionType", "Viewed"}}}}) {
        auto a = send(method, base + path, "root", body);
        EXPECT_EQ(a.status, 400) << path << ": " << a.text;
        EXPECT_EQ(a.body, (ojson{{"detail", no_event}})) << path;
    }
    // The refusals must have no side effect: no history entry from any of the three requests, and
    // no `ackTime` on the row as read back from the database.
    EXPECT_EQ(history_rows(orphan), 0);
    EXPECT_FALSE(fdb::objects<ServerEvent>().get("id", Value(orphan.id)).ackTime);
}

// The steps run in order on a single event, each starting from the state the one before has left.
// The table therefore cannot be reordered without working out its expected values again.
TEST_P(ServerApiTest, AcknowledgeWritesHistoryOnlyWhenTheStateChanges) {
    auto e = event_of(office);
    const std::string path = "servers/events/" + std::to_string(e.id) + "/acknowledge/";
    const ojson refused{{"detail", "The ack field must be true or false."}};
    struct Step {
        const char* why;
        ojson body;
        int status;
        bool acked_after;
        long long history_after;
    };
    // `history_after` is the running total, not the change made by the step. Un-acknowledging the
    // open event succeeds and leaves 0 entries, the first acknowledgement makes it 1, the repeated
    // one also answers 200 but keeps it at 1, and un-acknowledging brings it to 2.
    const std::vector<Step> steps = {
        {"the text \"true\" is no boolean", ojson{{"ack", "true"}}, 400, false, 0},
        {"a number is no boolean", ojson{{"ack", 1}}, 400, false, 0},
        {"no ack at all", ojson::object(), 400, false, 0},
        {"un-acknowledging an open event", ojson{{"ack", false}}, 200, false, 0},
        {"acknowledging", ojson{{"ack", true}}, 200, true, 1},
        {"acknowledging again", ojson{{"ack", true}}, 200, true, 1},
        {"un-acknowledging", ojson{{"ack", false}}, 200, false, 2},
    };
    for (const auto& s : steps) {
        auto a = send("PUT", path, "plain", s.body);
        EXPECT_EQ(a.status, s.status) << s.why << ": " << a.text;
        if (s.status == 400) {
            EXPECT_EQ(a.body, refused) << s.why;
        }
        if (s.status == 200) {
            EXPECT_EQ(a.body["id"], e.id) << s.why;
            // A default-constructed `ojson` is null, so an open event must carry `ackUser` as
            // null, and an acknowledged one the slug of the user who did it.
            EXPECT_EQ(a.body["ackUser"], s.acked_after ? ojson(plain.slug) : ojson()) << s.why;
        }
        // Read from the database again, because the answer alone would not show whether the change
        // was stored.
        auto stored = fdb::objects<ServerEvent>().get("id", Value(e.id));
        EXPECT_EQ(stored.ackTime.has_value(), s.acked_after) << s.why;
        EXPECT_EQ(history_rows(e), s.history_after) << s.why;
    }
    // Sorting by id gives the entries in the order they were written. `values` yields for each row
    // a list of name and value pairs; with one field asked for, the value is `[0].second`.
    auto actions = fdb::objects<ServerEventHistory>()
                       .filter("event", Value(e.id))
                       .order_by({"id"})
                       .values({"action_type"});
    // An assertion that ends the test, since the two lines below index into the rows.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(fdb::value_to_string(actions[0][0].second), "Acknowledged");
    EXPECT_EQ(fdb::value_to_string(actions[1][0].second), "Unacknowledged");
}

// Action types are matched without regard to case and stored in their own spelling, so
// `aCKNOWLEDGED` is written as `Acknowledged`. An unknown word, an empty text, a number and a
// missing field all get the same refusal and write nothing.
TEST_P(ServerApiTest, HistoryAndCommentPostsStoreOnlyWhatTheyAccept) {
    auto e = event_of(office);
    const std::string base = "servers/events/" + std::to_string(e.id) + "/";
    const ojson no_action{{"detail", "A history entry must be provided via the actionType field."}};
    struct Case {
        ojson body;
        int status;
        const char* stored;  // the action type written, or null
    };
    const std::vector<Case> cases = {
        {ojson{{"actionType", "viewed"}}, 201, "Viewed"},
        {ojson{{"actionType", "aCKNOWLEDGED"}}, 201, "Acknowledged"},
        {ojson{{"actionType", "seen"}}, 400, nullptr},
        {ojson{{"actionType", ""}}, 400, nullptr},
        {ojson{{"actionType", 1}}, 400, nullptr},
        {ojson::object(), 400, nullptr},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, because the entries of the accepted cases stay on the event.
        const long long before = history_rows(e);
        auto a = send("POST", base + "history/", "plain", c.body);
        EXPECT_EQ(a.status, c.status) << c.body.dump() << ": " << a.text;
        if (c.stored) {
            EXPECT_EQ(a.body["action_type"], c.stored);
            EXPECT_EQ(a.body["user"], plain.slug);
            EXPECT_EQ(history_rows(e), before + 1);
        } else {
            EXPECT_EQ(a.body, no_action) << c.body.dump();
            EXPECT_EQ(history_rows(e), before);
        }
    }
    auto history = send("GET", base + "history/", "plain");
    ASSERT_EQ(history.status, 200);
    // Below a named recorder the history comes as a page with `results`; here it is a bare array.
    // The size of 2 stands for the two accepted posts out of six.
    ASSERT_TRUE(history.body.is_array()) << "the history of all events is a plain list";
    EXPECT_EQ(history.body.size(), 2u);

    // Taken before both comment posts. The total of `before + 1` after them therefore shows two
    // things: the accepted comment added one entry, and the empty one added none.
    const long long before = history_rows(e);
    auto empty = send("POST", base + "comments/", "plain", ojson{{"comment", ""}});
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, (ojson{{"detail", "A comment must be provided via the comment field."}}));
    auto added = send("POST", base + "comments/", "plain", ojson{{"comment", "checked"}});
    ASSERT_EQ(added.status, 201) << added.text;
    EXPECT_EQ(added.body["comment"], "checked");
    EXPECT_EQ(added.body["event"], e.id);
    EXPECT_EQ(history_rows(e), before + 1) << "a comment is recorded in the history";
    // `plain` does not see `head`, so his comment gets 400, the status that the chores give for an
    // event that is missing. The count is read from the table to make sure that no comment was
    // stored.
    auto hidden = event_of(head);
    auto refused = send("POST", "servers/events/" + std::to_string(hidden.id) + "/comments/",
                        "plain", ojson{{"comment", "x"}});
    EXPECT_EQ(refused.status, 400) << "an event of another branch is a missing one";
    EXPECT_EQ(fdb::objects<ServerEventComment>().filter("event", Value(hidden.id)).count(), 0);
}

TEST_P(ServerApiTest, CommentsAreBoundedInCharacters) {
    auto e = event_of(office);
    const std::string path = "servers/events/" + std::to_string(e.id) + "/comments/";
    // Characters, not bytes: "é" is two bytes of UTF-8.
    auto repeat = [](const std::string& s, std::size_t n) {
        std::string out;
        out.reserve(s.size() * n);
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // The limit is read from the comment module, so the cases move along when it changes. With a
    // bound of n, the second case sends 2n bytes and must pass, which a limit counted in bytes
    // would refuse.
    const std::size_t bound = comment::MAX_COMMENT_LENGTH;
    // This refusal has another shape than the `detail` answers elsewhere: the key is the field's
    // name, and its value is a list with one message.
    const ojson too_long{
        {"comment",
         {"Ensure this field has no more than " + std::to_string(bound) + " characters."}}};
    struct Case {
        const char* why;
        std::string comment;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"at the bound", repeat("a", bound), true},
        {"at the bound in two-byte characters", repeat("\xc3\xa9", bound), true},
        {"one over", repeat("a", bound + 1), false},
        {"one over in two-byte characters", repeat("\xc3\xa9", bound + 1), false},
        // Just under the server's body limit, so that the comment's own bound answers.
        {"nine megabytes", std::string(9 * 1024 * 1024, 'x'), false},
    };
    for (const auto& c : cases) {
        // Both counts are taken before each post and compared as differences, since accepted
        // comments pile up on the same event. A stored comment adds one comment and one history
        // entry; a refused one adds neither.
        const long long comments =
            fdb::objects<ServerEventComment>().filter("event", Value(e.id)).count();
        const long long history = history_rows(e);
        auto a = send("POST", path, "plain", ojson{{"comment", c.comment}});
        EXPECT_EQ(a.status, c.stored ? 201 : 400) << c.why << ": " << a.text.substr(0, 300);
        if (c.stored) {
            EXPECT_EQ(a.body["comment"], c.comment) << c.why;
        } else {
            EXPECT_EQ(a.body, too_long) << c.why;
        }
        EXPECT_EQ(fdb::objects<ServerEventComment>().filter("event", Value(e.id)).count(),
                  comments + (c.stored ? 1 : 0))
            << c.why;
        EXPECT_EQ(history_rows(e), history + (c.stored ? 1 : 0)) << c.why;
    }
}

// The same rows are read at four addresses, two below the recorder and two below all events. The
// author is removed only after his rows are written, so they are still in the tables and have to
// be left out when reading.
TEST_P(ServerApiTest, RemovedUsersCommentsAndHistoryAreHiddenInBothPlaces) {
    auto e = event_of(office);
    auto stays = user("stays", branch.id);
    auto leaves = user("leaves", branch.id);
    auto kept_comment = add_row<ServerEventComment>(e, stays);
    add_row<ServerEventComment>(e, leaves);
    auto kept_entry = add_row<ServerEventHistory>(e, stays);
    add_row<ServerEventHistory>(e, leaves);
    remove_row(organization::EnterpriseUser::meta(), leaves.id);
    const std::string id = std::to_string(e.id);
    auto page_ids = [](const ojson& body) { return ids(body["results"]); };
    // `rows` takes the ids out of the answer, because the shapes differ: three addresses return a
    // page, while the history below all events returns a bare array, for which `ids` is used
    // directly.
    struct Case {
        std::string path;
        std::function<std::vector<std::int64_t>(const ojson&)> rows;
        std::int64_t kept;
    };
    const std::vector<Case> cases = {
        {"servers/" + office.slug + "/events/" + id + "/comments/", page_ids, kept_comment.id},
        {"servers/" + office.slug + "/events/" + id + "/history/", page_ids, kept_entry.id},
        {"servers/events/" + id + "/comments/", page_ids, kept_comment.id},
        {"servers/events/" + id + "/history/", ids, kept_entry.id},
    };
    for (const auto& c : cases) {
        auto a = send("GET", c.path, "plain");
        ASSERT_EQ(a.status, 200) << c.path << ": " << a.text;
        EXPECT_THAT(c.rows(a.body), ElementsAre(c.kept)) << c.path;
    }
    // Below another recorder the same event has nothing to show.
    auto elsewhere = send("GET", "servers/" + head.slug + "/events/" + id + "/comments/", "root");
    ASSERT_EQ(elsewhere.status, 200);
    EXPECT_EQ(elsewhere.body["count"], 0);
}

// Removed configurations stay listed and readable, unlike removed recorders, whose addresses
// answer 404.
TEST_P(ServerApiTest, ConfigurationsListRemovedOnesOfTheNamedRecorderOnly) {
    auto current = config(office, "current");
    auto old = config(office, "old");
    remove_row(ServerConfig::meta(), old.id);
    auto at_head = config(head, "head config");
    // Collects into a set, as the order is not under test here. The status is checked with
    // `EXPECT_EQ`, because the `ASSERT` macros return without a value and cannot be used in a
    // lambda that returns one.
    auto slugs = [&](const std::string& path, const std::string& who) {
        auto a = send("GET", path, who);
        EXPECT_EQ(a.status, 200) << path << ": " << a.text;
        std::set<std::string> out;
        for (const auto& r : a.body["results"]) out.insert(r["slug"].get<std::string>());
        return out;
    };
    EXPECT_EQ(slugs("servers/" + office.slug + "/configs/", "plain"),
              (std::set<std::string>{current.slug, old.slug}));
    // A recorder out of sight gives an empty list with status 200 here, whereas its events address
    // answers 404 to the same user.
    EXPECT_TRUE(slugs("servers/" + head.slug + "/configs/", "plain").empty()) << "another branch";
    EXPECT_EQ(slugs("servers/" + head.slug + "/configs/", "root"),
              (std::set<std::string>{at_head.slug}));

    auto one = send("GET", "servers/" + office.slug + "/configs/" + old.slug + "/", "plain");
    ASSERT_EQ(one.status, 200) << one.text;
    // The date is copied from the answer itself, so its value is not compared. `ordered_json`
    // keeps its keys in sequence and compares them that way, so the order of the keys written here
    // matters too.
    EXPECT_EQ(one.body, (ojson{{"slug", old.slug},
                               {"name", "old"},
                               {"server", office.slug},
                               {"date", one.body["date"]},
                               {"isCurrent", false},
                               {"additionalData", ""}}));
    // Two different reasons for a 404: `root` sees the configuration, but it belongs to `head` and
    // not to `office`; `plain` uses the right address but does not see `head`.
    EXPECT_EQ(
        send("GET", "servers/" + office.slug + "/configs/" + at_head.slug + "/", "root").status,
        404)
        << "a configuration of another recorder";
    EXPECT_EQ(
        send("GET", "servers/" + head.slug + "/configs/" + at_head.slug + "/", "plain").status,
        404);
}

TEST_P(ServerApiTest, EventTypesComeInNameOrderAndTheListFiltersByGroupAndServer) {
    // The high limit is meant to bring the types in one page, so that the order is checked across
    // them and not just over a first page.
    auto types = send("GET", "servers/events/types/?limit=1000", "plain");
    ASSERT_EQ(types.status, 200) << types.text;
    std::vector<std::string> names;
    for (const auto& r : types.body["results"]) names.push_back(r["name"].get<std::string>());
    ASSERT_FALSE(names.empty());
    // `std::sort` compares by byte value, so the expected order puts capital letters before small
    // ones. Each engine has to deliver the names in that same order.
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);
    EXPECT_EQ(types.body["results"][0].size(), 2u);

    // Sub lies below Branch, and `head` has no group. The events are 3, 2 and 1 minutes old, so by
    // default the order is head, deep, office, and `ordering=startTime` turns it round.
    // `group__in` takes ids separated by commas and drops `head`; `server` takes a slug.
    auto sub = group("Sub", branch.id);
    auto deep = server("deep", sub.id);
    auto at_office = event_of(office, 3);
    auto at_deep = event_of(deep, 2);
    auto at_head = event_of(head, 1);
    struct Case {
        std::string query;
        std::vector<std::int64_t> ids;
    };
    const std::vector<Case> cases = {
        {"", {at_head.id, at_deep.id, at_office.id}},
        {"group=" + std::to_string(sub.id), {at_deep.id}},
        {"group__in=" + std::to_string(sub.id) + "," + std::to_string(branch.id),
         {at_deep.id, at_office.id}},
        {"server=" + office.slug, {at_office.id}},
        {"ordering=startTime", {at_office.id, at_deep.id, at_head.id}},
    };
    for (const auto& c : cases) {
        auto a = send("GET", "servers/events/?" + c.query, "root");
        ASSERT_EQ(a.status, 200) << c.query << ": " << a.text;
        EXPECT_THAT(ids(a.body["results"]), ElementsAreArray(c.ids)) << c.query;
    }
}

// Guards against lookups made once per row. Each list is measured with 2 rows and again with 42; a
// single extra statement per row would raise the second count by 40.
TEST_P(ServerApiTest, APageCostsTheSameStatementsForFewAndManyRows) {
    // The pointer belongs to the router's entry and is not to be deleted or kept beyond it. An
    // unknown name gives null, which the assertion below catches before the viewsets are used.
    auto find = [&](const std::string& basename) -> const rest::ViewSet* {
        for (const auto& e : (*router_).entries())
            if (e.basename == basename) return e.viewset.get();
        return nullptr;
    };
    const rest::ViewSet* all = find("servers-events");
    const rest::ViewSet* nested = find("servers-events-slug");
    const rest::ViewSet* configs = find("servers-configs");
    ASSERT_TRUE(all && nested && configs);
    // Calls the viewset directly, without HTTP or routing, so the `server_slug` that the route
    // would supply is set by hand. The limit of 1000 keeps the 42 rows on one page; a smaller page
    // would hide a cost that grows with the rows. The row count is checked so that an empty answer
    // cannot pass as a cheap one.
    auto statements = [&](const rest::ViewSet& vs, std::size_t rows) {
        http::Request r;
        r.method = "GET";
        r.path = "/api/x/";
        r.host = "testserver";
        r.GET = http::parse_urlencoded("limit=1000");
        r.params["server_slug"] = office.slug;
        r.headers["authorization"] = basic("plain");
        // The statements of the thread that answers: the viewset answers here.
        fdb::StatementCounter counter;
        auto answer = vs.handle(r, false, api_settings());
        const auto sent = counter.count();
        EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
        EXPECT_EQ(ojson::parse(answer.body)["results"].size(), rows);
        return sent;
    };
    // The acknowledging user is neither the one who asks nor otherwise part of the request, so
    // showing him on each event needs data from another row, which is where a lookup per row would
    // arise.
    auto acker = user("acker", branch.id);
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i) {
            auto e = event_of(office, i + 1);
            e.ackTime = fdb::now();
            e.ackUser_id = acker.id;
            // Writes only these two columns. The names are those of the model's fields, so the
            // member `ackUser_id` is given as `ackUser`.
            fdb::save(e, {.update_fields = {"ackTime", "ackUser"}});
            // `i` starts at 0 again on the second call, so the event's id is used to keep the
            // names apart.
            config(office, "c" + std::to_string(e.id));
        }
    };
    add(2);
    const auto all_few = statements(*all, 2), nested_few = statements(*nested, 2),
               configs_few = statements(*configs, 2);
    add(40);
    EXPECT_EQ(statements(*all, 42), all_few);
    EXPECT_EQ(statements(*nested, 42), nested_few);
    EXPECT_EQ(statements(*configs, 42), configs_few);
}

// Comments, history entries and alerts are seen with their event: rows of the events of the
// live recorders the request sees (alerts only the user's own), nothing anonymously.
TEST_P(ServerApiTest, RowsOfAnEventFollowTheEventsScope) {
    const auto at_office = event_of(office), at_head = event_of(head);
    auto gone = server("gone", branch.id);
    const auto at_gone = event_of(gone);
    std::map<std::string, std::int64_t> id;  // by "<kind> <event> <author>"
    // Makes a row of each of the three kinds for every pair of event and author, 3 × 3 × 2 = 18 in
    // all. The expected rows can then be named by key, for example `alert head root`.
    for (const auto& [e, name] : std::vector<std::pair<ServerEvent, std::string>>{
             {at_office, "office"}, {at_head, "head"}, {at_gone, "gone"}})
        for (const auto* u : {&plain, &root}) {
            const std::string key = name + " " + u->username;
            id["comment " + key] = add_row<ServerEventComment>(e, *u).id;
            id["history " + key] = add_row<ServerEventHistory>(e, *u).id;
            ServerAlert a;
            a.event_id = e.id;
            a.user_id = u->id;
            a.save();
            id["alert " + key] = a.id;
        }
    // Removed only now, so the rows on its event exist and must be kept out by the scope, even for
    // `root`.
    remove_row(Server::meta(), gone.id);
    // The scope is applied here without a viewset, so the request has to be authenticated by hand.
    // For an empty name this step is left out, which leaves a request without a user.
    auto request = [&](const std::string& who) {
        http::Request r;
        r.method = "GET";
        r.path = "/api/x/";
        r.host = "testserver";
        if (!who.empty()) {
            r.headers["authorization"] = basic(who);
            rest::authenticate_api_request(r, api_settings());
        }
        return r;
    };
    struct Case {
        const fdb::ModelMeta* meta;
        const char* kind;
        std::string who;
        std::vector<std::string> seen;  // "<event> <author>"
    };
    // Comments and history entries follow the event whoever wrote them, so `plain` also sees those
    // of `root` at `office`. Alerts are narrowed by their owner as well: `root` is a superuser and
    // still does not get the alerts of `plain`.
    const std::vector<Case> cases = {
        {&ServerEventComment::meta(), "comment", "plain", {"office plain", "office root"}},
        {&ServerEventComment::meta(),
         "comment",
         "root",
         {"office plain", "office root", "head plain", "head root"}},
        {&ServerEventComment::meta(), "comment", "", {}},
        {&ServerEventHistory::meta(), "history", "plain", {"office plain", "office root"}},
        {&ServerEventHistory::meta(),
         "history",
         "root",
         {"office plain", "office root", "head plain", "head root"}},
        {&ServerEventHistory::meta(), "history", "", {}},
        {&ServerAlert::meta(), "alert", "plain", {"office plain"}},
        {&ServerAlert::meta(), "alert", "root", {"office root", "head root"}},
        {&ServerAlert::meta(), "alert", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " as " + (c.who.empty() ? "anonymous" : c.who));
        std::vector<std::int64_t> expected;
        // `at` throws on a key that was never filled in, where `operator[]` would quietly add an
        // id of 0.
        for (const auto& k : c.seen) expected.push_back(id.at(std::string(c.kind) + " " + k));
        const http::Request r = request(c.who);
        auto rows =
            kestrane::framework::scope::apply(r, fdb::QueryCore(*c.meta, fdb::Database::get()));
        // Both sides are brought into id order, so the sequence in which a case lists its keys
        // does not matter.
        rows.set_order({"id"});
        std::sort(expected.begin(), expected.end());
        EXPECT_THAT(rows.ids(), ElementsAreArray(expected));
    }
}

// The event and configuration lists (and the camera kinds beside them) are narrowed by their
// model's scope in the viewset base only: each statement of a list page carries the scope's
// sub-selects once beside those of the viewset's own query, never a second time.
TEST_P(ServerApiTest, AListSendsItsScopesSubSelectOnce) {
    auto find = [&](const std::string& basename) -> const rest::ViewSet* {
        for (const auto& e : (*router_).entries())
            if (e.basename == basename) return e.viewset.get();
        return nullptr;
    };
    event_of(office);
    config(office, "c1");
    // The branch's administrator sees every camera of its recorders (and nothing above it).
    auto boss = user("boss", branch.id);
    boss.is_superuser = true;
    fdb::save(boss);
    // Authenticated in advance, because the scope and the viewset's `queryset` are called below
    // without `handle`.
    auto request = [&] {
        http::Request r;
        r.method = "GET";
        r.path = "/api/x/";
        r.host = "testserver";
        r.params["server_slug"] = office.slug;
        r.headers["authorization"] = basic("boss");
        rest::authenticate_api_request(r, api_settings());
        return r;
    };
    // A statement with its parameter names and sub-select aliases left out, so that one
    // condition reads the same wherever it stands.
    auto normal = [](const std::string& sql) {
        // For example `s0_s1_t0.id = :p3` becomes `s_t0.id = ?`. Without this the same condition
        // would differ in its numbers from one statement to the next, and the text searches below
        // would miss it.
        static const std::regex parameter(":p[0-9]+"), alias("(s[0-9]+_)+");
        return std::regex_replace(std::regex_replace(sql, parameter, "?"), alias, "s_");
    };
    // The search goes on one character after each hit, so overlapping matches count too. `part`
    // must not be empty, as an empty text is found at every position.
    auto count_of = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    // The statements `run` sends over the table of `meta`, normalized.
    auto statements_of = [&](const fdb::ModelMeta& meta, const std::function<void()>& run) {
        fdb::StatementLog log;
        run();
        std::vector<std::string> out;
        // Keeps only statements that read the model's table as `t0`; those on other tables, such
        // as the user's, drop out. The name is tried in double quotes, in backticks and bare, to
        // suit the engines' ways of quoting, and the `break` stops a statement from being entered
        // twice.
        for (const auto& st : log.statements())
            for (const char* q : {"\"", "`", ""})
                if (st.sql.find(std::string("FROM ") + q + meta.table + q + " t0") !=
                    std::string::npos) {
                    out.push_back(normal(st.sql));
                    break;
                }
        return out;
    };
    for (const std::string basename : {"servers-events", "servers-events-slug", "servers-configs",
                                       "eventsCameras", "events", "servers-cameras"}) {
        SCOPED_TRACE(basename);
        const rest::ViewSet* vs = find(basename);
        ASSERT_NE(vs, nullptr);
        http::Request r = request();
        // The scope's condition: what it adds to a query of the whole table.
        const auto alone = statements_of(*vs->meta, [&] {
            (void)kestrane::framework::scope::apply(r,
                                                    fdb::QueryCore(*vs->meta, fdb::Database::get()))
                .exists();
        });
        ASSERT_EQ(alone.size(), 1u);
        // The condition is the text between the first ` WHERE ` and the last ` ORDER BY `, so
        // clauses inside a sub-select do not cut it short. The 7 is the length of ` WHERE ` with
        // its two spaces.
        const auto where = alone[0].find(" WHERE "), order = alone[0].rfind(" ORDER BY ");
        ASSERT_TRUE(where != std::string::npos && order != std::string::npos) << alone[0];
        const std::string condition = alone[0].substr(where + 7, order - where - 7);
        ASSERT_NE(condition.find("(SELECT"), std::string::npos) << "a sub-select: " << condition;
        // The viewset's own query leaves the scope to its base.
        const auto own = statements_of(*vs->meta, [&] { (void)vs->queryset(r).exists(); });
        // `queryset` must not contain the scope's condition, because the viewset base adds it; if
        // both did, the sub-select would be sent twice.
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(count_of(own[0], condition), 0u) << own[0];
        // Its innermost sub-select, the one that narrows by the group tree.
        const auto from = condition.rfind("(SELECT");
        std::size_t to = from;
        for (int depth = 0; to < condition.size(); ++to) {
            depth += condition[to] == '(' ? 1 : condition[to] == ')' ? -1 : 0;
            if (depth == 0) break;
        }
        ASSERT_LT(to, condition.size()) << condition;
        const std::string innermost = condition.substr(from, to + 1 - from);
        // Every statement of the list page (its count and its rows) has it once: the whole
        // condition, or where the statement joins the record the condition is about, the
        // condition written on that join.
        http::Request list = request();
        // The assertion inside returns only from the lambda, not from the test; it is allowed here
        // because the lambda returns nothing.
        const auto page = statements_of(*vs->meta, [&] {
            auto answer = vs->handle(list, false, api_settings());
            ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
        });
        ASSERT_FALSE(page.empty());
        for (const auto& sql : page) {
            // The whole condition may be found zero times, since on a joined record it is written
            // with other aliases. The innermost sub-select reads the same in both forms, so it is
            // the one that must occur exactly once: 0 would mean a list that is not narrowed, 2 a
            // scope applied twice.
            EXPECT_LE(count_of(sql, condition), 1u) << sql;
            EXPECT_EQ(count_of(sql, innermost), 1u) << innermost << "\n" << sql;
        }
    }
}

// The recorders stand for different situations: `office` has one camera with a record and one
// without, `bare` has no cameras, and `head` is out of sight for `keeper`.
TEST_P(ServerApiTest, NestedCamerasAndTheirRecordsComeFromTheNamedVisibleRecorderOnly) {
    auto lobby = camera(head, 1, "lobby");
    auto gate = camera(office, 2, "gate");
    auto yard = camera(office, 3, "yard");
    options::Metadata record;
    record.description = "rack 4";
    fdb::save(record);
    // The record is saved first, because the camera refers to it by the id.
    gate.metadata_id = record.id;
    fdb::save(gate);
    auto bare = server("bare", branch.id);
    // Cameras show to administrators: one of the branch.
    auto keeper = user("keeper", branch.id);
    keeper.is_superuser = true;
    fdb::save(keeper);
    const std::string at_office = "servers/" + office.slug + "/cameras/";
    const std::string at_head = "servers/" + head.slug + "/cameras/";
    const std::string missing_server = "Failed to get Cameras for Server(slug: " + head.slug +
                                       "); error given: Server matching query does not exist.";
    struct Case {
        const char* why;
        std::string path;
        std::string who;
        int status;
        ojson body;  // null: not compared
    };
    // A recorder out of sight gives an empty page for the camera list, 404 for a camera and 500
    // for the records, while a visible recorder without cameras gives 404 for the records. The
    // error bodies built with `ojson("...")` are bare JSON strings, not objects with `detail`, so
    // they are compared in that form.
    const std::vector<Case> cases = {
        {"a recorder of another branch has no cameras", at_head + "?fields=slug", "keeper", 200,
         ojson{
             {"count", 0}, {"next", nullptr}, {"previous", nullptr}, {"results", ojson::array()}}},
        {"nor a camera item", at_head + lobby.slug + "/", "keeper", 404, nullptr},
        {"a camera of another recorder", at_office + lobby.slug + "/", "root", 404, nullptr},
        {"the camera's record", at_office + gate.slug + "/metadata/?fields=id", "keeper", 200,
         nullptr},
        {"a camera without a record", at_office + yard.slug + "/metadata/", "keeper", 500,
         ojson("Failed to get Metadata for 'yard'(slug: " + yard.slug +
               "); error given: Metadata matching query does not exist.")},
        {"a camera of a recorder not seen", at_head + lobby.slug + "/metadata/", "keeper", 500,
         ojson("Failed to get Camera for Server(slug: " + head.slug +
               "); error given: Camera matching query does not exist.")},
        {"records of a recorder not seen", at_head + "metadatas/", "keeper", 500,
         ojson(missing_server)},
        {"records of a recorder without cameras", "servers/" + bare.slug + "/cameras/metadatas/",
         "keeper", 404, ojson("No Cameras returned for 'bare'(slug: " + bare.slug + ")")},
        {"anonymous", at_office, "", 403, nullptr},
    };
    for (const auto& c : cases) {
        auto a = send("GET", c.path, c.who);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text.substr(0, 300);
        if (!c.body.is_null()) {
            EXPECT_EQ(a.body, c.body) << c.why;
        }
    }
    auto list = send("GET", at_office + "?fields=slug", "keeper");
    ASSERT_EQ(list.status, 200) << list.text;
    std::set<std::string> slugs;
    for (const auto& r : list.body["results"]) slugs.insert(r["slug"].get<std::string>());
    EXPECT_EQ(slugs, (std::set<std::string>{gate.slug, yard.slug}));

    auto one = send("GET", at_office + gate.slug + "/metadata/", "keeper");
    EXPECT_EQ(one.body["description"], "rack 4");
    auto records = send("GET", at_office + "metadatas/", "keeper");
    ASSERT_EQ(records.status, 200) << records.text;
    // `office` has two cameras, but the page counts records: only `gate` has one, so the count is
    // 1.
    ASSERT_EQ(records.body["count"], 1) << "the camera without a record is left out";
    EXPECT_EQ(records.body["results"][0]["id"], record.id);

    // Now `office` has cameras but none with a record. That is answered with 500 and a message of
    // its own, unlike `bare`, which has no cameras at all and gets 404.
    gate.metadata_id.reset();
    fdb::save(gate);
    auto none = send("GET", at_office + "metadatas/", "keeper");
    EXPECT_EQ(none.status, 500);
    EXPECT_EQ(none.body, ojson("Failed to get all Camera Metadata objects."));
}

// The document is taken from the router directly, without a request. The events of one recorder
// and the events of all recorders are separate paths and must keep different operation ids.
TEST_P(ServerApiTest, TheRecordersEventListIsDocumentedUnderItsOperationId) {
    auto doc = (*router_).openapi();
    const auto& list = doc["paths"]["/api/servers/{server_slug}/events/"]["get"];
    EXPECT_EQ(list["operationId"], "servers_events_slug_list") << list.dump().substr(0, 300);
    EXPECT_EQ(doc["paths"]["/api/servers/events/"]["get"]["operationId"], "servers_events_list");
}

// Runs every test of the fixture once for each engine in the list, with `engine_name` giving the
// suffix that shows in a failing test's name which engine it ran on.
INSTANTIATE_TEST_SUITE_P(Engines, ServerApiTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server::testing
