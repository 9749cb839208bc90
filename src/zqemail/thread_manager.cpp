#include "zqemail/thread_manager.hpp"

#include <chrono>

namespace kestrane::zqemail {

void DbThreadManager::AddDbThread(std::string name, StopAndThread entry) {
    threads_.emplace_back(std::move(name), std::move(entry));
}

bool DbThreadManager::CheckRunning() const {
    for (const auto& [name, entry] : threads_)
        if (!entry.second || !entry.second->is_alive())
            throw ThreadManagerException(name + " died unexpectedly!");
    return true;
}

void DbThreadManager::CleanThreads() noexcept {
    for (auto& [name, entry] : threads_)
        if (entry.first) entry.first->set();
    for (auto& [name, entry] : threads_)
        if (entry.second) entry.second->join(std::chrono::milliseconds(2000));
}

}  // namespace kestrane::zqemail
