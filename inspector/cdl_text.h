// Text in the notation of the netCDF header listing (CDL), as ncdump -h
// prints it, so that mvinfo output reads like and diffs against it.
#ifndef MARIVUE_CDL_TEXT_H
#define MARIVUE_CDL_TEXT_H

#include <string>
#include <string_view>

// A float as ncdump prints a float attribute: seven significant digits,
// trailing zeros of the mantissa dropped but the point kept, then "f"
// ("30.f", "12.34f", "-3.4e+38f", "1.e+07f"; "NaNf", "Infinityf").
std::string cdl_float(float value);

// A name with the characters that the notation reserves escaped by a
// backslash, a leading digit included ("a b" gives "a\ b", "9a" "\9a");
// control characters become "\%XX".
std::string cdl_name(std::string_view name);

// A text as a quoted string, with quotes, backslashes and control
// characters escaped.
std::string cdl_string(std::string_view text);

// The name a listing gives a file: the last component of the path
// without its last extension ("dir/scene.mvd" gives "scene"), escaped.
std::string cdl_dataset_name(std::string_view path);

#endif
