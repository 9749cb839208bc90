// What the page benchmarks share: timing a page handled in process, the hand-written handler a
// list page is compared with, the alternating rounds of that comparison, and running each fleet
// size in a process of its own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/db/connection.hpp"
#include "framework/templates/value.hpp"
#include "support/service.hpp"
#include "support/stats.hpp"

namespace kestrane::bench {

struct PageTiming {
    double statements = 0, median_ms = 0, p95_ms = 0;
};

// The statements one GET of `target` sends, and the median and p95 of `iterations` more; throws
// when one answers other than 200.
inline PageTiming time_page(Caller& c, const std::string& target, int iterations) {
    using Clock = std::chrono::steady_clock;
    const Measure m = measure(c, target, 1);
    std::vector<double> ms;
    for (int i = 0; i < iterations; ++i) {
        const auto t0 = Clock::now();
        auto r = c.get(target);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200)
            throw std::runtime_error(target + " answered " + std::to_string(r.status));
    }
    return {m.statements, percentile(ms, 0.5), percentile(ms, 0.95)};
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

}  // namespace kestrane::bench
