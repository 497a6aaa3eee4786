// The attributes of a dataset variable, read one by one by their number
// through the library's inquiry operations, whatever their kind.
#ifndef MARIVUE_COMMON_ATTRIBUTES_H
#define MARIVUE_COMMON_ATTRIBUTES_H

#include <cstdint>
#include <string>

struct Attribute {
    std::string name;
    int16_t kind = -1;         // MV_TEXT, MV_SHORT, MV_FLOAT, or a kind with no value read
    std::string text;          // MV_TEXT: "undefined" for a code without a text
    int16_t short_value = 0;   // MV_SHORT
    float float_value = 0.0f;  // MV_FLOAT
};

// Reads attribute number of variable varid: its name, its kind and the
// value of that kind. Returns 0, or the library's code with context set
// to what was asked: "attribute N" when the name cannot be had, else the
// name. A text attribute whose code has no text is no failure; its text
// is "undefined".
int read_attribute(int dataset, int varid, int number, Attribute& attribute, std::string& context);

#endif
