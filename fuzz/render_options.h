// The command line of a fuzz_render input: its first render_option_bytes
// bytes choose mv2img's options and their values from the tables below;
// the rest of the input is the dataset. make_corpus writes seeds with it.
#ifndef MARIVUE_FUZZ_RENDER_OPTIONS_H
#define MARIVUE_FUZZ_RENDER_OPTIONS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::size_t render_option_bytes = 6;

// Byte 0: flags.
enum : uint8_t {
    opt_fahrenheit = 1 << 0,  // -f
    opt_invert = 1 << 1,      // -i
    opt_stamp = 1 << 2,       // -s
    opt_utc = 1 << 3,         // -u
    opt_minimum = 1 << 4,     // -l numbers[byte 1 & 15]
    opt_maximum = 1 << 5,     // -h numbers[byte 1 >> 4]
    opt_tick = 1 << 6,        // -t intervals[byte 2 & 15]
    opt_map = 1 << 7,         // -m maps[(byte 2 >> 4) & 3]
};
// Byte 2, high bits: -c with byte 4 as its value, -d with (byte 5 & 31) - 1.
enum : uint8_t { opt_colours = 1 << 6, opt_decimals = 1 << 7 };
// Byte 3: two bits per graphics plane p (1 to 4) at bit 2(p - 1).
enum : uint8_t { plane_none = 0, plane_dyn = 1, plane_rgb = 2, plane_both = 3 };
// Byte 5, bits 5 to 7: i > 0 gives -b rgbs[i]; plane p's colour is
// rgbs[(i + p) % 8].

inline constexpr std::array<const char*, 16> render_numbers = {
    "0",    "4",     "-5",     "20",  "255", "39.2", "0.5",  "86",
    "1e30", "-1e30", "3.4e38", "nan", "inf", "abc",  "-999", "90"};
inline constexpr std::array<const char*, 16> render_intervals = {
    "2",  "16",  "5", "0.1",   "1e-3", "1e38", "100000", "0",
    "-2", "abc", "3", "1e-30", "0.25", "7",    "1e39",   "nan"};
inline constexpr std::array<const char*, 4> render_maps = {"black-white", "hsl256", "prism",
                                                           "Prism"};
inline constexpr std::array<const char*, 8> render_rgbs = {
    "255,0,0", "0,255,0", "0,0,255", "255", "-1,300,7", "", "x,1", "2147483647,-2147483648,9"};

// argv for mv2img (argv[0] included) from the option bytes, writing the
// image to output and reading input.
inline std::vector<std::string> render_command_line(const uint8_t* options,
                                                    const std::string& input,
                                                    const std::string& output) {
    std::vector<std::string> args{"mv2img"};
    const uint8_t flags = options[0];
    if (flags & opt_fahrenheit) args.push_back("-f");
    if (flags & opt_invert) args.push_back("-i");
    if (flags & opt_stamp) args.push_back("-s");
    if (flags & opt_utc) args.push_back("-u");
    if (flags & opt_minimum) args.insert(args.end(), {"-l", render_numbers[options[1] & 15]});
    if (flags & opt_maximum) args.insert(args.end(), {"-h", render_numbers[options[1] >> 4]});
    if (flags & opt_tick) args.insert(args.end(), {"-t", render_intervals[options[2] & 15]});
    if (flags & opt_map) args.insert(args.end(), {"-m", render_maps[(options[2] >> 4) & 3]});
    if (options[2] & opt_colours) args.insert(args.end(), {"-c", std::to_string(options[4])});
    if (options[2] & opt_decimals)
        args.insert(args.end(), {"-d", std::to_string((options[5] & 31) - 1)});
    const int rgb = options[5] >> 5;
    if (rgb != 0) args.insert(args.end(), {"-b", render_rgbs[static_cast<std::size_t>(rgb)]});
    for (int p = 1; p <= 4; ++p) {
        const int plane = (options[3] >> (2 * (p - 1))) & 3;
        const std::string option = "-" + std::to_string(p);
        if (plane & plane_dyn) args.insert(args.end(), {option, "dyn"});
        if (plane & plane_rgb)
            args.insert(args.end(), {option, render_rgbs[static_cast<std::size_t>((rgb + p) % 8)]});
    }
    args.insert(args.end(), {"-o", output, input});
    return args;
}

#endif
