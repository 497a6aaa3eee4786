// Define mode: mv_enddef fills a dataset out to its full uncompressed size,
// moving a compressed one into a temporary copy first.
#include <algorithm>

#include "internal.h"

namespace {

int end_define_mode(int id) {
    Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    if (ds->define_mode == 0) return MV_ENOTINDEFINE;
    if (ds->rows == -1 || ds->columns == -1) return MV_ENODIM;
    if (ds->data_id == -1) return MV_ENOVAR;

    // Image row 0 follows the header row; in the copy of a compressed
    // dataset it follows the whole header block, as after an expansion.
    const int64_t header_row = int64_t{ds->columns} * ds->pixel_size;
    int64_t data_offset = header_row;
    if ((ds->data_id == DATA_VISIBLE || ds->data_id == DATA_INFRARED) && ds->pixel_size == 2) {
        Compression compression;
        if (const int status = read_compression(*ds, &compression); status != MV_NOERR)
            return status;
        if (compression == Compression::record_1b) {
            Descriptor copy(create_temporary_file());
            if (!copy || copy_file(copy.get(), ds->current) != 0) return MV_ECOMPRESSED;
            if (!replace_descriptor(copy.get(), ds->current)) return MV_ECOMPRESSED;
            copy.release();
            data_offset = std::max<int64_t>(header_block_bytes, header_row);
            ds->data_offset = data_offset;
            ds->expanded.store(true, std::memory_order_release);
        }
    }
    const int64_t length = file_length(ds->current);
    if (length < 0) return MV_EWRITEDATA;
    if (length < data_offset && !write_zeros_at(ds->current, data_offset - length, length))
        return MV_EWRITEDATA;
    const int64_t image_bytes = int64_t{ds->rows} * ds->columns * ds->pixel_size;
    if (!write_zeros_at(ds->current, image_bytes, std::max(length, data_offset)))
        return MV_EWRITEDATA;
    ds->data_offset = data_offset;
    ds->define_mode = 0;
    return MV_NOERR;
}

}  // namespace

int mv_enddef(int id) {
    try {
        return end_define_mode(id);
    } catch (...) {
        return status_of_exception();
    }
}
