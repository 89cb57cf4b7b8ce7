#include "base/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "quorvex/errors.h"
#include "quorvex/whole_file.h"
#include "support/scratch_dir.h"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using quorvex_test::read_file;
using quorvex_test::ScratchDir;
using quorvex_test::write_file;

// The unprivileged user the permission cases run as.
constexpr uid_t NOBODY = 65534;

// Every name in the current folder, hidden ones included.
std::set<std::string> listing()
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(".")) names.insert(entry.path().filename());
    return names;
}

struct stat status_of(const std::string& path)
{
    struct stat s {};
    EXPECT_EQ(::lstat(path.c_str(), &s), 0) << path;
    return s;
}

// Writes `bytes` to `path` through an AtomicFile. Returns the commit's
// result, or -1 when the open fails.
int write_atomically(const std::string& path, const std::string& bytes,
                     AtomicFileSync sync = AtomicFileSync::synced)
{
    AtomicFile out;
    if (atomic_file_open(out, path, "wb", sync) != 0) return -1;
    std::fputs(bytes.c_str(), out.file);
    return atomic_file_commit(out);
}

// Runs `body` in a child process and returns its exit status (-1 when it
// did not exit).
int in_child(const std::function<int()>& body)
{
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A new file gets the mode fopen would give it under the umask in force,
// and an existing one keeps its own mode (and owner, when root replaces it);
// either way the path holds the new bytes in a new inode and nothing else is
// left in the folder.
struct ModeCase {
    const char* name;
    bool exists;
    mode_t umask_bits;
    mode_t existing_mode;  // of the file replaced
    uid_t existing_owner;  // of the file replaced (root only)
    mode_t expected_mode;
};

class AtomicFileMode : public testing::TestWithParam<ModeCase> {};

TEST_P(AtomicFileMode, CompleteFileWithTheModeFopenWouldGive)
{
    const ModeCase& c = GetParam();
    if (c.existing_owner != ::geteuid() && ::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    ScratchDir scratch;
    ino_t previous_inode = 0;
    if (c.exists) {
        write_file("out.key", "previous content\n");
        ASSERT_EQ(::chmod("out.key", c.existing_mode), 0);
        ASSERT_EQ(::chown("out.key", c.existing_owner, c.existing_owner), 0);
        previous_inode = status_of("out.key").st_ino;
    }
    const mode_t saved_umask = ::umask(c.umask_bits);
    const int result = write_atomically("out.key", "new content\n");
    ::umask(saved_umask);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(read_file("out.key"), "new content\n");
    const struct stat s = status_of("out.key");
    EXPECT_TRUE(S_ISREG(s.st_mode));
    EXPECT_EQ(s.st_mode & 07777, c.expected_mode);
    EXPECT_EQ(s.st_uid, c.existing_owner);
    if (c.exists) {
        EXPECT_NE(s.st_ino, previous_inode) << "written in place, not renamed over";
    }
    EXPECT_EQ(listing(), std::set<std::string>{"out.key"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AtomicFileMode,
    testing::Values(ModeCase{"new_umask_022", false, 022, 0, 0, 0644},
                    ModeCase{"new_umask_027", false, 027, 0, 0, 0640},
                    ModeCase{"new_umask_0", false, 0, 0, 0, 0666},
                    ModeCase{"existing_0600_under_umask_0", true, 0, 0600, 0, 0600},
                    ModeCase{"existing_0664_under_umask_077", true, 077, 0664, 0, 0664},
                    ModeCase{"existing_read_only_0444", true, 022, 0444, 0, 0444},
                    ModeCase{"existing_owned_by_nobody", true, 022, 0640, NOBODY, 0640}),
    [](const testing::TestParamInfo<ModeCase>& row) { return row.param.name; });

// Until the commit the target holds its previous content and the bytes
// written so far sit in a temporary beside it; the commit swaps them, synced
// to disk or not, and the previous file goes, but for another name it has
// (a hard link keeps the previous content, as a rename leaves it).
TEST(AtomicFile, TheTargetChangesOnlyAtTheCommit)
{
    for (const AtomicFileSync sync : {AtomicFileSync::synced, AtomicFileSync::unsynced}) {
        SCOPED_TRACE(sync == AtomicFileSync::synced ? "synced" : "unsynced");
        ScratchDir scratch;
        write_file("out.key", "previous content\n");
        fs::create_hard_link("out.key", "other name");
        AtomicFile out;
        ASSERT_EQ(atomic_file_open(out, "out.key", "w", sync), 0);
        std::fputs("half of the new", out.file);
        ASSERT_EQ(std::fflush(out.file), 0);
        EXPECT_EQ(read_file("out.key"), "previous content\n");
        ASSERT_FALSE(out.temporary.empty());
        EXPECT_EQ(fs::path(out.temporary).filename().string().rfind(".out.key.", 0), 0u) << out.temporary;
        EXPECT_EQ(read_file(out.temporary), "half of the new");
        EXPECT_EQ(listing().size(), 3u);
        std::fputs(" content\n", out.file);
        ASSERT_EQ(atomic_file_commit(out), 0);
        EXPECT_EQ(out.file, nullptr);
        EXPECT_EQ(read_file("out.key"), "half of the new content\n");
        EXPECT_EQ(read_file("other name"), "previous content\n");
        EXPECT_EQ(listing(), (std::set<std::string>{"out.key", "other name"}));
    }
}

// A file given up, explicitly or by its owner going away (an exception),
// leaves the target as it was, absent or with its content, and no temporary.
TEST(AtomicFile, AnAbandonedFileLeavesTheTargetAsItWas)
{
    ScratchDir scratch;
    write_file("kept.key", "previous content\n");
    for (const char* path : {"kept.key", "new.key"}) {
        SCOPED_TRACE(path);
        {
            AtomicFile out;
            ASSERT_EQ(atomic_file_open(out, path, "w", AtomicFileSync::synced), 0);
            std::fputs("dropped", out.file);
            atomic_file_abandon(out);
            EXPECT_EQ(out.file, nullptr);
            atomic_file_abandon(out);  // twice is harmless
        }
        {
            AtomicFile out;
            ASSERT_EQ(atomic_file_open(out, path, "w", AtomicFileSync::synced), 0);
            std::fputs("dropped", out.file);
            AtomicFile moved = std::move(out);  // the new owner holds it
            EXPECT_EQ(out.file, nullptr);
            EXPECT_NE(moved.file, nullptr);
        }
        EXPECT_EQ(listing(), std::set<std::string>{"kept.key"});
    }
    EXPECT_EQ(read_file("kept.key"), "previous content\n");
}

// A file that runs out of room (a file-size limit of 100 bytes, in a child
// process) fails at the commit: the previous file stays whole, a new path
// stays absent, and the temporary is gone.
TEST(AtomicFile, AWriteThatFailsLeavesThePreviousFile)
{
    ScratchDir scratch;
    write_file("kept.key", "previous content\n");
    const std::string long_text(4096, 'x');
    for (const char* path : {"kept.key", "new.key"}) {
        SCOPED_TRACE(path);
        const int status = in_child([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit {100, 100};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
            return write_atomically(path, long_text) == -1 ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "the failure was not reported";
        EXPECT_EQ(listing(), std::set<std::string>{"kept.key"});
    }
    EXPECT_EQ(read_file("kept.key"), "previous content\n");
}

// A symbolic link is written through, as fopen does: the link stays a link
// and the file it names receives the bytes, in place.
TEST(AtomicFile, ASymbolicLinkIsWrittenThrough)
{
    ScratchDir scratch;
    fs::create_directory("real");
    write_file("real/out.key", "previous content\n");
    const ino_t inode = status_of("real/out.key").st_ino;
    fs::create_symlink("real/out.key", "link.key");
    fs::create_symlink("real/new.key", "dangling.key");
    ASSERT_EQ(write_atomically("link.key", "new content\n"), 0);
    ASSERT_EQ(write_atomically("dangling.key", "created through the link\n"), 0);
    EXPECT_TRUE(fs::is_symlink("link.key"));
    EXPECT_TRUE(fs::is_symlink("dangling.key"));
    EXPECT_EQ(read_file("real/out.key"), "new content\n");
    EXPECT_EQ(status_of("real/out.key").st_ino, inode);
    EXPECT_EQ(read_file("real/new.key"), "created through the link\n");
    EXPECT_EQ(listing(), (std::set<std::string>{"dangling.key", "link.key", "real"}));
}

// A FIFO is written directly: the reader gets the bytes and no file appears.
TEST(AtomicFile, AFifoIsWrittenDirectly)
{
    ScratchDir scratch;
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    // Holding the FIFO open for reading and writing lets the writer open it
    // without blocking.
    const int reader = ::open("pipe", O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(write_atomically("pipe", "through the pipe\n"), 0);
    char buffer[64] = {};
    const ssize_t got = ::read(reader, buffer, sizeof buffer - 1);
    ::close(reader);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0u), "through the pipe\n");
    EXPECT_TRUE(S_ISFIFO(status_of("pipe").st_mode));
    EXPECT_EQ(listing(), std::set<std::string>{"pipe"});
}

// /dev/full opens (directly) and fails at the commit with ENOSPC; the device
// stays a device.
TEST(AtomicFile, AFullDeviceFailsAtTheCommit)
{
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    AtomicFile out;
    ASSERT_EQ(atomic_file_open(out, "/dev/full", "w", AtomicFileSync::synced), 0);
    EXPECT_TRUE(out.temporary.empty());
    std::fputs("no room", out.file);
    errno = 0;
    EXPECT_EQ(atomic_file_commit(out), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// Paths that cannot be written fail at the open, as fopen fails, with its
// errno, and create nothing.
TEST(AtomicFile, APathFopenRefusesIsRefused)
{
    ScratchDir scratch;
    fs::create_directory("folder");
    struct Case {
        const char* path;
        int error;
    };
    for (const Case& c : {Case{"missing/out.key", ENOENT}, Case{"folder", EISDIR}, Case{"", ENOENT},
                          Case{"out.key/", EISDIR}}) {
        SCOPED_TRACE(c.path);
        AtomicFile out;
        errno = 0;
        EXPECT_EQ(atomic_file_open(out, c.path, "w", AtomicFileSync::synced), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(out.file, nullptr);
    }
    EXPECT_EQ(listing(), std::set<std::string>{"folder"});
}

// The permission rules of writing in place hold (run as an unprivileged
// user, root passing every check): a file the user may not write is
// refused even in a folder where a rename would replace it, and a file the
// user may write in a folder that takes no new file is written in place.
TEST(AtomicFile, PermissionsAreThoseOfWritingInPlace)
{
    if (::geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
    ScratchDir scratch;
    ASSERT_EQ(::chmod(".", 0755), 0);
    fs::create_directory("open");
    fs::create_directory("closed");
    ASSERT_EQ(::chmod("open", 0777), 0);
    ASSERT_EQ(::chmod("closed", 0755), 0);
    write_file("open/theirs.key", "not yours\n");  // root's, 0644
    write_file("closed/yours.key", "previous content\n");
    ASSERT_EQ(::chmod("closed/yours.key", 0644), 0);
    ASSERT_EQ(::chown("closed/yours.key", NOBODY, NOBODY), 0);
    const ino_t inode = status_of("closed/yours.key").st_ino;

    const int status = in_child([] {
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) return 2;
        if (write_atomically("open/theirs.key", "replaced\n") != -1 || errno != EACCES) return 3;
        if (write_atomically("closed/yours.key", "written in place\n") != 0) return 4;
        if (write_atomically("closed/new.key", "no room\n") != -1 || errno != EACCES) return 5;
        return 0;
    });
    EXPECT_EQ(status, 0) << "2: no switch of user, 3: a foreign file replaced, 4: no write in place, "
                            "5: a new file in a closed folder";
    EXPECT_EQ(read_file("open/theirs.key"), "not yours\n");
    EXPECT_EQ(read_file("closed/yours.key"), "written in place\n");
    EXPECT_EQ(status_of("closed/yours.key").st_ino, inode);
    EXPECT_EQ(fs::directory_iterator("open")->path().filename(), "theirs.key");
    EXPECT_EQ(std::distance(fs::directory_iterator("open"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator("closed"), fs::directory_iterator()), 1);
}

// Which names in a folder are a writer's temporaries, and of which target:
// ".NAME." and six letters or digits, nothing shorter or longer.
struct TemporaryNameCase {
    const char* entry;
    const char* target;  // "" for no writer's temporary
};

class AtomicFileTemporaryName : public testing::TestWithParam<TemporaryNameCase> {};

TEST_P(AtomicFileTemporaryName, OnlyTheWritersOwnNamesAreTemporaries)
{
    const TemporaryNameCase& c = GetParam();
    EXPECT_EQ(atomic_file_temporary_target(c.entry), c.target) << c.entry;
}

INSTANTIATE_TEST_SUITE_P(Names, AtomicFileTemporaryName, testing::Values(
    TemporaryNameCase{".a.key.Ab3xZ9", "a.key"},
    TemporaryNameCase{".failed.txt.000000", "failed.txt"},
    TemporaryNameCase{".x.zzzzzz", "x"},
    TemporaryNameCase{"...zzzzzz", "."},
    TemporaryNameCase{".a.key.Ab3xZ", ""},      // five letters
    TemporaryNameCase{".a.key.Ab3xZ9q", ""},    // seven
    TemporaryNameCase{".a.key.Ab3-Z9", ""},     // not a letter or digit
    TemporaryNameCase{".a.key.Ab3.Z9", ""},
    TemporaryNameCase{"a.key.Ab3xZ9", ""},      // not hidden
    TemporaryNameCase{".a.keyXAb3xZ9", ""},
    TemporaryNameCase{"..Ab3xZ9", ""},          // no name
    TemporaryNameCase{".Ab3xZ9", ""},
    TemporaryNameCase{"a.key", ""},
    TemporaryNameCase{"", ""}));

// What writers killed before their commit leave is removed, and only that:
// the target, other targets' temporaries and names that merely look alike
// (a folder among them) stay.
TEST(AtomicFile, AbandonedTemporariesOfATargetAreRemoved)
{
    ScratchDir scratch;
    fs::create_directory("out");
    write_file("out/a.key", "finished\n");
    for (const char* left : {".a.key.Ab3xZ9", ".a.key.000000", ".b.key.Ab3xZ9"})
        write_file(std::string("out/") + left, "part");
    for (const char* other : {".c.key.Ab3xZ9", ".a.key.Ab3xZ", "a.key.Ab3xZ9", ".ba.key.Ab3xZ9"})
        write_file(std::string("out/") + other, "not a's or b's");
    fs::create_directory("out/.a.key.folder");
    ASSERT_EQ(::symlink("a.key", "out/.a.key.linked"), 0);

    EXPECT_EQ(remove_abandoned_temporaries({"out/a.key", "out/b.key", "missing/a.key"}), 3);
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator("out")) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"a.key", ".c.key.Ab3xZ9", ".a.key.Ab3xZ", "a.key.Ab3xZ9",
                                           ".ba.key.Ab3xZ9", ".a.key.folder", ".a.key.linked"}));
    EXPECT_EQ(read_file("out/a.key"), "finished\n");
    EXPECT_EQ(remove_abandoned_temporaries({"out/a.key"}), 0);      // nothing left to do
    EXPECT_EQ(remove_abandoned_temporaries({}), 0);
    // A bare name is a target in the current folder.
    write_file(".c.key.Zz9Zz9", "part");
    EXPECT_EQ(remove_abandoned_temporaries({"c.key"}), 1);
    EXPECT_FALSE(fs::exists(".c.key.Zz9Zz9"));
}

// write_whole_file writes every byte (a zero byte too) through the same
// writer, replaces a file in a new inode, and leaves only the target; a
// path it cannot write raises WriteError with the path and keeps nothing.
TEST(AtomicFile, AWholeFileIsWrittenThroughTheWriter)
{
    ScratchDir scratch;
    const std::string bytes("first line\n\0second\n", 19);
    write_whole_file("list.txt", bytes);
    EXPECT_EQ(read_file("list.txt"), bytes);
    const ino_t first = status_of("list.txt").st_ino;
    write_whole_file("list.txt", "");
    EXPECT_EQ(read_file("list.txt"), "");
    EXPECT_NE(status_of("list.txt").st_ino, first);
    EXPECT_EQ(listing(), std::set<std::string>{"list.txt"});

    try {
        write_whole_file("missing/list.txt", bytes);
        ADD_FAILURE() << "no WriteError for a missing folder";
    } catch (const WriteError& e) {
        EXPECT_EQ(e.path(), "missing/list.txt");
        EXPECT_EQ(e.reason(), std::strerror(ENOENT));
    }
    EXPECT_THROW(write_whole_file("/dev/full", bytes), WriteError);
    EXPECT_EQ(listing(), std::set<std::string>{"list.txt"});
}

}  // namespace
}  // namespace quorvex
