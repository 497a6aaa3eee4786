// Registration of the Marivue driver with GDAL. GDAL's plugin loader calls
// it by name in gdal_Marivue.so, whose only exports are this function and
// GDALRegisterMe; programs that link the driver themselves call it once
// before GDALOpen.
#ifndef MARIVUE_GDAL_H
#define MARIVUE_GDAL_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) void GDALRegister_Marivue(void);

#ifdef __cplusplus
}
#endif

#endif
