// make_samples DIRECTORY: writes the sample datasets into the directory,
// creating it and its parents when they are missing.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "scenes.h"

namespace {

constexpr const char* help_text =
    "Usage: make_samples DIRECTORY\n"
    "Write the synthetic sample datasets into DIRECTORY, which is created, with\n"
    "its parents, when it does not exist. The output is the same on every run.\n"
    "\n"
    "      --help     display this help and exit\n"
    "\n"
    "Exit status: 0 when every sample was written, 1 otherwise.\n";

constexpr const char* usage_text = "usage: make_samples DIRECTORY (or --help)\n";

// When help is set, directory stays empty, so main has to test help before it uses the directory.
struct Settings {
    bool help = false;
    std::string directory;
};

// The one place that prints a failure.
int fail(const std::string& context, const std::string& message) {
    std::fprintf(stderr, "make_samples: %s: %s\n", context.c_str(), message.c_str());
    // Returning the exit status lets a caller report and leave in one statement, return fail(...).
    return 1;
}

// False for anything but one directory or --help; "--" lets a directory
// whose name starts with "-" through.
bool parse_arguments(int argc, char* argv[], Settings& settings) {
    std::vector<std::string> operands;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (options && argument == "--") {
            options = false;
        } else if (options && (argument == "--help" || argument == "-h")) {
            settings.help = true;
        } else if (options && argument.size() > 1 && argument[0] == '-') {
            // A lone "-" has size 1 and so counts as an operand, while "-x" is refused here, even
            // beside --help.
            return false;
        } else {
            operands.push_back(argument);
        }
    }
    // Help wins over the operand count: "--help a b" is accepted.
    if (settings.help) return true;
    if (operands.size() != 1) return false;
    settings.directory = operands[0];
    return true;
}

// Writes bytes to path, replacing it: 0, or the errno of the step that
// failed.
int write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Cleared so that an older errno is not taken for this failure; EIO stands in when a call
    // fails without setting one.
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return errno != 0 ? errno : EIO;
    int error = 0;
    // An empty vector may have a null data pointer, so fwrite is skipped and an empty file
    // results.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        error = errno != 0 ? errno : EIO;
    errno = 0;
    // The file is closed even after a failed write. Buffered bytes may reach the disk only now, so
    // a full disk can first show here; an earlier error is kept.
    if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    return error;
}

int make_samples(const Settings& settings) {
    std::error_code created;
    // A directory that already exists leaves the error code unset, so repeated runs go on.
    std::filesystem::create_directories(settings.directory, created);
    if (created) return fail(settings.directory, "cannot create folder: " + created.message());
    std::vector<SampleFile> files;
    try {
        // All images are built in memory before the first is written, so a failure here leaves no
        // sample half done.
        files = make_sample_files();
    } catch (const std::exception& failure) {
        return fail("samples", failure.what());
    }
    for (const SampleFile& file : files) {
        const std::string path = settings.directory + "/" + file.name;
        // The first failure ends the run; samples written before it stay in the directory.
        if (const int error = write_bytes(path, file.bytes); error != 0)
            return fail(path, std::string("cannot write file: ") + std::strerror(error));
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    Settings settings;
    if (!parse_arguments(argc, argv, settings)) {
        std::fputs(usage_text, stderr);
        return 1;
    }
    if (settings.help) {
        std::fputs(help_text, stdout);
        // The text may still sit in the buffer, so flushing is what reveals a failed write to
        // standard output.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return make_samples(settings);
}
