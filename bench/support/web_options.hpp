// The options of a web service a benchmark runs in process: loopback, a free port, the
// checkout's templates and static files, and the benchmark's own database for every request.
//
// Header only: the including benchmark defines KN_TEMPLATE_DIR and KN_STATIC_DIR and links
// kn_webserver.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "framework/db/connection.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::bench {

// `database_url` names `database` for the service ("postgresql://…", "sqlite3://…"); the
// requests take their sessions from `database` while it lives.
inline webserver::WebServerOptions web_options(
    const std::string& database_url, const std::shared_ptr<framework::db::Database>& database) {
    namespace db = framework::db;
    webserver::WebServerOptions wo;
    wo.bind_address = "127.0.0.1";
    wo.http_port = 0;
    wo.database = database_url;
    wo.template_dirs = {KN_TEMPLATE_DIR};
    wo.static_dir = KN_STATIC_DIR;
    std::weak_ptr<db::Database> weak = database;
    wo.connections = [weak]() -> soci::session& {
        auto d = weak.lock();
        if (!d) throw db::DatabaseError("the benchmark's database is closed");
        db::Database::Lease lease(*d);
        return lease.session();
    };
    return wo;
}

}  // namespace kestrane::bench
