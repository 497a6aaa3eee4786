// Compressed datasets read in place: the row index, built by one pass
// over the records, and windows decoded from the file through it.
#include <algorithm>
#include <cstring>
#include <new>

#include "internal.h"

namespace {

// The index pass reads the whole file once, through a larger buffer.
constexpr std::size_t index_buffer_bytes = std::size_t{1} << 18;

// Follows the value records of one row; false when the section ends first.
bool follow_row(RecordReader& in, uint64_t columns, int16_t* previous) {
    for (uint64_t left = columns; left > 0;) {
        std::size_t used;
        left -= follow_value_records(in.data(), in.available(), left, previous, &used);
        in.position += used;
        if (left > 0 && !in.refill()) return false;
    }
    return true;
}

// Walks the graphics runs that cover one row; false when they end first.
bool skip_row_runs(RecordReader& in, uint64_t columns, RunState* state) {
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

// The rows [first, end) whose records, from first's on, fill the buffer
// at most (one row at least): the end, and the bytes in *bytes.
int64_t rows_that_fit(const RowIndex& index, int64_t first, int64_t end, bool graphics,
                      std::size_t* bytes) {
    const auto at = [&](int64_t row) {
        return graphics ? index.starts[row].runs : index.starts[row].values;
    };
    int64_t last = first + 1;
    while (last < end && at(last + 1) - at(first) <= static_cast<int64_t>(record_buffer_bytes))
        ++last;
    *bytes = static_cast<std::size_t>(at(last) - at(first));
    return last;
}

}  // namespace

int build_row_index(int fd, int16_t rows_word, int16_t columns_word,
                    std::unique_ptr<RowIndex>* index) {
    const int64_t rows = std::max<int16_t>(rows_word, 0);
    const int64_t columns = std::max<int16_t>(columns_word, 0);
    std::unique_ptr<RowIndex> built(new (std::nothrow) RowIndex);
    if (!built) return MV_ENOMEM;
    built->rows = rows;
    built->columns = columns;
    built->starts.reset(new (std::nothrow) RowStart[static_cast<std::size_t>(rows) + 1]);
    RecordReader in;
    if (!built->starts || !in.start(fd, header_block_bytes, index_buffer_bytes)) return MV_ENOMEM;
    RowStart* starts = built->starts.get();

    // The chain of values begins with an absolute record.
    if (rows > 0 && columns > 0) {
        if (in.available() == 0 && !in.refill()) return MV_EREADDATA;
        if (!(in.data()[0] & 0x80)) return MV_ECOMPRESSBYTE0;
    }
    int16_t previous = 0;
    for (int64_t r = 0; r <= rows; ++r) {
        starts[r].values = in.used_offset();
        starts[r].previous = previous;
        if (r < rows && !follow_row(in, static_cast<uint64_t>(columns), &previous))
            return MV_EREADDATA;
    }
    // The graphics section follows the last value record.
    RunState runs;
    for (int64_t r = 0; r <= rows; ++r) {
        starts[r].runs = in.used_offset();
        starts[r].owed = static_cast<uint16_t>(runs.remainder);
        starts[r].run_byte = runs.run_byte;
        if (r < rows && !skip_row_runs(in, static_cast<uint64_t>(columns), &runs))
            return MV_EREADDATA;
    }
    *index = std::move(built);
    return MV_NOERR;
}

bool allocate_decode_buffers(int16_t columns, DecodeBuffers* buffers) {
    buffers->records.reset(new (std::nothrow) uint8_t[record_buffer_bytes]);
    buffers->values.reset(
        new (std::nothrow) int16_t[static_cast<std::size_t>(std::max<int16_t>(columns, 1))]);
    return buffers->records && buffers->values;
}

int decode_value_rows(int fd, const RowIndex& index, DecodeBuffers& buffers, int64_t first_row,
                      int64_t count, int64_t first_column, int64_t columns, const DecodedRows& out) {
    const std::size_t wanted = static_cast<std::size_t>(first_column + columns);
    const int64_t end = first_row + count;
    for (int64_t first = first_row; first < end;) {
        std::size_t bytes;
        const int64_t last = rows_that_fit(index, first, end, false, &bytes);
        const int64_t from = index.starts[first].values;
        if (bytes > record_buffer_bytes || !read_at(fd, buffers.records.get(), bytes, from))
            return MV_EREADDATA;
        for (int64_t r = first; r < last; ++r) {
            const RowStart& row = index.starts[r];
            int16_t previous = row.previous;
            std::size_t used;
            const std::size_t decoded = decode_value_records(
                buffers.records.get() + (row.values - from),
                static_cast<std::size_t>(index.starts[r + 1].values - row.values),
                buffers.values.get(), wanted, &previous, &used);
            if (decoded != wanted) return MV_EREADDATA;
            const int16_t* values = buffers.values.get() + first_column;
            const std::size_t place = static_cast<std::size_t>(r - first_row) * out.stride;
            if (out.table != nullptr)
                calibrate_values(static_cast<float*>(out.place) + place, values,
                                 static_cast<std::size_t>(columns), out.table);
            else
                join_words(values, nullptr, static_cast<uint16_t*>(out.place) + place,
                           static_cast<std::size_t>(columns));
        }
        first = last;
    }
    return MV_NOERR;
}

int decode_graphics_rows(int fd, const RowIndex& index, DecodeBuffers& buffers, int64_t first_row,
                         int64_t count, int64_t first_column, int64_t columns, uint8_t* graphics,
                         std::size_t stride) {
    const int64_t end = first_row + count;
    for (int64_t first = first_row; first < end;) {
        std::size_t bytes;
        const int64_t last = rows_that_fit(index, first, end, true, &bytes);
        const int64_t from = index.starts[first].runs;
        if (bytes > record_buffer_bytes || !read_at(fd, buffers.records.get(), bytes, from))
            return MV_EREADDATA;
        for (int64_t r = first; r < last; ++r) {
            const RowStart& row = index.starts[r];
            RunState state{row.owed, row.run_byte};
            const uint8_t* records = buffers.records.get() + (row.runs - from);
            std::size_t length = static_cast<std::size_t>(index.starts[r + 1].runs - row.runs);
            std::size_t used;
            if (skip_run_records(records, length, static_cast<uint64_t>(first_column), &state,
                                 &used) != static_cast<uint64_t>(first_column))
                return MV_EREADDATA;
            records += used;
            length -= used;
            uint8_t* row_graphics = graphics + static_cast<std::size_t>(r - first_row) * stride;
            if (decode_run_records(records, length, row_graphics, static_cast<std::size_t>(columns),
                                   &state, &used) != static_cast<std::size_t>(columns))
                return MV_EREADDATA;
            // A pixel keeps the low four bits of its run's byte, as its word does.
            for (int64_t c = 0; c < columns; ++c) row_graphics[c] &= 0x0F;
        }
        first = last;
    }
    return MV_NOERR;
}
