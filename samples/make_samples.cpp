// make_samples directory: writes the sample datasets into the directory.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "dataset_writer.h"
#include "scenes.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fputs("usage: make_samples directory\n", stderr);
        return 1;
    }
    const std::string directory = argv[1];
    std::vector<SampleFile> files;
    try {
        files = make_sample_files();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_samples: %s\n", failure.what());
        return 1;
    }
    for (const SampleFile& file : files) {
        const std::string path = directory + "/" + file.name;
        if (!write_file(path, file.bytes)) {
            std::fprintf(stderr, "make_samples: %s: cannot write file\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
