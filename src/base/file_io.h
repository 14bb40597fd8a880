// file_io.h: the file-level rules every writer and reader of vorn's own
// files keeps: a file is replaced whole (written to a file of its own in
// the target's folder, flushed, then renamed over the target), keeping the
// mode of the file it replaces and honouring the umask for a new one, and
// writing through a symbolic link to its target; an interrupted writer
// leaves nothing under a name the user sees; readers open without blocking
// and refuse what is not a regular file; advisory locks serialise the
// programs that rewrite a file. Every call returns a status (0 or an errno
// value) and never prints, so that programs keep their own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::fileio {

// path with its symbolic links followed, as far as they lead: a link to a
// link to a file gives the file's path; a link to a name that does not
// exist yet gives that name (where a write through the link creates the
// file). Relative link targets are taken from the link's folder. Other
// paths come back as they are. 0, or ELOOP after 40 links.
[[nodiscard]] int followLinks(const std::string& path, std::string* target);

// A file that replaces path whole when committed, or leaves it as it was.
//
// open() makes an unnamed file (O_TMPFILE) in the folder of path's target,
// or where the file system has none a file named
// .NAME.vorn-tmp.HOST.PID.RANDOM, and removes such files of writers of NAME
// on this host whose process is gone (a kill -9 leaves no other trace). The
// new file gets the mode, and as far as permitted the owner and group, of
// the file it replaces; a new one gets 0666 less the umask. commit()
// flushes it to the disk, names it, renames it over the target and flushes
// the folder. A hard link of the target keeps the old contents: the name
// that was saved to is what changes, as with any replace-by-rename.
//
// A target that exists and is not a regular file (a FIFO, a terminal,
// /dev/null) is refused with EINVAL, or with in_place written directly.
class Replacement {
public:
    Replacement() = default;
    ~Replacement();  // discards what was not committed
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    [[nodiscard]] int open(const std::string& path, bool in_place = false);
    [[nodiscard]] int fd() const { return fd_; }
    // The file a commit replaces (path with its links followed).
    [[nodiscard]] const std::string& target() const { return target_; }
    // Written directly to a file that is not a regular one.
    [[nodiscard]] bool inPlace() const { return in_place_; }
    // 0, or an errno value with *step the step that failed ("flushing to the
    // disk", "naming the new file", "renaming it over the target",
    // "closing"); the target is then as it was and the new file is gone.
    [[nodiscard]] int commit(const char** step);
    void discard();

private:
    std::string target_;
    std::string folder_;     // of the target
    std::string name_;       // the target's last component
    std::string temporary_;  // the named temporary, when there is one
    int fd_ = -1;
    int dir_fd_ = -1;
    bool unnamed_ = false;   // O_TMPFILE, not linked yet
    bool in_place_ = false;
};

// The temporaries a Replacement of NAME in folder leaves when its process
// is killed between naming its file and the rename: the name prefix
// ".NAME.vorn-tmp.".
[[nodiscard]] std::string temporaryPrefix(const std::string& name);

// Opens path for reading without blocking (a FIFO with no writer does not
// hang) and checks that it is a regular file. The descriptor, blocking
// again, or -1 with *error ENOENT, EACCES, ..., or EINVAL for a file that is
// not a regular one (a FIFO, a device, a folder).
[[nodiscard]] int openRegular(const std::string& path, int* error);

// The CRC-32C of the whole file at path and its size in bytes. 0 or errno
// (EINVAL: not a regular file).
[[nodiscard]] int fileChecksum(const std::string& path, std::uint32_t* crc, std::uint64_t* bytes);

// A checksum of a sample of the file at path that tells apart copies of
// one file from files of the same size and another content, cheaply: the
// CRC-32C of its first and last 64 KiB and of 4 KiB at the start of each
// of `parts` equal byte ranges (at most 1024), with the size in *bytes.
// 0 or errno (EINVAL: not a regular file).
[[nodiscard]] int sampleChecksum(const std::string& path, int parts, std::uint32_t* crc, std::uint64_t* bytes);

// An advisory lock (flock) on the file at path, held until destroyed:
// shared for readers, exclusive for writers. The file is opened without
// blocking and must be a regular file. Because writers replace the file by
// a rename, a lock taken on a file that was replaced meanwhile is taken
// again on the new one, so that the holder always locks what path names.
class FileLock {
public:
    enum class Kind { kShared, kExclusive };
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Tries without waiting: 0, EWOULDBLOCK when another process holds a
    // conflicting lock, or the errno of the open (ENOENT ...) or EINVAL for a
    // file that is not a regular one.
    [[nodiscard]] int tryLock(const std::string& path, Kind kind);
    // Waits for the lock: 0 or an errno as tryLock.
    [[nodiscard]] int lock(const std::string& path, Kind kind);
    void unlock();

private:
    int take(const std::string& path, Kind kind, bool wait);
    int fd_ = -1;
};

}  // namespace vorn::fileio
