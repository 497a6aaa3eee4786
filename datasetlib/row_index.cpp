// Compressed datasets read in place: the row index, built by one pass
// over the records, and windows decoded from the file through it.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "internal.h"

namespace {

// The reads of the index pass, as a RecordReader makes them (the same
// members), from two buffers that the reading thread and the walk take
// in turn. Before each part lies room for the bytes that the walk
// carries over from the part before: part of a record, at most.
struct ReadAhead {
    static constexpr std::size_t carry_room = 64;
    struct Part {
        std::unique_ptr<uint8_t[]> bytes;
        int64_t got = 0;  // read_up_to's result
        bool full = false;
    };

    Source source;
    std::size_t part_bytes = 0;
    std::array<Part, 2> parts;
    std::size_t current = 1;  // the part the walk is in, once it holds one (base)
    int64_t next_offset = 0;  // where the next part is read from
    const uint8_t* base = nullptr;
    std::size_t length = 0;
    std::size_t position = 0;
    int64_t base_offset = 0;  // the file offset of base[0]

    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    std::thread reader;

    ReadAhead() = default;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() {
        if (!reader.joinable()) return;
        {
            const std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        changed.notify_all();
        reader.join();
    }

    // Reads from byte `at` of file by parts of `bytes`; ahead on a second
    // thread where the file holds two parts or more after `at`, the
    // library may start threads, and one can be had. False when the
    // buffers cannot be allocated.
    bool start(const Source& from, int64_t at, std::size_t bytes) {
        source = from;
        part_bytes = std::max<std::size_t>(bytes, 2);
        next_offset = base_offset = at;
        for (Part& part : parts) {
            part.bytes.reset(new (std::nothrow) uint8_t[carry_room + part_bytes]);
            if (!part.bytes) return false;
        }
        if (!library_threads_allowed() ||
            source_length(source) - at < 2 * static_cast<int64_t>(part_bytes))
            return true;
        try {
            reader = std::thread([this] { read_parts(); });
        } catch (...) {
            // No second thread to be had: the walk reads each part itself.
        }
        return true;
    }

    const uint8_t* data() const { return base + position; }
    std::size_t available() const { return length - position; }
    int64_t used_offset() const { return base_offset + static_cast<int64_t>(position); }

    // Keeps the bytes not yet used and goes on with the next part; false
    // at the end of the file or on an error.
    bool refill() {
        const std::size_t left = available();
        if (left > carry_room) return false;  // more than a part of a record
        const int64_t used = used_offset();
        const std::size_t next = current ^ 1;
        Part& part = parts[next];
        if (!reader.joinable()) {
            part.got = read_up_to(source, part.bytes.get() + carry_room, part_bytes, next_offset);
            next_offset += std::max<int64_t>(part.got, 0);
        } else {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return part.full; });
        }
        if (part.got <= 0) return false;
        uint8_t* joined = part.bytes.get() + carry_room - left;
        if (left > 0) std::memcpy(joined, data(), left);
        if (base != nullptr && reader.joinable()) {
            // The part just walked, its last bytes carried over, is the
            // reader's to fill again.
            {
                const std::lock_guard<std::mutex> guard(lock);
                parts[current].full = false;
            }
            changed.notify_all();
        }
        base = joined;
        length = left + static_cast<std::size_t>(part.got);
        position = 0;
        base_offset = used;
        current = next;
        return true;
    }

    // The second thread: fills the parts in turn, each once the walk has
    // left it, until the end of the file or an error.
    void read_parts() {
        for (std::size_t next = 0;; next ^= 1) {
            Part& part = parts[next];
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return stopping || !part.full; });
                if (stopping) return;
            }
            const int64_t got =
                read_up_to(source, part.bytes.get() + carry_room, part_bytes, next_offset);
            next_offset += std::max<int64_t>(got, 0);
            {
                const std::lock_guard<std::mutex> guard(lock);
                part.got = got;
                part.full = true;
            }
            changed.notify_all();
            if (got <= 0) return;
        }
    }
};

// Follows the value records of one row; false when the section ends first.
bool follow_row(ReadAhead& in, uint64_t columns, int16_t* previous) {
    for (uint64_t left = columns; left > 0;) {
        std::size_t used;
        left -= follow_value_records(in.data(), in.available(), left, previous, &used);
        in.position += used;
        if (left > 0 && !in.refill()) return false;
    }
    return true;
}

// Walks the graphics runs that cover one row; false when they end first.
bool skip_row_runs(ReadAhead& in, uint64_t columns, RunState* state) {
    for (uint64_t left = columns; left > 0;) {
        std::size_t used;
        left -= skip_run_records(in.data(), in.available(), left, state, &used);
        in.position += used;
        if (left > 0 && !in.refill()) return false;
    }
    return true;
}

// Every row's records fit the buffer: at most 2 bytes per pixel of the
// widest row, for the value records and the graphics runs alike.
constexpr std::size_t record_buffer_bytes = 2 * std::size_t{32767} + 2;

// The byte where a row's records of one section begin.
int64_t section_start(const RowIndex& index, int64_t row, bool graphics) {
    return graphics ? index.starts[row].runs : index.starts[row].values;
}

// The rows [first, end) whose records, from first's on, fill the buffer
// at most (one row at least): the end, and the bytes in *bytes.
int64_t rows_that_fit(const RowIndex& index, int64_t first, int64_t end, bool graphics,
                      std::size_t* bytes) {
    const int64_t from = section_start(index, first, graphics);
    int64_t last = first + 1;
    while (last < end && section_start(index, last + 1, graphics) - from <=
                             static_cast<int64_t>(record_buffer_bytes))
        ++last;
    *bytes = static_cast<std::size_t>(section_start(index, last, graphics) - from);
    return last;
}

// Reads the records of rows [first_row, first_row + count) of one
// section, as many rows at a time as fill the record buffer, and hands
// each row's to decode_row(row, records, length), which is false where
// they fall short. MV_EREADDATA then, or where the file no longer holds
// them.
template <typename DecodeRow>
int decode_section_rows(const Source& source, const RowIndex& index, DecodeBuffers& buffers,
                        int64_t first_row, int64_t count, bool graphics, DecodeRow decode_row) {
    const int64_t end = first_row + count;
    for (int64_t first = first_row; first < end;) {
        std::size_t bytes;
        const int64_t last = rows_that_fit(index, first, end, graphics, &bytes);
        const int64_t from = section_start(index, first, graphics);
        if (bytes > record_buffer_bytes || !read_at(source, buffers.records.get(), bytes, from)) {
            buffers.failed_at = from;
            return MV_EREADDATA;
        }
        for (int64_t r = first; r < last; ++r) {
            const int64_t at = section_start(index, r, graphics);
            if (!decode_row(r, buffers.records.get() + (at - from),
                            static_cast<std::size_t>(section_start(index, r + 1, graphics) - at))) {
                buffers.failed_at = at;
                return MV_EREADDATA;
            }
        }
        first = last;
    }
    return MV_NOERR;
}

}  // namespace

int build_row_index(const Source& source, int16_t rows_word, int16_t columns_word,
                    std::unique_ptr<RowIndex>* index, std::size_t part_bytes, int64_t* failed_at) {
    int64_t unused;
    if (failed_at == nullptr) failed_at = &unused;
    const int64_t rows = std::max<int16_t>(rows_word, 0);
    const int64_t columns = std::max<int16_t>(columns_word, 0);
    std::unique_ptr<RowIndex> built(new (std::nothrow) RowIndex);
    if (!built) return MV_ENOMEM;
    built->rows = rows;
    built->columns = columns;
    built->starts.reset(new (std::nothrow) RowStart[static_cast<std::size_t>(rows) + 1]);
    ReadAhead in;
    if (!built->starts || !in.start(source, header_block_bytes, part_bytes)) return MV_ENOMEM;
    RowStart* starts = built->starts.get();

    // The chain of values begins with an absolute record.
    if (rows > 0 && columns > 0) {
        *failed_at = header_block_bytes;
        if (in.available() == 0 && !in.refill()) return MV_EREADDATA;
        if (!(in.data()[0] & 0x80)) return MV_ECOMPRESSBYTE0;
    }
    int16_t previous = 0;
    for (int64_t r = 0; r <= rows; ++r) {
        starts[r].values = in.used_offset();
        starts[r].previous = previous;
        if (r < rows && !follow_row(in, static_cast<uint64_t>(columns), &previous)) {
            *failed_at = in.used_offset();
            return MV_EREADDATA;
        }
    }
    // The graphics section follows the last value record.
    RunState runs;
    for (int64_t r = 0; r <= rows; ++r) {
        starts[r].runs = in.used_offset();
        starts[r].owed = static_cast<uint16_t>(runs.remainder);
        starts[r].run_byte = runs.run_byte;
        if (r < rows && !skip_row_runs(in, static_cast<uint64_t>(columns), &runs)) {
            *failed_at = in.used_offset();
            return MV_EREADDATA;
        }
    }
    *index = std::move(built);
    return MV_NOERR;
}

bool allocate_decode_buffers(int16_t columns, DecodeBuffers* buffers) {
    buffers->records.reset(new (std::nothrow) uint8_t[record_buffer_bytes]);
    buffers->values.reset(new (std::nothrow)
                              int16_t[static_cast<std::size_t>(std::max<int16_t>(columns, 1))]);
    return buffers->records && buffers->values;
}

int decode_value_rows(const Source& source, const RowIndex& index, DecodeBuffers& buffers,
                      int64_t first_row, int64_t count, int64_t first_column, int64_t columns,
                      const DecodedRows& out) {
    const std::size_t wanted = static_cast<std::size_t>(first_column + columns);
    return decode_section_rows(
        source, index, buffers, first_row, count, false,
        [&](int64_t r, const uint8_t* records, std::size_t length) {
            int16_t previous = index.starts[r].previous;
            std::size_t used;
            if (decode_value_records(records, length, buffers.values.get(), wanted, &previous,
                                     &used) != wanted)
                return false;
            const int16_t* values = buffers.values.get() + first_column;
            const std::size_t place = static_cast<std::size_t>(r - first_row) * out.stride;
            if (out.table != nullptr)
                calibrate_values(static_cast<float*>(out.place) + place, values,
                                 static_cast<std::size_t>(columns), out.table);
            else
                join_words(values, nullptr, static_cast<uint16_t*>(out.place) + place,
                           static_cast<std::size_t>(columns));
            return true;
        });
}

int decode_graphics_rows(const Source& source, const RowIndex& index, DecodeBuffers& buffers,
                         int64_t first_row, int64_t count, int64_t first_column, int64_t columns,
                         uint8_t* graphics, std::size_t stride) {
    return decode_section_rows(
        source, index, buffers, first_row, count, true,
        [&](int64_t r, const uint8_t* records, std::size_t length) {
            RunState state{index.starts[r].owed, index.starts[r].run_byte};
            std::size_t skipped, used;
            if (skip_run_records(records, length, static_cast<uint64_t>(first_column), &state,
                                 &skipped) != static_cast<uint64_t>(first_column))
                return false;
            uint8_t* row_graphics = graphics + static_cast<std::size_t>(r - first_row) * stride;
            if (decode_run_records(records + skipped, length - skipped, row_graphics,
                                   static_cast<std::size_t>(columns), &state,
                                   &used) != static_cast<std::size_t>(columns))
                return false;
            // A pixel keeps the low four bits of its run's byte, as its word does.
            for (int64_t c = 0; c < columns; ++c) row_graphics[c] &= 0x0F;
            return true;
        });
}
