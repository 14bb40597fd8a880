// file_io.cpp: whole-file replacement, non-blocking opens, checksums and
// advisory locks.
#include "file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "crc32c.h"

namespace vorn::fileio {
namespace {

// followLinks examines at most this many names, so a path passes with up to 39 links in a row;
// when the 40th name is still a link the result is ELOOP.
constexpr int kMaxLinks = 40;

// "a/b" gives "a", "/x" gives "/" and a bare "x" gives ".", so the result can always be opened as
// a folder.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A path that ends in a slash gives an empty name, which Replacement::open refuses with EISDIR.
std::string lastComponent(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The host's name as one dot-free field of a temporary's name. With dots kept, a file of host
// "a.12" would look to host "a" like one written by process 12.
std::string hostName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "host";
    std::string name(host);
    for (char& c : name) {
        if (c == '/' || c == '.') c = '_';
    }
    return name;
}

// The temporaries of dead writers of name in the folder open at dir.
void sweep(int dir, const std::string& name) {
    // A second descriptor, because closedir closes the one given to fdopendir while the caller
    // still needs dir.
    const int scan_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan_fd < 0) return;
    DIR* scan = ::fdopendir(scan_fd);
    if (scan == nullptr) {
        ::close(scan_fd);
        return;
    }
    // Only this host's files are considered: a process id from another machine sharing the folder
    // says nothing here.
    const std::string prefix = temporaryPrefix(name) + hostName() + ".";
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(scan)) {
        const std::string entry_name = entry->d_name;
        if (entry_name.compare(0, prefix.size(), prefix) != 0) continue;
        // PID.RANDOM
        const std::string rest = entry_name.substr(prefix.size());
        const std::size_t dot = rest.find('.');
        if (dot == std::string::npos || dot == 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(rest.c_str(), &end, 10);
        if (end != rest.c_str() + dot || pid <= 0) continue;
        // Signal 0 only tests for existence. ESRCH alone proves the writer is gone; EPERM means it
        // lives under another user, so its file stays.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        stale.push_back(entry_name);
    }
    ::closedir(scan);
    // Deleting waits until the scan is over, so the folder does not change under readdir. A failed
    // unlink is ignored, since the next open sweeps again.
    for (const std::string& entry_name : stale) static_cast<void>(::unlinkat(dir, entry_name.c_str(), 0));
}

std::string randomSuffix() {
    std::random_device entropy;
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(entropy()));
    return text;
}

}  // namespace

std::string temporaryPrefix(const std::string& name) { return "." + name + ".vorn-tmp."; }

// Resolves links in the last component only; the kernel handles those in the folders before it. A
// name that lstat cannot read ends the walk with success, so a dangling link yields the path of
// the file to be created.
int followLinks(const std::string& path, std::string* target) {
    std::string at = path;
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            *target = at;
            return 0;
        }
        // One byte more than the reported length, so that a completely filled buffer reveals a
        // link that grew. A link reporting size 0 gets room for 255 bytes.
        std::vector<char> link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) >= link.size()) return ENAMETOOLONG;  // changed while read
        const std::string next(link.data(), static_cast<std::size_t>(n));
        if (!next.empty() && next[0] == '/') {
            at = next;
        } else {
            // A relative link counts from the folder that holds it: "/a/b" pointing to "c" becomes
            // "/a/c".
            const std::string folder = folderOf(at);
            at = (folder == "/" ? "/" : folder + "/") + next;
        }
    }
    return ELOOP;
}

// Replacement.

Replacement::~Replacement() { discard(); }

// Returns the object to its empty state from any stage, and may be called repeatedly. The unlink
// must come before dir_fd_ is closed, because temporary_ is relative to that folder.
void Replacement::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty() && dir_fd_ >= 0) static_cast<void>(::unlinkat(dir_fd_, temporary_.c_str(), 0));
    temporary_.clear();
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
    unnamed_ = false;
}

int Replacement::open(const std::string& path, bool in_place) {
    discard();
    in_place_ = false;
    // Links are resolved first so that the final rename replaces the file itself and leaves the
    // link pointing to it.
    if (const int error = followLinks(path, &target_)) return error;
    struct stat existing {};
    const bool exists = ::stat(target_.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        // A device or pipe cannot be replaced by a rename, so it is written directly, and only if
        // the caller allows that.
        if (!in_place) return EINVAL;
        fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) return errno;
        in_place_ = true;
        return 0;
    }
    folder_ = folderOf(target_);
    name_ = lastComponent(target_);
    if (name_.empty() || name_ == "." || name_ == "..") return EISDIR;
    // Held until discard, so that creating, renaming and flushing all act on the same folder even
    // if its path changes meanwhile.
    dir_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return errno;
    sweep(dir_fd_, name_);

    // The kernel applies the umask to the mode of a new file.
#ifdef O_TMPFILE
    fd_ = ::openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        // It is named later through /proc; without /proc, a named file instead.
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        if (::access(proc.c_str(), F_OK) == 0) {
            unnamed_ = true;
        } else {
            ::close(fd_);
            fd_ = -1;
        }
    }
#endif
    if (fd_ < 0) {
        // The layout that sweep parses: for name "idx", host "box" and process 42,
        // ".idx.vorn-tmp.box.42." plus eight hex digits.
        const std::string stem = temporaryPrefix(name_) + hostName() + "." + std::to_string(::getpid()) + ".";
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            temporary_ = stem + randomSuffix();
            fd_ = ::openat(dir_fd_, temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) {
                const int error = errno;
                temporary_.clear();
                discard();
                return error;
            }
        }
        if (fd_ < 0) {
            // The last name tried belongs to another file; clearing it keeps discard from deleting
            // that file.
            temporary_.clear();
            discard();
            return EEXIST;
        }
    }
    if (exists) {
        // Keeping the old permissions is mandatory, and failure abandons the replacement; owner
        // and group below are best effort.
        const int error = ::fchmod(fd_, existing.st_mode & 07777) != 0 ? errno : 0;
        if (error != 0) {
            discard();
            return error;
        }
        // Owner and group as far as this process may give them.
        struct stat mine {};
        if (::fstat(fd_, &mine) == 0 && (mine.st_uid != existing.st_uid || mine.st_gid != existing.st_gid)) {
            if (::fchown(fd_, existing.st_uid, existing.st_gid) != 0) {
                static_cast<void>(::fchown(fd_, static_cast<uid_t>(-1), existing.st_gid));
            }
            // chown may clear set-id bits; the mode is set again after it.
            static_cast<void>(::fchmod(fd_, existing.st_mode & 07777));
        }
    }
    return 0;
}

// Success or failure, the object ends up empty. *step is set only on failure, and errno is passed
// by value before discard can change it.
int Replacement::commit(const char** step) {
    auto failed = [&](const char* what, int error) {
        *step = what;
        discard();
        return error;
    };
    if (fd_ < 0) return failed("writing", EBADF);
    if (in_place_) {
        // fd_ is given up before close, so that discard cannot close the same number again after
        // an error.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return failed("closing", errno);
        return 0;
    }
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on an incomplete file.
    if (::fsync(fd_) != 0) return failed("flushing to the disk", errno);
    if (unnamed_) {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        const std::string stem = temporaryPrefix(name_) + hostName() + "." + std::to_string(::getpid()) + ".";
        int error = EEXIST;
        for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
            temporary_ = stem + randomSuffix();
            // linkat cannot overwrite an existing name, so the file first gets a temporary one and
            // renameat then puts it over the target in one step.
            error = ::linkat(AT_FDCWD, proc.c_str(), dir_fd_, temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        }
        if (error != 0) {
            temporary_.clear();
            return failed("naming the new file", error);
        }
        unnamed_ = false;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return failed("closing", errno);
    if (::renameat(dir_fd_, temporary_.c_str(), dir_fd_, name_.c_str()) != 0) {
        return failed("renaming it over the target", errno);
    }
    // The temporary name is gone after the rename, so discard has nothing to unlink.
    temporary_.clear();
    // The rename reaches the disk with the folder.
    static_cast<void>(::fsync(dir_fd_));
    discard();
    return 0;
}

// Reading.

int openRegular(const std::string& path, int* error) {
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; the type check then
    // rejects it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return -1;
    }
    // The flag was needed only for opening; callers get a descriptor in blocking mode.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) static_cast<void>(::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
    *error = 0;
    return fd;
}

// Each chunk's sum continues the previous one, so the result does not depend on how read splits
// the file. The outputs are written only on success.
int fileChecksum(const std::string& path, std::uint32_t* crc, std::uint64_t* bytes) {
    int error = 0;
    const int fd = openRegular(path, &error);
    if (fd < 0) return error;
    std::vector<unsigned char> chunk(std::size_t{1} << 20);
    std::uint32_t sum = 0;
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            ::close(fd);
            return error;
        }
        if (n == 0) break;
        sum = crc32c(chunk.data(), static_cast<std::size_t>(n), sum);
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    *crc = sum;
    *bytes = total;
    return 0;
}

// Sums the size, 64 KiB at each end and 4 KiB at each inner division, so large files cost little;
// changes outside these windows go unnoticed. With 1000000 bytes and 4 parts, the inner windows
// start at 250000, 500000 and 750000, and the last one at 934464.
int sampleChecksum(const std::string& path, int parts, std::uint32_t* crc, std::uint64_t* bytes) {
    int error = 0;
    const int fd = openRegular(path, &error);
    if (fd < 0) return error;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = errno;
        ::close(fd);
        return error;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    constexpr std::uint64_t kEnds = 64 << 10;
    constexpr std::uint64_t kWindow = 4 << 10;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;  // offset, length
    windows.emplace_back(0, std::min(size, kEnds));
    const int count = std::clamp(parts, 1, 1024);
    for (int r = 1; r < count; ++r) {
        // Dividing first avoids overflow and rounds down, so at never exceeds size and the
        // subtraction below cannot wrap. In small files the windows simply overlap.
        const std::uint64_t at = size / static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(r);
        windows.emplace_back(at, std::min(kWindow, size - at));
    }
    windows.emplace_back(size - std::min(size, kEnds), std::min(size, kEnds));
    std::vector<unsigned char> chunk(kEnds);
    // The size enters in the host's byte order, so sums are comparable only between hosts that
    // share it.
    std::uint32_t sum = crc32c(&size, sizeof size);
    for (const auto& [offset, length] : windows) {
        std::uint64_t got = 0;
        while (got < length) {
            const ssize_t n = ::pread(fd, chunk.data(), static_cast<std::size_t>(length - got),
                                      static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes inside a window means the file shrank after fstat, reported as EIO.
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                ::close(fd);
                return error;
            }
            sum = crc32c(chunk.data(), static_cast<std::size_t>(n), sum);
            got += static_cast<std::uint64_t>(n);
        }
    }
    ::close(fd);
    *crc = sum;
    *bytes = size;
    return 0;
}

// FileLock.

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
    fd_ = -1;
}

// Any lock already held is dropped first, so a failed call leaves none. The file must exist, as
// nothing here creates it.
int FileLock::take(const std::string& path, Kind kind, bool wait) {
    unlock();
    const int operation = (kind == Kind::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    for (;;) {
        int error = 0;
        const int fd = openRegular(path, &error);
        if (fd < 0) return error;
        int status = 0;
        while ((status = ::flock(fd, operation)) != 0 && errno == EINTR) {
        }
        if (status != 0) {
            error = errno;
            ::close(fd);
            return error == EAGAIN ? EWOULDBLOCK : error;
        }
        // A writer may have replaced the file while this one waited: then
        // the lock is on a file path no longer names.
        struct stat held {};
        struct stat named {};
        // Device and inode together identify the file. If they differ or path is gone, the loop
        // opens path afresh, which ends with that open's error if no file is there.
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            fd_ = fd;
            return 0;
        }
        ::close(fd);
    }
}

int FileLock::tryLock(const std::string& path, Kind kind) { return take(path, kind, false); }
int FileLock::lock(const std::string& path, Kind kind) { return take(path, kind, true); }

}  // namespace vorn::fileio
