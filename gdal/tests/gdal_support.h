// What the driver's test programs share: GDAL with this driver registered
// from the program itself (never a plugin from a folder), and GDAL's error
// messages caught while a scope lasts.
#ifndef MARIVUE_GDAL_SUPPORT_H
#define MARIVUE_GDAL_SUPPORT_H

#include <memory>
#include <string>
#include <vector>

#include "gdal_priv.h"

// Registers GDAL's built-in drivers and this one, once.
void register_drivers();

GDALDriver* marivue_driver();

struct DatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

DatasetPtr open_dataset(const std::string& path);

// GDAL's error messages of this thread (failures and warnings) while it
// lives, instead of printing them.
class ErrorLog {
public:
    ErrorLog();
    ~ErrorLog();
    ErrorLog(const ErrorLog&) = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;
    struct Entry {
        CPLErr level;
        std::string message;
    };
    const std::vector<Entry>& entries() const { return entries_; }
    std::string text() const;

private:
    static void CPL_STDCALL handle(CPLErr level, CPLErrorNum, const char* message);
    std::vector<Entry> entries_;
};

// Every message that the library's mv_strerror gives.
std::vector<std::string> library_messages();

#endif
