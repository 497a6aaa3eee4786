// Opening and closing datasets, the handle table, error messages and the
// byte order of header words.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dataset_writer.h"
#include "internal.h"
#include "marivue.h"
#include "test_support.h"

namespace {

// One row of the table below: the complete contents of a file, the mode it is opened with and the
// status mv_open must return for it.
struct OpenCase {
    const char* what;
    std::vector<uint8_t> bytes;
    int mode;
    int expected;
};

// Encodes a 2 by 70 dataset, optionally with one header word replaced. The offset counts bytes,
// not words, and a negative one leaves the header as make_dataset built it.
std::vector<uint8_t> header_with(int data_id, int offset = -1, uint16_t word = 0) {
    DatasetDescription ds = make_dataset(data_id, 2, 70);
    if (offset >= 0) set_word(ds, offset, word);
    return encode_plain(ds);
}

// Cuts a file short. resize would pad with zeros if n exceeded the size, so n has to stay below
// the encoded length for the result to be a truncated file.
std::vector<uint8_t> prefix(std::vector<uint8_t> bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
}

TEST(Open, ChecksInOrderAndLeavesNoTrace) {
    // Each row breaks one thing, so the status names the check that caught it. Bad modes come with
    // a valid header. A lone 0xD5 passes the magic check and fails on the next read. 51 bytes hold
    // half of the data_id word at offset 50, and 37 bytes half of the word at 36. The pixel size
    // rows show which size word counts: offset 62 for infrared, 70 for ancillary, neither for
    // cloud.
    const std::vector<OpenCase> cases = {
        {"mode 2", header_with(1), 2, MV_EAMODE},
        {"mode -1", header_with(1), -1, MV_EAMODE},
        {"empty file", {}, MV_READ, MV_ENOMAGIC},
        {"wrong magic", {0xD4, 0xD1}, MV_READ, MV_EMAGIC},
        {"single magic byte", {0xD5}, MV_READ, MV_EREADATT},
        {"51 bytes", prefix(header_with(1), 51), MV_READ, MV_EREADATT},
        {"no columns word", prefix(header_with(1), 37), MV_READ, MV_EREADATT},
        {"data_id 4", header_with(1, 50, 4), MV_READ, MV_EDATAID},
        {"data_id -1", header_with(1, 50, 0xFFFF), MV_READ, MV_EDATAID},
        {"data_id 0x8000", header_with(1, 50, 0x8000), MV_READ, MV_EDATAID},
        {"infrared pixel size 1", header_with(1, 62, 1), MV_READ, MV_EPIXELSIZE},
        {"ancillary pixel size 1", header_with(2, 70, 1), MV_READ, MV_EPIXELSIZE},
        {"visible, ancillary size ignored", header_with(0, 70, 7), MV_READ, MV_NOERR},
        {"cloud ignores both sizes", header_with(3, 62, 9), MV_READ, MV_NOERR},
        {"read-write", header_with(1), MV_WRITE, MV_NOERR},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("case");
        ASSERT_TRUE(write_file(path, c.bytes));
        // Counted after the file is written and before the open, so that any difference at the end
        // of the round comes from mv_open or mv_close.
        const int descriptors = open_descriptor_count();
        // An arbitrary value no open here would return; finding it unchanged proves that a failed
        // open does not write to id.
        int id = 77;
        EXPECT_EQ(mv_open(path.c_str(), c.mode, &id), c.expected);
        if (c.expected == MV_NOERR) {
            // The lowest free id is 0 as long as no earlier round or test has left a dataset open.
            EXPECT_EQ(id, 0);
            EXPECT_EQ(mv_close(id), MV_NOERR);
        } else {
            EXPECT_EQ(id, 77);
        }
        EXPECT_EQ(open_descriptor_count(), descriptors);
        // Holds after both outcomes: a failed open must not occupy a slot, and a close must empty
        // the one it used.
        EXPECT_EQ(find_dataset(0), nullptr);
    }
}

TEST(Open, MissingFileAndReadWriteOnReadOnlyFile) {
    ScratchDir dir;
    int id = 5;
    EXPECT_EQ(mv_open(dir.file("absent").c_str(), MV_READ, &id), MV_EACCESS);
    EXPECT_EQ(mv_open(dir.file("absent").c_str(), MV_WRITE, &id), MV_EACCESS);
    EXPECT_FALSE(file_exists(dir.file("absent")));  // read-write never creates
    // The scratch folder exists, unlike the path above, so here the refusal comes from the thing
    // opened being a folder.
    EXPECT_EQ(mv_open(dir.path().c_str(), MV_WRITE, &id), MV_EACCESS);
    EXPECT_EQ(id, 5);
}

TEST(Open, CachesHeaderValuesPerKind) {
    ScratchDir dir;
    // What the open must derive from data_id alone: the pixel size is 2 except for cloud, where it
    // is 1, and graphics is the variable's index, 1 for visible and infrared and -1 for the kinds
    // without that variable.
    const struct {
        int data_id;
        int16_t pixel_size;
        int16_t graphics;
    } kinds[] = {{0, 2, 1}, {1, 2, 1}, {2, 2, -1}, {3, 1, -1}};
    for (const auto& k : kinds) {
        DatasetDescription ds = make_dataset(k.data_id, 5, 140);
        ASSERT_TRUE(write_file(dir.file("kind"), encode_plain(ds)));
        int id;
        ASSERT_EQ(mv_open(dir.file("kind").c_str(), MV_READ, &id), MV_NOERR);
        // Looks past the public interface at the table's own entry. The pointer is used only
        // before mv_close, after which the id no longer leads to it.
        const Dataset* handle = find_dataset(id);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->data_id, k.data_id);
        EXPECT_EQ(handle->rows, 5);
        EXPECT_EQ(handle->columns, 140);
        EXPECT_EQ(handle->pixel_size, k.pixel_size);
        EXPECT_EQ(handle->graphics, k.graphics);
        EXPECT_EQ(handle->define_mode, 0);
        // Opening reads the header but expands nothing; that waits for the first read of pixels.
        EXPECT_FALSE(handle->expanded);
        EXPECT_EQ(mv_close(id), MV_NOERR);
    }
}

// Raises the soft limit of descriptors for as long as it lives.
class DescriptorsRaised {
public:
    // The soft limit may go up to the hard limit without privilege, hence the smaller of the two:
    // wanting 10,200 under a hard limit of 4,096 gives 4,096. The limit is read back afterwards,
    // so available() tells what is in force even if setrlimit failed.
    explicit DescriptorsRaised(rlim_t wanted) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        raised.rlim_cur = std::min(wanted, saved_.rlim_max);
        setrlimit(RLIMIT_NOFILE, &raised);
        getrlimit(RLIMIT_NOFILE, &raised);
        available_ = raised.rlim_cur;
    }
    ~DescriptorsRaised() { setrlimit(RLIMIT_NOFILE, &saved_); }
    rlim_t available() const { return available_; }

private:
    rlimit saved_{};
    rlim_t available_ = 0;
};

// Ten thousand datasets at once, by path and from memory; ids from 0 up,
// the lowest free one taken again, each dataset reading its own file.
TEST(HandleTable, TenThousandOpenAtOnceLowestIdFirst) {
    constexpr int many = 10000;
    ScratchDir dir;
    std::vector<std::vector<uint8_t>> files;
    // Each file is filled with a single pixel value of its own, 100 to 103, so a handle that reads
    // another handle's file shows up as a wrong value.
    for (int k = 0; k < 4; ++k) {
        DatasetDescription ds = make_dataset(1, 2, 3);
        for (auto& word : ds.words) word = pixel_word(100 + k, 0);
        files.push_back(encode_plain(ds));
        ASSERT_TRUE(write_file(dir.file("ir" + std::to_string(k)), files.back()));
    }
    // Must outlive the datasets opened below, and it is made before the descriptors are counted.
    // Where the hard limit is too low the test is skipped instead of failing in the middle of the
    // loop.
    const DescriptorsRaised limit(many + 200);
    if (limit.available() < many + 100) GTEST_SKIP() << "the descriptor limit is below 10,100";
    const int descriptors = open_descriptor_count();
    std::vector<int> ids;
    for (int i = 0; i < many; ++i) {
        int id = -1;
        // Even i opens by path and odd i from memory, so with k = i % 4 files 0 and 2 are read
        // from disk and files 1 and 3 from the buffers in files, which stay alive to the end of
        // the test.
        const int k = i % 4;
        const int status = i % 2 == 0
                               ? mv_open(dir.file("ir" + std::to_string(k)).c_str(), MV_READ, &id)
                               : mv_open_memory("memory", files[k].data(), files[k].size(), &id);
        ASSERT_EQ(status, MV_NOERR) << i;
        // Ids must come out as 0, 1, 2 and so on, which also requires that earlier tests closed
        // what they opened.
        ASSERT_EQ(id, i);
        ids.push_back(id);
    }
    EXPECT_EQ(open_descriptor_count(), descriptors + many / 2);  // memory holds none
    // Row 1, column 2: the last pixel of the 2 by 3 image.
    const uint32_t start[2] = {1, 2}, count[2] = {1, 1};
    // 997 leaves a remainder of 1 when divided by 4, so successive samples step through the four
    // files: 0 uses file 0, 997 file 1, 1994 file 2, 2991 file 3.
    for (int i = 0; i < many; i += 997) {
        float value;
        ASSERT_EQ(mv_get_vara_float(ids[i], 0, start, count, &value), MV_NOERR);
        float expected;
        int other;
        // A fresh dataset from the same bytes supplies the expected value. With ids 0 to 9,999
        // taken it gets id 10,000, and closing it each round makes that id free again for the
        // next.
        ASSERT_EQ(mv_open_memory("again", files[i % 4].data(), files[i % 4].size(), &other),
                  MV_NOERR);
        EXPECT_EQ(other, many);
        ASSERT_EQ(mv_get_vara_float(other, 0, start, count, &expected), MV_NOERR);
        EXPECT_EQ(mv_close(other), MV_NOERR);
        EXPECT_EQ(value, expected) << i;
    }
    // The higher id is released first, so a table that handed ids out in order of release would
    // give 7000 before 40. The opens below must return 40, then 7000, then the next unused id,
    // 10,000.
    EXPECT_EQ(mv_close(7000), MV_NOERR);
    EXPECT_EQ(mv_close(40), MV_NOERR);
    int id = -1;
    ASSERT_EQ(mv_open(dir.file("ir0").c_str(), MV_READ, &id), MV_NOERR);
    EXPECT_EQ(id, 40);
    ASSERT_EQ(mv_open(dir.file("ir0").c_str(), MV_READ, &id), MV_NOERR);
    EXPECT_EQ(id, 7000);
    ASSERT_EQ(mv_open(dir.file("ir0").c_str(), MV_READ, &id), MV_NOERR);
    EXPECT_EQ(id, many);
    ids.push_back(id);
    // ids still lists 40 and 7000, which are open again under the same numbers, so each of the
    // 10,001 ids is closed exactly once.
    for (int i : ids) EXPECT_EQ(mv_close(i), MV_NOERR);
    // 0 and many were valid until a moment ago; the others were never handed out. Both sorts must
    // be refused without reaching outside the table.
    for (int bad : {-1, 0, many, many + 1, 1 << 30}) EXPECT_EQ(mv_close(bad), MV_EBADID);
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

// When the process has no descriptor left, the open says so (23, with
// the system's reason in errno) and leaves nothing behind.
TEST(HandleTable, OutOfDescriptorsIsTheOpenLimit) {
    ScratchDir dir;
    const std::string path = dir.file("ir");
    ASSERT_TRUE(write_file(path, encode_plain(make_dataset(1, 2, 3))));
    // dup returns the lowest free descriptor number, which is the one the next open would get.
    // RLIMIT_NOFILE is one more than the highest number allowed, so using this number as the limit
    // shuts out just that next one: with 0 to 2 open it is 3, and 3 is refused.
    int highest = dup(0);
    ASSERT_GE(highest, 0);
    close(highest);
    int status, reason, fd_status, fd_reason;
    int id = -1;
    {
        rlimit saved;
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit narrow = saved;
        narrow.rlim_cur = static_cast<rlim_t>(highest);
        setrlimit(RLIMIT_NOFILE, &narrow);
        // Cleared first so that a value found afterwards was set by this call; it is copied at
        // once because later calls may overwrite it.
        errno = 0;
        status = mv_open(path.c_str(), MV_READ, &id);
        reason = errno;
        errno = 0;
        // Descriptor 0 is already open, yet the call is expected to fail alike, since it needs a
        // further descriptor for itself.
        fd_status = mv_open_fd("descriptor", 0, &id);
        fd_reason = errno;
        // The limit goes back before the checks, which therefore do not run without a descriptor
        // to spare.
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    EXPECT_EQ(status, MV_EMAXOPEN);
    EXPECT_EQ(reason, EMFILE);
    EXPECT_EQ(fd_status, MV_EMAXOPEN);
    EXPECT_EQ(fd_reason, EMFILE);
    EXPECT_EQ(id, -1);
    // The same path opens once the limit is back, and as id 0: neither failure kept a slot in the
    // table.
    ASSERT_EQ(mv_open(path.c_str(), MV_READ, &id), MV_NOERR);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(mv_close(id), MV_NOERR);
}

TEST(HandleTable, FailedOpensLeakNoDescriptors) {
    ScratchDir dir;
    const std::string path = dir.file("short");
    // The magic byte is right and the header far too short, so each open fails after the file has
    // been opened, where a descriptor could be left behind.
    ASSERT_TRUE(write_file(path, {0xD5, 0x00, 0x01}));
    const int descriptors = open_descriptor_count();
    // Far beyond any descriptor limit a leak would hit.
    for (int i = 0; i < 5000; ++i) {
        int id;
        ASSERT_EQ(mv_open(path.c_str(), MV_READ, &id), MV_EREADATT);
    }
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST(Close, ClosesOnceAndStaysOpenWhenEnddefFails) {
    ScratchDir dir;
    const std::string path = dir.file("ir");
    ASSERT_TRUE(write_file(path, encode_plain(make_dataset(1, 2, 3))));
    int id;
    ASSERT_EQ(mv_open(path.c_str(), MV_READ, &id), MV_NOERR);
    // In define mode with an undefined dimension, mv_enddef fails (36).
    Dataset* handle = find_dataset(id);
    // Sets the failing state directly in the table entry, as the dataset was opened for reading
    // and is not in define mode by itself.
    handle->define_mode = 1;
    handle->rows = -1;
    EXPECT_EQ(mv_close(id), MV_EENDDEF);
    // A close that fails in this way keeps the id valid, so the caller can mend the dataset and
    // close again.
    EXPECT_NE(find_dataset(id), nullptr);
    // rows is still -1 here. Leaving define mode is enough for the close to succeed, as the
    // dimension matters only to mv_enddef.
    handle->define_mode = 0;
    EXPECT_EQ(mv_close(id), MV_NOERR);
    EXPECT_EQ(mv_close(id), MV_EBADID);
}

// --- Rewriting a dataset opened for writing ------------------------------

// Sets the process's umask for as long as it lives.
class UmaskSetting {
public:
    // umask returns the mask it replaces, which is kept for the destructor. The mask belongs to
    // the whole process, so it applies to other threads as well.
    explicit UmaskSetting(mode_t mask) : old_(umask(mask)) {}
    ~UmaskSetting() { umask(old_); }
    // A copy would put the old mask back a second time, perhaps after another setting had been
    // made.
    UmaskSetting(const UmaskSetting&) = delete;
    UmaskSetting& operator=(const UmaskSetting&) = delete;

private:
    mode_t old_;
};

// A small compressed infrared dataset with varied pixels.
std::vector<uint8_t> compressed_dataset() {
    DatasetDescription ds = make_dataset(1, 3, 70);
    // Gives neighbouring pixels different values by a fixed rule: k = 55 yields 2035 % 2000 + 1 =
    // 36 and 55 % 16 = 7. As nothing is random, each call returns the same bytes, and the tests
    // compare a rewritten file with a second call.
    for (std::size_t k = 0; k < ds.words.size(); ++k)
        ds.words[k] = pixel_word(static_cast<int>(k * 37 % 2000) + 1, static_cast<int>(k % 16));
    return encode_compressed(ds);
}

// Opens for writing, expands with one read and closes: the full rewrite.
int rewrite(const std::string& path) {
    int id;
    if (const int status = mv_open(path.c_str(), MV_WRITE, &id); status != MV_NOERR) return status;
    const uint32_t start[2] = {0, 0}, count[2] = {1, 1};
    unsigned char graphics;
    // One element of variable 1 is enough to expand the dataset. The status is held back so that
    // the dataset is closed even when the read fails; a read error then takes precedence over the
    // close's.
    const int read = mv_get_vara_uchar(id, 1, start, count, &graphics);
    const int closed = mv_close(id);
    return read != MV_NOERR ? read : closed;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits together with set-user-id, set-group-id and sticky, and drops the
    // file type. After a failed stat the zeroed struct makes this 0.
    return st.st_mode & 07777;
}

TEST(Rewrite, KeepsTheModeWhateverTheUmask) {
    ScratchDir dir;
    // A mask that would take all rights from group and others: a file created with 0640 would end
    // up as 0600. The modes below survive only if the rewrite sets them explicitly.
    const UmaskSetting strict(077);
    const std::string path = dir.file("packed");
    // 0444 and 0400 have no write bit at all, and the rewrite must succeed and keep them too.
    for (mode_t mode : {0600, 0640, 0604, 0444, 0400, 0755}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(write_file(path, compressed_dataset()));
        // Set by chmod, which ignores the umask, since the mode given at a file's creation would
        // be reduced by it.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(rewrite(path), MV_NOERR);
        EXPECT_EQ(mode_of(path), mode);
        EXPECT_EQ(read_file(path), compressed_dataset());
        // Whatever the rewrite creates on its way must be gone or renamed by the time mv_close
        // returns.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"packed"});
    }
}

// The owner and group survive a rewrite where the process may give them:
// root both (and the set-group-id bit with them), a user the group when
// it is one of the user's own; where it may not, the close succeeds all
// the same. Hard links of the old file keep the old file.
TEST(Rewrite, KeepsOwnerAndGroupWherePermitted) {
    if (geteuid() != 0) GTEST_SKIP() << "handing files to other users needs root";
    // A file's owner, group and mode, who rewrites it, and the owner and group expected
    // afterwards. With as_root the rewrite runs in this process; otherwise a child runs it as user
    // 1234.
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool as_root;
        std::vector<gid_t> writer_groups;  // the first is the writer's own
        uid_t kept_owner;
        gid_t kept_group;
    };
    // User 1234 cannot give a file to 999, so the owner becomes 1234 in both child rows. The group
    // 5678 survives where it is among the writer's groups and turns into the writer's own, 4321,
    // where it is not.
    const Case cases[] = {
        {"root keeps both", 1234, 5678, 02640, true, {}, 1234, 5678},
        {"a member of the group keeps it", 999, 5678, 0664, false, {4321, 5678}, 1234, 5678},
        {"a stranger keeps neither", 999, 5678, 0666, false, {4321}, 1234, 4321},
    };
    const std::vector<uint8_t> packed = compressed_dataset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // writable by the other users
        const std::string path = dir.file("packed"), other = dir.file("other");
        ASSERT_TRUE(write_file(path, packed));
        ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
        // Comes after chown, which may clear the set-group-id bit that the first row sets.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        // A second name for the same inode. It keeps the old file reachable after the rewrite, and
        // its inode number from being used again for the new file.
        ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);

        if (c.as_root) {
            ASSERT_EQ(rewrite(path), MV_NOERR);
        } else {
            // The child inherits a copy of whatever the stdio buffers hold; emptying them first
            // keeps that output from appearing twice.
            std::fflush(nullptr);
            // The change of user cannot be undone once root is given up, so it has to happen in a
            // process of its own.
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const gid_t own = c.writer_groups[0];
                // The groups are set while the child is still root; after setresuid it could no
                // longer change them. Exit code 100 marks a failed switch and fails the parent's
                // check like any error status.
                if (setgroups(c.writer_groups.size(), c.writer_groups.data()) != 0 ||
                    setresgid(own, own, own) != 0 || setresuid(1234, 1234, 1234) != 0)
                    _exit(100);
                setenv("TMPDIR", dir.path().c_str(), 1);
                // The library's status becomes the exit code. _exit leaves without running
                // destructors or exit handlers, which are the parent's business.
                _exit(rewrite(path));
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // WEXITSTATUS means something only if the child exited by itself and was not ended by
            // a signal.
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(WEXITSTATUS(status), MV_NOERR);
        }
        struct stat after {
        }, linked{};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);  // rewritten
        EXPECT_EQ(after.st_uid, c.kept_owner);
        EXPECT_EQ(after.st_gid, c.kept_group);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(read_file(path), packed);
        // The other name still holds the old file, untouched.
        ASSERT_EQ(stat(other.c_str(), &linked), 0);
        EXPECT_EQ(linked.st_ino, before.st_ino);
        EXPECT_EQ(linked.st_uid, c.owner);
        // The count was 2 before. It falls to 1 because the name packed now belongs to another
        // inode.
        EXPECT_EQ(linked.st_nlink, 1u);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"other", "packed"}));
    }
}

// Two threads close datasets for writing, in turn rewritten and with
// their files removed after the open (nothing there to take permissions
// from), while a third creates files: every file it creates gets the
// process's umask, which no close changes, not even for a moment.
TEST(Rewrite, LeavesTheUmaskAloneForOtherThreads) {
    ScratchDir data, created;
    // With this mask a file asked for with 0666 gets 0644, the value the creator thread compares
    // with.
    const UmaskSetting usual(022);
    const std::vector<uint8_t> packed = compressed_dataset();

    std::atomic<bool> stop{false};
    // Plain variables suffice: only the creator changes them, and they are read after it has been
    // joined.
    long files = 0, too_open = 0;
    std::thread creator([&] {
        const std::string name = created.file("f");
        while (!stop.load()) {
            // O_EXCL guarantees that the file is new. The umask acts only at creation, so opening
            // an existing file would show nothing.
            const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            struct stat st {};
            fstat(fd, &st);
            if ((st.st_mode & 07777) != 0644) ++too_open;
            ++files;
            close(fd);
            // Frees the name; without this the next O_EXCL open would fail, and so would those
            // after it.
            unlink(name.c_str());
        }
    });
    // Atomic because both closers add to it. They count problems and leave the judgement to the
    // main thread.
    std::atomic<int> unexpected{0};
    const auto closer = [&](const std::string& path) {
        for (int i = 0; i < 600; ++i) {
            int id;
            // Writes the file anew each round, as the round before may have removed it. Without an
            // open dataset the rest of the round is passed over.
            if (!write_file(path, packed) || mv_open(path.c_str(), MV_WRITE, &id) != MV_NOERR) {
                ++unexpected;
                continue;
            }
            const uint32_t start[2] = {0, 0}, count[2] = {1, 1};
            unsigned char graphics;
            if (mv_get_vara_uchar(id, 1, start, count, &graphics) != MV_NOERR) ++unexpected;
            // Odd rounds lose their file before the close, which must then report MV_ECHANGED;
            // even rounds go through the full rewrite. Each thread does 300 of both.
            const bool removed = i % 2 == 1;
            if (removed) unlink(path.c_str());
            if (mv_close(id) != (removed ? MV_ECHANGED : MV_NOERR)) ++unexpected;
        }
    };
    std::thread first(closer, data.file("a")), second(closer, data.file("b"));
    first.join();
    second.join();
    // The creator stops only after both closers are done, so it is at work during their closes.
    stop = true;
    creator.join();

    EXPECT_EQ(unexpected, 0);
    EXPECT_GT(files, 0);
    EXPECT_EQ(too_open, 0) << "of " << files << " files";
    // The mask can be read only by setting it: the call returns the one in force, which must still
    // be 022.
    EXPECT_EQ(umask(022), 022u);
}

// Sets the working folder for as long as it lives.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string& path) {
        char here[4096];
        // If the current folder cannot be determined old_ stays empty, and the destructor then
        // leaves the process where it is.
        if (getcwd(here, sizeof here) != nullptr) old_ = here;
        EXPECT_EQ(chdir(path.c_str()), 0) << path;
    }
    ~WorkingFolder() {
        if (!old_.empty() && chdir(old_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_;
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    std::string old_;
};

ino_t inode_of(const std::string& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so the number is that of the name itself and not of a
    // file it points to.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Opens for writing and expands with one read; the caller closes.
int open_and_expand(const std::string& path) {
    int id = -1;
    EXPECT_EQ(mv_open(path.c_str(), MV_WRITE, &id), MV_NOERR) << path;
    const uint32_t start[2] = {0, 0}, count[2] = {1, 1};
    unsigned char graphics;
    EXPECT_EQ(mv_get_vara_uchar(id, 1, start, count, &graphics), MV_NOERR);
    return id;
}

// A dataset opened by a relative name is rewritten where it was opened,
// not under that name in the folder the process has moved to since, nor
// in the folder's old place when the folder itself has moved.
TEST(Rewrite, GoesToTheFileOpenedWhereverItsNameNowLeads) {
    const std::vector<uint8_t> packed = compressed_dataset(), other = {0xD5, 1, 2, 3};
    for (const char* there : {"nothing", "a dataset of the same name"}) {
        SCOPED_TRACE(there);
        ScratchDir first, second;
        ASSERT_TRUE(write_file(first.file("packed"), packed));
        // The first letter tells the two cases apart. In the second, the folder moved to has its
        // own file named packed, which a rewrite by relative name would overwrite.
        if (there[0] == 'a') {
            ASSERT_TRUE(write_file(second.file("packed"), other));
        }
        const ino_t before = inode_of(first.file("packed"));
        int id;
        {
            // Limits the stay in other folders to this block: leaving it returns to the starting
            // folder, even after the chdir to second and when an assertion ends the test early.
            const WorkingFolder in_first(first.path());
            id = open_and_expand("packed");
            ASSERT_EQ(chdir(second.path().c_str()), 0);
            EXPECT_EQ(mv_close(id), MV_NOERR);
        }
        EXPECT_NE(inode_of(first.file("packed")), before);  // rewritten
        EXPECT_EQ(read_file(first.file("packed")), packed);
        EXPECT_EQ(first.entries(), std::vector<std::string>{"packed"});
        if (there[0] == 'a') {
            EXPECT_EQ(read_file(second.file("packed")), other);
            EXPECT_EQ(second.entries(), std::vector<std::string>{"packed"});
        } else {
            // A rewrite that resolved the relative name at close time would have created its file
            // here.
            EXPECT_TRUE(second.entries().empty());
        }
    }

    ScratchDir outer;
    const std::string folder = outer.file("data"), moved = outer.file("moved");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(folder + "/packed", packed));
    const ino_t before = inode_of(folder + "/packed");
    const int id = open_and_expand(folder + "/packed");
    // The absolute path used for the open leads nowhere from here on, while the open dataset must
    // still find its folder under the new name.
    ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
    EXPECT_EQ(mv_close(id), MV_NOERR);
    EXPECT_NE(inode_of(moved + "/packed"), before);
    EXPECT_EQ(read_file(moved + "/packed"), packed);
    EXPECT_EQ(outer.entries(), std::vector<std::string>{"moved"});
}

// When the file at the dataset's place is no longer the one opened, or was
// changed by another since, mv_close writes nothing, leaves every file as
// it is, and closes the dataset with MV_ECHANGED.
TEST(Rewrite, RefusesAFileThatIsNoLongerTheOneOpened) {
    const std::vector<uint8_t> packed = compressed_dataset();
    // Same shape as packed but uniform pixels, so the contents tell which writer's file has
    // survived.
    const std::vector<uint8_t> update = [] {
        DatasetDescription ds = make_dataset(1, 3, 70);
        ds.words.assign(ds.words.size(), pixel_word(700, 3));
        return encode_compressed(ds);
    }();
    enum class Change { replaced, written_in_place, removed, renamed, linked, folder };
    const struct {
        const char* what;
        Change change;
        std::vector<std::string> entries;  // of the folder afterwards
    } cases[] = {
        {"replaced by another writer", Change::replaced, {"packed"}},
        {"written in place by another", Change::written_in_place, {"packed"}},
        {"removed", Change::removed, {}},
        {"renamed", Change::renamed, {"moved"}},
        {"a link to it put in its place", Change::linked, {"moved", "packed"}},
        {"a folder put in its place", Change::folder, {"moved", "packed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string path = dir.file("packed"), moved = dir.file("moved");
        ASSERT_TRUE(write_file(path, packed));
        const int descriptors = open_descriptor_count();
        const int id = open_and_expand(path);
        switch (c.change) {
        case Change::replaced:
            // Written under another name and renamed over the dataset, which puts a different file
            // at the same path.
            ASSERT_TRUE(write_file(path + ".new", update));
            ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
            break;
        case Change::written_in_place: ASSERT_TRUE(write_file(path, update)); break;
        case Change::removed: ASSERT_EQ(unlink(path.c_str()), 0); break;
        case Change::renamed: ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0); break;
        case Change::linked:
            ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
            // The link leads to the very file that was opened, so a check that followed links
            // would find nothing changed. The close must look at the name itself.
            ASSERT_EQ(symlink("moved", path.c_str()), 0);
            break;
        case Change::folder:
            ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
        }
        EXPECT_EQ(mv_close(id), MV_ECHANGED);
        // Unlike a close that fails with MV_EENDDEF, this one releases the id, so a second close
        // finds no dataset.
        EXPECT_EQ(find_dataset(id), nullptr);
        EXPECT_EQ(mv_close(id), MV_EBADID);
        EXPECT_EQ(dir.entries(), c.entries);
        if (c.change == Change::replaced || c.change == Change::written_in_place) {
            EXPECT_EQ(read_file(path), update);
        }
        // True for the renamed, linked and folder cases, where the opened file lives on as moved
        // with its old contents.
        if (file_exists(moved)) {
            EXPECT_EQ(read_file(moved), packed);
        }
        EXPECT_EQ(open_descriptor_count(), descriptors);  // the copy and the folder closed
    }
}

TEST(Strerror, EveryCodeAndOutOfRange) {
    // Picks out single messages and then the edges: a negative code, 56 just past the last message
    // listed, and the smallest and largest int. The smallest is written as a subtraction because
    // 2147483648 does not fit an int.
    const struct {
        int code;
        const char* message;
    } rows[] = {
        {0, "no error"},
        {1, "cannot create dataset"},
        {3, "cannot access dataset"},
        {6, "invalid dataset id"},
        {7, "call to mv_enddef failed"},
        {11, "variable already defined (only 1 allowed)"},
        {17, "variable index is out of range"},
        {22, "failed to allocate memory"},
        {26, "wrong magic number, unrecognized format"},
        {28, "unknown error"},
        {31, "error reading attribute"},
        {43, "unsupported pixel size in header"},
        {48, "error in compressed file, byte 0"},
        {50, "cannot write data to file with non-zero navigational shifts"},
        {51, "attribute is read-only"},
        {52, "no geolocation for this projection"},
        {53, "header extent cannot be geolocated"},
        {54, "dataset file replaced since it was opened"},
        {55, "orbit time words name no time"},
        {-1, "unknown error"},
        {56, "unknown error"},
        {-2147483647 - 1, "unknown error"},
        {2147483647, "unknown error"},
    };
    for (const auto& row : rows) EXPECT_STREQ(mv_strerror(row.code), row.message) << row.code;
    for (int code = 0; code <= MV_LAST_ERROR; ++code) {
        // Fatal on null, since strlen on the next line would read through the pointer.
        ASSERT_NE(mv_strerror(code), nullptr);
        EXPECT_GT(std::strlen(mv_strerror(code)), 0u) << code;
    }
}

TEST(ByteOrder, HeaderWordsReadAlikeOnEitherHostOrder) {
    ScratchDir dir;
    DatasetDescription ds = make_dataset(1, 3, 70);
    set_word(ds, 0, 0xD5D5);  // magic byte first in either order
    // -2 is 0xFFFE, which read in the wrong byte order would be 0xFEFF, or -257, so a missing or
    // doubled swap cannot pass unseen.
    set_attribute(ds, "horizontal_shift", -2);
    ASSERT_TRUE(write_file(dir.file("big"), encode_plain(ds)));
    ASSERT_TRUE(write_file(dir.file("little"), encode_plain(ds, true)));

    int id;
    ASSERT_EQ(mv_open(dir.file("big").c_str(), MV_READ, &id), MV_NOERR);
    // Header words are big-endian in an ordinary file, so a little-endian host has to swap them
    // and a big-endian one must not.
    EXPECT_EQ(byte_order_flag(), host_is_big_endian() ? ByteOrder::no_swap : ByteOrder::swap);
    int16_t big_shift;
    ASSERT_EQ(mv_get_att_short(id, 0, "horizontal_shift", &big_shift), MV_NOERR);
    ASSERT_EQ(mv_close(id), MV_NOERR);

    int16_t little_shift;
    int rows;
    {
        // Pretend to be a host of the other byte order reading the other file.
        const ValueSetting other_host(byte_order_flag(), byte_order_flag() == ByteOrder::swap
                                                             ? ByteOrder::no_swap
                                                             : ByteOrder::swap);
        ASSERT_EQ(mv_open(dir.file("little").c_str(), MV_READ, &id), MV_NOERR);
        EXPECT_EQ(mv_get_att_short(id, 0, "horizontal_shift", &little_shift), MV_NOERR);
        // A count of 3 read in the wrong order would be 0x0300, or 768.
        EXPECT_EQ(mv_inq_dim(id, 0, nullptr, &rows), MV_NOERR);
        EXPECT_EQ(mv_close(id), MV_NOERR);
    }

    EXPECT_EQ(big_shift, -2);
    EXPECT_EQ(little_shift, -2);
    EXPECT_EQ(rows, 3);
}

TEST(ByteOrder, HeaderWordPrimitives) {
    uint8_t pairs[] = {0x00, 0x22, 0x12, 0x34, 0x80, 0x00};
    swap_byte_pairs(pairs, sizeof pairs);
    const uint8_t swapped[] = {0x22, 0x00, 0x34, 0x12, 0x00, 0x80};
    EXPECT_EQ(std::memcmp(pairs, swapped, sizeof pairs), 0);

    // A header of which the file held five bytes.
    Dataset ds;
    // Two whole words and half of a third: 0x0022 is 34, 0x8000 is -32768 as a signed word, and
    // 0xFF lacks its second byte.
    const uint8_t held[] = {0x00, 0x22, 0x80, 0x00, 0xFF};
    std::memcpy(ds.header.data(), held, sizeof held);
    ds.header[5] = 0x12;  // beyond what was held: never read
    ds.header_length = sizeof held;
    const ValueSetting big_endian_words(
        byte_order_flag(), host_is_big_endian() ? ByteOrder::no_swap : ByteOrder::swap);
    int16_t word = 0;
    EXPECT_EQ(header_word(ds, 0, &word), 0);
    EXPECT_EQ(word, 34);
    EXPECT_EQ(header_word(ds, 2, &word), 0);
    EXPECT_EQ(word, -32768);
    word = 7;
    // The two failures are told apart: -2 for a word that is not wholly within header_length, -1
    // for a negative offset. Neither touches the output, which keeps its 7.
    EXPECT_EQ(header_word(ds, 4, &word), -2);
    EXPECT_EQ(header_word(ds, -2, &word), -1);
    EXPECT_EQ(word, 7);
}

}  // namespace
