#include "zqapi_session/oauth_token_handler.hpp"

#include <string>

namespace kestrane::zqapi {

namespace {
std::mutex g_handler_mu;
std::shared_ptr<OAuthTokenHandler> g_handler;
}  // namespace

void set_oauth_token_handler(std::shared_ptr<OAuthTokenHandler> handler) {
    std::lock_guard lock(g_handler_mu);
    g_handler = std::move(handler);
}

std::shared_ptr<OAuthTokenHandler> oauth_token_handler() {
    std::lock_guard lock(g_handler_mu);
    if (!g_handler) g_handler = std::make_shared<FakeOAuthTokenHandler>();
    return g_handler;
}

FakeOAuthTokenHandler::FakeOAuthTokenHandler()
    : fallback_({{"error", std::string(ERROR_PROVIDER_NOT_FOUND)}}) {}

nlohmann::json FakeOAuthTokenHandler::get_client_credentials_token() {
    std::lock_guard lock(mu_);
    ++requests_;
    if (queue_.empty()) return fallback_;
    nlohmann::json r = std::move(queue_.front());
    queue_.pop_front();
    return r;
}

void FakeOAuthTokenHandler::push_response(nlohmann::json response) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(response));
}

void FakeOAuthTokenHandler::set_fallback(nlohmann::json response) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(response);
}

std::size_t FakeOAuthTokenHandler::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

}  // namespace kestrane::zqapi
