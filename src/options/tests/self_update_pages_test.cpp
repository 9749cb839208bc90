// The self-update pages and the banner clearing page over loopback HTTP on every engine: the
// popup form's versions (the 24.11 floor, the recommended version below it), its time and notes,
// its JSON answer and banner; unschedule and undo (a GET only asks, the POST acts); clearing a
// banner and where the page goes back to; and that only the root administrator is shown any of
// them, everybody else being sent to log in.
#include <gmock/gmock.h>

#include "options/self_update.hpp"
#include "options/self_update_pages.hpp"
#include "scheduling/choices.hpp"
#include "scheduling/views.hpp"
#include "settings/environment.hpp"
#include "system_site.hpp"

namespace kestrane::options::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using versioning::ProductVersion;

class SelfUpdatePages : public SystemApi {
  protected:
    void SetUp() override {
        SystemApi::SetUp();
        if (IsSkipped()) return;
        // This system's versions on the host's platform ("Linux 64-bit" here).
        const std::string link = "https://dl.example/media/kestrane_";
        old_ = version("24.10.0.0", versioning::KTR, linux_, false, link + "24.10.deb");
        floor_ = version("24.11.0.0", versioning::KTR, linux_, false, link + "24.11.deb");
        next_ = version("25.1.0.0", versioning::KTR, linux_, false, link + "25.1.deb");
        kept_ = version("23.2.0.0", versioning::KTR, linux_, true, link + "23.2.deb");
        version("26.0.0.0", versioning::KTR, windows_, false, link + "26.0.exe");
        version("25.2.0.0", versioning::KTR, linux_);  // no installer
        // The catalogue fixture's own self-update has no action; it is not scheduled.
        fdb::objects<ScheduledSelfUpdate>().filter("scheduledAction__isnull", Value(true)).remove();
    }
    organization::EnterpriseUser user(const std::string& name) {
        return fdb::objects<organization::EnterpriseUser>().get("username", Value(name));
    }
    std::vector<std::string> labels(const SelfUpdatePopupCreateForm& form) {
        std::vector<std::string> out;
        for (const auto& [key, label] : form.version_choices()) out.push_back(label);
        return out;
    }
    long long system_update_banners() {
        return fdb::objects<BannerNotification>()
            .filter("type", Value(BannerTypes::SystemUpdate))
            .count();
    }
    ScheduledSelfUpdate reread(const ScheduledSelfUpdate& u) {
        return fdb::objects<ScheduledSelfUpdate>().get("id", Value(u.id));
    }

    ProductVersion old_, floor_, next_, kept_;
};

TEST(VersionOrder, PartsCompareAsWholeNumbers) {
    struct Case {
        const char* a;
        const char* b;
        bool below;
    };
    for (const auto& c : std::vector<Case>{{"24.10.0.0", "24.11.0.0", true},
                                           {"24.11.0.0", "24.11.0.0", false},
                                           {"24.11", "24.11.0.0", false},
                                           {"24.9.1.0", "24.11.0.0", true},
                                           {"100.0.0.0", "24.11.0.0", false},
                                           {"dev", "24.11.0.0", true}})
        EXPECT_EQ(version_below(c.a, c.b), c.below) << c.a << " < " << c.b;
}

TEST_P(SelfUpdatePages, TheFormOffersTheVersionsAboveTheFloorAndTheRecommendedOne) {
    struct Case {
        std::string running;
        std::vector<std::string> offered;
    };
    for (const auto& c : std::vector<Case>{
             // At or above 24.11 nothing below it is offered, but the recommended version is.
             {"25.0.0.0", {"25.1.0.0", "24.11.0.0", "23.2.0.0 (Recommended)"}},
             {"24.11.0.0", {"25.1.0.0", "24.11.0.0", "23.2.0.0 (Recommended)"}},
             {"24.10.3.0", {"25.1.0.0", "24.11.0.0", "24.10.0.0", "23.2.0.0 (Recommended)"}},
         }) {
        SelfUpdatePopupCreateForm form(user("root"), c.running);
        EXPECT_EQ(labels(form), c.offered) << c.running;
        EXPECT_EQ(form.recommended_id(), kept_.id);
    }
    SelfUpdatePopupCreateForm form(user("root"), "25.0.0.0");
    EXPECT_EQ(form.scheduler(), "Scheduled by: " + user("root").get_full_name());
    EXPECT_EQ(form.version_choices().back().first, scheduling::RECOMMENDED_STRING);
    // Without a platform row of the host nothing is offered.
    linux_.name = "Other";
    fdb::save(linux_);
    EXPECT_TRUE(SelfUpdatePopupCreateForm(user("root"), "25.0.0.0").version_choices().empty());
}

TEST_P(SelfUpdatePages, SavingTakesTheLaterOfTheTimeAndTwoMinutesFromNow) {
    const fdb::DateTime now = fdb::parse_datetime("2030-06-01 12:00:00");
    struct Case {
        std::string requested;  // the scheduled-time field, UTC
        std::string version;
        std::string notes;
        std::string due;
        std::int64_t stored;
    };
    for (const auto& c : std::vector<Case>{
             {"2030-06-01 12:01 PM", std::to_string(next_.id), "", "2030-06-01 12:02:00", next_.id},
             {"2030-06-01 11:00 AM", "Recommended", "by hand", "2030-06-01 12:02:00", kept_.id},
             {"2030-06-02 08:30 AM", std::to_string(floor_.id), "", "2030-06-02 08:30:00",
              floor_.id},
         }) {
        SelfUpdatePopupCreateForm form(user("root"), "25.0.0.0");
        form.bind(
            {{"scheduledTime", c.requested}, {"additionalData", c.notes}, {"version", c.version}});
        ASSERT_TRUE(form.is_valid()) << c.requested << " " << nlohmann::json(form.errors()).dump();
        const ScheduledSelfUpdate u = form.save(now);
        EXPECT_EQ(u.version_id, c.stored);
        auto action =
            fdb::objects<schedule::ScheduledAction>().get("id", Value(*u.scheduledAction_id));
        EXPECT_EQ(fdb::format_datetime(action.scheduledTime).substr(0, 19), c.due) << c.requested;
        EXPECT_EQ(action.updateType_id, schedule::UpdateTypes::KTRVersionUpdate);
        EXPECT_EQ(action.status_id, schedule::ActionStatuses::Scheduled);
        EXPECT_EQ(action.recurrences, "");
        EXPECT_EQ(action.username, "root");
        EXPECT_EQ(action.additionalData,
                  c.notes.empty() ? "Scheduled by: " + user("root").get_full_name() : c.notes);
    }
    // A version that is not offered is refused next to its field.
    SelfUpdatePopupCreateForm form(user("root"), "25.0.0.0");
    form.bind({{"scheduledTime", "2030-06-01 12:01 PM"}, {"version", std::to_string(old_.id)}});
    EXPECT_FALSE(form.is_valid());
    EXPECT_EQ(form.errors().count("version"), 1u);
}

TEST_P(SelfUpdatePages, ThePopupSchedulesAndAnswersWithTheUnscheduleLink) {
    ht::Client root = logged_in("root");
    auto page = root.get("/scheduledselfupdatepopup/");
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
    EXPECT_THAT(page.body, HasSubstr("25.1.0.0"));
    EXPECT_THAT(page.body, HasSubstr("23.2.0.0 (Recommended)"));
    // This build's own version lies below 24.11: the older version is offered too.
    EXPECT_THAT(page.body, HasSubstr(">24.10.0.0<"));
    EXPECT_THAT(page.body, Not(HasSubstr("26.0.0.0")));
    EXPECT_THAT(page.body, Not(HasSubstr("25.2.0.0")));

    auto r = post_form(root, "/scheduledselfupdatepopup/", {{"version", "Recommended"}});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    const nlohmann::json answer = nlohmann::json::parse(r.body);
    auto update =
        fdb::objects<ScheduledSelfUpdate>().filter("removalDate__isnull", Value(true)).first();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version_id, kept_.id);
    auto action =
        fdb::objects<schedule::ScheduledAction>().get("id", Value(*update->scheduledAction_id));
    const std::string when = scheduling::format_in_zone(
        action.scheduledTime, settings::local_time_zone_name(), "%b %d, %Y, %I:%M %p");
    EXPECT_EQ(answer, (nlohmann::json{{"status", 1},
                                      {"message", "Self update scheduled to be applied on " + when +
                                                      " (<a href=\"/unscheduleselfupdate/" +
                                                      action.slug + "/\">unschedule</a>)"}}));
    auto banner = fdb::objects<BannerNotification>().get("type", Value(BannerTypes::SystemUpdate));
    EXPECT_EQ(banner.url, "/unscheduleselfupdate/" + action.slug + "/");
    EXPECT_EQ(banner.priority_id, BannerPriorities::High);
    EXPECT_THAT(banner.data, HasSubstr("System Update (23.2.0.0) on "));

    // A second one is not offered while this one is scheduled.
    EXPECT_THAT(root.get("/scheduledselfupdatepopup/").body, HasSubstr("already-scheduled"));
    // An invalid pick answers the popup with its error.
    r = post_form(root, "/scheduledselfupdatepopup/", {{"version", "999999"}});
    EXPECT_EQ(json::parse(r.body)["status"], 0);

    // Nobody but the root administrator opens it: the others are sent to log in.
    for (const char* who : {"branch-admin", "plain"}) {
        auto refused = logged_in(who).get("/scheduledselfupdatepopup/");
        EXPECT_EQ(refused.status, 302) << who;
        EXPECT_EQ(refused.headers["location"], "/accounts/login/?next=/scheduledselfupdatepopup/")
            << who;
    }
}

TEST_P(SelfUpdatePages, UnscheduleAndUndoActOnlyOnAConfirmedPost) {
    ht::Client root = logged_in("root");
    ASSERT_EQ(post_form(root, "/scheduledselfupdatepopup/", {{"version", std::to_string(next_.id)}})
                  .status,
              200);
    auto update =
        *fdb::objects<ScheduledSelfUpdate>().filter("removalDate__isnull", Value(true)).first();
    const std::string slug =
        fdb::objects<schedule::ScheduledAction>().get("id", Value(*update.scheduledAction_id)).slug;
    ASSERT_EQ(system_update_banners(), 1);

    // A GET (a link followed, a page fetched by a script) only asks.
    auto ask = root.get("/unscheduleselfupdate/" + slug + "/");
    EXPECT_EQ(ask.status, 200);
    EXPECT_FALSE(reread(update).removalDate);
    // Without the token nothing happens either.
    EXPECT_EQ(root.post("/unscheduleselfupdate/" + slug + "/", "").status, 403);
    EXPECT_FALSE(reread(update).removalDate);

    auto r =
        post_form(root, "/unscheduleselfupdate/" + slug + "/", {}, {{"Referer", "/dashboard/"}});
    EXPECT_EQ(r.status, 302) << r.body.substr(0, 300);
    EXPECT_EQ(r.headers["location"], "/dashboard/");
    EXPECT_TRUE(reread(update).removalDate);
    EXPECT_EQ(system_update_banners(), 0);

    r = post_form(root, "/undodeleteselfupdate/" + slug + "/", {},
                  {{"Referer", "https://elsewhere.example/x"}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers["location"], "/dashboard/");
    EXPECT_FALSE(reread(update).removalDate);
    EXPECT_EQ(system_update_banners(), 1);

    // An administrator outside the root group does not remove it.
    ht::Client branch = logged_in("branch-admin");
    post_form(branch, "/unscheduleselfupdate/" + slug + "/");
    EXPECT_FALSE(reread(update).removalDate);
    EXPECT_EQ(system_update_banners(), 1);
}

TEST_P(SelfUpdatePages, ClearingABannerGoesBackOnlyWithinTheSite) {
    auto make = [] {
        BannerNotification b;
        b.data = FAILED_UPDATE_TEXT;
        b.type_id = BannerTypes::SystemUpdate;
        fdb::save(b);
        return b;
    };
    ht::Client root = logged_in("root");
    struct Case {
        std::string referer;
        std::string back;
    };
    for (const auto& c : std::vector<Case>{{"/availableupdateslist/", "/availableupdateslist/"},
                                           {"https://elsewhere.example/", "/dashboard/"},
                                           {"//elsewhere.example/", "/dashboard/"},
                                           {"", "/dashboard/"}}) {
        const BannerNotification b = make();
        const std::string at = delete_banner_path(b.slug);
        EXPECT_EQ(root.get(at).status, 200);
        EXPECT_TRUE(fdb::objects<BannerNotification>().filter("id", Value(b.id)).exists());
        std::map<std::string, std::string> headers;
        if (!c.referer.empty()) headers["Referer"] = c.referer;
        auto r = post_form(root, at, {}, headers);
        EXPECT_EQ(r.status, 302) << c.referer;
        EXPECT_EQ(r.headers["location"], c.back) << c.referer;
        EXPECT_FALSE(fdb::objects<BannerNotification>().filter("id", Value(b.id)).exists());
    }
    EXPECT_EQ(post_form(root, delete_banner_path("no-such-banner"), {}, {},
                        delete_banner_path(make().slug))
                  .status,
              404);
    // Only the root administrator may clear one: the others are sent to log in.
    const BannerNotification kept = make();
    for (const char* who : {"branch-admin", "plain"}) {
        auto refused = logged_in(who).get(delete_banner_path(kept.slug));
        EXPECT_EQ(refused.status, 302) << who;
        EXPECT_EQ(refused.headers["location"],
                  "/accounts/login/?next=" + delete_banner_path(kept.slug))
            << who;
    }
}

// Every page of the self-update and of clearing a banner, for every user who is not a root
// administrator: a GET and a confirmed POST both go to the login page with the page as the next
// address, and nothing changes; the root administrator is shown the same pages.
TEST_P(SelfUpdatePages, OnlyTheRootAdministratorIsShownThePages) {
    const schedule::ScheduledAction live = self_update(next_, "2031-01-01 00:00:00");
    const schedule::ScheduledAction removed = self_update(floor_, "2031-02-01 00:00:00", true);
    const BannerNotification kept = banner(FAILED_UPDATE_TEXT, BannerPriorities::High);
    auto live_updates = [] {
        return fdb::objects<ScheduledSelfUpdate>()
            .filter("removalDate__isnull", Value(true))
            .count();
    };
    auto unchanged = [&] {
        EXPECT_EQ(live_updates(), 1);
        EXPECT_FALSE(
            fdb::objects<schedule::ScheduledAction>().get("id", Value(live.id)).removalDate);
        EXPECT_TRUE(
            fdb::objects<schedule::ScheduledAction>().get("id", Value(removed.id)).removalDate);
        EXPECT_TRUE(fdb::objects<BannerNotification>().filter("id", Value(kept.id)).exists());
    };
    struct Page {
        std::string path;
        std::vector<std::pair<std::string, std::string>> fields;  // of the confirmed POST
    };
    const std::vector<Page> pages = {
        {"/scheduledselfupdatepopup/", {{"version", std::to_string(floor_.id)}}},
        {"/unscheduleselfupdate/" + live.slug + "/", {}},
        {"/undodeleteselfupdate/" + removed.slug + "/", {}},
        {delete_banner_path(kept.slug), {}},
    };
    for (const std::string who : {"branch-admin", "plain", ""}) {
        const std::string kind = who.empty() ? "anonymous" : who;
        ht::Client c =
            who.empty() ? ht::Client("127.0.0.1", *server_->http_port()) : logged_in(who);
        for (const auto& page : pages) {
            const std::string login = "/accounts/login/?next=" + page.path;
            auto r = c.get(page.path);
            EXPECT_EQ(r.status, 302) << kind << " GET " << page.path;
            EXPECT_EQ(r.headers["location"], login) << kind << " GET " << page.path;
            // The session's token from a page every visitor is shown.
            r = post_form(c, page.path, page.fields, {{"Referer", "/dashboard/"}},
                          "/accounts/login/");
            EXPECT_EQ(r.status, 302) << kind << " POST " << page.path;
            EXPECT_EQ(r.headers["location"], login) << kind << " POST " << page.path;
            unchanged();
        }
    }
    ht::Client root = logged_in("root");
    for (const auto& page : pages) {
        auto r = root.get(page.path);
        EXPECT_EQ(r.status, 200) << page.path << " " << r.body.substr(0, 300);
        EXPECT_FALSE(ht::csrf_field(r.body).empty()) << page.path;
    }
    unchanged();
}

INSTANTIATE_TEST_SUITE_P(Engines, SelfUpdatePages, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::options::testing
