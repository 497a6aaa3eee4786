// The plain layout: a header row, then the image rows one after another,
// each pixel a word (or a byte) in the file's byte order. Windows are read
// and written here by position, whatever the source.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "internal.h"

namespace {

// Whether the file is long enough to hold every image row.
bool holds_image(const Source& source, const ImageLayout& layout) {
    const int64_t length = source_length(source);
    if (length < 0) return false;
    const int64_t image_bytes = int64_t{std::max<int16_t>(layout.rows, 0)} *
                                std::max<int16_t>(layout.columns, 0) * layout.pixel_size;
    return length >= layout.data_offset + image_bytes;
}

// The rows of a window in one call of a source that reads many ranges at
// once: over HTTP, one request rather than one a row.
bool read_rows_at_once(const Source& source, uint8_t* place, std::size_t read_bytes,
                       std::size_t place_stride, int64_t offset, int64_t file_stride,
                       int64_t reads) {
    const auto n = static_cast<std::size_t>(reads);
    std::unique_ptr<void*[]> buffers(new (std::nothrow) void*[n]);
    std::unique_ptr<std::size_t[]> sizes(new (std::nothrow) std::size_t[n]);
    std::unique_ptr<int64_t[]> offsets(new (std::nothrow) int64_t[n]);
    if (!buffers || !sizes || !offsets) return false;
    for (std::size_t r = 0; r < n; ++r) {
        buffers[r] = place + r * place_stride;
        sizes[r] = read_bytes;
        offsets[r] = offset + static_cast<int64_t>(r) * file_stride;
    }
    // Ranges past the end are not asked for: the rows are short then.
    if (offsets[n - 1] + static_cast<int64_t>(read_bytes) > source_length(source)) return false;
    return read_ranges(source, static_cast<int>(n), buffers.get(), sizes.get(), offsets.get());
}

}  // namespace

// False when the shifted window lies wholly outside the image. Computed in
// 64 bits, so that no shift or start can overflow.
bool clip_span(uint32_t start, uint32_t count, int16_t shift, int16_t extent, Span* span) {
    int64_t first = int64_t{start} - shift;
    int64_t last = first + int64_t{count} - 1;
    if (first > int64_t{extent} - 1 || last < 0) return false;
    span->skip = first < 0 ? -first : 0;
    if (first < 0) first = 0;
    if (last > extent - 1) last = extent - 1;
    span->first = first;
    span->count = last - first + 1;
    return true;
}

int read_window(const Source& source, void* raw, const ImageLayout& layout, const Window& window,
                const Shifts* shifts, bool in_file_order) {
    const std::size_t pixel_size = static_cast<std::size_t>(layout.pixel_size);
    const std::size_t window_row_bytes = std::size_t{window.count[1]} * pixel_size;
    const std::size_t window_bytes = std::size_t{window.count[0]} * window_row_bytes;

    Span rows{window.start[0], window.count[0], 0};
    Span columns{window.start[1], window.count[1], 0};
    if (shifts != nullptr) {
        const bool inside =
            clip_span(window.start[0], window.count[0], shifts->vertical, layout.rows, &rows) &&
            clip_span(window.start[1], window.count[1], shifts->horizontal, layout.columns,
                      &columns);
        const bool whole =
            inside && rows.count == window.count[0] && columns.count == window.count[1];
        if (!whole) {
            // Pixels shifted in from outside the image read as zeros, but
            // only from a file that holds the image: a damaged header that
            // claims a huge image and shifts it out of sight would
            // otherwise yield any number of rows from a few bytes.
            if (!holds_image(source, layout)) return MV_EREADDATA;
            std::memset(raw, 0, window_bytes);
            if (!inside) return MV_NOERR;
        }
    }

    // One positioned read per row of the window, or one for all its rows
    // where they are whole rows, which follow each other in the file as in
    // the buffer.
    int64_t offset =
        layout.data_offset + (rows.first * layout.columns + columns.first) * layout.pixel_size;
    const int64_t file_row_bytes = int64_t{layout.columns} * layout.pixel_size;
    auto* place = static_cast<uint8_t*>(raw) +
                  static_cast<std::size_t>(rows.skip) * window_row_bytes +
                  static_cast<std::size_t>(columns.skip) * pixel_size;
    std::size_t read_bytes = static_cast<std::size_t>(columns.count) * pixel_size;
    int64_t reads = rows.count;
    if (read_bytes == window_row_bytes && static_cast<int64_t>(read_bytes) == file_row_bytes &&
        reads > 1) {
        read_bytes *= static_cast<std::size_t>(reads);
        reads = 1;
    }
    if (reads > 1 && reads_ranges(source)) {
        if (!read_rows_at_once(source, place, read_bytes, window_row_bytes, offset, file_row_bytes,
                               reads))
            return MV_EREADDATA;
    } else {
        for (int64_t r = 0; r < reads; ++r) {
            if (!read_at(source, place, read_bytes, offset)) return MV_EREADDATA;
            place += window_row_bytes;
            offset += file_row_bytes;
        }
    }
    if (pixel_size == 2 && must_swap() && !in_file_order) swap_byte_pairs(raw, window_bytes);
    return MV_NOERR;
}

int write_window(int fd, const void* raw, const ImageLayout& layout, const Window& window) {
    const std::size_t pixel_size = static_cast<std::size_t>(layout.pixel_size);
    const std::size_t row_bytes = std::size_t{window.count[1]} * pixel_size;
    const bool swap = pixel_size == 2 && must_swap();
    // One positioned write per row, in the file's byte order.
    int64_t offset =
        layout.data_offset +
        (int64_t{window.start[0]} * layout.columns + window.start[1]) * layout.pixel_size;
    const int64_t file_row_bytes = int64_t{layout.columns} * layout.pixel_size;
    const auto* source = static_cast<const uint8_t*>(raw);
    for (uint32_t r = 0; r < window.count[0]; ++r) {
        if (!write_at(fd, source, row_bytes, offset, swap)) return MV_EWRITEDATA;
        source += row_bytes;
        offset += file_row_bytes;
    }
    return MV_NOERR;
}
