// What makes the driver a plugin: the loader calls GDALRegister_Marivue by
// the file's name, or else the generic GDALRegisterMe; referring to the
// former here also draws the driver into the module from its archive.
#include "marivue_gdal.h"

extern "C" __attribute__((visibility("default"))) void GDALRegisterMe(void) {
    GDALRegister_Marivue();
}
