/*
 * Serialises work on the server configuration between threads, with a mutex, and between
 * processes, with flock on one file. The mutex is taken first and released last, because flock
 * does not exclude threads that share this descriptor. The descriptor stays open for the object's
 * lifetime.
 */
#include "failover/config_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrane::failover {

std::filesystem::path server_config_lock_path(const std::filesystem::path& site_root) {
    return site_root / "locks" / "server_config.lock";
}

ServerConfigLock::ServerConfigLock(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), file.string());
}

ServerConfigLock::~ServerConfigLock() {
    if (fd_ >= 0) ::close(fd_);
}

void ServerConfigLock::lock() {
    mutex_.lock();
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved first, because unlocking may change errno.
        int e = errno;
        mutex_.unlock();
        throw std::system_error(e, std::generic_category(), "server configuration lock");
    }
}

bool ServerConfigLock::try_lock() {
    if (!mutex_.try_lock()) return false;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        mutex_.unlock();
        // Another open of the file holds the lock: an ordinary refusal, unlike the failures thrown
        // below.
        if (e == EWOULDBLOCK) return false;
        throw std::system_error(e, std::generic_category(), "server configuration lock");
    }
    return true;
}

void ServerConfigLock::unlock() {
    ::flock(fd_, LOCK_UN);
    mutex_.unlock();
}

}  // namespace kestrane::failover
