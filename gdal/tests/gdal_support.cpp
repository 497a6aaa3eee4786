/*
 * Sets up GDAL once per process, opens datasets through it and collects its errors. Looking up the
 * driver or opening a path registers the drivers first, so callers need no setup of their own. An
 * ErrorLog receives messages from its construction until its destruction.
 */
#include "gdal_support.h"

#include <mutex>

#include "marivue.h"
#include "marivue_gdal.h"

void register_drivers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // No plugin from GDAL_DRIVER_PATH: the driver under test is this one.
        CPLSetConfigOption("GDAL_DRIVER_PATH", "disable");
        // Without this GDAL could leave .aux.xml files beside the datasets, which later opens
        // would read.
        CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
        GDALAllRegister();
        GDALRegister_Marivue();
    });
}

GDALDriver* marivue_driver() {
    register_drivers();
    return GetGDALDriverManager()->GetDriverByName("Marivue");
}

DatasetPtr open_dataset(const std::string& path) {
    register_drivers();
    return DatasetPtr(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
}

// GDAL keeps a stack of handlers for each thread, so logs must end on their own thread and in
// reverse order of creation.
ErrorLog::ErrorLog() { CPLPushErrorHandlerEx(handle, this); }
ErrorLog::~ErrorLog() { CPLPopErrorHandler(); }

void CPL_STDCALL ErrorLog::handle(CPLErr level, CPLErrorNum, const char* message) {
    auto* log = static_cast<ErrorLog*>(CPLGetErrorHandlerUserData());
    if (level == CE_Failure || level == CE_Warning || level == CE_Fatal)
        log->entries_.push_back({level, message});
}

std::string ErrorLog::text() const {
    std::string text;
    for (const Entry& entry : entries_) text += entry.message + "\n";
    return text;
}

std::vector<std::string> library_messages() {
    std::vector<std::string> messages;
    for (int code = 1; code <= MV_LAST_ERROR; ++code) messages.push_back(mv_strerror(code));
    return messages;
}
