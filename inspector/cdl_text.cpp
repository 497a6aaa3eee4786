/*
 * Turns floats, names, strings and paths into pieces of CDL text. Names and strings are escaped by
 * different rules: names take a backslash before reserved characters, strings only before quotes
 * and backslashes, and each has its own form for control characters. Bytes from 0x80 up pass
 * through unchanged, so UTF-8 text survives.
 */
#include "cdl_text.h"

#include <cmath>
#include <cstdio>

namespace {

// Characters that stand for themselves nowhere in a name.
constexpr std::string_view reserved_in_names = " !\"#$&'()*,:;<=>?[\\]^`{|}~";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string cdl_float(float value) {
    // Handled first because printf would give "nan" or "inf", which have no point for the trimming
    // to stop at.
    if (std::isnan(value)) return "NaNf";
    if (std::isinf(value)) return value < 0 ? "-Infinityf" : "Infinityf";
    char formatted[40];
    // '#' keeps the point, so trimming zeros always stops at it.
    std::snprintf(formatted, sizeof formatted, "%#.7g", static_cast<double>(value));
    std::string text(formatted);
    // The exponent is set aside so that its own zeros stay: 1e10 prints as "1.000000e+10" and
    // becomes "1.e+10f".
    const std::size_t exponent = text.find('e');
    std::string mantissa = text.substr(0, exponent);
    while (mantissa.back() == '0') mantissa.pop_back();
    return mantissa + (exponent == std::string::npos ? "" : text.substr(exponent)) + "f";
}

std::string cdl_name(std::string_view name) {
    std::string text;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (is_control(c)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%%%02X", c);
            text += escaped;
            continue;
        }
        // A digit needs the backslash only in first place, so "a1" stays as it is.
        if ((i == 0 && c >= '0' && c <= '9') ||
            reserved_in_names.find(name[i]) != std::string_view::npos)
            text += '\\';
        text += name[i];
    }
    return text;
}

std::string cdl_string(std::string_view value) {
    std::string text = "\"";
    for (const char ch : value) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\t': text += "\\t"; break;
        default:
            if (is_control(c)) {
                char escaped[8];
                // Always three octal digits, so a digit that follows in the text cannot be read as
                // part of the escape: byte 1 before "2" gives "\0012".
                std::snprintf(escaped, sizeof escaped, "\\%03o", c);
                text += escaped;
            } else {
                text += ch;
            }
        }
    }
    return text + "\"";
}

std::string cdl_dataset_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Searched after the directories are cut off, so a dot in a folder name does not count:
    // "dir.v2/scene" gives "scene". Only the last extension goes, and "a.b.mvd" gives "a.b".
    const std::size_t dot = base.rfind('.');
    if (dot != std::string_view::npos) base = base.substr(0, dot);
    return cdl_name(base);
}
