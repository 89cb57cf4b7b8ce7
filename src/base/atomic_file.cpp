#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "quorvex/errors.h"
#include "quorvex/whole_file.h"

namespace quorvex {
namespace {

// Attempts at a free temporary name before giving up on the folder.
constexpr int NAME_ATTEMPTS = 64;
constexpr char NAME_LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int NAME_SUFFIX = 6;

// The folder part of `path` ("." for a bare name, "/" for a file in the
// root) and the name itself.
void split_path(const std::string& path, std::string& folder, std::string& name)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// Six letters of the name alphabet. getrandom cannot block for 8 bytes once
// the kernel's pool is ready; before that the clock and the process id serve.
std::string random_suffix(int attempt)
{
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now{};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
        bits = static_cast<std::uint64_t>(now.tv_nsec) * 2654435761u ^ static_cast<std::uint64_t>(now.tv_sec) ^
               (static_cast<std::uint64_t>(getpid()) << 32) ^ static_cast<std::uint64_t>(attempt) << 48;
    }
    std::string suffix;
    for (int i = 0; i < NAME_SUFFIX; ++i) {
        suffix.push_back(NAME_LETTERS[bits % (sizeof NAME_LETTERS - 1)]);
        bits /= sizeof NAME_LETTERS - 1;
    }
    return suffix;
}

// Creates a new file ".NAME.XXXXXX" beside `target` with mode 0666, so the
// umask and a default ACL shape it exactly as they would a file fopen
// creates. Returns the descriptor with `temporary` set, or -1.
int create_temporary(const std::string& target, std::string& temporary)
{
    std::string folder, name;
    split_path(target, folder, name);
    if (name.empty() || name == "." || name == "..") return -1;
    const std::string prefix = (folder == "/" ? "/" : folder + "/") + "." + name + ".";
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        std::string candidate = prefix + random_suffix(attempt);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            temporary = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Puts the complete temporary in the target's place. An existing target is
// swapped with it and its earlier bytes, now under the temporary's name,
// removed: the path holds the old file or the new one at every moment, as
// with a rename. (ext4 starts writing a file's data out, and waits on it,
// whenever a rename replaces an existing file, a safeguard for programs
// that never sync; a rerun's every image paid for it. After the swap the
// data go with the system's writeback, and the keypoint file is synced
// before.) Where the swap is not offered, or nothing is there to swap, a
// rename.
int put_in_place(const std::string& temporary, const std::string& target)
{
#ifdef RENAME_EXCHANGE
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        if (::unlink(temporary.c_str()) == 0) return 0;
        // What stood at the target became something that cannot be removed
        // as a file (a folder made there meanwhile): put it back, and fail
        // as a rename over it would.
        const int error = errno;
        (void)::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
        errno = error;
        return -1;
    }
#endif
    return ::rename(temporary.c_str(), target.c_str());
}

// Syncs the folder that holds `path`, so the rename itself survives a power
// loss. Best effort: by now the target is complete in any case, and some
// file systems refuse to sync a folder.
void sync_folder(const std::string& path)
{
    std::string folder, name;
    split_path(path, folder, name);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);  // best effort, see above
    (void)::close(fd);
}

// Removes what a failed or abandoned file left: its temporary, or a regular
// file written directly (only part of the output). errno is kept.
void discard(const AtomicFile& f)
{
    const int saved = errno;
    if (!f.temporary.empty()) {
        (void)::unlink(f.temporary.c_str());  // ours alone; nothing to do if it is gone
    } else {
        struct stat status {};
        if (::lstat(f.target.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            (void)::unlink(f.target.c_str());  // a partial output must not pass for a result
    }
    errno = saved;
}

}  // namespace

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : file(std::exchange(other.file, nullptr)), target(std::move(other.target)),
      temporary(std::move(other.temporary)), sync(other.sync)
{
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept
{
    if (this != &other) {
        atomic_file_abandon(*this);
        file = std::exchange(other.file, nullptr);
        target = std::move(other.target);
        temporary = std::move(other.temporary);
        sync = other.sync;
    }
    return *this;
}

AtomicFile::~AtomicFile()
{
    atomic_file_abandon(*this);
}

int atomic_file_open(AtomicFile& out, const std::string& path, const char* mode, AtomicFileSync sync)
{
    out.sync = sync;
    out.target = path;
    out.temporary.clear();
    out.file = nullptr;

    struct stat existing {};
    const bool exists = ::lstat(path.c_str(), &existing) == 0;
    const bool replaceable = exists ? S_ISREG(existing.st_mode) : errno == ENOENT;
    if (replaceable) {
        // A file the caller may not write stays refused, as fopen would
        // refuse it, rather than being replaced by a rename.
        if (exists) {
            const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
            if (probe < 0) return -1;
            (void)::close(probe);  // opened only to ask; nothing was written
        }
        const int fd = create_temporary(path, out.temporary);
        if (fd >= 0) {
            if (exists) {
                // The owner first: a change of owner clears set-id bits.
                if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())
                    (void)::fchown(fd, existing.st_uid, existing.st_gid);  // allowed to root only; else ours
                (void)::fchmod(fd, existing.st_mode & 07777);  // our own new file: cannot be refused
            }
            out.file = ::fdopen(fd, mode);
            if (out.file != nullptr) return 0;
            const int saved = errno;
            (void)::close(fd);
            (void)::unlink(out.temporary.c_str());
            out.temporary.clear();
            errno = saved;
            return -1;
        }
        out.temporary.clear();
        // No temporary here: the target is written in place, as before.
    }
    out.file = std::fopen(path.c_str(), mode);
    return out.file != nullptr ? 0 : -1;
}

int atomic_file_commit(AtomicFile& f)
{
    if (f.file == nullptr) {
        errno = EBADF;
        return -1;
    }
    std::FILE* file = std::exchange(f.file, nullptr);
    bool failed = std::ferror(file) != 0;
    int error = failed ? EIO : 0;
    if (!failed && std::fflush(file) != 0) {
        failed = true;
        error = errno;
    }
    // A regular file's bytes reach the disk before the rename makes them the
    // target; a device or FIFO has nothing to sync.
    const bool synced = f.sync == AtomicFileSync::synced && !f.temporary.empty();
    if (!failed && synced && ::fsync(::fileno(file)) != 0 && errno != EINVAL) {
        failed = true;
        error = errno;
    }
    if (std::fclose(file) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    if (!failed && !f.temporary.empty()) {
        if (put_in_place(f.temporary, f.target) != 0) {
            failed = true;
            error = errno;
        } else {
            f.temporary.clear();
            if (synced) sync_folder(f.target);
        }
    }
    if (failed) {
        discard(f);
        f.temporary.clear();
        errno = error;
        return -1;
    }
    return 0;
}

void atomic_file_abandon(AtomicFile& f)
{
    if (f.file == nullptr) return;
    (void)std::fclose(std::exchange(f.file, nullptr));  // the output is dropped either way
    discard(f);
    f.temporary.clear();
}

std::string atomic_file_temporary_target(const std::string& entry)
{
    // "." NAME "." and the suffix, with a name of at least one character.
    const std::size_t size = entry.size();
    if (size < 3 + NAME_SUFFIX || entry[0] != '.' || entry[size - NAME_SUFFIX - 1] != '.') return {};
    for (std::size_t i = size - NAME_SUFFIX; i < size; ++i) {
        const char c = entry[i];
        if (c == '\0' || std::strchr(NAME_LETTERS, c) == nullptr) return {};
    }
    return entry.substr(1, size - NAME_SUFFIX - 2);
}

void write_whole_file(const std::string& path, const std::string& bytes)
{
    AtomicFile out;
    errno = 0;
    if (atomic_file_open(out, path, "wb", AtomicFileSync::synced) != 0 ||
        std::fwrite(bytes.data(), 1, bytes.size(), out.file) != bytes.size() || atomic_file_commit(out) != 0)
        throw WriteError(path, errno != 0 ? std::strerror(errno) : "the file could not be written");
}

int remove_abandoned_temporaries(const std::vector<std::string>& paths)
{
    // The targets' names by folder, so each folder is listed once however
    // many targets it holds.
    std::map<std::string, std::set<std::string>> targets;
    for (const std::string& path : paths) {
        std::string folder, name;
        split_path(path, folder, name);
        targets[folder].insert(name);
    }
    int removed = 0;
    for (const auto& [folder, names] : targets) {
        DIR* listing = ::opendir(folder.c_str());
        if (listing == nullptr) continue;  // no folder to read, no temporary to remove
        for (const dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing)) {
            const std::string target = atomic_file_temporary_target(entry->d_name);
            if (target.empty() || names.count(target) == 0) continue;
            // Only what a writer makes: a regular file, never a folder or a
            // link that happens to have such a name.
            struct stat status {};
            if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(status.st_mode))
                continue;
            if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
        }
        (void)::closedir(listing);  // a folder opened for reading only
    }
    return removed;
}

}  // namespace quorvex
