// Allocation failure, operation by operation: allocation 1, then 2, then
// 3 ... of each operation fails in turn, until the operation needs fewer
// than that and succeeds. Every failing run must report 22, raise no
// exception, leave no memory or descriptor behind, write no output and
// leave the dataset as it was. This program replaces the global operator
// new to do so, which is why it is a program of its own.
#include <gtest/gtest.h>
#include <deque>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "dataset_writer.h"
#include "internal.h"
#include "marivue.h"
#include "test_support.h"

namespace {

// Counting starts when a run is armed; allocation number fail_at fails.
std::atomic<bool> armed{false};
// Set back to 0 before each armed run and stepped only while armed, so afterwards it holds the
// number of allocations the operation asked for, the refused one included.
std::atomic<long> allocations{0};
std::atomic<long> fail_at{0};
// Counts blocks, not bytes, and runs whether armed or not, so that a block made before arming and
// freed during a run still balances.
std::atomic<long> live{0};

// Refuses exactly one allocation: with fail_at 3, numbers 1 and 2 succeed, 3 gives null and 4
// succeeds again, so cleanup code that allocates after the failure can still work. Unarmed, the &&
// stops before the increment. A size of 0 becomes 1 because malloc(0) may return null, which
// callers would take for a failure.
void* allocate(std::size_t size) {
    if (armed.load() && ++allocations == fail_at.load()) return nullptr;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) ++live;
    return block;
}

// Deleting null is legal and was never counted by allocate, so it must leave live alone.
void release(void* block) {
    if (block == nullptr) return;
    --live;
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* block = allocate(size)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* block = allocate(size)) return block;
    throw std::bad_alloc();
}
// The nothrow forms share the same counter, so allocations that report failure by null take their
// turn as well.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
// Every delete form below has to end in release, since the blocks come from malloc and live must
// fall once for each of them.
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace {

using Bytes = std::vector<uint8_t>;

// Fills a dataset with values that depend only on the position k. Unless data_id is 2, the first
// argument of pixel_word runs from -2047 to 2047 and the second from 0 to 15: k = 111 gives 4107 %
// 4095 - 2047 = -2035 and 15.
DatasetDescription patterned(int data_id, int rows, int columns) {
    DatasetDescription ds = make_dataset(data_id, rows, columns);
    for (std::size_t k = 0; k < ds.words.size(); ++k)
        ds.words[k] = data_id == 2 ? static_cast<uint16_t>(k % 2400)
                                   : pixel_word(static_cast<int>(k * 37 % 4095) - 2047,
                                                static_cast<int>(k % 16));
    for (std::size_t k = 0; k < ds.bytes.size(); ++k) ds.bytes[k] = static_cast<uint8_t>(k);
    if (data_id == 2) set_attribute_text(ds, "channel_number", "scan_time");
    return ds;
}

// One operation under test. setup runs unarmed and gives the dataset id
// (or -1); run is the operation; check looks at what a failed run left;
// teardown undoes setup.
struct Operation {
    const char* name;
    std::string path;
    int mode;
    // When true, fail_each_allocation opens path with mode before each run and passes the id on.
    // When false, run receives -1 and must close whatever it opens itself.
    bool open_first;
    std::function<void(int id)> prepare;  // after opening, unarmed
    std::function<int(int id)> run;
    // Called only after a failed run, while the dataset is still open; may be empty, as may
    // prepare.
    std::function<void(int id)> check_failed;
};

// Fails allocation i for i = 1, 2, ... until the operation succeeds.
void fail_each_allocation(const Operation& op, const Bytes& file_before, const ScratchDir& files,
                          const ScratchDir& temporary) {
    const std::vector<std::string> entries_before = files.entries();
    SCOPED_TRACE(op.name);
    // Has no end condition: the loop leaves by the return after a success or by a failed ASSERT.
    for (long i = 1;; ++i) {
        SCOPED_TRACE("allocation " + std::to_string(i));
        int id = -1;
        if (op.open_first) {
            // Opened afresh for every i, so that each attempt starts from the same state and not
            // from what the last failure left.
            ASSERT_EQ(mv_open(op.path.c_str(), op.mode, &id), MV_NOERR);
            if (op.prepare) op.prepare(id);
        }
        // Taken after the open and prepare, so that the memory and descriptors of the open dataset
        // belong to the baseline and only what run leaves behind shows as a difference.
        const long live_before = live.load();
        const int descriptors_before = open_descriptor_count();

        int status = -1;
        allocations = 0;
        fail_at = i;
        // Armed last, once the counter and the target are set, and with nothing but the operation
        // between here and disarming.
        armed = true;
        try {
            status = op.run(id);
        } catch (...) {
            // Disarmed before reporting, because building the failure message allocates and would
            // otherwise be counted or refused.
            armed = false;
            ADD_FAILURE() << "an exception left the library";
        }
        armed = false;
        const long used = allocations.load();

        if (status == MV_NOERR) {
            // An operation needing 3 allocations fails for i = 1, 2 and 3 and succeeds at i = 4
            // with used = 3. A success with used at or above i means that the refused allocation
            // was swallowed without being reported.
            EXPECT_LT(used, i) << "succeeded although an allocation failed";
            // An operation that is itself a close has already released the id when it succeeds, so
            // it is closed here only if the dataset can still be found.
            if (id >= 0 && find_dataset(id) != nullptr) {
                EXPECT_EQ(mv_close(id), MV_NOERR);
            }
            return;
        }
        EXPECT_EQ(status, MV_ENOMEM);
        EXPECT_TRUE(temporary.entries().empty());
        EXPECT_EQ(files.entries(), entries_before) << "a file left beside the dataset";
        // Compared before the close below, because the baseline was taken with the dataset open.
        EXPECT_EQ(live.load(), live_before) << "memory left behind";
        EXPECT_EQ(open_descriptor_count(), descriptors_before) << "descriptor left behind";
        EXPECT_EQ(read_file(op.path), file_before);
        if (op.check_failed) op.check_failed(id);
        if (id >= 0) {
            // Runs unarmed and must succeed: a failed operation, even a failed mv_close, has to
            // leave a dataset that can still be closed.
            ASSERT_EQ(mv_close(id), MV_NOERR);
        }
        // Stops an operation that never succeeds. One needing 99 allocations still passes,
        // returning at i = 100; one needing 100 ends here.
        ASSERT_LT(i, 100) << "no end to the allocations";
    }
}

// As a float this is a NaN, which is unequal even to itself, so the fill is checked by comparing
// bits.
constexpr uint32_t untouched_bits = 0x7FC0DEADu;

// Refills both buffers, then reads the whole variable into the one that type selects. It runs
// while armed, so the buffers must already have room for rows * columns elements; assign then
// reuses their storage and adds no allocation to the count.
int read_whole(int id, int varid, int16_t type, int rows, int columns, std::vector<float>* floats,
               std::vector<unsigned char>* bytes) {
    const uint32_t start[2] = {0, 0}, count[2] = {uint32_t(rows), uint32_t(columns)};
    floats->assign(std::size_t(rows) * columns, std::bit_cast<float>(untouched_bits));
    bytes->assign(std::size_t(rows) * columns, 0xA5);
    return type == MV_FLOAT ? mv_get_vara_float(id, varid, start, count, floats->data())
                            : mv_get_vara_uchar(id, varid, start, count, bytes->data());
}

TEST(AllocationFailure, EveryAllocationOfEveryOperation) {
    // TMPDIR points to a directory of its own, so that a temporary file left there by a failed run
    // is told apart from one left beside the dataset.
    ScratchDir files, temporary;
    setenv("TMPDIR", temporary.path().c_str(), 1);
    {
        // The handle table's first chunk of slots, made by the first open,
        // stays the library's for good: not a leak of any one open.
        const Bytes warm = encode_plain(patterned(1, 1, 1));
        int id;
        ASSERT_EQ(mv_open_memory("warm-up", warm.data(), warm.size(), &id), MV_NOERR);
        ASSERT_EQ(mv_close(id), MV_NOERR);
    }
    constexpr int rows = 6, columns = 700;  // a header row longer than the block
    std::vector<Operation> operations;
    // Parallel to operations: contents[k] is what the file of operations[k] must hold before and
    // after every failed run.
    std::vector<Bytes> contents;
    std::deque<Bytes> memory_files;  // what mv_open_memory reads; never moved
    // Sized here, so that refilling them inside a run allocates nothing.
    std::vector<float> floats(std::size_t(rows) * columns);
    std::vector<unsigned char> bytes(floats.size());
    // Checks both buffers, including the one the read was not given: a failed read may not deliver
    // even part of its data.
    const auto untouched = [&](int) {
        for (float f : floats) ASSERT_EQ(std::bit_cast<uint32_t>(f), untouched_bits);
        for (unsigned char b : bytes) ASSERT_EQ(b, 0xA5);
    };

    for (int data_id = 0; data_id <= 3; ++data_id) {
        const DatasetDescription ds = patterned(data_id, rows, columns);
        // Kinds 0 and 1 are tested plain and packed, kinds 2 and 3 plain only.
        for (int packed = 0; packed <= (data_id <= 1 ? 1 : 0); ++packed) {
            const std::string path =
                files.file("kind" + std::to_string(data_id) + (packed ? "p" : ""));
            const Bytes file = packed ? encode_compressed(ds) : encode_plain(ds);
            ASSERT_TRUE(write_file(path, file));
            for (int mode : {MV_READ, MV_WRITE})
                operations.push_back({"mv_open", path, mode, false, nullptr,
                                      [path, mode](int) {
                                          int id = -1;
                                          const int status = mv_open(path.c_str(), mode, &id);
                                          if (status == MV_NOERR) mv_close(id);
                                          return status;
                                      },
                                      [](int) { EXPECT_EQ(find_dataset(0), nullptr); }});
            // Stored before the operation is built, since its lambda keeps a pointer to this
            // element; adding to the end of a deque leaves such pointers valid.
            memory_files.push_back(file);
            operations.push_back({"mv_open_memory", path, MV_READ, false, nullptr,
                                  [bytes_of = &memory_files.back()](int) {
                                      int id = -1;
                                      const int status = mv_open_memory("memory", bytes_of->data(),
                                                                        bytes_of->size(), &id);
                                      if (status == MV_NOERR) mv_close(id);
                                      return status;
                                  },
                                  [](int) { EXPECT_EQ(find_dataset(0), nullptr); }});
            operations.push_back({"data read", path, MV_READ, true, nullptr,
                                  [&, data_id](int id) {
                                      // data_id is captured by value because the lambda runs in
                                      // the later loop, when this loop's variable is gone; the
                                      // buffers captured by reference live until the test ends.
                                      return read_whole(id, 0, data_id == 3 ? MV_BYTE : MV_FLOAT,
                                                        rows, columns, &floats, &bytes);
                                  },
                                  untouched});
            if (data_id <= 1)
                operations.push_back({"graphics read", path, MV_READ, true, nullptr,
                                      [&](int id) {
                                          return read_whole(id, 1, MV_BYTE, rows, columns, &floats,
                                                            &bytes);
                                      },
                                      untouched});
            operations.push_back({"inquiry and attributes", path, MV_READ, true, nullptr,
                                  [](int id) {
                                      char name[32], text[32];
                                      int16_t kind;
                                      int length;
                                      float value;
                                      for (int a = 0; a < MV_NUM_ATTS; ++a) {
                                          mv_inq_attname(id, 0, a, name);
                                          mv_inq_att(id, 0, name, &kind, &length);
                                          mv_get_att_text(id, 0, name, text);
                                          mv_get_att_float(id, 0, name, &value);
                                      }
                                      // Only this last status is returned. An allocation refused
                                      // in an earlier call would come out as a success with used
                                      // not below i, which fail_each_allocation reports.
                                      return mv_inq_var(id, 0, name, &kind, &length, nullptr,
                                                        nullptr);
                                  },
                                  nullptr});
            if (packed) {
                // The rewrite at close of an expanded dataset opened for
                // writing; a failed one leaves it open and its file as it was.
                operations.push_back(
                    {"mv_close with rewrite", path, MV_WRITE, true,
                     [&](int id) {
                         // Done in prepare so that the read's own allocations are not among those
                         // refused; the run then covers the close alone.
                         ASSERT_EQ(read_whole(id, 1, MV_BYTE, rows, columns, &floats, &bytes),
                                   MV_NOERR);
                     },
                     [](int id) { return mv_close(id); },
                     [](int id) { EXPECT_TRUE(find_dataset(id)->expanded); }});
                operations.push_back({"mv_enddef", path, MV_WRITE, true,
                                      [](int id) { find_dataset(id)->define_mode = 1; },
                                      [](int id) { return mv_enddef(id); }, nullptr});
            }
            // Gives this file's bytes to the newly added operations only. The first plain file
            // adds 6 entries and its packed form 8 more, so the second resize fills places 6 to 13
            // and keeps 0 to 5.
            contents.resize(operations.size(), file);
        }
    }
    for (std::size_t k = 0; k < operations.size(); ++k) {
        // A failed ASSERT in there returns from that function only, so the remaining operations
        // are still tried.
        fail_each_allocation(operations[k], contents[k], files, temporary);
        // A rewrite or a filled copy may have changed the file on success.
        ASSERT_TRUE(write_file(operations[k].path, contents[k]));
    }
    unsetenv("TMPDIR");
}

}  // namespace
