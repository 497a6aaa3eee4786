// mvinfo input: prints a Marivue dataset's header listing.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "inspector.h"
#include "marivue.h"

namespace {

constexpr const char* help_text =
    "Usage: mvinfo [-g] INPUT\n"
    "Print the dimensions, variables and attributes of the Marivue dataset INPUT\n"
    "in the layout of a netCDF header listing (ncdump -h).\n"
    "\n"
    "  -g             also show where the dataset lies, and check its grid planes\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Exit status: 0 when the listing was printed, 255 for wrong arguments, 254 when\n"
    "the listing could not be written, else the dataset library's error code.\n"
    "See mvinfo(1).\n";

// --help and --version as GNU programs have them: the first one named,
// wherever it stands, answers on standard output and ends the program.
// Returns the exit status, or nothing when neither is there.
std::optional<int> answer_help_or_version(int argc, const char* const argv[]) {
    errno = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(help_text, stdout);
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("mvinfo (Marivue tools) %s\nlibmarivue %s\n", MV_VERSION_STRING,
                        mv_inq_libvers());
        } else {
            continue;
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            print_error("standard output", errno != 0 ? std::strerror(errno) : "write error");
            return INSPECTOR_OUTPUT_FAILED;
        }
        return INSPECTOR_OK;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (const std::optional<int> answered = answer_help_or_version(argc, argv)) return *answered;
    InspectorSettings settings;
    const int status = parse_inspector_arguments(argc, argv, settings);
    if (status != INSPECTOR_OK) return status;
    return inspect_dataset(settings);
}
