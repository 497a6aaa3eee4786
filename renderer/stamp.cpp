// The satellite time stamp: satellite, data variable and orbit start
// time, boxed in the lower-left corner of the data area.
#include <cstdio>
#include <ctime>

#include "marivue.h"
#include "renderer.h"

namespace {

// Maps only ASCII a to z, whatever the locale; all other bytes pass through unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<int64_t> orbit_start_seconds(int year, int day, int hour_minute, int second) {
    int64_t seconds = 0;
    // Words that name no time give an empty result here, which draw_stamp shows as "unknown time"
    // instead of failing the run.
    if (mv_time_from_words(year, day, hour_minute, second, 0, &seconds, nullptr) != MV_NOERR)
        return std::nullopt;
    return seconds;
}

std::string stamp_time_text(int64_t seconds, bool utc) {
    const auto when = static_cast<std::time_t>(seconds);
    std::tm fields{};
    // Where time_t is narrower than 64 bits, a value that does not fit comes back changed from the
    // round trip and is reported as unknown.
    bool converted = static_cast<int64_t>(when) == seconds;
    if (converted && utc) {
        converted = gmtime_r(&when, &fields) != nullptr;
    } else if (converted) {
        // POSIX does not require localtime_r to read the TZ setting itself, as localtime does, so
        // it is loaded first.
        tzset();
        converted = localtime_r(&when, &fields) != nullptr;
    }
    char text[80];
    const std::size_t length =
        converted ? std::strftime(text, sizeof text,
                                  utc ? "%Y/%m/%d %H:%M:%S UTC" : "%Y/%m/%d %H:%M:%S %Z", &fields)
                  : 0;
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the
    // length decides, not the buffer.
    return length > 0 ? std::string(text, length) : std::string("unknown time");
}

std::string stamp_text(const char* satellite, const char* variable, const std::string& time) {
    std::string sat;
    for (const char* p = satellite; *p; ++p) sat += upper(*p);
    std::string var;
    for (const char* p = variable; *p; ++p) var += *p == '_' ? ' ' : upper(*p);
    char text[80];
    // The stamp is cut at 79 characters, the end of the time going first.
    std::snprintf(text, sizeof text, "%s %s %s", sat.c_str(), var.c_str(), time.c_str());
    return text;
}

int draw_stamp(gdImagePtr image, gdFontPtr font, int background, int foreground, int dataset,
               int varid, bool utc, Report& report) {
    char variable[32] = "";
    int status = mv_inq_var(dataset, varid, variable, nullptr, nullptr, nullptr, nullptr);
    if (status != MV_NOERR) return fail_library(report, status, "variable 0");
    char satellite[32] = "";
    status = mv_get_att_text(dataset, varid, "satellite_id", satellite);
    if (status != MV_NOERR) return fail_library(report, status, "satellite_id");

    static constexpr const char* time_names[] = {"orbit_start_year", "orbit_start_day",
                                                 "orbit_start_hour_minute", "orbit_start_second"};
    int16_t time_fields[4] = {};
    // The names stand in the order of orbit_start_seconds' parameters, so the two must change
    // together. A missing attribute ends the run.
    for (int i = 0; i < 4; ++i) {
        status = mv_get_att_short(dataset, varid, time_names[i], &time_fields[i]);
        if (status != MV_NOERR) return fail_library(report, status, time_names[i]);
    }

    const std::optional<int64_t> start =
        orbit_start_seconds(time_fields[0], time_fields[1], time_fields[2], time_fields[3]);
    const std::string time = start ? stamp_time_text(*start, utc) : "unknown time";
    // Not const, because gdImageString takes a pointer to mutable bytes.
    std::string text = stamp_text(satellite, variable, time);

    const int length = static_cast<int>(text.size());
    const int bottom = gdImageSY(image) - 12;
    const int top = bottom - font->h;
    // One character cell is left blank at each end: 40 characters of width 6 give 42 * 6 + 11 =
    // 263, with the text starting at 17.
    const int right = (length + 2) * font->w + 11;
    // The fill comes first, since it would cover the frame and text.
    gdImageFilledRectangle(image, 11, top, right, bottom, background);
    gdImageRectangle(image, 11, top, right, bottom, foreground);
    gdImageString(image, font, font->w + 11, top, reinterpret_cast<unsigned char*>(text.data()),
                  foreground);
    return STATUS_OK;
}
