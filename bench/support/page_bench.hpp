// What the page benchmarks share: timing a page handled in process, the hand-written handler a
// list page is compared with, the alternating rounds of that comparison, and running each fleet
// size in a process of its own.
#pragma once

#include <soci/soci.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/db/connection.hpp"
#include "framework/templates/value.hpp"
#include "support/postgresql.hpp"
#include "support/service.hpp"
#include "support/smoke.hpp"
#include "support/stats.hpp"

namespace kestrane::bench {

// Reads the option at argv[i] when it is one every page benchmark takes, `--sizes` (a list) or
// `--iterations` (at least 1), or, given `rounds`, `--rounds` (at least 1), and moves `i` past its
// value. False for any other, which the benchmark reads itself.
inline bool read_page_option(int argc, char** argv, int& i, std::vector<int>& sizes,
                             int& iterations, int* rounds = nullptr) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    if (a == "--sizes") {
        sizes = parse_sizes(argv[++i]);
    } else if (a == "--iterations") {
        iterations = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--rounds" && rounds) {
        *rounds = std::max(1, std::stoi(argv[++i]));
    } else {
        return false;
    }
    return true;
}

struct PageTiming {
    // The fewest statements one of the requests sent, and the most: a read the process repeats
    // on a period of its own (such as its copy of the sign-in providers) lands in one request
    // now and then, whatever the page.
    double statements = 0, most_statements = 0;
    double median_ms = 0, p95_ms = 0;
    // The statements that request sent beyond the fewest, for the reader.
    std::vector<std::string> extra;
};

// GET `target` three times to warm up, then `iterations` times measured, each request's
// statements counted; throws when one answers other than 200.
inline PageTiming time_page(Caller& c, const std::string& target, int iterations) {
    namespace db = framework::db;
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < 3; ++i) c.get(target);
    std::vector<double> ms;
    std::vector<std::vector<std::string>> sent;
    for (int i = 0; i < iterations; ++i) {
        db::StatementLog log;
        const auto t0 = Clock::now();
        auto r = c.get(target);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200)
            throw std::runtime_error(target + " answered " + std::to_string(r.status));
        sent.emplace_back();
        for (const auto& st : log.statements()) sent.back().push_back(st.sql);
    }
    auto fewest = std::min_element(
        sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    auto most = std::max_element(sent.begin(), sent.end(),
                                 [](const auto& a, const auto& b) { return a.size() < b.size(); });
    PageTiming t{static_cast<double>(fewest->size()),
                 static_cast<double>(most->size()),
                 percentile(ms, 0.5),
                 percentile(ms, 0.95),
                 {}};
    for (const auto& sql : *most)
        if (std::find(fewest->begin(), fewest->end(), sql) == fewest->end())
            t.extra.push_back(sql.substr(0, 300));
    return t;
}

// The hand-written list: `statements`, each prepared once on this thread's session and kept
// as the data layer keeps the page's own (sent as plain queries, the engine would plan each one
// anew on every request, and the handler would be no ceiling for the page), every row they
// return rendered as one HTML table row of escaped cells. Returns the table's length.
inline std::size_t hand_written_list(framework::db::Database& d,
                                     const std::vector<std::string>& statements) {
    namespace db = framework::db;
    std::string html = "<table class=\"table\"><tbody>";
    db::Database::Lease lease(d);
    for (const auto& sql : statements) {
        for (const auto& row : lease.query_prepared(sql, {})) {
            html += "<tr>";
            for (const auto& v : row)
                html += "<td>" +
                        framework::templates::escape_html(db::is_null(v) ? std::string()
                                                                         : db::to_text(v)) +
                        "</td>";
            html += "</tr>";
        }
    }
    html += "</tbody></table>";
    return html.size();
}

// `page` and `hand` (each one request) `iterations` times in `rounds` alternating rounds, the page
// first in even rounds: the machine's speed drifts, so each round compares like with like.
// Gives the median rates of both (requests per second), each round's ratio hand time / page
// time, and their median.
inline nlohmann::json alternating_rounds(const std::function<void()>& page,
                                         const std::function<void()>& hand, int rounds,
                                         int iterations) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> ratios, page_rates, hand_rates;
    auto timed = [&](const std::function<void()>& f) {
        const auto t0 = Clock::now();
        for (int i = 0; i < iterations; ++i) f();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    for (int round = 0; round < rounds; ++round) {
        double page_s = 0, hand_s = 0;
        if (round % 2 == 0) {
            page_s = timed(page);
            hand_s = timed(hand);
        } else {
            hand_s = timed(hand);
            page_s = timed(page);
        }
        page_rates.push_back(iterations / page_s);
        hand_rates.push_back(iterations / hand_s);
        ratios.push_back(hand_s / page_s);
    }
    return {{"page", percentile(page_rates, 0.5)},
            {"hand", percentile(hand_rates, 0.5)},
            {"ratios", ratios},
            {"ratio", percentile(ratios, 0.5)}};
}

// The median time of `sql` sent `iterations` times after three warm-up runs.
inline double median_query_ms(framework::db::Database& d, const std::string& sql, int iterations) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> ms;
    for (int i = 0; i < iterations + 3; ++i) {
        const auto t0 = Clock::now();
        d.query(sql);
        if (i >= 3)
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return percentile(ms, 0.5);
}

// `measure(size)` for each size in a child process of its own (the site's process-wide state,
// such as its login backends' memory of users, belongs to one database), its JSON handed back
// through a pipe. A child's {"error": text} is thrown here.
inline std::map<int, nlohmann::json> measure_each_size_apart(
    const std::vector<int>& sizes, const std::function<nlohmann::json(int)>& measure) {
    std::map<int, nlohmann::json> results;
    for (int size : sizes) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork failed");
        if (child == 0) {
            ::close(fds[0]);
            nlohmann::json out;
            try {
                out = measure(size);
            } catch (const std::exception& e) {
                out = {{"error", e.what()}};
            }
            const std::string text = out.dump();
            if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(1);
            ::close(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        auto got = nlohmann::json::parse(text.empty() ? "{}" : text);
        if (got.contains("error")) throw std::runtime_error(got["error"].get<std::string>());
        results[size] = std::move(got);
    }
    return results;
}

// The table of the requests each size measured, results[size]["requests"][user][request] =
// [statements, median ms, p95 ms], one row per request (in the first size's order) and user (the
// root and the region administrator): a header naming the sizes, then each size's cell, then
// "same" when the request sent as many statements at every size as at the first and, for a
// request named "..., 100 rows", as many as its "..., 10 rows" (a list sends as many statements
// for 10 rows as for 100), else "DIFFERS".
inline void print_statements_table(std::map<int, nlohmann::json>& results,
                                   const std::vector<int>& sizes, int request_width,
                                   int cell_width) {
    const int first = sizes.front();
    std::printf("%-*s %-13s", request_width, "request", "user");
    for (int size : sizes)
        std::printf(" %*s", cell_width, (std::to_string(size) + " recorders").c_str());
    std::printf("  statements\n");
    for (const auto& [what, row] : results[first]["requests"]["root admin"].items())
        for (const std::string who : {"root admin", "region admin"}) {
            std::printf("%-*s %-13s", request_width, what.c_str(), who.c_str());
            bool same = true;
            for (int size : sizes) {
                const auto& t = results[size]["requests"][who][what];
                same = same && t[0] == results[first]["requests"][who][what][0];
                if (const auto at = what.rfind(", 100 rows"); at != std::string::npos)
                    same =
                        same &&
                        t[0] == results[size]["requests"][who][what.substr(0, at) + ", 10 rows"][0];
                char cell[64];
                std::snprintf(cell, sizeof cell, "%.0f st, %.1f / %.1f ms", t[0].get<double>(),
                              t[1].get<double>(), t[2].get<double>());
                std::printf(" %*s", cell_width, cell);
            }
            std::printf("  %s\n", same ? "same" : "DIFFERS");
        }
}

// A page benchmark's scratch site: the folder `_KN_SITE_ROOT` names, with the templates linked
// in, and the benchmark's database on the PostgreSQL server (a smoke run's own, by process).
struct BenchSite {
    std::string server;  // the PostgreSQL server's connection string
    std::string name;    // the benchmark's database
    std::filesystem::path dir;

    // Nothing when no PostgreSQL server is set (postgresql_server has said so).
    static std::optional<BenchSite> open(const std::string& name, const std::string& templates) {
        auto server = postgresql_server();
        if (!server) return std::nullopt;
        BenchSite site;
        site.server = *server;
        site.name = name + (smoke_run() ? "_" + std::to_string(::getpid()) : "");
        site.dir =
            std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
        std::filesystem::create_directories(site.dir);
        std::filesystem::create_directory_symlink(templates, site.dir / "templates");
        ::setenv("_KN_SITE_ROOT", site.dir.c_str(), 1);
        return site;
    }
    // Removes the folder, and a smoke run's database.
    void close() const {
        std::filesystem::remove_all(dir);
        if (smoke_run()) {
            soci::session admin("postgresql", server);
            admin << "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)";
        }
    }
};

}  // namespace kestrane::bench
