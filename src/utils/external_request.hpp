// Outbound HTTP requests that the caller does not wait for: one process-wide pool of two worker
// threads works through the queued requests in order of arrival.
//
// make_external_request may be called from any thread. The callbacks run on a worker thread;
// they must not block for long, since they hold up the requests behind them.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrane::utils {

struct ExternalReply {
    long status = 0;
    std::string body;
};

using ReplyCallback = std::function<void(const ExternalReply&)>;
using FailureCallback = std::function<void()>;

// Queues one request and returns at once. The request uses `method` in capitals, the JSON text
// of `parameters` as its body (also for GET; "null" for a null record), "content-type:
// application/json" merged with `headers`, a time limit of 1 s and verification of HTTPS
// peers. `on_reply` gets every HTTP reply, whatever its status; `on_failure` is called when the
// request fails (refused, timed out, TLS) and also when `on_reply` throws. Nothing is retried.
void make_external_request(
    const std::string& url, const std::string& method, const nlohmann::json& parameters,
    ReplyCallback on_reply, FailureCallback on_failure,
    const std::optional<std::map<std::string, std::string>>& headers = std::nullopt);

// A request that got no HTTP reply: refused, unreachable, TLS peer not trusted, or out of time.
class ExternalRequestError : public std::runtime_error {
  public:
    ExternalRequestError(const std::string& what, bool timed_out)
        : std::runtime_error(what), timed_out_(timed_out) {}
    bool timed_out() const { return timed_out_; }

  private:
    bool timed_out_;
};

// The same request as make_external_request, sent on the calling thread with a time limit of
// `timeout_ms`; returns the reply whatever its status. Throws ExternalRequestError when no
// reply came.
ExternalReply send_external_request(
    const std::string& url, const std::string& method, const nlohmann::json& parameters,
    long timeout_ms,
    const std::optional<std::map<std::string, std::string>>& headers = std::nullopt);

// A body of the caller's own and its media type (a multipart form for an upload).
struct ExternalBody {
    std::string bytes;
    std::string content_type;
};
// The same as send_external_request with that body in place of a JSON text. (A name of its
// own: a braced JSON object would also make an ExternalBody.)
ExternalReply send_external_body_request(
    const std::string& url, const std::string& method, const ExternalBody& body, long timeout_ms,
    const std::optional<std::map<std::string, std::string>>& headers = std::nullopt);

// The account of HTTP digest authentication at a download service.
struct DigestAccount {
    std::string username;
    std::string password;
};
// Receives a download's body piece by piece, in order; throwing ends the download.
using BodySink = std::function<void(const char*, std::size_t)>;

// One GET of `url` on the calling thread, its body handed to `sink` as it arrives (never held
// whole in memory), HTTPS peers verified like every request here, no redirect followed. With
// an account whose user name is not empty the request answers the peer's digest challenge
// with it (the challenge's own body never reaches `sink`). `timeout_ms` 0 sets no time limit.
// Returns the final reply's HTTP status, whatever it is. Throws ExternalRequestError when no
// reply came, and passes on what `sink` threw.
long download_external_file(const std::string& url, const std::optional<DigestAccount>& account,
                            const BodySink& sink, long timeout_ms = 0);

// The trust store that HTTPS peers of these requests are verified against: a PEM bundle of
// certificate authorities (the site's setting), or the system's store while empty (the default).
// Applies to requests started after the call; safe from any thread.
void set_external_request_ca_file(std::string path);
std::string external_request_ca_file();

}  // namespace kestrane::utils
