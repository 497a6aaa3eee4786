// The GDAL driver of Marivue datasets, read-only, over the library's public
// interface. A GDAL dataset holds one library dataset open from Open to its
// destruction; every block, and every full-resolution read into a buffer
// of the band's type, is one window read of the library. Band 1 is
// the data variable (calibrated Float32, or Byte for cloud data), band 2
// the graphics byte of visible and infrared datasets. The 57 header
// attributes are the dataset's metadata, under their own names.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cpl_error.h"
#include "cpl_string.h"
#include "cpl_vsi.h"
#include "gdal_pam.h"
#include "gdal_priv.h"
#include "ogr_spatialref.h"

#include "marivue.h"
#include "marivue_gdal.h"

namespace {

constexpr const char* driver_name = "Marivue";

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

// An instant as ISO 8601 in UTC, to the millisecond: the civil date of a
// count of days since 1970 in the Gregorian calendar, for any year (the
// count taken from 1 March of year 0, so that a leap day ends a year).
std::string iso_time(int64_t seconds, int milliseconds) {
    const int64_t day_seconds = 86400;
    int64_t days = seconds / day_seconds;
    int64_t second_of_day = seconds % day_seconds;
    if (second_of_day < 0) second_of_day += day_seconds, --days;
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    const int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    const int64_t year = year_of_era + era * 400 + (month <= 2);
    return CPLSPrintf("%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03dZ",
                      static_cast<long long>(year), static_cast<long long>(month),
                      static_cast<long long>(day), static_cast<long long>(second_of_day / 3600),
                      static_cast<long long>(second_of_day / 60 % 60),
                      static_cast<long long>(second_of_day % 60), milliseconds);
}

class MarivueDataset;

class MarivueRasterBand final : public GDALPamRasterBand {
public:
    MarivueRasterBand(MarivueDataset* dataset, int band, int varid, GDALDataType type);
    CPLErr IReadBlock(int block_x, int block_y, void* image) override;
    CPLErr IRasterIO(GDALRWFlag flag, int x, int y, int width, int height, void* buffer,
                     int buffer_width, int buffer_height, GDALDataType buffer_type,
                     GSpacing pixel_space, GSpacing line_space,
                     GDALRasterIOExtraArg* extra) override;
    double GetNoDataValue(int* success = nullptr) override;
    const char* GetUnitType() override { return units_.c_str(); }

private:
    friend class MarivueDataset;
    CPLErr read_window(int x, int y, int width, int height, void* out);
    int varid_;
    bool has_nodata_ = false;
    std::string units_;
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
    void add_attributes();
    void describe_quantity(MarivueRasterBand* band);
    void add_orbit_times();
    void add_geolocation();

    int id_ = -1;
    std::string path_;
    bool has_transform_ = false;
    std::array<double, 6> transform_{0, 1, 0, 0, 0, 1};
    OGRSpatialReference srs_;
};

// Errors name the file and give the library's reason.
void report(CPLErr level, CPLErrorNum number, const std::string& path, int status) {
    CPLError(level, number, "%s: %s", path.c_str(), mv_strerror(status));
}

MarivueRasterBand::MarivueRasterBand(MarivueDataset* dataset, int band, int varid,
                                     GDALDataType type)
    : varid_(varid) {
    poDS = dataset;
    nBand = band;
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

// One window of the band, read by the library into a buffer of the band's
// type, row-major and packed.
CPLErr MarivueRasterBand::read_window(int x, int y, int width, int height, void* out) {
    auto* dataset = static_cast<MarivueDataset*>(poDS);
    const uint32_t start[2] = {static_cast<uint32_t>(y), static_cast<uint32_t>(x)};
    const uint32_t count[2] = {static_cast<uint32_t>(height), static_cast<uint32_t>(width)};
    const int status =
        eDataType == GDT_Float32
            ? mv_get_vara_float(dataset->id_, varid_, start, count, static_cast<float*>(out))
            : mv_get_vara_uchar(dataset->id_, varid_, start, count, static_cast<unsigned char*>(out));
    if (status == MV_NOERR) return CE_None;
    report(CE_Failure, CPLE_FileIO, dataset->path_, status);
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
                                        buffer_height, buffer_type, pixel_space, line_space,
                                        extra);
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

Sizes sizes_of(GDALOpenInfo* info) {
    // The library opens files by their path: no virtual file systems.
    if (info->fpL == nullptr || info->nHeaderBytes == 0 ||
        STARTS_WITH_CI(info->pszFilename, "/vsi"))
        return {};
    mv_identification found{};
    if (mv_identify(info->pabyHeader, static_cast<std::size_t>(info->nHeaderBytes), &found) !=
        MV_NOERR)
        return {};
    VSIStatBufL status;
    if (VSIStatL(info->pszFilename, &status) != 0 || status.st_size < 0) return {};
    return {static_cast<uint64_t>(status.st_size), found.least_size};
}

int MarivueDataset::Identify(GDALOpenInfo* info) {
    const Sizes sizes = sizes_of(info);
    return sizes.least != 0 && sizes.file >= sizes.least;
}

GDALDataset* MarivueDataset::Open(GDALOpenInfo* info) {
    // A header that holds together in a file too short for its image is a
    // damaged dataset: it is not identified as one, but opened by name it
    // gets the reason rather than GDAL's "not recognized".
    const Sizes sizes = sizes_of(info);
    if (sizes.least == 0) return nullptr;
    if (sizes.file < sizes.least) {
        CPLError(CE_Failure, CPLE_OpenFailed,
                 "%s: %s: the file holds %llu bytes, its image needs at least %llu",
                 info->pszFilename, mv_strerror(MV_EREADDATA),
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
    dataset->path_ = info->pszFilename;
    const int status = mv_open(info->pszFilename, MV_READ, &dataset->id_);
    if (status != MV_NOERR) {
        report(CE_Failure, CPLE_OpenFailed, dataset->path_, status);
        dataset->id_ = -1;
        return nullptr;
    }
    if (!dataset->describe()) return nullptr;
    dataset->SetDescription(info->pszFilename);
    dataset->TryLoadXML();
    dataset->oOvManager.Initialize(dataset.get(), info->pszFilename);
    return dataset.release();
}

// Size, bands and metadata; false after an error has been reported. The
// metadata go in through the base classes' setters, which leave the
// auxiliary .aux.xml file alone: they come from the file itself.
bool MarivueDataset::describe() {
    int rows = 0, columns = 0;
    int status = mv_inq_dim(id_, 0, nullptr, &rows);
    if (status == MV_NOERR) status = mv_inq_dim(id_, 1, nullptr, &columns);
    if (status == MV_NOERR && (rows <= 0 || columns <= 0)) status = MV_EDIMSIZE;
    int16_t type = 0;
    if (status == MV_NOERR) status = mv_inq_var(id_, 0, nullptr, &type, nullptr, nullptr, nullptr);
    if (status != MV_NOERR) {
        report(CE_Failure, CPLE_OpenFailed, path_, status);
        return false;
    }
    nRasterXSize = columns;
    nRasterYSize = rows;

    // A channel number without a name leaves the data readable (the
    // calibration of visible and infrared data does not depend on it).
    char name[32] = "";
    status = mv_inq_var(id_, 0, name, nullptr, nullptr, nullptr, nullptr);
    if (status != MV_NOERR) report(CE_Warning, CPLE_AppDefined, path_, status);

    auto data = std::make_unique<MarivueRasterBand>(this, 1, 0,
                                                    type == MV_BYTE ? GDT_Byte : GDT_Float32);
    data->has_nodata_ = type == MV_FLOAT;
    data->GDALMajorObject::SetDescription(name);

    describe_quantity(data.get());
    SetBand(1, data.release());

    int graphics_id = -1;
    if (mv_inq_varid(id_, "graphics", &graphics_id) == MV_NOERR) {
        auto graphics = std::make_unique<MarivueRasterBand>(this, 2, graphics_id, GDT_Byte);
        graphics->GDALMajorObject::SetDescription("graphics");
        describe_quantity(graphics.get());
        graphics->GDALRasterBand::SetMetadataItem("flag_masks", "1,2,4,8");
        graphics->GDALRasterBand::SetMetadataItem(
            "flag_meanings", "graphics_plane_1 graphics_plane_2 graphics_plane_3 graphics_plane_4");
        for (int plane = 1; plane <= 4; ++plane)
            graphics->GDALRasterBand::SetMetadataItem(
                CPLSPrintf("graphics_plane_%d", plane),
                CPLSPrintf("bit %d (value %d): set where plane %d covers the pixel", plane - 1,
                           1 << (plane - 1), plane));
        SetBand(2, graphics.release());
    }

    add_attributes();
    add_orbit_times();
    add_geolocation();
    GDALDataset::SetMetadataItem(GDALMD_AREA_OR_POINT, GDALMD_AOP_AREA);
    return true;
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

// The orbit's start and end as the library reads them; words that name no
// time leave the time out.
void MarivueDataset::add_orbit_times() {
    for (const auto& [which, name] : {std::pair{MV_ORBIT_START, "orbit_start_time"},
                                      std::pair{MV_ORBIT_END, "orbit_end_time"}}) {
        int64_t seconds = 0;
        int milliseconds = 0;
        if (mv_inq_orbit_time(id_, which, &seconds, &milliseconds) == MV_NOERR)
            GDALDataset::SetMetadataItem(name, iso_time(seconds, milliseconds).c_str());
    }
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
    driver->SetMetadataItem("MARIVUE_LIBRARY_VERSION", mv_inq_libvers());
    driver->pfnOpen = MarivueDataset::Open;
    driver->pfnIdentify = MarivueDataset::Identify;
    GetGDALDriverManager()->RegisterDriver(driver);
}
