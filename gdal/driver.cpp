// The GDAL driver of Marivue datasets, read-only, over the library's public
// interface.
//
// The format: a header of 16-bit big-endian words (57 attributes: the
// satellite, the orbit's start and end times, the projection and extent,
// the kind of data and how it is stored), then an image of rows x columns.
// A plain file stores a word a pixel, row after row (visible and infrared
// data: the count in the upper bits, the four graphics planes in the low
// four; cloud data: a byte a pixel); a compressed one (visible and
// infrared only) stores the header in a block of its own, then difference
// records for the counts and run records for the graphics. The library
// decodes and calibrates both.
//
// What GDAL sees. A file holds two variables of different types, offered
// as subdatasets in the manner of the netCDF and HDF drivers:
//   MARIVUE:"scene.mvd":data      the calibrated data, Float32 with nodata
//                                 -999 (Byte without nodata for cloud data)
//   MARIVUE:"scene.mvd":graphics  the graphics byte of visible and infrared
//                                 data, plane n in bit n-1, with a colour
//                                 table of the planes
// and the file itself opens as its data, one band of one type, so that
// GDAL's programs and the readers built on it (rasterio, rioxarray) treat
// it as any single-band raster. The subdatasets are listed in the
// SUBDATASETS metadata when the file has graphics.
//
// A GDAL dataset holds one library dataset open from Open to its
// destruction, read through GDAL's handle of the file (so any of GDAL's
// file systems serves it); every block, and every full-resolution read
// into a buffer of the band's type, is one window read of the library. The header
// attributes are the dataset's metadata, under their own names, with the
// satellite and the acquisition time also in GDAL's IMAGERY domain.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include "cpl_error.h"
#include "cpl_string.h"
#include "cpl_vsi.h"
#include "cpl_vsi_virtual.h"
#include "gdal_pam.h"
#include "gdal_priv.h"
#include "ogr_spatialref.h"

#include "marivue.h"
#include "marivue_gdal.h"

namespace {

constexpr const char* driver_name = "Marivue";
// The prefix of subdataset names: MARIVUE:"path":data, MARIVUE:"path":graphics.
constexpr const char* subdataset_prefix = "MARIVUE:";

// Which variable a GDAL dataset shows: the file's own open gives the data.
enum class Part { data, graphics };

constexpr std::array<const char*, 2> part_names{"data", "graphics"};

// Blocks are whole rows, as the file stores them: as many as fill about
// this many bytes of band 1, at least one.
constexpr int block_bytes = 256 << 10;

int block_height(int rows, int columns) {
    const int per_row = columns * static_cast<int>(sizeof(float));
    return std::clamp(block_bytes / std::max(per_row, 1), 1, rows);
}

// The shortest decimal text that reads back as the same float.
std::string float_text(float value) {
    char text[32];
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) break;
    }
    return text;
}

// A time in UTC as "YYYY-MM-DD", separator, "hh:mm:ss", and ".mmmZ" when
// asked; any year the words can give (GDAL's own conversion stops at year
// 10000).
std::string time_text(int64_t seconds, int milliseconds, char separator, bool fraction) {
    int64_t days = seconds / 86400;
    int64_t second_of_day = seconds % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    // The civil date of a day count from 1970-01-01, in eras of 400 years.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t day_of_era = z - era * 146097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const int64_t year = year_of_era + era * 400 + (month <= 2);
    std::string text = CPLSPrintf(
        "%04lld-%02d-%02d%c%02d:%02d:%02d", static_cast<long long>(year), static_cast<int>(month),
        static_cast<int>(day), separator, static_cast<int>(second_of_day / 3600),
        static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60));
    if (fraction) text += CPLSPrintf(".%03dZ", milliseconds);
    return text;
}

class MarivueDataset;

class MarivueRasterBand final : public GDALPamRasterBand {
public:
    MarivueRasterBand(MarivueDataset* dataset, int varid, GDALDataType type);
    CPLErr IReadBlock(int block_x, int block_y, void* image) override;
    CPLErr IRasterIO(GDALRWFlag flag, int x, int y, int width, int height, void* buffer,
                     int buffer_width, int buffer_height, GDALDataType buffer_type,
                     GSpacing pixel_space, GSpacing line_space,
                     GDALRasterIOExtraArg* extra) override;
    double GetNoDataValue(int* success = nullptr) override;
    const char* GetUnitType() override { return units_.c_str(); }
    GDALColorInterp GetColorInterpretation() override {
        return colours_ ? GCI_PaletteIndex : GCI_GrayIndex;
    }
    GDALColorTable* GetColorTable() override { return colours_.get(); }

private:
    friend class MarivueDataset;
    CPLErr read_window(int x, int y, int width, int height, void* out);
    int varid_;
    bool has_nodata_ = false;
    std::string units_;
    std::unique_ptr<GDALColorTable> colours_;
};

class MarivueDataset final : public GDALPamDataset {
public:
    ~MarivueDataset() override;
    static GDALDataset* Open(GDALOpenInfo* info);
    static int Identify(GDALOpenInfo* info);

    CPLErr GetGeoTransform(double* transform) override;
    const OGRSpatialReference* GetSpatialRef() const override;

private:
    friend class MarivueRasterBand;
    bool describe();
    bool add_band();
    void add_subdatasets(int rows, int columns);
    void add_attributes();
    void describe_quantity(MarivueRasterBand* band);
    void add_orbit_times();
    void add_geolocation();
    void report_read_failure(int status);

    int id_ = -1;
    // A remote compressed file, fetched whole (the library reads it from
    // here); freed after the dataset is closed.
    std::vector<uint8_t> fetched_;
    std::string path_;
    Part part_ = Part::data;
    bool by_subdataset_name_ = false;
    bool has_graphics_ = false;
    std::string data_name_;
    bool has_transform_ = false;
    std::array<double, 6> transform_{0, 1, 0, 0, 0, 1};
    OGRSpatialReference srs_;
    // The statuses of failed reads already reported: a damaged file is
    // named once with its reason, not once per block.
    std::vector<int> reported_;
};

// The library's reason for a failed call on dataset id, with the byte
// where a compressed file's records went wrong when the library knows it.
std::string reason_of(int id, int status) {
    std::string reason = mv_strerror(status);
    int64_t byte = -1;
    if (status == MV_EREADDATA && id >= 0 && mv_inq_failure_byte(id, &byte) == MV_NOERR &&
        byte >= 0)
        reason += ": error in compressed file, byte " + std::to_string(byte);
    return reason;
}

// Errors name the file and give the library's reason.
void report(CPLErr level, CPLErrorNum number, const std::string& path, int status, int id = -1) {
    CPLError(level, number, "%s: %s", path.c_str(), reason_of(id, status).c_str());
}

MarivueRasterBand::MarivueRasterBand(MarivueDataset* dataset, int varid, GDALDataType type)
    : varid_(varid) {
    poDS = dataset;
    nBand = 1;
    eDataType = type;
    nRasterXSize = dataset->GetRasterXSize();
    nRasterYSize = dataset->GetRasterYSize();
    nBlockXSize = nRasterXSize;
    nBlockYSize = block_height(nRasterYSize, nRasterXSize);
}

double MarivueRasterBand::GetNoDataValue(int* success) {
    if (success != nullptr) *success = has_nodata_;
    return has_nodata_ ? static_cast<double>(MV_BAD_VALUE) : 0.0;
}

void MarivueDataset::report_read_failure(int status) {
    if (std::find(reported_.begin(), reported_.end(), status) != reported_.end()) {
        // Said once already: GDAL still learns that this read failed.
        CPLErrorSetState(CE_Failure, CPLE_FileIO,
                         CPLSPrintf("%s: %s", path_.c_str(), reason_of(id_, status).c_str()));
        return;
    }
    reported_.push_back(status);
    report(CE_Failure, CPLE_FileIO, path_, status, id_);
}

// One window of the band, read by the library into a buffer of the band's
// type, row-major and packed.
CPLErr MarivueRasterBand::read_window(int x, int y, int width, int height, void* out) {
    auto* dataset = static_cast<MarivueDataset*>(poDS);
    const uint32_t start[2] = {static_cast<uint32_t>(y), static_cast<uint32_t>(x)};
    const uint32_t count[2] = {static_cast<uint32_t>(height), static_cast<uint32_t>(width)};
    const int status =
        eDataType == GDT_Float32
            ? mv_get_vara_float(dataset->id_, varid_, start, count, static_cast<float*>(out))
            : mv_get_vara_uchar(dataset->id_, varid_, start, count,
                                static_cast<unsigned char*>(out));
    if (status == MV_NOERR) return CE_None;
    dataset->report_read_failure(status);
    return CE_Failure;
}

CPLErr MarivueRasterBand::IReadBlock(int, int block_y, void* image) {
    const int first_row = block_y * nBlockYSize;
    const int rows = std::min(nBlockYSize, nRasterYSize - first_row);
    const std::size_t read = std::size_t(rows) * std::size_t(nRasterXSize);
    const std::size_t whole = std::size_t(nBlockYSize) * std::size_t(nBlockXSize);
    // The rows of the last block below the image.
    if (eDataType == GDT_Float32)
        std::fill(static_cast<float*>(image) + read, static_cast<float*>(image) + whole,
                  has_nodata_ ? MV_BAD_VALUE : 0.0f);
    else
        std::fill(static_cast<unsigned char*>(image) + read,
                  static_cast<unsigned char*>(image) + whole, static_cast<unsigned char>(0));
    return read_window(0, first_row, nRasterXSize, rows, image);
}

// A read at full resolution into a packed buffer of the band's own type
// goes straight from the library into the caller's buffer, with no copy
// through GDAL's block cache; every other request is GDAL's, by blocks.
CPLErr MarivueRasterBand::IRasterIO(GDALRWFlag flag, int x, int y, int width, int height,
                                    void* buffer, int buffer_width, int buffer_height,
                                    GDALDataType buffer_type, GSpacing pixel_space,
                                    GSpacing line_space, GDALRasterIOExtraArg* extra) {
    const GSpacing value_size = GDALGetDataTypeSizeBytes(eDataType);
    if (flag == GF_Read && width == buffer_width && height == buffer_height &&
        buffer_type == eDataType && pixel_space == value_size &&
        line_space == value_size * buffer_width && width > 0 && height > 0)
        return read_window(x, y, width, height, buffer);
    return GDALPamRasterBand::IRasterIO(flag, x, y, width, height, buffer, buffer_width,
                                        buffer_height, buffer_type, pixel_space, line_space, extra);
}

MarivueDataset::~MarivueDataset() {
    FlushCache(true);
    // A dataset opened for reading closes without touching its file.
    if (id_ >= 0) mv_close(id_);
}

// The file's size, and the least size that its header asks for (0: not a
// dataset's header).
struct Sizes {
    uint64_t file = 0;
    uint64_t least = 0;
};

// The size of a file of any of GDAL's file systems: as its status gives
// it, else (a stream whose status has none) from its end.
bool file_size(const char* path, VSILFILE* file, uint64_t* size) {
    VSIStatBufL status;
    if (VSIStatExL(path, &status, VSI_STAT_SIZE_FLAG) == 0 && status.st_size > 0) {
        *size = static_cast<uint64_t>(status.st_size);
        return true;
    }
    const vsi_l_offset at = VSIFTellL(file);
    if (VSIFSeekL(file, 0, SEEK_END) != 0) return false;
    *size = VSIFTellL(file);
    return VSIFSeekL(file, at, SEEK_SET) == 0;
}

Sizes sizes_of(GDALOpenInfo* info) {
    if (info->fpL == nullptr || info->nHeaderBytes == 0) return {};
    mv_identification found{};
    if (mv_identify(info->pabyHeader, static_cast<std::size_t>(info->nHeaderBytes), &found) !=
        MV_NOERR)
        return {};
    uint64_t size = 0;
    if (!file_size(info->pszFilename, info->fpL, &size)) return {};
    return {size, found.least_size};
}

// The library reads a dataset through GDAL's handle of its file, so that
// every file system of GDAL serves it (/vsizip/, /vsigzip/, /vsitar/,
// /vsimem/, /vsicurl/ and the rest, and plain paths): by positioned reads
// where the handle offers them on a local file system, which threads may
// make at once, else by a seek and a read under a lock, since a handle has
// one position. Over a network a positioned read is a request of its own,
// and the library reads a narrow window row by row: the handle's own
// cache of chunks makes neighbouring rows one request.
struct FileSource {
    VSILFILE* file = nullptr;
    bool positioned = false;
    std::mutex lock;
};

int64_t read_at(void* user, void* buffer, std::size_t n, int64_t offset) {
    auto* source = static_cast<FileSource*>(user);
    std::size_t got = 0;
    if (source->positioned) {
        got = reinterpret_cast<VSIVirtualHandle*>(source->file)
                  ->PRead(buffer, n, static_cast<vsi_l_offset>(offset));
    } else {
        const std::lock_guard<std::mutex> hold(source->lock);
        if (VSIFSeekL(source->file, static_cast<vsi_l_offset>(offset), SEEK_SET) != 0) return -EIO;
        got = VSIFReadL(buffer, 1, n, source->file);
    }
    // The library never asks for bytes past the size it was given: a
    // short read is a failure (a file cut since, a lost connection).
    return got == n ? static_cast<int64_t>(got) : -EIO;
}

// The rows of a narrow window at once: over a network GDAL fetches the
// ranges themselves (in parallel requests, or one request of many ranges)
// rather than a chunk of the file around each row.
int read_ranges(void* user, int count, void* const* buffers, const std::size_t* sizes,
                const int64_t* offsets) {
    auto* source = static_cast<FileSource*>(user);
    std::vector<vsi_l_offset> starts(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        starts[static_cast<std::size_t>(i)] = static_cast<vsi_l_offset>(offsets[i]);
    const std::lock_guard<std::mutex> hold(source->lock);
    return VSIFReadMultiRangeL(count, const_cast<void**>(buffers), starts.data(), sizes,
                               source->file) == 0
               ? 0
               : -EIO;
}

void release(void* user) {
    auto* source = static_cast<FileSource*>(user);
    VSIFCloseL(source->file);
    delete source;
}

// Opens the dataset through the handle, which it takes over (closed at
// once when the open fails).
int open_source(const std::string& path, VSILFILE* file, uint64_t size, int* id) {
    auto source = std::make_unique<FileSource>();
    source->file = file;
    source->positioned =
        reinterpret_cast<VSIVirtualHandle*>(file)->HasPRead() && VSIIsLocal(path.c_str());
    // Many ranges at once pay where each request is dear: not on a local
    // file, whose positioned reads are cheap and made side by side.
    const bool remote = !VSIIsLocal(path.c_str());
    const mv_source description{read_at,
                                source.get(),
                                static_cast<int64_t>(size),
                                release,
                                0,
                                remote ? read_ranges : nullptr};
    const int status = mv_open_source(path.c_str(), &description, id);
    if (status != MV_NOERR) {
        VSIFCloseL(file);
        return status;
    }
    source.release();  // the library's now, until it calls release
    return MV_NOERR;
}

// A compressed file is indexed by one pass over it, and its rows are then
// decoded from the file again: over a network, where GDAL's cache holds
// far less than a scene, that would fetch it twice. A compressed file on a
// file system that is not local is therefore fetched whole, in one pass,
// and the dataset opened anew from memory; when that cannot be done (no
// memory, a failed read), the dataset stays as it was opened.
void fetch_if_remote_and_compressed(const std::string& path, uint64_t size, int* id,
                                    std::vector<uint8_t>* bytes) {
    char compression[32] = "";
    if (VSIIsLocal(path.c_str()) ||
        mv_get_att_text(*id, 0, "compression_type", compression) != MV_NOERR ||
        std::string(compression) == "none")
        return;
    try {
        bytes->resize(size);
    } catch (const std::bad_alloc&) {
        return;
    }
    VSILFILE* file = VSIFOpenL(path.c_str(), "rb");
    const bool read = file != nullptr && VSIFReadL(bytes->data(), 1, size, file) == size;
    if (file != nullptr) VSIFCloseL(file);
    int from_memory = -1;
    if (!read ||
        mv_open_memory(path.c_str(), bytes->data(), bytes->size(), &from_memory) != MV_NOERR) {
        std::vector<uint8_t>().swap(*bytes);
        return;
    }
    mv_close(*id);
    *id = from_memory;
}

// A subdataset's name taken apart: MARIVUE:"path":part, or MARIVUE:path:part
// for a path without quotes (split at its last colon).
struct Name {
    std::string path;
    Part part = Part::data;
};

bool parse_subdataset_name(const char* name, Name* out) {
    std::string rest = name + std::strlen(subdataset_prefix);
    std::string part;
    if (!rest.empty() && rest[0] == '"') {
        const std::size_t close = rest.rfind("\":");
        if (close == std::string::npos || close == 0) return false;
        out->path = rest.substr(1, close - 1);
        part = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0) return false;
        out->path = rest.substr(0, colon);
        part = rest.substr(colon + 1);
    }
    for (std::size_t i = 0; i < part_names.size(); ++i) {
        if (EQUAL(part.c_str(), part_names[i])) {
            out->part = static_cast<Part>(i);
            return true;
        }
    }
    return false;
}

std::string subdataset_name(const std::string& path, Part part) {
    return std::string(subdataset_prefix) + "\"" + path +
           "\":" + part_names[static_cast<std::size_t>(part)];
}

int MarivueDataset::Identify(GDALOpenInfo* info) {
    if (STARTS_WITH_CI(info->pszFilename, subdataset_prefix)) return TRUE;
    const Sizes sizes = sizes_of(info);
    return sizes.least != 0 && sizes.file >= sizes.least;
}

GDALDataset* MarivueDataset::Open(GDALOpenInfo* info) {
    Name name{info->pszFilename, Part::data};
    const bool by_subdataset_name = STARTS_WITH_CI(info->pszFilename, subdataset_prefix);
    std::unique_ptr<GDALOpenInfo> named_file;
    GDALOpenInfo* file = info;
    if (by_subdataset_name) {
        if (!parse_subdataset_name(info->pszFilename, &name)) {
            CPLError(CE_Failure, CPLE_OpenFailed,
                     "%s: not a subdataset name: %s\"PATH\":data or %s\"PATH\":graphics",
                     info->pszFilename, subdataset_prefix, subdataset_prefix);
            return nullptr;
        }
        named_file = std::make_unique<GDALOpenInfo>(name.path.c_str(), GA_ReadOnly);
        file = named_file.get();
    }
    // A header that holds together in a file too short for its image is a
    // damaged dataset: it is not identified as one, but opened by name it
    // gets the reason rather than GDAL's "not recognized".
    const Sizes sizes = sizes_of(file);
    if (sizes.least == 0) {
        if (by_subdataset_name)
            CPLError(CE_Failure, CPLE_OpenFailed, "%s: not a %s dataset", name.path.c_str(),
                     driver_name);
        return nullptr;
    }
    if (sizes.file < sizes.least) {
        CPLError(CE_Failure, CPLE_OpenFailed,
                 "%s: %s: the file holds %llu bytes, its image needs at least %llu",
                 name.path.c_str(), mv_strerror(MV_EREADDATA),
                 static_cast<unsigned long long>(sizes.file),
                 static_cast<unsigned long long>(sizes.least));
        return nullptr;
    }
    if (info->eAccess == GA_Update) {
        CPLError(CE_Failure, CPLE_NotSupported, "%s: the %s driver reads datasets only",
                 info->pszFilename, driver_name);
        return nullptr;
    }
    auto dataset = std::make_unique<MarivueDataset>();
    dataset->path_ = name.path;
    dataset->part_ = name.part;
    dataset->by_subdataset_name_ = by_subdataset_name;
    VSILFILE* handle = file->fpL;
    file->fpL = nullptr;
    const int status = open_source(name.path, handle, sizes.file, &dataset->id_);
    if (status != MV_NOERR) {
        report(CE_Failure, CPLE_OpenFailed, dataset->path_, status);
        dataset->id_ = -1;
        return nullptr;
    }
    fetch_if_remote_and_compressed(dataset->path_, sizes.file, &dataset->id_, &dataset->fetched_);
    if (!dataset->describe()) return nullptr;
    if (dataset->part_ == Part::graphics && !dataset->has_graphics_) {
        CPLError(CE_Failure, CPLE_OpenFailed, "%s: no graphics in %s data", info->pszFilename,
                 dataset->GetMetadataItem("data_id"));
        return nullptr;
    }
    dataset->SetDescription(info->pszFilename);
    if (by_subdataset_name) {
        // Kept with the file's own: statistics in its .aux.xml, under the
        // subdataset's name; overviews of the data are the file's.
        dataset->SetPhysicalFilename(name.path.c_str());
        dataset->SetSubdatasetName(part_names[static_cast<std::size_t>(name.part)]);
    }
    dataset->TryLoadXML();
    if (name.part == Part::data)
        dataset->oOvManager.Initialize(dataset.get(), name.path.c_str());
    else
        dataset->oOvManager.Initialize(dataset.get(), (name.path + ".graphics").c_str());
    return dataset.release();
}

// Size, band and metadata; false after an error has been reported. The
// metadata go in through the base classes' setters, which leave the
// auxiliary .aux.xml file alone: they come from the file itself.
bool MarivueDataset::describe() {
    int rows = 0, columns = 0;
    int status = mv_inq_dim(id_, 0, nullptr, &rows);
    if (status == MV_NOERR) status = mv_inq_dim(id_, 1, nullptr, &columns);
    if (status == MV_NOERR && (rows <= 0 || columns <= 0)) status = MV_EDIMSIZE;
    if (status != MV_NOERR) {
        report(CE_Failure, CPLE_OpenFailed, path_, status);
        return false;
    }
    nRasterXSize = columns;
    nRasterYSize = rows;
    int graphics_id = -1;
    has_graphics_ = mv_inq_varid(id_, "graphics", &graphics_id) == MV_NOERR;
    if (!add_band()) return false;
    add_attributes();
    add_orbit_times();
    add_geolocation();
    add_subdatasets(rows, columns);
    GDALDataset::SetMetadataItem(GDALMD_AREA_OR_POINT, GDALMD_AOP_AREA);
    return true;
}

// The colours of the graphics byte: clear where no plane is set, else the
// colour of the highest plane set (land in tan under plane 1, the grid of
// plane 2 in black above it).
std::unique_ptr<GDALColorTable> graphics_colours() {
    static constexpr std::array<GDALColorEntry, 5> planes{{
        {0, 0, 0, 0},
        {150, 130, 100, 255},
        {0, 0, 0, 255},
        {230, 40, 40, 255},
        {250, 220, 40, 255},
    }};
    auto table = std::make_unique<GDALColorTable>();
    for (int value = 0; value < 16; ++value) {
        int highest = 0;
        for (int plane = 1; plane <= 4; ++plane)
            if (value & (1 << (plane - 1))) highest = plane;
        table->SetColorEntry(value, &planes[static_cast<std::size_t>(highest)]);
    }
    return table;
}

// The one band of the part shown. A failure of the first read of the data
// (a compressed file is indexed then, in one pass) fails the open with the
// library's reason, rather than every block later.
bool MarivueDataset::add_band() {
    int16_t type = 0;
    int status = mv_inq_var(id_, 0, nullptr, &type, nullptr, nullptr, nullptr);
    if (status == MV_NOERR) {
        const uint32_t start[2] = {0, 0};
        const uint32_t count[2] = {1, 1};
        float value = 0;
        unsigned char byte = 0;
        status = type == MV_BYTE ? mv_get_vara_uchar(id_, 0, start, count, &byte)
                                 : mv_get_vara_float(id_, 0, start, count, &value);
    }
    if (status != MV_NOERR) {
        report(CE_Failure, CPLE_OpenFailed, path_, status, id_);
        return false;
    }
    // A channel number without a name leaves the data readable (the
    // calibration of visible and infrared data does not depend on it).
    char name[32] = "";
    status = mv_inq_var(id_, 0, name, nullptr, nullptr, nullptr, nullptr);
    if (status != MV_NOERR) report(CE_Warning, CPLE_AppDefined, path_, status);
    data_name_ = name;

    if (part_ == Part::graphics) {
        if (!has_graphics_) return true;
        int graphics_id = -1;
        mv_inq_varid(id_, "graphics", &graphics_id);
        auto graphics = std::make_unique<MarivueRasterBand>(this, graphics_id, GDT_Byte);
        graphics->GDALMajorObject::SetDescription("graphics");
        describe_quantity(graphics.get());
        graphics->colours_ = graphics_colours();
        graphics->GDALRasterBand::SetMetadataItem("flag_masks", "1,2,4,8");
        graphics->GDALRasterBand::SetMetadataItem(
            "flag_meanings", "graphics_plane_1 graphics_plane_2 graphics_plane_3 graphics_plane_4");
        for (int plane = 1; plane <= 4; ++plane)
            graphics->GDALRasterBand::SetMetadataItem(
                CPLSPrintf("graphics_plane_%d", plane),
                CPLSPrintf("bit %d (value %d): set where plane %d covers the pixel", plane - 1,
                           1 << (plane - 1), plane));
        SetBand(1, graphics.release());
        return true;
    }
    auto data =
        std::make_unique<MarivueRasterBand>(this, 0, type == MV_BYTE ? GDT_Byte : GDT_Float32);
    data->has_nodata_ = type == MV_FLOAT;
    data->GDALMajorObject::SetDescription(name);
    describe_quantity(data.get());
    SetBand(1, data.release());
    return true;
}

// The data and the graphics as subdatasets, where the file has both, on
// the file's own open.
void MarivueDataset::add_subdatasets(int rows, int columns) {
    if (!has_graphics_ || by_subdataset_name_) return;
    const std::string size = CPLSPrintf("[%dx%d]", rows, columns);
    mv_quantity quantity{};
    const std::string long_name =
        mv_inq_quantity(id_, 0, &quantity) == MV_NOERR ? quantity.long_name : "data";
    const std::string descriptions[2] = {
        size + " " + data_name_ + ": " + long_name + " (32-bit floating-point)",
        size + " graphics: graphics planes 1 to 4 in bits 0 to 3 (8-bit unsigned integer)",
    };
    for (std::size_t i = 0; i < part_names.size(); ++i) {
        GDALDataset::SetMetadataItem(CPLSPrintf("SUBDATASET_%zu_NAME", i + 1),
                                     subdataset_name(path_, static_cast<Part>(i)).c_str(),
                                     "SUBDATASETS");
        GDALDataset::SetMetadataItem(CPLSPrintf("SUBDATASET_%zu_DESC", i + 1),
                                     descriptions[i].c_str(), "SUBDATASETS");
    }
}

// Every header attribute in the catalogue's order, as text, integer or
// scaled value; one whose word cannot be read or has no text is left out
// with a warning.
void MarivueDataset::add_attributes() {
    for (int number = 0; number < MV_NUM_ATTS; ++number) {
        char name[32] = "";
        int16_t kind = 0;
        int status = mv_inq_attname(id_, 0, number, name);
        if (status == MV_NOERR) status = mv_inq_att(id_, 0, name, &kind, nullptr);
        std::string value;
        if (status == MV_NOERR && kind == MV_TEXT) {
            char text[32] = "";
            status = mv_get_att_text(id_, 0, name, text);
            value = text;
        } else if (status == MV_NOERR && kind == MV_SHORT) {
            int16_t word = 0;
            status = mv_get_att_short(id_, 0, name, &word);
            value = std::to_string(word);
        } else if (status == MV_NOERR) {
            float scaled = 0;
            status = mv_get_att_float(id_, 0, name, &scaled);
            value = float_text(scaled);
        }
        if (status == MV_NOERR)
            GDALDataset::SetMetadataItem(name, value.c_str());
        else
            CPLError(CE_Warning, CPLE_AppDefined, "%s: attribute %s: %s", path_.c_str(), name,
                     mv_strerror(status));
    }
}

// The library's units, long name and CF standard name of a band's
// variable; none where it has none (ancillary data of an unknown channel,
// which cannot be read either).
void MarivueDataset::describe_quantity(MarivueRasterBand* band) {
    mv_quantity quantity{};
    if (mv_inq_quantity(id_, band->varid_, &quantity) != MV_NOERR) return;
    band->units_ = quantity.units;
    band->GDALRasterBand::SetMetadataItem("long_name", quantity.long_name);
    if (quantity.standard_name != nullptr)
        band->GDALRasterBand::SetMetadataItem("standard_name", quantity.standard_name);
}

// The orbit's start and end as the library reads them, in ISO 8601 UTC
// (words that name no time leave the time out), and GDAL's imagery items:
// the satellite and the acquisition time (the orbit's start) in GDAL's
// own layout of a time.
void MarivueDataset::add_orbit_times() {
    for (const auto& [which, name] : {std::pair{MV_ORBIT_START, "orbit_start_time"},
                                      std::pair{MV_ORBIT_END, "orbit_end_time"}}) {
        int64_t seconds = 0;
        int milliseconds = 0;
        if (mv_inq_orbit_time(id_, which, &seconds, &milliseconds) != MV_NOERR) continue;
        GDALDataset::SetMetadataItem(name, time_text(seconds, milliseconds, 'T', true).c_str());
        if (which == MV_ORBIT_START)
            GDALDataset::SetMetadataItem("ACQUISITIONDATETIME",
                                         time_text(seconds, milliseconds, ' ', false).c_str(),
                                         "IMAGERY");
    }
    char satellite[32] = "";
    if (mv_get_att_text(id_, 0, "satellite_id", satellite) == MV_NOERR)
        GDALDataset::SetMetadataItem("SATELLITEID", satellite, "IMAGERY");
}

// Mercator and linear datasets are placed on the map; polar and unmapped
// ones get neither a transform nor ground control points.
void MarivueDataset::add_geolocation() {
    mv_geolocation geo{};
    const int status = mv_inq_geolocation(id_, &geo);
    if (status == MV_ENOGEOLOC) return;
    if (status != MV_NOERR) {
        report(CE_Warning, CPLE_AppDefined, path_, status);
        return;
    }
    std::copy(std::begin(geo.geotransform), std::end(geo.geotransform), transform_.begin());
    has_transform_ = true;
    // The library's EPSG code first, so that readers see the code (its WKT
    // of the Mercator comes in as a PROJ string's extension), its WKT when
    // PROJ's database cannot give the code.
    srs_.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (srs_.importFromEPSG(geo.epsg) != OGRERR_NONE &&
        (geo.crs_wkt == nullptr || srs_.importFromWkt(geo.crs_wkt) != OGRERR_NONE))
        srs_.Clear();
}

CPLErr MarivueDataset::GetGeoTransform(double* transform) {
    if (!has_transform_) return GDALPamDataset::GetGeoTransform(transform);
    std::copy(transform_.begin(), transform_.end(), transform);
    return CE_None;
}

const OGRSpatialReference* MarivueDataset::GetSpatialRef() const {
    if (!has_transform_ || srs_.IsEmpty()) return GDALPamDataset::GetSpatialRef();
    return &srs_;
}

}  // namespace

extern "C" void GDALRegister_Marivue() {
    if (!GDAL_CHECK_VERSION(driver_name)) return;
    if (GDALGetDriverByName(driver_name) != nullptr) return;
    auto* driver = new GDALDriver();
    driver->SetDescription(driver_name);
    driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
    driver->SetMetadataItem(GDAL_DMD_LONGNAME, "Marivue satellite image dataset");
    driver->SetMetadataItem(GDAL_DMD_EXTENSION, "mvd");
    driver->SetMetadataItem(GDAL_DMD_SUBDATASETS, "YES");
    driver->SetMetadataItem(GDAL_DCAP_VIRTUALIO, "YES");
    driver->SetMetadataItem("MARIVUE_LIBRARY_VERSION", mv_inq_libvers());
    driver->pfnOpen = MarivueDataset::Open;
    driver->pfnIdentify = MarivueDataset::Identify;
    GetGDALDriverManager()->RegisterDriver(driver);
}
