// Geolocation of mercator and linear datasets. Placeholder until the
// projection formulas land: every dataset reports no geolocation.
#include "internal.h"

int mv_inq_geolocation(int id, mv_geolocation*) {
    return find_dataset(id) ? MV_ENOGEOLOC : MV_EBADID;
}

int mv_get_latitudes(int id, uint32_t, uint32_t, double*) {
    return find_dataset(id) ? MV_ENOGEOLOC : MV_EBADID;
}

int mv_get_longitudes(int id, uint32_t, uint32_t, double*) {
    return find_dataset(id) ? MV_ENOGEOLOC : MV_EBADID;
}
