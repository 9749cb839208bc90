// What the benchmarks of the running web service share: running a tool and reading its output,
// logging in through the login page for a session cookie, requests handled in process through
// the whole middleware chain, wrk's rate of one address, the statements one request sends taken
// from the PostgreSQL server's log, and pgbench's rate of those statements.
//
// Header only: a benchmark including it links kn_framework_http_testsupport (the loopback
// client) and the data layer. Nothing here is safe across threads unless said so.
#pragma once

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/db/connection.hpp"
#include "framework/http/application.hpp"
#include "test_support.hpp"

namespace kestrane::bench {

// The output (stdout and whatever the command line sends there) of the shell command `cmd`.
// Throws std::runtime_error, with the output, when it cannot start or exits other than 0.
inline std::string run(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (rc != 0) throw std::runtime_error(cmd + " failed:\n" + out);
    return out;
}

// wrk's requests a second of GET `path` on 127.0.0.1:`port` with the cookie header `cookie`,
// over `connections` connections from `threads` client threads (never more than the connections)
// for `seconds`. Throws when wrk fails or any answer was not a 2xx (a rate of error pages means
// nothing). With few client threads the client, not the server, may set the rate.
inline double wrk_rate(std::uint16_t port, const std::string& path, int seconds, int connections,
                       const std::string& cookie, int threads = 2) {
    threads = std::clamp(threads, 1, std::max(1, connections));
    const std::string out =
        run("wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
            std::to_string(seconds) + "s -H 'Cookie: " + cookie +
            "' 'http://127.0.0.1:" + std::to_string(port) + path + "' 2>&1");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
        throw std::runtime_error("wrk said: " + out);
    if (out.find("Non-2xx") != std::string::npos)
        throw std::runtime_error("error answers during the run: " + out);
    return std::stod(m[1]);
}

// One logged-in user's requests, handled in this process exactly as the server would (the
// application's handler, on the calling thread and its connection).
class Caller {
  public:
    Caller(const framework::http::Application& app, std::string cookie)
        : handler_(app.handler_factory(false)), cookie_(std::move(cookie)) {}
    framework::http::Response get(const std::string& target) {
        framework::http::RawRequest raw;
        raw.method = "GET";
        raw.target = target;
        raw.headers = {{"Host", "127.0.0.1"}, {"Cookie", cookie_}};
        raw.remote_addr = "127.0.0.1";
        return handler_.handle(raw);
    }
    // POST of the form `body` (application/x-www-form-urlencoded, its CSRF token included).
    framework::http::Response post(const std::string& target, const std::string& body) {
        framework::http::RawRequest raw;
        raw.method = "POST";
        raw.target = target;
        raw.headers = {{"Host", "127.0.0.1"},
                       {"Cookie", cookie_},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
        raw.body = body;
        raw.remote_addr = "127.0.0.1";
        return handler_.handle(raw);
    }
    const std::string& cookie() const { return cookie_; }

  private:
    framework::http::ServerHandler handler_;
    std::string cookie_;
};

// The cookie header ("name=value; ...") of a session of `user`, logged in through the login
// page of the server on 127.0.0.1:`port`. Throws when the login is refused.
inline std::string log_in(std::uint16_t port, const std::string& user,
                          const std::string& password) {
    namespace http = framework::http;
    namespace ht = framework::http::testing;
    ht::Client c("127.0.0.1", port);
    auto page = c.get("/accounts/login/");
    auto r = c.post("/accounts/login/",
                    "username=" + http::percent_encode(user) +
                        "&password=" + http::percent_encode(password) +
                        "&csrfmiddlewaretoken=" + http::percent_encode(ht::csrf_field(page.body)));
    if (r.status != 302)
        throw std::runtime_error(user + " could not log in: " + std::to_string(r.status));
    std::string cookie;
    for (auto& [k, v] : c.cookies()) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    return cookie;
}

// What `measure` found of one address.
struct Measure {
    double statements = 0;  // a request's, through the data layer (session lookup included)
    double median_ms = 0;   // of a request handled in process
    long rows = -1;         // results of a list page; -1 for a retrieve
    long count = -1;        // the list's "count"; -1 for a retrieve
    std::size_t bytes = 0;  // of the answer's body (the first measured one)
};

// GET `target` through `c`, three times to warm the caches and connections and then
// `iterations` times measured. With KN_BENCH_STATEMENTS set, one request's statements (their
// first 300 characters) go to stderr. Throws when an answer is not 200.
inline Measure measure(Caller& c, const std::string& target, int iterations) {
    namespace db = framework::db;
    for (int i = 0; i < 3; ++i) c.get(target);
    if (std::getenv("KN_BENCH_STATEMENTS")) {  // what one request sends, for the reader
        db::StatementLog log;
        c.get(target);
        std::fprintf(stderr, "%s sends %zu statements through the data layer:\n", target.c_str(),
                     log.statements().size());
        for (const auto& st : log.statements()) std::fprintf(stderr, "  %.300s\n", st.sql.c_str());
    }
    std::vector<double> ms;
    Measure m;
    std::uint64_t statements = 0;
    for (int i = 0; i < iterations; ++i) {
        db::StatementCounter counter;
        const auto t0 = std::chrono::steady_clock::now();
        framework::http::Response r = c.get(target);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        statements += counter.count();
        if (r.status != 200)
            throw std::runtime_error(target + " answered " + std::to_string(r.status) + ": " +
                                     r.body.substr(0, 300));
        if (i == 0) {
            m.bytes = r.body.size();
            // A page (HTML) has no rows to count.
            auto j = nlohmann::json::parse(r.body, nullptr, false);
            if (j.is_object() && j.contains("results"))
                m.rows = static_cast<long>(j["results"].size());
            if (j.is_object() && j.contains("count") && j["count"].is_number())
                m.count = j["count"].get<long>();
        }
    }
    std::sort(ms.begin(), ms.end());
    m.median_ms = ms[ms.size() / 2];
    m.statements = static_cast<double>(statements) / iterations;
    return m;
}

// The PostgreSQL server's log file, when this machine can read it: KN_BENCH_PG_LOG, or the log
// scripts/start-test-db writes beside KN_TEST_PG_DATA.
inline std::optional<std::filesystem::path> postgresql_log() {
    namespace fs = std::filesystem;
    if (const char* p = std::getenv("KN_BENCH_PG_LOG")) return fs::path(p);
    if (const char* d = std::getenv("KN_TEST_PG_DATA")) {
        fs::path p = fs::path(d).parent_path() / "server.log";
        if (fs::exists(p)) return p;
    }
    return std::nullopt;
}

// The statements `send` sent on this thread's connection of the data layer's default database
// (PostgreSQL), from the server's `log` (the connection logs every statement while `send` runs;
// setting that needs a superuser), with their parameters written in as the literals the log
// quotes them as. Throws what `send` or the database throws.
inline std::vector<std::string> statements_of(const std::function<void()>& send,
                                              const std::filesystem::path& log) {
    namespace db = framework::db;
    auto& d = db::Database::get();
    const auto pid = db::value_to_int(d.query("SELECT pg_backend_pid()").at(0).at(0));
    const auto from = std::filesystem::file_size(log);
    d.execute("SET log_statement = 'all'");
    try {
        send();
    } catch (...) {
        d.execute("SET log_statement = 'none'");
        throw;
    }
    d.execute("SET log_statement = 'none'");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the log is written after
    std::ifstream in(log);
    in.seekg(static_cast<std::streamoff>(from));
    const std::string mark = "[" + std::to_string(pid) + "] ";
    std::vector<std::string> out;
    std::string line, *last = nullptr;
    bool mine = false;
    static const std::regex stmt("(?:LOG:  (?:statement|execute [^:]*): )(.*)$");
    static const std::regex param("\\$([0-9]+) = ('(?:[^']|'')*'|NULL)");
    while (std::getline(in, line)) {
        if (line.rfind("\t", 0) == 0) {  // a statement's next line
            if (mine && last) *last += " " + line.substr(1);
            continue;
        }
        mine = line.find(mark) != std::string::npos;
        if (!mine) continue;
        std::smatch m;
        if (line.find("DETAIL:  parameters: ") != std::string::npos && last) {
            std::map<int, std::string, std::greater<int>> values;
            for (auto it = std::sregex_iterator(line.begin(), line.end(), param);
                 it != std::sregex_iterator(); ++it)
                values[std::stoi((*it)[1])] = (*it)[2];
            for (const auto& [n, v] : values) {  // $12 before $1
                const std::string ph = "$" + std::to_string(n);
                for (auto at = last->find(ph); at != std::string::npos; at = last->find(ph, at))
                    last->replace(at, ph.size(), v), at += v.size();
            }
        } else if (std::regex_search(line, m, stmt)) {
            const std::string sql = m[1];
            if (sql.rfind("SET log_statement", 0) == 0) {
                last = nullptr;
                continue;
            }
            out.push_back(sql);
            last = &out.back();
        }
    }
    return out;
}

// The fewest statements of three runs of `send`: a request in the middle of a run sees the
// caches warm (a session read again when its cached copy ran out is not the request's work).
inline std::vector<std::string> fewest_statements_of(const std::function<void()>& send,
                                                     const std::filesystem::path& log) {
    auto statements = statements_of(send, log);
    for (int again = 0; again < 2; ++again) {
        auto next = statements_of(send, log);
        if (next.size() < statements.size()) statements = std::move(next);
    }
    return statements;
}

// pgbench's transactions a second of one transaction holding `statements`, on the database
// `connection` (keyword form) over `connections` connections for `seconds`. Each statement is
// prepared once a connection and then executed, as the data layer sends its statements (named
// prepared statements kept by each connection): sent as plain queries, the engine would plan
// each one anew, and the ceiling would fall below the service it is to bound. Throws when
// pgbench fails.
inline double pgbench_rate(const std::vector<std::string>& statements,
                           const std::string& connection, int connections, int seconds) {
    namespace fs = std::filesystem;
    const fs::path script =
        fs::temp_directory_path() / ("kn_bench_pgbench_" + std::to_string(::getpid()) + ".sql");
    {
        std::ofstream f(script);
        for (const auto& s : statements) f << s << ";\n";
    }
    const int threads = connections < 2 ? 1 : 2;
    std::string out;
    try {
        out = run("pgbench -n -M prepared -c " + std::to_string(connections) + " -j " +
                  std::to_string(threads) + " -T " + std::to_string(seconds) + " -f '" +
                  script.string() + "' '" + connection + "' 2>&1");
    } catch (...) {
        fs::remove(script);
        throw;
    }
    fs::remove(script);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("tps = ([0-9.]+)")))
        throw std::runtime_error("pgbench said: " + out);
    return std::stod(m[1]);
}

}  // namespace kestrane::bench
