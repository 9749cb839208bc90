// Host and port of the settings row, the interval arithmetic counted from Sunday, event type
// names, and the three e-mails rendered from the seeded subjects and body files.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "event/bases.hpp"
#include "organization/models.hpp"
#include "zqemail/emails.hpp"
#include "zqemail/intervals.hpp"
#include "zqemail/models.hpp"

namespace kestrane::zqemail {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a UTC time point from calendar parts. The last argument counts microseconds, not
// milliseconds, so 999999 is the last instant before the next second.
db::DateTime at(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return db::DateTime(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(mi) +
           seconds(s) + microseconds(us);
}

TEST(HostAndPort, SplitsAtOneColonWithAWholeNumber) {
    struct Case {
        std::string host;
        std::string name;
        std::optional<int> port;
    };
    // Blanks around the port number are dropped, but a blank inside it is not. When the part after
    // the colon is no number, or one too large for an int such as 99999999999, the whole setting
    // comes back unchanged as the host, colon and brackets included, with no port.
    const std::vector<Case> cases = {
        {"mailhost:25", "mailhost", 25},
        {"mailhost:587", "mailhost", 587},
        {"mailhost", "mailhost", std::nullopt},
        {"mailhost:", "mailhost:", std::nullopt},
        {"mailhost:smtp", "mailhost:smtp", std::nullopt},
        {"a:b:c", "a:b:c", std::nullopt},
        {"mailhost: 25", "mailhost", 25},
        {"mailhost:25 ", "mailhost", 25},
        {"mailhost:2 5", "mailhost:2 5", std::nullopt},
        {"mailhost:99999999999", "mailhost:99999999999", std::nullopt},
        // Without brackets an IPv6 address never carries a port.
        {"2001:db8::1", "2001:db8::1", std::nullopt},
        {"2001:db8::1:25", "2001:db8::1:25", std::nullopt},
        // The bracketed forms name the address and, after it, the port.
        {"[2001:db8::1]:587", "2001:db8::1", 587},
        {"[2001:db8::1]", "2001:db8::1", std::nullopt},
        {"[::1]: 25", "::1", 25},
        {"[::1]:smtp", "[::1]:smtp", std::nullopt},
        {"[::1]:25:26", "[::1]:25:26", std::nullopt},
        {"[::1", "[::1", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EmailServer s;
        s.host = c.host;
        auto [name, port] = s.get_host_and_port();
        // The quotes in the message make an empty host or a trailing blank visible when a case
        // fails.
        EXPECT_EQ(name, c.name) << "'" << c.host << "'";
        EXPECT_EQ(port, c.port) << "'" << c.host << "'";
    }
}

TEST(Intervals, SundayOfTheWeek) {
    // 2026-12-27 is a Sunday.
    const sys_days sunday = year(2026) / December / 27;
    // Offsets 0 to 6 run from Sunday to Saturday and must all give the same Sunday, so the week
    // starts on Sunday itself and not on the day after.
    for (int offset = 0; offset < 7; ++offset)
        EXPECT_EQ(getSunday(sunday + days(offset)), sunday) << offset;
    // The Saturday just before belongs to the previous week, which began on the 20th.
    EXPECT_EQ(getSunday(sunday - days(1)), sunday - days(7));
    // Saturday 2 January is still in the week begun in December, so the change of year does not
    // cut the week short.
    EXPECT_EQ(getSunday(at(2027, 1, 2, 23, 59, 59)), sunday);
    EXPECT_EQ(makeDateTime(sunday), at(2026, 12, 27));
    EXPECT_EQ(getDateTimeOfSundayOfThisWeek(at(2026, 12, 30, 10, 7, 31)), at(2026, 12, 27));
}

TEST(Intervals, StartOfTheContainingInterval) {
    struct Case {
        // A double, because an interval may have a fraction of a second, as the 1.5 second case
        // does.
        double interval_seconds;
        db::DateTime time;
        db::DateTime start;
    };
    // The start is Sunday midnight plus the whole intervals that have passed. Wednesday 10:07:31
    // lies 4927 full minutes after Sunday; 4927 / 15 gives 328 whole intervals, and 328 * 15 =
    // 4920 minutes is Wednesday 10:00. A time exactly on a boundary, such as 10:15, opens its own
    // interval. For 25 minutes, Saturday 23:54:59 is in minute 10074, so 402 intervals have passed
    // and the start is minute 10050.
    const std::vector<Case> cases = {
        {15 * 60, at(2026, 12, 30, 10, 7, 31), at(2026, 12, 30, 10, 0)},
        {15 * 60, at(2026, 12, 30, 10, 15), at(2026, 12, 30, 10, 15)},
        {15 * 60, at(2026, 12, 30, 10, 14, 59, 999999), at(2026, 12, 30, 10, 0)},
        {60 * 60, at(2026, 12, 27), at(2026, 12, 27)},
        {60 * 60, at(2027, 1, 2, 23, 59, 59), at(2027, 1, 2, 23, 0)},
        {7 * 24 * 3600, at(2027, 1, 2, 23, 59, 59), at(2026, 12, 27)},
        // 25 minutes do not divide a week: the last interval starts 10075 minutes after Sunday
        // and lasts only 5 minutes; the next week starts afresh.
        {25 * 60, at(2027, 1, 2, 23, 59, 59), at(2026, 12, 27) + minutes(10075)},
        {25 * 60, at(2027, 1, 2, 23, 55), at(2026, 12, 27) + minutes(10075)},
        {25 * 60, at(2027, 1, 2, 23, 54, 59), at(2026, 12, 27) + minutes(10050)},
        {25 * 60, at(2027, 1, 3, 0, 0), at(2027, 1, 3)},
        {25 * 60, at(2027, 1, 3, 0, 24, 59), at(2027, 1, 3)},
        {1, at(2026, 12, 30, 10, 7, 31, 500000), at(2026, 12, 30, 10, 7, 31)},
        {1.5, at(2026, 12, 27, 0, 0, 2), at(2026, 12, 27, 0, 0, 1, 500000)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getLastTimeIntervalFromSunday(c.interval_seconds, c.time), c.start)
            << c.interval_seconds << " s at " << db::format_datetime(c.time);
}

TEST(Intervals, AnIntervalUnderOneSecondIsRefused) {
    // Zero, a negative length and a value just under the limit. The 1 second case in the previous
    // test shows that the limit itself is accepted.
    for (double s : {0.0, -60.0, 0.999}) {
        // The exception is caught by hand because the message is checked as well as the type.
        // Without the failure recorded after the call, a call that did not throw would pass
        // unnoticed.
        try {
            getLastTimeIntervalFromSunday(s, at(2026, 12, 30));
            ADD_FAILURE() << s << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr("at least 1 second"));
        }
    }
    // The overload that takes a duration keeps the same limit: 999999 microseconds is one short of
    // a second.
    EXPECT_THROW(getLastTimeIntervalFromSunday(microseconds(999999), at(2026, 12, 30)),
                 std::invalid_argument);
}

// Log lines of the "sendemail" logger while a test runs.
class EmailLog {
  public:
    // The sink joins the shared logger's own list, so lines logged by the code under test land
    // here too. It holds the last 64 messages; older ones are overwritten.
    EmailLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        email_logger()->sinks().push_back(sink_);
    }
    // Takes out this sink alone, found by pointer, and leaves the logger's others in place.
    // Without this the logger would keep the buffer alive and go on filling it in later tests. The
    // sink list is changed without a lock, so no other thread may be logging when an object of
    // this class is made or destroyed.
    ~EmailLog() {
        auto& sinks = email_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    // Joins the held lines from oldest to newest. Reading does not empty the buffer, so a test may
    // call this several times.
    std::string text() {
        std::string out;
        for (auto& l : sink_->last_formatted()) out += l;
        return out;
    }

  private:
    // Shared with the logger while this object lives. The concrete type is kept because reading
    // the lines back is not part of the general sink interface.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST(UserIntervals, RowsArePlacedInTheUsersThrottleAndBatchIntervals) {
    organization::EnterpriseUser user;
    user.id = 7;
    user.username = "ops";
    // The two settings differ so that a mix-up shows: with 240 minutes the instance row would
    // start at 08:00, and with 60 the batch row would start at 10:00.
    user.emailThrottleMinuteCount = 60;
    user.batchEmailFrequencyInMinutes = 240;

    EventEmail instance;
    instance.eventReceivedTime = at(2026, 12, 30, 10, 7, 31);
    EXPECT_EQ(instance.GetUserBatchStartTime(&user), at(2026, 12, 30, 10, 0));

    EventBatchEmail batch;
    batch.batchStartTime = at(2026, 12, 30, 10, 45);
    // Intervals of 240 minutes start at 00:00, 04:00, 08:00 and so on each day, so 10:45 falls in
    // the one from 08:00. The next check puts 12:00 in the interval it opens, not the one it ends.
    EXPECT_EQ(batch.GetUserBatchStartTime(&user), at(2026, 12, 30, 8, 0));
    EXPECT_EQ(EventBatchEmail::GetContainingUserBatchStartTime(user, at(2026, 12, 30, 12, 0)),
              at(2026, 12, 30, 12, 0));

    // A throttle window of no length cannot be placed; the validated field never holds one.
    user.emailThrottleMinuteCount = 0;
    EXPECT_THROW(instance.GetUserBatchStartTime(&user), std::invalid_argument);
}

TEST(UserIntervals, ABatchIntervalOfZeroOrLessIsPlacedAsFifteenMinutesWithAWarning) {
    organization::EnterpriseUser user;
    user.id = 42;
    user.username = "night-shift";
    for (int minutes_value : {0, -30}) {
        // A new capture for each value, so the second pass cannot be satisfied by the warning from
        // the first.
        EmailLog log;
        user.batchEmailFrequencyInMinutes = minutes_value;
        EXPECT_EQ(EventBatchEmail::GetContainingUserBatchStartTime(user, at(2026, 12, 30, 10, 7)),
                  at(2026, 12, 30, 10, 0));
        EXPECT_THAT(log.text(), HasSubstr("night-shift"));
        EXPECT_THAT(log.text(), HasSubstr(std::to_string(minutes_value) + " minutes"));
    }
    // A usable interval must log nothing at all, so the whole text is compared with an empty
    // string.
    EmailLog quiet;
    user.batchEmailFrequencyInMinutes = 30;
    EventBatchEmail::GetContainingUserBatchStartTime(user, at(2026, 12, 30, 10, 7));
    EXPECT_EQ(quiet.text(), "");
}

// Loads small tables of event type names before each test and empties them afterwards. The tables
// are set through free functions and outlive the fixture object, so leftovers would reach later
// tests in the same process.
class EventTypeNames : public ::testing::Test {
  protected:
    void SetUp() override {
        event::set_camera_event_type_names({{6, "Video loss"}, {9997, "Failed inspection"}});
        event::set_server_event_type_names({{14, "Server disconnected"}});
        // This table runs from constant name to id, the reverse of the two above, and the display
        // name is derived from the constant.
        event::set_admin_event_types(
            {{"RULE_CREATED", 60001}, {"USER_CREATED", 60002}, {"EMAIL_SERVER_MODIFIED", 60100}});
    }
    void TearDown() override {
        event::set_camera_event_type_names({});
        event::set_server_event_type_names({});
        event::set_admin_event_types({});
    }
};

TEST_F(EventTypeNames, AdministrativeIdsAreTitledAndMissingOnesNamedByTheirId) {
    // RULE_CREATED becomes "Rule Created". 60000 and 69999 are not in the table, yet they still
    // get a name built from the id instead of an error.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {6, "Video loss"},
        {9997, "Failed inspection"},
        {14, "Server disconnected"},
        {60001, "Rule Created"},
        {60002, "User Created"},
        {60100, "Email Server Modified"},
        {60000, "Admin Event 60000"},
        {69999, "Admin Event 69999"},
    };
    for (const auto& [id, name] : cases) {
        EventEmail row;
        row.eventType_id = static_cast<std::int32_t>(id);
        EXPECT_EQ(row.eventTypeName(), name) << id;
    }
    // An id that is in no table and gets no administrative fallback name throws.
    EXPECT_THROW(event_type_name(12345), std::out_of_range);
    // Title casing alone keeps the underscore, so the blanks in "Rule Created" come from a
    // separate step. A letter after a digit counts as the start of a word, hence 2X.
    EXPECT_EQ(title_case("CAMERA_2X ZOOM"), "Camera_2X Zoom");
    EventEmail row;
    // A row counts as logged for close whenever it is not logged for open, which includes a row
    // with default values.
    EXPECT_TRUE(row.loggedForClose());
    row.loggedForOpen = true;
    EXPECT_FALSE(row.loggedForClose());
}

// The seeded templates as populate_email_templates would store them, bodies from the source
// folder's templates.
mailer::EmailTemplate seeded(std::int64_t id) {
    for (const auto& s : email_template_seeds()) {
        if (s.id != id) continue;
        auto read = [](const std::string& rel) {
            // The path starts at the source folder that the build passes in as a macro, so the
            // result does not depend on the working directory.
            std::ifstream in(std::string(KN_SOURCE_DIR) + "/" + rel);
            // A file that cannot be opened marks the test as failed, but reading goes on and
            // yields an empty body.
            EXPECT_TRUE(in) << rel;
            std::stringstream ss;
            ss << in.rdbuf();
            return ss.str();
        };
        mailer::EmailTemplate t;
        t.id = s.id;
        t.name = s.name;
        t.description = s.description;
        t.subject = s.subject;
        t.content = read(s.text_file);
        t.html_content = read(s.html_file);
        return t;
    }
    // The failure is recorded without stopping, since googletest's fatal assertions cannot be used
    // in a function that returns a value. The caller goes on with an empty template.
    ADD_FAILURE() << "no template " << id;
    return {};
}

// Builds on the name tables of the base fixture, because rendering a row looks up the name of its
// event type. Each test gets a new fixture object and with it its own engine.
class Rendering : public EventTypeNames {
  protected:
    std::unique_ptr<templates::Engine> engine_ = make_email_engine();

    // Renders the subject and both bodies from one context, so a test can compare how each treats
    // the same value.
    mailer::RenderedEmail instance(const EventEmail& row, const InstanceEmailPeers& peers) {
        return mailer::render_email(seeded(EMAIL_TEMPLATE::InstanceEvent),
                                    instance_email_context(row, peers), *engine_);
    }
    // An opening "Video loss" row with no end time. Tests change a copy to get the other cases.
    static EventEmail camera_row() {
        EventEmail row;
        row.id = 5;
        row.eventType_id = 6;
        row.loggedForOpen = true;
        row.eventStartTime = at(2026, 12, 30, 10, 7, 31);
        row.eventReceivedTime = at(2026, 12, 30, 10, 7, 33);
        row.count = 1;
        return row;
    }
    // Passing false leaves the camera unset, as for an event of the recorder itself.
    static InstanceEmailPeers peers(bool camera = true) {
        InstanceEmailPeers p;
        p.server = NamedLink{3, "NVR A", "https://ktr.example/server/nvr-a/"};
        if (camera) p.camera = NamedLink{9, "Cam 1", "https://ktr.example/camera/cam-1/"};
        p.url_back = "https://ktr.example";
        return p;
    }
};

TEST_F(Rendering, InstanceSubjects) {
    EXPECT_EQ(instance(camera_row(), peers()).subject,
              "Cam 1 on NVR A: Video loss started on 2026-12-30 10:07 AM UTC");
    // Without a camera the subject drops the "Cam 1 on" part and begins with the server.
    EXPECT_EQ(instance(camera_row(), peers(false)).subject,
              "NVR A: Video loss started on 2026-12-30 10:07 AM UTC");
    EventEmail closing = camera_row();
    closing.loggedForOpen = false;
    closing.eventStartTime.reset();
    closing.eventEndTime = at(2026, 12, 30, 14, 0, 5);
    // Times in the subject use a 12-hour clock and drop the seconds, so 14:00:05 reads 02:00 PM.
    EXPECT_EQ(instance(closing, peers()).subject,
              "Cam 1 on NVR A: Video loss stopped on 2026-12-30 02:00 PM UTC");
    // An event that opened and closed at once reports its end.
    EventEmail both = camera_row();
    // The row is still marked as logged for open, yet the end time decides the wording and the
    // time shown.
    both.eventEndTime = at(2026, 12, 30, 10, 8, 0);
    EXPECT_EQ(instance(both, peers()).subject,
              "Cam 1 on NVR A: Video loss stopped on 2026-12-30 10:08 AM UTC");
    // An administrative event without times or a recorder.
    EventEmail admin;
    admin.eventType_id = 60001;
    admin.loggedForOpen = true;
    admin.eventReceivedTime = at(2026, 12, 30, 9, 0);
    // With no server nothing stands before the colon. The received time is set but does not stand
    // in for the missing start, so the subject ends after the name.
    EXPECT_EQ(instance(admin, {}).subject, ": Rule Created");
}

TEST_F(Rendering, SubjectsTakeNamesWithoutEscapingOnOneLine) {
    InstanceEmailPeers p = peers();
    p.camera->name = "Dock <east> & \"yard\"";
    // The carriage return and the line feed each become a blank, which is why two blanks follow
    // NVR in the expected subject. A line break left in the subject would begin a new header line
    // in the message.
    p.server->name = "NVR\r\nBcc: someone@example.com";
    const auto mail = instance(camera_row(), p);
    EXPECT_EQ(mail.subject,
              "Dock <east> & \"yard\" on NVR  Bcc: someone@example.com: Video loss started on "
              "2026-12-30 10:07 AM UTC");
    // The HTML body escapes the same names; the plain-text body keeps them as they are.
    EXPECT_THAT(mail.html, HasSubstr("Dock &lt;east&gt; &amp; &quot;yard&quot;"));
    EXPECT_THAT(mail.html, Not(HasSubstr("<east>")));
    EXPECT_THAT(mail.text, HasSubstr("Dock <east> & \"yard\""));
}

TEST_F(Rendering, InstanceBodiesShowTheEventWithLinksTimesDetailsAndKeyChanges) {
    EventEmail row = camera_row();
    row.eventDetails = "signal lost on <input 2>";
    // Large enough to need a thousands separator, so both bodies must show 1,234.
    row.count = 1234;
    auto mail = instance(row, peers());
    for (const std::string* body : {&mail.text, &mail.html}) {
        EXPECT_THAT(*body, HasSubstr("Cam 1"));
        EXPECT_THAT(*body, HasSubstr("NVR A"));
        EXPECT_THAT(*body, HasSubstr("https://ktr.example/server/nvr-a/"));
        EXPECT_THAT(*body, HasSubstr("https://ktr.example/camera/cam-1/"));
        EXPECT_THAT(*body, HasSubstr("2026-12-30 10:07 AM UTC"));
        EXPECT_THAT(*body, HasSubstr("1,234"));
    }
    EXPECT_THAT(mail.text, HasSubstr("signal lost on <input 2>"));
    EXPECT_THAT(mail.html, HasSubstr("signal lost on &lt;input 2&gt;"));

    EventEmail admin;
    admin.eventType_id = 60001;
    admin.loggedForOpen = true;
    admin.eventReceivedTime = at(2026, 12, 30, 9, 0);
    admin.eventDetails = "Rule created by admin";
    // An old value that is an empty string is shown as "(empty)". The markup in the new owner must
    // come out escaped in the HTML body and unchanged in the text body.
    admin.key_changes = nlohmann::json{{"owner", {{"old", ""}, {"new", "<b>ops</b>"}}},
                                       {"events", {{"old", ""}, {"new", "Video loss"}}}};
    mail = instance(admin, {});
    EXPECT_THAT(mail.text, HasSubstr("events: (empty) -> Video loss"));
    EXPECT_THAT(mail.text, HasSubstr("owner: (empty) -> <b>ops</b>"));
    EXPECT_THAT(mail.html, HasSubstr("&lt;b&gt;ops&lt;/b&gt;"));
    EXPECT_THAT(mail.html, Not(HasSubstr("<b>ops</b>")));
    EXPECT_THAT(mail.text, HasSubstr("Rule Created"));
}

// A frozen count tree: one event type, one server, a camera and the server's own events.
templates::Value count_tree(int cam, int server_only) {
    // A null name and link mark the node for events that belong to the server and to no camera.
    // The total is derived from the two counts, so they cannot disagree.
    auto node = [](const char* name, const char* link, int open, int closed,
                   templates::Value children) {
        return templates::Value{{"name", name ? templates::Value(name) : nullptr},
                                {"link", link ? templates::Value(link) : nullptr},
                                {"openCount", open},
                                {"closedCount", closed},
                                {"totalCount", open + closed},
                                {"children", std::move(children)}};
    };
    // The server and the event type carry the sum of the two leaves, so the counts agree at each
    // level of the tree.
    const int total = cam + server_only;
    templates::Value cameras = templates::Value::array(
        {node("Cam <1>", "https://ktr.example/camera/cam-1/", cam, 0, templates::Value::array()),
         node(nullptr, nullptr, server_only, 0, templates::Value::array())});
    templates::Value servers = templates::Value::array(
        {node("NVR & A", "https://ktr.example/server/nvr-a/", total, 0, cameras)});
    templates::Value types =
        templates::Value::array({node("Video loss", nullptr, total, 0, servers)});
    // With no events the tree has no children at all, rather than branches with zero counts. That
    // is the input for the "No events in this period." text.
    if (total == 0) types = templates::Value::array();
    return {{"openCount", total},
            {"closedCount", 0},
            {"totalCount", total},
            {"batchStartTime", "2026-12-30 10:00:00"},
            {"batchEndTime", "2026-12-30 10:15:00"},
            {"children", types}};
}

TEST_F(Rendering, BatchSubjectsAndBodies) {
    const auto tmpl = seeded(EMAIL_TEMPLATE::BatchEvent);
    struct Case {
        int cam, server_only;
        std::string subject;
    };
    // Only a count of exactly 1 takes the singular; 0 takes the plural. 1000 camera events and 234
    // of the server's own add up to 1,234. The time in the subject is the string passed to the
    // context, character for character.
    for (const auto& c : std::vector<Case>{{1, 0, "1 event on 2026-12-30T10:15:00+00:00"},
                                           {1000, 234, "1,234 events on 2026-12-30T10:15:00+00:00"},
                                           {0, 0, "0 events on 2026-12-30T10:15:00+00:00"},
                                           {2, 0, "2 events on 2026-12-30T10:15:00+00:00"}}) {
        auto mail = mailer::render_email(
            tmpl,
            batch_email_context(count_tree(c.cam, c.server_only), "2026-12-30T10:15:00+00:00"),
            *engine_);
        EXPECT_EQ(mail.subject, c.subject);
        if (c.cam + c.server_only == 0) {
            EXPECT_THAT(mail.text, HasSubstr("No events in this period."));
            EXPECT_THAT(mail.html, HasSubstr("No events in this period."));
            // An empty tree holds no names or links, so the checks below would fail for it.
            continue;
        }
        EXPECT_THAT(mail.text, HasSubstr("Video loss"));
        EXPECT_THAT(mail.text, HasSubstr("NVR & A"));
        EXPECT_THAT(mail.text, HasSubstr("Cam <1>"));
        EXPECT_THAT(mail.html, HasSubstr("NVR &amp; A"));
        EXPECT_THAT(mail.html, HasSubstr("Cam &lt;1&gt;"));
        EXPECT_THAT(mail.html, HasSubstr("href=\"https://ktr.example/server/nvr-a/\""));
        // The HTML body shows the end of the period in the readable 12-hour form, unlike the
        // subject.
        EXPECT_THAT(mail.html, HasSubstr("2026-12-30 10:15 AM UTC"));
    }
}

TEST_F(Rendering, ConfirmationSubjectAndBodies) {
    EmailServer settings;
    // The angle brackets are there to tell the bodies apart: the text keeps them and the HTML
    // escapes them.
    settings.urlBackToServer = "https://ktr.example/<home>";
    // The time carries 250 microseconds, and the expected text ends at whole seconds, so the
    // fraction must not be printed.
    auto mail = mailer::render_email(
        seeded(EMAIL_TEMPLATE::Confirmation),
        confirmation_email_context(settings, at(2026, 12, 30, 10, 7, 31, 250), "4.2.1"), *engine_);
    EXPECT_EQ(mail.subject, "Do not reply - Email Settings Confirmation");
    for (const std::string* body : {&mail.text, &mail.html}) {
        EXPECT_THAT(*body, HasSubstr("2026-12-30T10:07:31+00:00"));
        EXPECT_THAT(*body, HasSubstr("4.2.1"));
    }
    EXPECT_THAT(mail.text, HasSubstr("https://ktr.example/<home>"));
    EXPECT_THAT(mail.html, HasSubstr("https://ktr.example/&lt;home&gt;"));
}

TEST(EmailFilters, IntcommaGroupsThousands) {
    auto engine = make_email_engine();
    // A minus sign is not counted as a digit when grouping. A string of digits is grouped like a
    // number, and text that is no number passes through unchanged.
    const std::vector<std::pair<templates::Value, std::string>> cases = {
        {0, "0"},          {999, "999"},        {1000, "1,000"}, {1234567, "1,234,567"},
        {-1234, "-1,234"}, {"12345", "12,345"}, {"n/a", "n/a"},
    };
    // Parsed once and rendered for each value, so nothing from one rendering may carry over into
    // the next.
    auto t = engine->from_string("{{ n|intcomma }}");
    for (const auto& [v, text] : cases) EXPECT_EQ(t->render({{"n", v}}), text) << v.dump();
}

}  // namespace
}  // namespace kestrane::zqemail
