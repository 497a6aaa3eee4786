// The sample datasets: one pass of sorvan-14 over the Gulf Stream on the
// afternoon of 8 November 1999, as an infrared and a visible scene, the
// solar zenith angle and scan time of the pass, and a cloud mask.
#ifndef MARIVUE_SAMPLES_SCENES_H
#define MARIVUE_SAMPLES_SCENES_H

#include <cstdint>
#include <string>
#include <vector>

struct SampleFile {
    std::string name;  // file name, with the .mvd extension
    std::vector<uint8_t> bytes;
};

// Every sample, in a fixed order, as file images ready to write.
std::vector<SampleFile> make_sample_files();

#endif
