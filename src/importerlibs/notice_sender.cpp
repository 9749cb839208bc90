#include "importerlibs/notice_sender.hpp"

#include <stdexcept>

namespace kestrane::importerlibs {

NoticeSender::NoticeSender(utils::Logger logger, std::size_t capacity)
    : logger_(logger ? std::move(logger) : spdlog::default_logger()),
      capacity_(capacity == 0 ? 1 : capacity) {}

NoticeSender::~NoticeSender() {
    stop();
}

void NoticeSender::stop() {
    std::size_t left = 0;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        left = queue_.size();
        queue_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (left > 0) logger_->warn("{} notices were not sent before the importer stopped", left);
}

void NoticeSender::post(std::string what, std::function<void()> send) {
    if (!send) return;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (queue_.size() >= capacity_) {
            ++dropped_;
            if (!overflow_warned_) {
                overflow_warned_ = true;
                logger_->warn("Notice queue full ({} waiting): dropping the oldest, {}",
                              queue_.size(), queue_.front().what);
            }
            queue_.pop_front();
        }
        queue_.push_back(Notice{std::move(what), std::move(send)});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

void NoticeSender::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Notice notice = std::move(queue_.front());
        queue_.pop_front();
        sending_ = true;
        lock.unlock();
        try {
            notice.send();
        } catch (const std::exception&) {
            utils::LogException("Sending " + notice.what, logger_);
        }
        lock.lock();
        sending_ = false;
        ++sent_;
        if (queue_.empty()) {
            if (overflow_warned_) logger_->info("Notice queue drained");
            overflow_warned_ = false;
        }
        changed_.notify_all();
    }
}

std::size_t NoticeSender::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool NoticeSender::sending() const {
    std::lock_guard lock(mutex_);
    return sending_;
}

std::uint64_t NoticeSender::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::uint64_t NoticeSender::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

bool NoticeSender::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return queue_.empty() && !sending_; });
}

}  // namespace kestrane::importerlibs
