// The header attribute catalogue: every header word a dataset publishes as
// an attribute of its data variable, with its kind and its enumeration or
// divisor. Shared by the library and the dataset writer.
#ifndef MARIVUE_CATALOGUE_H
#define MARIVUE_CATALOGUE_H

#include <cstdint>

#include "marivue.h"

struct EnumValue {
    const char* text;
    int16_t code;
};

struct AttributeEntry {
    const char* name;
    int16_t offset;           // byte offset of the header word
    int16_t enum_size;        // values the lookups may reach; 0 if none
    const EnumValue* values;  // kind 1 only
    uint16_t layout_mark;     // set on eight attributes; not consulted
    int16_t divisor;          // kind 3 only
    int16_t kind;             // MV_TEXT, MV_SHORT or MV_FLOAT
};

// MV_NUM_ATTS entries in attribute-number order; catalogue.cpp holds the
// guard that the table has exactly that many.
extern const AttributeEntry catalogue[];

// Numbers of the attributes that the library looks up by itself;
// catalogue.cpp checks each against its row.
inline constexpr int attribute_channel_number = 18;

// Attribute number of an exact, case-sensitive name, or -1.
int find_attribute(const char* name);

// Copies the text of code into text (with its NUL); false if the code is
// not in the attribute's enumeration, text then untouched.
bool enum_code_to_text(int attnum, int16_t code, char* text);

// The code of text in the attribute's enumeration; false if not found.
bool enum_text_to_code(int attnum, const char* text, int16_t* code);

#endif
