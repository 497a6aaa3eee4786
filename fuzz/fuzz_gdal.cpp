// Fuzz target for the GDAL driver: open the input as GDAL does (the file
// itself and each of its subdatasets by name, quoted and not, and the same
// bytes as a /vsimem/ file), walk every
// metadata domain, the spatial reference, the geotransform and each band's
// description, then read every block, the whole band into a buffer of its
// own type (the driver's direct path) and of another (GDAL's block cache),
// and a reduced view. The two full reads must agree wherever both
// succeed. Each run must leave no dataset, descriptor or file behind and
// the input unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cpl_conv.h"
#include "cpl_error.h"
#include "cpl_vsi.h"
#include "fuzz_support.h"
#include "gdal_priv.h"
#include "marivue.h"
#include "marivue_gdal.h"
#include "ogr_spatialref.h"

namespace {

// Keeps one input's reads bounded whatever size its header declares.
constexpr uint64_t max_pixels_read = 1 << 18;

void setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        CPLSetConfigOption("GDAL_DRIVER_PATH", "disable");
        CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
        CPLSetErrorHandler(CPLQuietErrorHandler);
        GDALRegister_Marivue();
        // PROJ's database, which GDAL keeps open for good once it is read.
        OGRSpatialReference srs;
        srs.importFromEPSG(3857);
        srs.importFromEPSG(4326);
    });
}

void walk_metadata(GDALMajorObject* object) {
    char** domains = object->GetMetadataDomainList();
    for (int i = 0; domains != nullptr && domains[i] != nullptr; ++i) {
        char** items = object->GetMetadata(domains[i]);
        for (int j = 0; items != nullptr && items[j] != nullptr; ++j) {
            char* key = nullptr;
            const char* value = CPLParseNameValue(items[j], &key);
            if (key == nullptr || value == nullptr) fuzz_fault("metadata item without a name");
            // (GDAL's own derived subdatasets answer by list only.)
            if (!EQUAL(domains[i], "DERIVED_SUBDATASETS") &&
                object->GetMetadataItem(key, domains[i]) == nullptr)
                fuzz_fault("metadata item lost");
            CPLFree(key);
        }
    }
    CSLDestroy(domains);
}

void read_band(GDALRasterBand* band, bool bounded) {
    band->GetDescription();
    band->GetUnitType();
    band->GetColorInterpretation();
    int has_nodata = 0;
    band->GetNoDataValue(&has_nodata);
    if (GDALColorTable* colours = band->GetColorTable()) {
        for (int i = 0; i < colours->GetColorEntryCount(); ++i) colours->GetColorEntry(i);
    }
    walk_metadata(band);
    if (!bounded) return;
    const int columns = band->GetXSize(), rows = band->GetYSize();
    const GDALDataType type = band->GetRasterDataType();
    const int value_size = GDALGetDataTypeSizeBytes(type);
    int block_x = 0, block_y = 0;
    band->GetBlockSize(&block_x, &block_y);
    if (block_x != columns || block_y < 1 || block_y > rows) fuzz_fault("blocks not whole rows");
    std::vector<unsigned char> block(std::size_t(block_x) * block_y * value_size);
    int failed_blocks = 0;
    for (int b = 0; b * block_y < rows; ++b)
        failed_blocks += band->ReadBlock(0, b, block.data()) != CE_None;

    const std::size_t pixels = std::size_t(rows) * columns;
    std::vector<unsigned char> own(pixels * value_size);
    std::vector<double> wide(pixels);
    const bool direct = band->RasterIO(GF_Read, 0, 0, columns, rows, own.data(), columns, rows,
                                       type, 0, 0, nullptr) == CE_None;
    band->FlushCache(false);
    const bool cached = band->RasterIO(GF_Read, 0, 0, columns, rows, wide.data(), columns, rows,
                                       GDT_Float64, 0, 0, nullptr) == CE_None;
    if ((direct || cached) && failed_blocks != 0) fuzz_fault("a block failed, the whole band read");
    if (direct && cached) {
        for (std::size_t i = 0; i < pixels; ++i) {
            double value = 0;
            if (type == GDT_Float32) {
                float f;
                std::memcpy(&f, &own[i * sizeof f], sizeof f);
                value = f;
            } else {
                value = own[i];
            }
            if (std::memcmp(&value, &wide[i], sizeof value) != 0) fuzz_fault("reads disagree");
        }
    }
    const int small_columns = std::max(1, columns / 3), small_rows = std::max(1, rows / 3);
    std::vector<float> small(std::size_t(small_columns) * small_rows);
    // A reduced view reads some of the blocks only: any outcome will do.
    if (band->RasterIO(GF_Read, 0, 0, columns, rows, small.data(), small_columns, small_rows,
                       GDT_Float32, 0, 0, nullptr) != CE_None)
        return;
}

void walk(const std::string& name, bool bounded, bool follow_subdatasets) {
    const char* const drivers[] = {"Marivue", nullptr};
    auto* dataset = GDALDataset::FromHandle(
        GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr));
    if (dataset == nullptr) return;
    walk_metadata(dataset);
    double transform[6];
    dataset->GetGeoTransform(transform);
    if (const OGRSpatialReference* srs = dataset->GetSpatialRef()) {
        char* wkt = nullptr;
        srs->exportToWkt(&wkt);
        CPLFree(wkt);
    }
    if (dataset->GetRasterCount() != 1) fuzz_fault("not one band");
    read_band(dataset->GetRasterBand(1), bounded);
    std::vector<std::string> subdatasets;
    for (int i = 1; follow_subdatasets; ++i) {
        const char* sub =
            dataset->GetMetadataItem(CPLSPrintf("SUBDATASET_%d_NAME", i), "SUBDATASETS");
        if (sub == nullptr) break;
        subdatasets.push_back(sub);
    }
    GDALClose(dataset);
    for (const std::string& sub : subdatasets) walk(sub, bounded, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    setup();
    const std::string path = fuzz_input_file(data, size, "dataset.mvd");
    const int descriptors = fuzz_open_descriptors();
    const bool bounded = fuzz_declared_pixels(data, size) <= max_pixels_read;
    walk(path, bounded, true);
    // By name, whether or not the file lists its subdatasets.
    walk("MARIVUE:" + path + ":graphics", bounded, false);
    walk("MARIVUE:\"" + path + "\":data", false, false);
    // The same bytes as a virtual file, read through GDAL's handle of it.
    const char* memory = "/vsimem/fuzz/dataset.mvd";
    VSILFILE* file = VSIFileFromMemBuffer(memory, const_cast<GByte*>(data), size, FALSE);
    if (file == nullptr) fuzz_fault("no virtual file");
    VSIFCloseL(file);
    walk(memory, bounded, true);
    VSIUnlink(memory);
    fuzz_check_unchanged(path, data, size);
    fuzz_check_no_trace(descriptors, {"dataset.mvd"});
    return 0;
}
