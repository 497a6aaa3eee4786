// Dimensions, variables and attributes: the dataset seen as a small
// netCDF-like model. Header words come from the header that mv_open read.
#include <cstring>

#include "catalogue.h"
#include "internal.h"

namespace {

constexpr const char* dimension_names[2] = {"rows", "columns"};

// A length of -1 marks a dimension that the dataset does not have, and the callers test for it.
// Any dimid other than 0 is taken as columns, so an id from outside must be checked first.
int16_t dimension_length(const Dataset& ds, int dimid) { return dimid == 0 ? ds.rows : ds.columns; }

// Only the data variable (0) has attributes; "graphics" (1) has none.
int check_attribute_variable(int varid) {
    // No dataset is passed in, so id 1 gets this answer whether or not the dataset has a graphics
    // variable.
    if (varid == 1) return MV_EBADATT;
    if (varid != 0) return MV_EBADVARID;
    return MV_NOERR;
}

// The checks every attribute read starts with, in this order: the
// dataset, the variable, then the attribute's name in the catalogue.
int find_dataset_attribute(int id, int varid, const char* name, Dataset** ds, int* attnum) {
    *ds = find_dataset(id);
    if (*ds == nullptr) return MV_EBADID;
    const int status = check_attribute_variable(varid);
    if (status != MV_NOERR) return status;
    *attnum = find_attribute(name);
    // A negative number means that the name is not in the catalogue. Callers index the catalogue
    // with attnum straight after MV_NOERR, so it must be caught here.
    if (*attnum < 0) return MV_EBADATT;
    return MV_NOERR;
}

}  // namespace

// The id is the name's index in dimension_names, the same numbering that mv_inq_var puts in
// dimids. dimid is written on success only.
int mv_inq_dimid(int id, const char* name, int* dimid) {
    const Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    for (int d = 0; d < 2; ++d) {
        if (std::strcmp(name, dimension_names[d]) == 0) {
            // A known name whose dimension is absent ends with the same status as an unknown name.
            if (dimension_length(*ds, d) == -1) return MV_EBADDIM;
            *dimid = d;
            return MV_NOERR;
        }
    }
    return MV_EBADDIM;
}

int mv_inq_dim(int id, int dimid, char* name, int* length) {
    const Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    // The id is tested before its length: dimid 7 would otherwise pass as columns, and then index
    // dimension_names out of range.
    if ((dimid != 0 && dimid != 1) || dimension_length(*ds, dimid) == -1) return MV_EBADDIMID;
    if (name != nullptr) std::strcpy(name, dimension_names[dimid]);
    // The length is the 16-bit header word, widened to int. If it cannot be read, name has already
    // been written.
    if (length != nullptr) {
        int16_t word;
        if (header_word(*ds, dimid == 0 ? OFFSET_ROWS : OFFSET_COLUMNS, &word) != 0)
            return MV_EREADDIM;
        *length = word;
    }
    return MV_NOERR;
}

// The data variable has no fixed name: it is called by the text of the channel number in the
// header. So a name is translated to a code and compared with the stored one.
int mv_inq_varid(int id, const char* name, int* varid) {
    const Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    // Tested before the channel names, so this lookup needs no header word.
    if (std::strcmp(name, "graphics") == 0) {
        if (ds->graphics == -1) return MV_EBADVAR;
        *varid = 1;
        return MV_NOERR;
    }
    int16_t stored;
    if (header_word(*ds, OFFSET_CHANNEL_NUMBER, &stored) != 0) return MV_EREADATT;
    int16_t code;
    // A valid channel name is still refused when it is another channel's: with 4 stored, a name
    // that translates to 3 gives MV_EBADVAR. code is compared only once the translation has
    // succeeded.
    if (!enum_text_to_code(attribute_channel_number, name, &code) || code != stored)
        return MV_EBADVAR;
    *varid = 0;
    return MV_NOERR;
}

// Each output may be null and is then skipped, along with the checks needed to fill it. Outputs
// are filled in turn, so a late failure can leave earlier ones written.
int mv_inq_var(int id, int varid, char* name, int16_t* type, int* ndims, int dimids[2],
               int* natts) {
    const Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    if (varid == 1) {
        if (ds->graphics == -1) return MV_EBADVARID;
        if (name != nullptr) std::strcpy(name, "graphics");
        if (type != nullptr) *type = MV_BYTE;
        if (natts != nullptr) *natts = 0;
    } else if (varid == 0) {
        if (name != nullptr) {
            int16_t channel;
            if (header_word(*ds, OFFSET_CHANNEL_NUMBER, &channel) != 0) return MV_EREADATT;
            if (!enum_code_to_text(attribute_channel_number, channel, name)) return MV_ECHANNEL;
        }
        if (type != nullptr) {
            // Cloud data are presented as bytes, the other three kinds as floats. An unknown
            // data_id is noticed only when the type is asked for.
            switch (ds->data_id) {
            case DATA_VISIBLE:
            case DATA_INFRARED:
            case DATA_ANCILLARY: *type = MV_FLOAT; break;
            case DATA_CLOUD: *type = MV_BYTE; break;
            default: return MV_EINTERNAL;
            }
        }
        if (natts != nullptr) *natts = MV_NUM_ATTS;
    } else {
        return MV_EBADVARID;
    }
    // Both variables share one shape: rows first, then columns.
    if (ndims != nullptr) *ndims = 2;
    if (dimids != nullptr) {
        dimids[0] = 0;
        dimids[1] = 1;
    }
    return MV_NOERR;
}

int mv_inq_attname(int id, int varid, int attnum, char* name) {
    if (find_dataset(id) == nullptr) return MV_EBADID;
    if (varid == 1) return MV_EBADATTID;
    if (varid != 0) return MV_EBADVARID;
    // attnum indexes the catalogue directly, so valid numbers run from 0 to MV_NUM_ATTS - 1.
    if (attnum < 0 || attnum >= MV_NUM_ATTS) return MV_EBADATTID;
    std::strcpy(name, catalogue[attnum].name);
    return MV_NOERR;
}

int mv_inq_att(int id, int varid, const char* name, int16_t* kind, int* length) {
    Dataset* ds;
    int attnum;
    const int status = find_dataset_attribute(id, varid, name, &ds, &attnum);
    if (status != MV_NOERR) return status;
    const AttributeEntry& entry = catalogue[attnum];
    if (kind != nullptr) *kind = entry.kind;
    // The header is read only for a text attribute's length. The kind comes from the catalogue
    // alone.
    if (length != nullptr) {
        switch (entry.kind) {
        case MV_TEXT: {
            int16_t code;
            if (header_word(*ds, entry.offset, &code) != 0) return MV_EREADATT;
            char text[32];
            if (!enum_code_to_text(attnum, code, text)) return MV_EATTVALUE;
            *length = static_cast<int>(std::strlen(text));
            break;
        }
        case MV_SHORT:
        case MV_FLOAT: *length = 1; break;
        default: return MV_EINTERNAL;
        }
    }
    return MV_NOERR;
}

int mv_get_att_text(int id, int varid, const char* name, char* text) {
    Dataset* ds;
    int attnum;
    const int status = find_dataset_attribute(id, varid, name, &ds, &attnum);
    if (status != MV_NOERR) return status;
    const AttributeEntry& entry = catalogue[attnum];
    // Numbers are not converted to text. This is settled before the header is read or text is
    // touched.
    if (entry.kind != MV_TEXT) return MV_EATTTYPE;
    int16_t code;
    if (header_word(*ds, entry.offset, &code) != 0) return MV_EREADATT;
    if (!enum_code_to_text(attnum, code, text)) return MV_EATTVALUE;
    return MV_NOERR;
}

int mv_get_att_short(int id, int varid, const char* name, int16_t* value) {
    Dataset* ds;
    int attnum;
    const int status = find_dataset_attribute(id, varid, name, &ds, &attnum);
    if (status != MV_NOERR) return status;
    const AttributeEntry& entry = catalogue[attnum];
    int16_t word;
    // The word is read before the kind is judged, so an unreadable word gives MV_EREADATT even for
    // an attribute of the wrong kind.
    if (header_word(*ds, entry.offset, &word) != 0) return MV_EREADATT;
    switch (entry.kind) {
    case MV_TEXT:
    case MV_FLOAT: return MV_EATTTYPE;
    case MV_SHORT: *value = word; return MV_NOERR;
    default: return MV_EINTERNAL;
    }
}

int mv_get_att_float(int id, int varid, const char* name, float* value) {
    Dataset* ds;
    int attnum;
    const int status = find_dataset_attribute(id, varid, name, &ds, &attnum);
    if (status != MV_NOERR) return status;
    const AttributeEntry& entry = catalogue[attnum];
    int16_t word;
    if (header_word(*ds, entry.offset, &word) != 0) return MV_EREADATT;
    switch (entry.kind) {
    case MV_TEXT: return MV_EATTTYPE;
    // Every 16-bit integer is exact as a float, so a short attribute can be read either way
    // without loss.
    case MV_SHORT: *value = static_cast<float>(word); return MV_NOERR;
    // The header holds such a value as a scaled integer: a word of 1234 with a divisor of 100
    // reads as 12.34. Dividing in double keeps the fraction, and the result is then narrowed to
    // float.
    case MV_FLOAT:
        *value = static_cast<float>(static_cast<double>(word) / entry.divisor);
        return MV_NOERR;
    default: return MV_EINTERNAL;
    }
}
