// The web service of the camera browser test: local logins, the camera pages and the camera
// and recorder event and alert pages reached from the main menu, over one database
// (--database) in the site zone America/New_York. The superuser "admin" (_KN_ADMIN_PASSWORD)
// sees one recorder with three cameras: "Gate" (recording on motion all week), "Yard" (free
// recording) and "Dock" (no schedule); "Gate" has an event at 02:10 UTC on a January day and
// one of twelve occurrences at 02:10 UTC on a July day, with an alert each for the
// administrator; the recorder has two events with an alert each. Same command line as
// kestranesvc.

#include <csignal>
#include <iostream>

#include "audio/models.hpp"
#include "camera/app.hpp"
#include "camera/models.hpp"
#include "camera/search_indexes.hpp"
#include "camera/static_data.hpp"
#include "camera/tables.hpp"
#include "event/tags.hpp"
#include "framework/rest/router.hpp"
#include "image/models.hpp"
#include "inspection/app.hpp"
#include "inspection/display_service.hpp"
#include "inspection/models.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/static_data.hpp"
#include "schedule/models.hpp"
#include "search/api.hpp"
#include "search/maintenance.hpp"
#include "search/migrations.hpp"
#include "serialport/models.hpp"
#include "server/events_web.hpp"
#include "server/tests/server_fixture.hpp"
#include "softtrigger/models.hpp"
#include "webserver/cli.hpp"
#include "webserver/web_server.hpp"
#include "zqKestrane/settings.hpp"

namespace fdb = kestrane::framework::db;
namespace org = kestrane::organization;
namespace cam = kestrane::camera;
namespace srv = kestrane::server;
using fdb::Value;

namespace {

// Builds the schema and seed rows in dependency order: models are registered, migrations run,
// tables without migrations are created, and only then is initial data written. The camera, image
// and inspection parts follow as a second round on top of the finished first one. The caller
// passes an empty registry, which is filled here.
void prepare_database(const std::shared_ptr<fdb::Database>& d, fdb::MigrationRegistry& registry) {
    // Set before anything else, because later calls such as create_model_tables and save take no
    // database argument and so depend on the default one.
    fdb::Database::set_default(d);
    srv::app().models();
    cam::register_models();
    kestrane::inspection::register_models();
    kestrane::audio::register_models();
    kestrane::serialport::register_models();
    kestrane::softtrigger::register_models();
    kestrane::inspection::register_display_service_factory();
    kestrane::report::add_migrations(registry);
    kestrane::event::add_migrations(registry);
    org::add_migrations(registry);
    fdb::MigrationExecutor(*d, registry, nullptr).migrate_all();
    fdb::create_model_tables(srv::testing::tables_without_history());
    // Each seed needs its tables in place. main relies on these rows too: it puts the
    // administrator and the recorder in org::ROOT_GROUP_ID without creating that group.
    org::run_initial_data(nullptr);
    kestrane::options::run_initial_data(nullptr);
    kestrane::versioning::run_initial_data(nullptr);
    kestrane::failover::run_initial_data(nullptr);
    kestrane::event::run_initial_data(nullptr);
    srv::run_initial_data(nullptr);
    // A registry of its own, so that the image and inspection migrations run only now, after the
    // first tables and their initial data exist.
    fdb::MigrationRegistry images;
    kestrane::image::add_migrations(images);
    kestrane::inspection::add_migrations(images);
    fdb::MigrationExecutor(*d, images, nullptr).migrate_all();
    // The camera models start a list that takes in the preference, audio, serial port and soft
    // trigger models, so one call creates all these tables together.
    std::vector<const fdb::ModelMeta*> tables = cam::camera_models();
    for (auto* m : cam::list_preference_models()) tables.push_back(m);
    for (auto* m : kestrane::audio::audio_models()) tables.push_back(m);
    for (auto* m : kestrane::serialport::serialport_models()) tables.push_back(m);
    for (auto* m : kestrane::softtrigger::softtrigger_models()) tables.push_back(m);
    fdb::create_model_tables(tables);
    // Last, since these seeds write to the tables created just above.
    cam::run_initial_data(nullptr);
    kestrane::image::run_initial_data(nullptr);
    kestrane::inspection::run_initial_data(nullptr);
}

// Saves a camera whose network identity follows from its channel: channel 2 gets an IP address
// ending in .2 and a MAC ending in :02. Keep channels within 1 to 9 and unique per recorder, as
// the MAC text has room for one digit. The recorder must already be saved, because its id is
// copied.
cam::Camera add_camera(const srv::Server& s, std::int32_t channel, const std::string& name,
                       std::optional<std::uint8_t> mode) {
    cam::Camera c;
    c.server_id = s.id;
    c.serverDeviceGuid = channel;
    c.name = name;
    c.ipaddr = "10.0.0." + std::to_string(channel);
    c.mac = "00:11:22:33:44:0" + std::to_string(channel);
    // One entry for each hour of a week, 7 x 24 = 168, all with the same mode. Without a mode the
    // field keeps its default, which is how a camera ends up with no schedule.
    if (mode)
        c.recordingSchedule = cam::recording_schedule_text(std::vector<std::uint8_t>(168, *mode));
    c.save();
    return c;
}

// Stores an event and one alert on it for the given user. Camera and user must be saved already,
// since only their ids are written. A count of 0 still stands for a single occurrence, while 12
// stands for twelve.
void add_event(const cam::Camera& c, const std::string& start, std::int32_t count,
               std::int64_t user) {
    cam::CameraEvent e;
    e.server_id = c.server_id;
    e.camera_id = c.id;
    e.cameraEventType_id = cam::EVENT_VIDEO_LOSS;
    e.startTime = fdb::parse_datetime(start);
    e.countInDuration = count;
    // Saved before the alert is filled in, because the alert refers to the id that the event gets
    // here.
    e.save();
    cam::CameraAlert a;
    a.event_id = e.id;
    a.user_id = user;
    a.save();
}

}  // namespace

// Prepares the database, the records and the search index in that order, then serves until a stop
// signal arrives. The exit code is 0 after a normal stop and 1 when a standard exception ends the
// setup or the run.
int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    // Done before any thread is started: threads inherit the signal mask, so a stop signal stays
    // pending for wait_for_stop_signal instead of ending the process at once.
    const sigset_t stop_signals = block_stop_signals();
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        // Assigned after parsing, so these three settings win over whatever the command line gave
        // for them.
        cl.options.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        cl.options.time_zone = "America/New_York";
        auto logger = console_logger("kn-camera-site");
        auto database = std::make_shared<fdb::Database>(
            fdb::database_config_from_url(cl.options.database), logger);
        fdb::MigrationRegistry registry;
        prepare_database(database, registry);

        org::EnterpriseUser admin;
        admin.username = "admin";
        admin.first_name = "Ada";
        admin.is_superuser = true;
        admin.group_id = org::ROOT_GROUP_ID;
        const char* pass = std::getenv("_KN_ADMIN_PASSWORD");
        org::set_password(admin, pass ? pass : "Harbour#Lamp7");
        // The save gives the administrator the id that the alerts below are addressed to.
        fdb::save(admin);
        srv::Server s;
        s.name = "Harbour NVR";
        s.address = "harbour.example";
        s.serverStatus_id = 1;
        s.group_id = org::ROOT_GROUP_ID;
        s.save();
        auto gate = add_camera(s, 1, "Gate", 1);
        add_camera(s, 2, "Yard", 2);
        auto dock = add_camera(s, 3, "Dock", std::nullopt);
        // The slugs are set on the returned copies, which already carry their ids, so the second
        // save updates the same rows. "Yard" is given none.
        gate.slug = "gate";
        gate.save();
        dock.slug = "dock";
        dock.save();
        // Both events start at the same UTC time but fall at different local hours of the day
        // before: 21:10 in winter (UTC-5) and 22:10 in summer (UTC-4).
        add_event(gate, "2026-01-15 02:10:00", 0, admin.id);
        add_event(gate, "2026-07-15 02:10:00", 12, admin.id);
        for (std::int64_t type : {10000, 10001}) {
            srv::ServerEvent e;
            e.server_id = s.id;
            e.serverEventType_id = type;
            // The type also sets the age: 10000 - 9990 gives 10 minutes ago and 10001 gives 11, so
            // the two events have distinct, known start times in the recent past.
            e.startTime = fdb::now() - std::chrono::minutes(type - 9990);
            e.save();
            srv::ServerAlert a;
            a.event_id = e.id;
            a.user_id = admin.id;
            a.save();
        }

        // The site's search index, in a folder of its own, over these records.
        const auto index_folder = std::filesystem::temp_directory_path() /
                                  ("kn-camera-site-index-" + std::to_string(::getpid()));
        // The process id keeps parallel runs apart; clearing the folder covers an earlier process
        // that had the same id. A folder that does not exist is no error here.
        std::filesystem::remove_all(index_folder);
        kestrane::search::set_search_index_folder(index_folder);
        cam::register_search_indexes();
        {
            // The block ends the life of this index object before the server is built, so the
            // writer is gone when pages begin to search.
            kestrane::search::XapianIndex index(
                index_folder, std::make_shared<kestrane::framework::templates::Engine>(
                                  kestrane::framework::templates::EngineOptions{
                                      .dirs = {KN_DEFAULT_TEMPLATE_DIR}}));
            // The callback simply runs the work it is handed, with nothing wrapped around it. A
            // false result becomes an exception, so the site does not start without its index.
            if (!kestrane::search::update_search_indexes(
                    index, [](const std::function<void()>& op) { op(); }))
                throw std::runtime_error("the search index could not be written");
        }
        WebServer server(cl.options, logger);
        // An aliasing pointer with an empty owner: it points at the server's authenticator but
        // never deletes it. It is valid only while `server` lives, which holds because `server` is
        // declared first and so destroyed last.
        std::shared_ptr<kestrane::framework::http::Authenticator> auth(std::shared_ptr<void>{},
                                                                       &server.authenticator());
        kestrane::framework::App recorders;
        // The recorder application as far as these pages need it: its event scopes and pages.
        recorders.name = "server";
        recorders.scopes = [] { srv::declare_event_scopes(); };
        recorders.pages = [](kestrane::framework::SiteContext& site) {
            srv::install_server_event_pages(site.app, "/accounts/login/");
        };
        recorders.menu = srv::server_event_menu();
        kestrane::framework::AppRegistry apps;
        apps.add(kestrane::zqKestrane::settings_app());
        apps.add(org::app());
        apps.add(recorders);
        apps.add(cam::app());
        apps.add(kestrane::inspection::app());
        apps.add(kestrane::search::app());
        kestrane::framework::rest::ApiRouter api("api/");
        api.settings().authenticator = auth;
        api.settings().logger = logger;
        kestrane::framework::SiteContext site{server.app(), auth, api, logger,
                                              server.session_store()};
        // The applications are handed `api` through `site`, so the API router is attached to the
        // server's router only after they have been installed.
        apps.install_site(site);
        api.install(server.app().router());
        // Added before the start, so that templates using these tags can be rendered from the
        // first request on.
        kestrane::event::add_tag_libraries(server.app().engine());
        // Where the page actions go back to without a page of this site to return to.
        server.app().router().add(
            "dashboard/",
            [](kestrane::framework::http::Request& r) { return r.app->render(r, "home.html"); },
            "dashboard");
        server.start();
        // The main thread waits here. The index folder is removed only after the server has
        // stopped, when no request can still be reading it.
        wait_for_stop_signal(stop_signals);
        server.stop();
        std::filesystem::remove_all(index_folder);
    } catch (const std::exception& e) {
        std::cerr << "kn_camera_testsite: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
