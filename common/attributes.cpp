/*
 * Looks an attribute up in two steps, number to name and then name to kind, and lets the kind pick
 * the getter and the one value field that is filled.
 */
#include "attributes.h"

#include "marivue.h"

namespace {

// Room to spare over the longest name (23 characters) and text.
constexpr std::size_t text_bytes = 64;

}  // namespace

int read_attribute(int dataset, int varid, int number, Attribute& attribute, std::string& context) {
    char name[text_bytes] = {};
    int status = mv_inq_attname(dataset, varid, number, name);
    if (status != MV_NOERR) {
        context = "attribute " + std::to_string(number);
        return status;
    }
    attribute.name = name;
    // Set ahead of the calls below, so a failure in any of them is already labelled; it stays set
    // on success too.
    context = attribute.name;
    status = mv_inq_att(dataset, varid, name, &attribute.kind, nullptr);
    if (status != MV_NOERR) return status;
    switch (attribute.kind) {
    case MV_TEXT: {
        char text[text_bytes] = {};
        attribute.text =
            mv_get_att_text(dataset, varid, name, text) == MV_NOERR ? text : "undefined";
        return MV_NOERR;
    }
    case MV_SHORT: return mv_get_att_short(dataset, varid, name, &attribute.short_value);
    case MV_FLOAT: return mv_get_att_float(dataset, varid, name, &attribute.float_value);
    // Still a success, with only name and kind filled in; the converter's copy_attributes skips
    // such an attribute.
    default: return MV_NOERR;
    }
}
