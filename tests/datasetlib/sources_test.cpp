// Datasets opened from a descriptor, from memory and from a caller's
// positioned-read function read as the same file opened by path, bit for
// bit; a failing source fails the call it fails in and nothing else; a
// file changed in place since the open is never read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dataset_writer.h"
#include "internal.h"
#include "marivue.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// With == a NaN would differ from itself and -0 would equal 0; comparing the patterns avoids both.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The same floats, bit for bit (NaN and -0 included).
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // The sizes are compared first because std::equal, given three iterators, reads b as far as a
    // reaches.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](float x, float y) { return bits(x) == bits(y); });
}

// A caller's source over bytes in memory, which can be made to fail from
// its n-th call on, and which notes the threads that called it.
struct FunctionSource {
    // Borrowed from the caller: the bytes must outlive the dataset that reads them.
    const Bytes* bytes = nullptr;
    // Counts from 1, failed calls included. Atomic because the library may call from several
    // threads at once.
    std::atomic<long> calls{0};
    long fail_from_call = 0;  // 0: never
    // A positive errno value; function_read returns it negated.
    int error = EIO;
    // How often function_release ran: 0 while the caller still owns the source or the dataset is
    // open, 1 after the close.
    std::atomic<int> released{0};
    std::mutex threads_lock;
    std::set<std::thread::id> threads;
    // Calls now in progress. A call that enters while another is inside sets overlapped, which
    // then stays set.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

// Returns the bytes given, 0 at or past the end, or a negated errno. All three outcomes reach the
// fetch_sub at the end, so a failed call does not stay counted as inside.
int64_t function_read(void* user, void* buffer, size_t n, int64_t offset) {
    auto* source = static_cast<FunctionSource*>(user);
    // fetch_add returns the count from before this call, so anything above 0 is another call that
    // has not yet left.
    if (source->inside.fetch_add(1) > 0) source->overlapped = true;
    // The call keeps its own number, since another thread may raise the counter before the
    // comparison below.
    const long call = ++source->calls;
    {
        const std::lock_guard<std::mutex> lock(source->threads_lock);
        source->threads.insert(std::this_thread::get_id());
    }
    int64_t result;
    if (source->fail_from_call != 0 && call >= source->fail_from_call) {
        result = -source->error;
    } else if (offset < 0 || static_cast<std::size_t>(offset) >= source->bytes->size()) {
        result = 0;
    } else {
        // Short answers on purpose: the library must ask again.
        const std::size_t n_given =
            std::min<std::size_t>({n, source->bytes->size() - offset, 4099});
        // At most 4099 bytes a call: a request for 10000 bytes from the start of a 10000-byte file
        // is answered with 4099, 4099 and 1802.
        std::memcpy(buffer, source->bytes->data() + offset, n_given);
        result = static_cast<int64_t>(n_given);
    }
    source->inside.fetch_sub(1);
    return result;
}

// Only counts. The FunctionSource belongs to the test that declared it, so it can still be
// examined after the dataset is closed.
void function_release(void* user) { ++static_cast<FunctionSource*>(user)->released; }

// Many ranges at once, each through function_read, counted apart.
std::atomic<long> range_calls{0};
// Returns 0 only once every range is full. An error ends it at once, with the ranges before it
// already filled.
int function_read_ranges(void* user, int count, void* const* buffers, const size_t* sizes,
                         const int64_t* offsets) {
    ++range_calls;
    for (int i = 0; i < count; ++i) {
        // Offsets must rise strictly from range to range; an equal one is refused as well.
        if (i > 0 && offsets[i] <= offsets[i - 1]) return -EINVAL;
        // function_read answers short, so a range is asked for until it is full: 5000 bytes take
        // two calls, of 4099 and 901.
        for (std::size_t done = 0; done < sizes[i];) {
            const int64_t got =
                function_read(user, static_cast<uint8_t*>(buffers[i]) + done, sizes[i] - done,
                              offsets[i] + static_cast<int64_t>(done));
            if (got < 0) return static_cast<int>(got);
            // The end of the bytes inside a range is an error here. Going on would loop forever,
            // as done would no longer grow.
            if (got == 0) return -EIO;
            done += static_cast<std::size_t>(got);
        }
    }
    return 0;
}

// The last three all read through function_read; they differ only in the last two fields of the
// mv_source that open_by fills in.
enum class Way { path, descriptor, memory, function, serial_function, range_function };
constexpr Way ways[] = {Way::path,     Way::descriptor,      Way::memory,
                        Way::function, Way::serial_function, Way::range_function};
const char* name_of(Way way) {
    switch (way) {
    case Way::path: return "path";
    case Way::descriptor: return "descriptor";
    case Way::memory: return "memory";
    case Way::function: return "function";
    case Way::serial_function: return "serial function";
    case Way::range_function: return "function reading ranges";
    }
    return "?";
}

// Opens the same content in the given way and returns the library's status. The path is used only
// by path and descriptor, so callers of the other ways may pass an empty one; function is touched
// only by the three function ways.
int open_by(Way way, const std::string& path, const Bytes& bytes, FunctionSource* function,
            int* id) {
    switch (way) {
    case Way::path: return mv_open(path.c_str(), MV_READ, id);
    case Way::descriptor: {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const int status = mv_open_fd(path.c_str(), fd, id);
        close(fd);  // the library holds its own
        return status;
    }
    case Way::memory: return mv_open_memory("in memory", bytes.data(), bytes.size(), id);
    case Way::function:
    case Way::serial_function:
    case Way::range_function: {
        // Keeps a pointer, so both bytes and function have to live until the dataset is closed.
        function->bytes = &bytes;
        const mv_source source{function_read,
                               function,
                               static_cast<int64_t>(bytes.size()),
                               function_release,
                               way == Way::serial_function ? 1 : 0,
                               way == Way::range_function ? function_read_ranges : nullptr};
        // The mv_source is a local that ends with this call, while the FunctionSource it points to
        // goes on serving later reads.
        return mv_open_source("function", &source, id);
    }
    }
    // Reached only with a value outside the enum, since each case above returns.
    return MV_EINTERNAL;
}

// Fills a dataset with seeded noise. Pixel values follow a random walk held within -2047 to 2047,
// and graphics are drawn from 0 to 15; kind 2 gets whole words below 2400 instead of packed
// pixels.
DatasetDescription patterned(int data_id, int rows, int columns, unsigned seed) {
    DatasetDescription ds = make_dataset(data_id, rows, columns);
    std::mt19937 random(seed);
    int value = 300;
    for (auto& word : ds.words) {
        // Mostly small steps, so that compressed rows mix both record kinds.
        value = std::clamp(
            value + static_cast<int>(random() % 21) - 10 + (random() % 50 == 0 ? 700 : 0), -2047,
            2047);
        // Takes the walk off its upper end, where the jumps of 700 would otherwise hold it: 1900
        // with a jump and no step is 2600, clamped to 2047, then restarted at -1500.
        if (value > 2000) value = -1500;
        word = data_id == 2 ? static_cast<uint16_t>(random() % 2400)
                            : pixel_word(value, static_cast<int>(random() % 16));
    }
    for (auto& byte : ds.bytes) byte = static_cast<uint8_t>(random());
    return ds;
}

// One case of the comparison: the dataset's kind, encoding and grid, and the shifts written to its
// attributes.
struct Kind {
    const char* what;
    int data_id;
    bool compressed;
    int rows, columns;
    int16_t vertical_shift, horizontal_shift;
};

// The windows compared: the whole image, corners, single rows and
// columns, and random ones.
std::vector<std::pair<std::array<uint32_t, 2>, std::array<uint32_t, 2>>> windows_of(
    const Kind& kind, unsigned seed) {
    // Both must be above zero: the windows below take rows - 1 and columns - 1, and remainders by
    // both.
    const auto rows = static_cast<uint32_t>(kind.rows),
               columns = static_cast<uint32_t>(kind.columns);
    // Pairs of start and count, row before column. For 7 rows by 90 columns these are the whole
    // image, the last pixel (6, 89), row 3 and column 30.
    std::vector<std::pair<std::array<uint32_t, 2>, std::array<uint32_t, 2>>> all = {
        {{0, 0}, {rows, columns}},
        {{rows - 1, columns - 1}, {1, 1}},
        {{rows / 2, 0}, {1, columns}},
        {{0, columns / 3}, {rows, 1}},
    };
    std::mt19937 random(seed);
    // The origin is drawn first and the extent from what is left beyond it, so no window passes
    // the edge: from row 5 of 7 the height is 1 + (0 or 1).
    for (int k = 0; k < 4; ++k) {
        const auto r = static_cast<uint32_t>(random() % rows),
                   c = static_cast<uint32_t>(random() % columns);
        all.push_back({{r, c},
                       {1 + static_cast<uint32_t>(random() % (rows - r)),
                        1 + static_cast<uint32_t>(random() % (columns - c))}});
    }
    return all;
}

// Every source reads every kind, plain and compressed, shifted or not, in
// either byte order, as the file by path does.
TEST(Sources, EverySourceReadsAsThePath) {
    const Kind kinds[] = {
        {"visible plain", 0, false, 7, 90, 0, 0},
        {"infrared plain shifted", 1, false, 9, 71, 2, -3},
        {"visible compressed shifted", 0, true, 11, 300, -4, 5},
        {"infrared compressed", 1, true, 40, 513, 0, 0},
        // Large enough for the index pass's read-ahead and two decoding
        // threads.
        {"infrared compressed, large", 1, true, 1030, 1024, 1, 1},
        {"ancillary", 2, false, 6, 50, 1, 0},
        {"cloud", 3, false, 5, 77, 0, 0},
    };
    ScratchDir dir;
    unsigned seed = 11;
    for (const bool other_order : {false, true})
        for (const Kind& kind : kinds) {
            if (other_order && kind.rows > 100) continue;
            // A new seed for each case; windows_of takes the same seed below, so all ways of
            // opening are compared on the same windows.
            DatasetDescription ds = patterned(kind.data_id, kind.rows, kind.columns, ++seed);
            if (kind.data_id == 2) set_attribute_text(ds, "channel_number", "scan_time");
            set_attribute(ds, "vertical_shift", kind.vertical_shift);
            set_attribute(ds, "horizontal_shift", kind.horizontal_shift);
            set_word(ds, 0, 0xD5D5);  // the magic byte in either order
            Bytes file = kind.compressed ? encode_compressed(ds) : encode_plain(ds, other_order);
            std::optional<ValueSetting<std::atomic<ByteOrder>, ByteOrder>> order;
            if (other_order) {
                // encode_compressed has no order argument, so the 1024 bytes before the records
                // are swapped in pairs here. The records stay as they are: their two-byte form has
                // a fixed order, high bits first.
                if (kind.compressed)
                    for (std::size_t at = 0; at < 1024; at += 2) std::swap(file[at], file[at + 1]);
                // The other order is little-endian: a little-endian host takes the words as they
                // stand, a big-endian one swaps them. The optional lives to the end of this case,
                // so the setting covers the open by path and all the other opens.
                order.emplace(byte_order_flag(),
                              host_is_big_endian() ? ByteOrder::swap : ByteOrder::no_swap);
            }
            const std::string path = dir.file("scene");
            ASSERT_TRUE(write_file(path, file));
            // Variable 0 is read as floats except for kind 3, whose data are bytes. Only kinds 0
            // and 1 have graphics as variable 1.
            const bool calibrated = kind.data_id != 3;
            const bool graphics = kind.data_id <= 1;

            // Stays open through all the ways, so each is compared with it window by window; the
            // way named path is a second open of the same file.
            int by_path;
            ASSERT_EQ(mv_open(path.c_str(), MV_READ, &by_path), MV_NOERR);
            for (const Way way : ways) {
                SCOPED_TRACE(testing::Message()
                             << kind.what << (other_order ? ", other byte order" : "") << ", by "
                             << name_of(way));
                // Fresh for each way, so its counts start at zero, and declared before the open
                // because it must outlive the dataset.
                FunctionSource function;
                int id;
                ASSERT_EQ(open_by(way, path, file, &function, &id), MV_NOERR);
                for (const auto& [start, count] : windows_of(kind, seed)) {
                    SCOPED_TRACE(testing::Message() << "window " << start[0] << "," << start[1]
                                                    << " " << count[0] << "x" << count[1]);
                    const std::size_t n = std::size_t{count[0]} * count[1];
                    if (calibrated) {
                        // The two start from different values, so a pixel that neither read fills
                        // still fails the comparison.
                        std::vector<float> expected(n), got(n, -1.0f);
                        ASSERT_EQ(mv_get_vara_float(by_path, 0, start.data(), count.data(),
                                                    expected.data()),
                                  MV_NOERR);
                        ASSERT_EQ(mv_get_vara_float(id, 0, start.data(), count.data(), got.data()),
                                  MV_NOERR);
                        ASSERT_TRUE(same_bits(expected, got));
                    }
                    // Bytes: a cloud dataset's data, and the graphics.
                    for (const int varid : {0, 1}) {
                        // Leaves variable 1 for kinds 0 and 1, variable 0 for kind 3 and nothing
                        // for kind 2.
                        if (varid == 0 ? calibrated : !graphics) continue;
                        std::vector<unsigned char> expected(n), got(n, 0xA5);
                        ASSERT_EQ(mv_get_vara_uchar(by_path, varid, start.data(), count.data(),
                                                    expected.data()),
                                  MV_NOERR);
                        ASSERT_EQ(
                            mv_get_vara_uchar(id, varid, start.data(), count.data(), got.data()),
                            MV_NOERR);
                        ASSERT_EQ(expected, got) << "variable " << varid;
                    }
                }
                // Reading must not release the source; the close does, exactly once, as checked
                // below.
                EXPECT_EQ(function.released.load(), 0);
                ASSERT_EQ(mv_close(id), MV_NOERR);
                // range_calls is shared by all datasets, so the check also clears it, and a later
                // case cannot pass on the calls counted here.
                if (way == Way::range_function && !kind.compressed && kind.data_id != 3) {
                    // Narrow windows of plain rows came as ranges.
                    EXPECT_GT(range_calls.exchange(0), 0);
                }
                if (way == Way::function || way == Way::serial_function ||
                    way == Way::range_function) {
                    EXPECT_EQ(function.released.load(), 1);
                    // Overlap is ruled out only where the source asked for serial calls; the other
                    // two function ways may be called from several threads together.
                    if (way == Way::serial_function) {
                        EXPECT_FALSE(function.overlapped.load());
                    }
                }
            }
            ASSERT_EQ(mv_close(by_path), MV_NOERR);
        }
}

// A source that fails fails the call that meets the failure, with the
// library's status and the source's reason in errno, and fills no window
// as if read; once it reads again, so does the dataset.
TEST(Sources, AFailingSourceFailsEachCallItFailsIn) {
    ScratchDir dir;
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        const DatasetDescription ds = patterned(1, 30, 200, 5);
        const Bytes file = compressed ? encode_compressed(ds) : encode_plain(ds);
        // The expected values come from the same bytes opened from memory, where no read can be
        // made to fail.
        int reference;
        ASSERT_EQ(mv_open_memory("reference", file.data(), file.size(), &reference), MV_NOERR);
        const uint32_t start[2] = {0, 0}, count[2] = {30, 200};
        std::vector<float> expected(30 * 200);
        ASSERT_EQ(mv_get_vara_float(reference, 0, start, count, expected.data()), MV_NOERR);
        ASSERT_EQ(mv_close(reference), MV_NOERR);

        // The open makes the first calls; a whole read the next ones.
        for (long fail_at = 1; fail_at < 400; ++fail_at) {
            // The failing call moves one further each round: first through the calls of the open,
            // then through those of the read, until both finish before reaching it and the loop
            // breaks.
            SCOPED_TRACE(testing::Message() << "failing from call " << fail_at);
            FunctionSource function;
            function.fail_from_call = fail_at;
            // Two reasons take turns, so errno has to come from the source and cannot be one fixed
            // value set by the library.
            function.error = fail_at % 2 ? EIO : ECONNRESET;
            int id = -1;
            errno = 0;
            const int opened = open_by(Way::function, "", file, &function, &id);
            if (opened != MV_NOERR) {
                // Which status depends on how far the open got: MV_ENOMAGIC when not even the
                // first bytes came, MV_EREADATT when the rest of the header did not.
                EXPECT_TRUE(opened == MV_ENOMAGIC || opened == MV_EREADATT) << opened;
                EXPECT_EQ(errno, function.error);
                EXPECT_EQ(function.released.load(), 0);  // the caller's still
                // Nothing was opened, so there is no id to close.
                continue;
            }
            std::vector<float> got(expected.size(), -1.0f);
            errno = 0;
            const int status = mv_get_vara_float(id, 0, start, count, got.data());
            if (status == MV_NOERR) {
                // A read that succeeds must not have met the failure. If the source fails from
                // call 12 on and 12 calls were made, an error was swallowed.
                EXPECT_LT(function.calls.load(), fail_at);
                EXPECT_TRUE(same_bits(expected, got));
                ASSERT_EQ(mv_close(id), MV_NOERR);
                break;  // no call left to fail
            }
            EXPECT_EQ(status, MV_EREADDATA);
            EXPECT_EQ(errno, function.error);
            // Readable again: the same dataset gives the whole image.
            function.fail_from_call = 0;
            // Uses the same id on purpose: the failed read must leave nothing behind in the
            // dataset that spoils the next one.
            ASSERT_EQ(mv_get_vara_float(id, 0, start, count, got.data()), MV_NOERR);
            EXPECT_TRUE(same_bits(expected, got));
            ASSERT_EQ(mv_close(id), MV_NOERR);
            EXPECT_EQ(function.released.load(), 1);
        }
    }
}

// Seven opens that must each fail with the status that fits, leave the id untouched and keep no
// hold on the source.
TEST(Sources, BadArgumentsOpenNothing) {
    const Bytes file = encode_plain(make_dataset(1, 2, 3));
    // A value no open here gives, checked at the end: a failed open must not write to id.
    int id = 77;
    errno = 0;
    EXPECT_EQ(mv_open_source("none", nullptr, &id), MV_EACCESS);
    EXPECT_EQ(errno, EINVAL);
    const mv_source no_function{nullptr, nullptr, 10, nullptr, 0, nullptr};
    EXPECT_EQ(mv_open_source("no function", &no_function, &id), MV_EACCESS);
    // The function and bytes are sound, so the size of -1 is the only thing to refuse.
    FunctionSource function;
    function.bytes = &file;
    const mv_source negative{function_read, &function, -1, function_release, 0, nullptr};
    EXPECT_EQ(mv_open_source("negative size", &negative, &id), MV_EACCESS);
    // Cleared again, so that EBADF can only come from the call below, whose descriptor number is
    // far above those in use.
    errno = 0;
    EXPECT_EQ(mv_open_fd("closed", 987654, &id), MV_EACCESS);
    EXPECT_EQ(errno, EBADF);
    // The three statuses tell how far the open came: no bytes for the magic number, a magic number
    // but a header cut at 40 bytes, and enough bytes that begin with the wrong one.
    EXPECT_EQ(mv_open_memory("empty", file.data(), 0, &id), MV_ENOMAGIC);
    EXPECT_EQ(mv_open_memory("short", file.data(), 40, &id), MV_EREADATT);
    const Bytes not_a_dataset(200, 0x42);
    EXPECT_EQ(mv_open_memory("other", not_a_dataset.data(), not_a_dataset.size(), &id), MV_EMAGIC);
    EXPECT_EQ(id, 77);
    // A refused source still belongs to the caller, so its release function must not run.
    EXPECT_EQ(function.released.load(), 0);
    // No dataset was left behind under id 0. This would also fail if an earlier test in the
    // process had left that one open.
    EXPECT_EQ(find_dataset(0), nullptr);
}

// Reads stay on the caller's thread when the library is asked to keep
// them there, and give the same values either way.
TEST(Sources, ThreadSettingKeepsReadsOnTheCallersThread) {
    const DatasetDescription ds = patterned(1, 1100, 1024, 9);
    const Bytes file = encode_compressed(ds);
    // 1100 x 1024 is 1126400 pixels, and each value takes at least one byte, so the records alone
    // pass 1048576 bytes.
    ASSERT_GT(file.size(), std::size_t{1} << 20);  // large enough for the read-ahead
    int allowed_before;
    ASSERT_EQ(mv_inq_threads(&allowed_before), MV_NOERR);
    // The setting holds for the whole process. A destructor puts it back even when a failed ASSERT
    // leaves the test early.
    struct Restore {
        int allowed;
        ~Restore() { mv_set_threads(allowed); }
    } restore{allowed_before};

    std::vector<std::vector<float>> results;
    // Threads first, then without: results[0] and results[1] are compared after the loop.
    for (const int allowed : {1, 0}) {
        SCOPED_TRACE(allowed ? "threads allowed" : "caller's thread only");
        ASSERT_EQ(mv_set_threads(allowed), MV_NOERR);
        int seen;
        ASSERT_EQ(mv_inq_threads(&seen), MV_NOERR);
        EXPECT_EQ(seen, allowed);
        FunctionSource function;
        int id;
        ASSERT_EQ(open_by(Way::function, "", file, &function, &id), MV_NOERR);
        const uint32_t start[2] = {0, 0}, count[2] = {1100, 1024};
        results.emplace_back(std::size_t{1100} * 1024);
        ASSERT_EQ(mv_get_vara_float(id, 0, start, count, results.back().data()), MV_NOERR);
        ASSERT_EQ(mv_close(id), MV_NOERR);
        // The set is read without its lock, which is sound only because the dataset is closed by
        // now and no read is running.
        if (allowed) {
            EXPECT_GT(function.threads.size(), 1u);
        } else {
            // The set must hold this thread and no other, which covers the calls made by the open
            // as well as those of the read.
            EXPECT_EQ(function.threads, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
    EXPECT_TRUE(same_bits(results[0], results[1]));
}

TEST(Sources, EnvironmentKeepsReadsOnTheCallersThread) {
    // The setting is read by the first open of a process: a child's.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports by its exit status alone, since a failed expectation there would never
    // reach the parent's results. It leaves by _exit, so the exit handlers and buffered output
    // inherited from the parent are not run or written twice.
    if (child == 0) {
        setenv("MARIVUE_NUM_THREADS", "1", 1);
        const Bytes file = encode_plain(make_dataset(1, 2, 3));
        int id, allowed = -1;
        // One thread in the environment means the caller's own, so the setting reads back as 0.
        // The -1 it starts from cannot pass for an answer.
        const bool ok = mv_open_memory("m", file.data(), file.size(), &id) == MV_NOERR &&
                        mv_inq_threads(&allowed) == MV_NOERR && allowed == 0;
        _exit(ok ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal fails here too: its exit status means something only if WIFEXITED
    // holds.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- Files changed in place since the open ---------------------------------

// Each way a file can change under an open dataset without a new inode:
// rewritten with another scene of the same size (cp onto it, rsync
// --inplace), cut, cut and grown back, grown.
enum class Change { rewritten, cut, cut_and_grown, grown };

// Needs other to have the size of the file at path, because the cut and the added tail are placed
// by it. The file is opened without O_TRUNC, so it keeps its inode, and its length until the
// switch.
void change_file(const std::string& path, Change change, const Bytes& other) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    switch (change) {
    case Change::rewritten:
        ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
        break;
    case Change::cut: ASSERT_EQ(ftruncate(fd, static_cast<off_t>(other.size() / 2)), 0); break;
    // Ends with the same size and content as a plain rewrite, but passes through an empty file.
    case Change::cut_and_grown:
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
        break;
    // The bytes the dataset would read are untouched; seven more after the end are already a
    // change.
    case Change::grown: {
        const uint8_t tail[7] = {};
        ASSERT_EQ(pwrite(fd, tail, sizeof tail, static_cast<off_t>(other.size())), 7);
        break;
    }
    }
    close(fd);
}

// Runs 32 cases: two encodings, two ways, four changes, and with or without a read before the
// change. Only path and descriptor take part, as the other ways have no file behind them.
TEST(ChangedFiles, AFileWrittenSinceTheOpenIsNeverRead) {
    const struct {
        const char* what;
        Change change;
        // What each read after the change must return. A cut file runs out of bytes and gives
        // MV_EREADDATA; the others still have enough and give MV_ECHANGED.
        int status;
    } changes[] = {
        {"rewritten in place", Change::rewritten, MV_ECHANGED},
        {"cut short", Change::cut, MV_EREADDATA},
        {"cut and grown back", Change::cut_and_grown, MV_ECHANGED},
        {"grown", Change::grown, MV_ECHANGED},
    };
    ScratchDir dir;
    for (const bool compressed : {false, true})
        for (const Way way : {Way::path, Way::descriptor})
            for (const auto& c : changes)
                for (const bool read_first : {true, false}) {
                    SCOPED_TRACE(testing::Message()
                                 << (compressed ? "compressed" : "plain") << ", by " << name_of(way)
                                 << ", " << c.what
                                 << (read_first ? ", after a read" : ", before any read"));
                    // Two scenes of one grid and size: only their pixels differ.
                    DatasetDescription first = patterned(1, 20, 64, 1), second = first;
                    for (auto& word : second.words) word = pixel_word(1234, 5);
                    const Bytes a = compressed ? encode_compressed(first) : encode_plain(first);
                    Bytes b = compressed ? encode_compressed(second) : encode_plain(second);
                    // One value throughout makes nearly all records a single byte, so b comes out
                    // shorter than a and zeros fill it up.
                    if (compressed) b.resize(a.size(), 0);  // the same size: no size can tell
                    ASSERT_EQ(a.size(), b.size());
                    const std::string path = dir.file("scene");
                    ASSERT_TRUE(write_file(path, a));
                    FunctionSource unused;
                    int id;
                    ASSERT_EQ(open_by(way, path, a, &unused, &id), MV_NOERR);
                    const uint32_t start[2] = {0, 0}, count[2] = {20, 64}, row[2] = {1, 64};
                    std::vector<float> values(20 * 64);
                    std::vector<unsigned char> graphics(20 * 64);
                    if (read_first) {
                        ASSERT_EQ(mv_get_vara_float(id, 0, start, count, values.data()), MV_NOERR);
                    }
                    change_file(path, c.change, b);
                    // Three reads in a row, the whole image, one row and one row of graphics, so
                    // the change must be reported each time and not only to the first read that
                    // meets it.
                    EXPECT_EQ(mv_get_vara_float(id, 0, start, count, values.data()), c.status);
                    EXPECT_EQ(mv_get_vara_float(id, 0, start, row, values.data()), c.status);
                    EXPECT_EQ(mv_get_vara_uchar(id, 1, start, row, graphics.data()), c.status);
                    ASSERT_EQ(mv_close(id), MV_NOERR);
                }
}

// A file put in the dataset's place by a rename is another file: the
// dataset goes on reading the one it opened, as it was.
TEST(ChangedFiles, AFileRenamedOverTheNameIsAnotherFile) {
    ScratchDir dir;
    const DatasetDescription first = patterned(1, 20, 64, 1);
    DatasetDescription second = first;
    for (auto& word : second.words) word = pixel_word(1234, 5);
    const std::string path = dir.file("scene");
    ASSERT_TRUE(write_file(path, encode_compressed(first)));
    int id, reference;
    ASSERT_EQ(mv_open(path.c_str(), MV_READ, &id), MV_NOERR);
    ASSERT_TRUE(write_file(dir.file("next"), encode_compressed(second)));
    // The name now leads to the second scene, while the first lives on through the open dataset. A
    // library that went back to the path for its reads would return the wrong pixels.
    ASSERT_EQ(rename(dir.file("next").c_str(), path.c_str()), 0);
    const Bytes first_file = encode_compressed(first);
    ASSERT_EQ(mv_open_memory("first", first_file.data(), first_file.size(), &reference), MV_NOERR);
    const uint32_t start[2] = {0, 0}, count[2] = {20, 64};
    std::vector<float> got(20 * 64), expected(20 * 64);
    ASSERT_EQ(mv_get_vara_float(id, 0, start, count, got.data()), MV_NOERR);
    ASSERT_EQ(mv_get_vara_float(reference, 0, start, count, expected.data()), MV_NOERR);
    EXPECT_TRUE(same_bits(expected, got));
    EXPECT_EQ(mv_close(id), MV_NOERR);
    EXPECT_EQ(mv_close(reference), MV_NOERR);
}

// mv_abort ends a dataset opened for writing without the rewrite: the
// file stays byte for byte, nothing is left beside it or in TMPDIR.
TEST(Abort, EndsADatasetWithoutWritingBack) {
    ScratchDir dir, temporary;
    // Points temporary files at a folder of the test's own, so that anything left there can be
    // seen at the end.
    const EnvironmentSetting tmpdir("TMPDIR", temporary.path());
    const Bytes file = encode_compressed(patterned(1, 20, 64, 3));
    const std::string path = dir.file("scene");
    ASSERT_TRUE(write_file(path, file));
    // Taken before the open and compared after the abort, to show that every descriptor the
    // dataset held was given back.
    const int descriptors = open_descriptor_count();
    int id;
    ASSERT_EQ(mv_open(path.c_str(), MV_WRITE, &id), MV_NOERR);
    const uint32_t start[2] = {0, 0}, count[2] = {2, 2};
    float values[4];
    ASSERT_EQ(mv_get_vara_float(id, 0, start, count, values), MV_NOERR);  // expanded now
    // Makes sure there is expanded data for the abort to discard; without it the test would show
    // little.
    EXPECT_TRUE(find_dataset(id)->expanded);
    EXPECT_EQ(mv_abort(id), MV_NOERR);
    // The first abort already ended the id, so a second abort and a close both find no dataset.
    EXPECT_EQ(mv_abort(id), MV_EBADID);
    EXPECT_EQ(mv_close(id), MV_EBADID);
    EXPECT_EQ(read_file(path), file);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"scene"});
    EXPECT_TRUE(temporary.entries().empty());
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(mv_abort(-1), MV_EBADID);
}

}  // namespace

namespace {

// Where a compressed dataset's records were found wrong or cut short is
// told with the failure, for messages that name the byte.
TEST(FailureByte, NamesWhereTheRecordsWentWrong) {
    DatasetDescription ds = make_dataset(1, 4, 8);
    // Every value record absolute, 2 bytes: row r's records begin at
    // 1024 + 16 r; the graphics runs (one per row, 2 bytes) after them.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 8; ++c) set_pixel(ds, r, c, c % 2 ? 1000 : 100 + r, r);
    // Neighbours differ by about 900, too much for a one-byte difference, so each row takes 8 x 2
    // = 16 bytes: 4 x 16 = 64 for the values, then 4 x 2 = 8 for the runs.
    const Bytes whole = encode_compressed(ds);
    ASSERT_EQ(whole.size(), 1024u + 64 + 8);
    Bytes not_absolute = whole;
    // Clears the bit that marks an absolute value, leaving the first record a difference with no
    // value before it to add to.
    not_absolute[1024] &= 0x7F;
    const struct {
        const char* what;
        Bytes bytes;
        int status;
        // Counted from the start of the file to the start of the bad record. 35 bytes of values
        // are two rows (32), one whole record and half of the next, which began at 34; 5 bytes of
        // runs are two whole ones and half of a third, which began at 4.
        int64_t byte;
        // clang-format off
    } cases[] = {
        {"first record a difference", not_absolute, MV_ECOMPRESSBYTE0, 1024},
        {"cut in the third row's values", Bytes(whole.begin(), whole.begin() + 1024 + 35), MV_EREADDATA, 1024 + 34},
        {"cut in the runs", Bytes(whole.begin(), whole.begin() + 1024 + 64 + 5), MV_EREADDATA, 1024 + 64 + 4},
        {"whole", whole, MV_NOERR, -1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int id;
        // Opening succeeds even for the damaged ones; the fault comes to light at the first read.
        ASSERT_EQ(mv_open_memory("m", c.bytes.data(), c.bytes.size(), &id), MV_NOERR);
        int64_t byte = 77;
        ASSERT_EQ(mv_inq_failure_byte(id, &byte), MV_NOERR);
        // Until a read fails the answer is -1, and the 77 set before shows that it was really
        // written.
        EXPECT_EQ(byte, -1);
        const uint32_t start[2] = {0, 0}, count[2] = {4, 8};
        std::vector<float> values(32);
        // Asks for the values only, yet a cut in the runs that follow them fails this read too.
        EXPECT_EQ(mv_get_vara_float(id, 0, start, count, values.data()), c.status);
        ASSERT_EQ(mv_inq_failure_byte(id, &byte), MV_NOERR);
        EXPECT_EQ(byte, c.byte);
        // The byte pointer may be null; the id is still checked, as the call with 12345 after the
        // loop shows.
        EXPECT_EQ(mv_inq_failure_byte(id, nullptr), MV_NOERR);
        ASSERT_EQ(mv_close(id), MV_NOERR);
    }
    EXPECT_EQ(mv_inq_failure_byte(12345, nullptr), MV_EBADID);
}

}  // namespace
