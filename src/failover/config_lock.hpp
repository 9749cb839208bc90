// The server configuration lock: one lock shared by every process of an installation that reads
// or prunes the current configuration rows (the failover poller, the importer's configuration
// cache). Inter-process through flock on a file in the site folder, and inter-thread through a
// mutex, so it also serves several threads of one process.
//
// Meets the Lockable requirements (std::lock_guard, std::unique_lock). lock/unlock pairs must be
// made on one thread.
#pragma once

#include <filesystem>
#include <mutex>

namespace kestrane::failover {

// The lock file of an installation: <site>/locks/server_config.lock.
std::filesystem::path server_config_lock_path(const std::filesystem::path& site_root);

class ServerConfigLock {
  public:
    // Opens (creating owner-only, with its folder) the lock file; throws std::system_error when it
    // cannot.
    explicit ServerConfigLock(const std::filesystem::path& file);
    ServerConfigLock(const ServerConfigLock&) = delete;
    ServerConfigLock& operator=(const ServerConfigLock&) = delete;
    ~ServerConfigLock();

    // Waits until no other holder, in this process or another, has the lock.
    void lock();
    // Takes the lock only when it is free at once.
    bool try_lock();
    void unlock();

  private:
    std::mutex mutex_;
    int fd_ = -1;
};

}  // namespace kestrane::failover
