// How mv2cdf and mv2img write their output file: the program writes a new
// hidden file beside the output and renames it onto the output's name
// only once everything has succeeded, so that the output appears whole or
// not at all and a failed run leaves an existing output as it was. While
// the hidden file exists, SIGINT, SIGTERM and SIGHUP remove it before the
// program ends by the signal.
#ifndef MARIVUE_STAGED_OUTPUT_H
#define MARIVUE_STAGED_OUTPUT_H

#include <string>

// True when output names an existing file that is also the input (the
// same device and inode, through any path or link), false otherwise and
// when either cannot be looked at.
bool is_same_file(const char* input, const char* output);

// As is_same_file, for an open descriptor (such as standard output) in
// place of the output path.
bool is_same_file_as_descriptor(const char* input, int fd);

// One output being written. path is what the program opens and writes:
// the hidden file, or the output itself when that exists and is not a
// regular file (a device, a FIFO), which is written directly as before.
// Destroying a StagedOutput that was not committed removes its hidden
// file.
struct StagedOutput {
    std::string path;
    std::string target;     // where the file lands: the output, links followed
    std::string temporary;  // the hidden file, or "" when writing directly
    unsigned permissions = 0;  // the hidden file's mode bits
    StagedOutput() = default;
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput();
};

// How the program opens the hidden file. It is new and empty: opening it
// with truncation (fopen's "w", O_TRUNC) would make ext4 write the whole
// file back at its close, on the run's time (its guard for files replaced
// by truncation, which this one is not).
enum class StagedCreation {
    made,            // the file exists; open it without truncating
    left_to_writer,  // the name is free; the writer creates the file there
                     // exclusively (O_EXCL), then calls apply_permissions
};

// Prepares staged for writing output: creates the hidden file in the
// directory of the output's target, with the permissions that creating
// the output would give (an existing output's, else 0666 less the umask),
// and arms the signal handlers. Returns 0, or the errno of the failure,
// with nothing created. With left_to_writer the name is made unique and
// then freed; a writer that finds it taken meanwhile fails rather than
// writes over anything.
int stage_output(const char* output, StagedOutput& staged,
                 StagedCreation creation = StagedCreation::made);

// Gives the hidden file, created by the writer, the output's permissions
// (see stage_output); 0, or the errno. Writing directly, nothing to do.
int apply_permissions(const StagedOutput& staged);

// For a writer that found the hidden file's name taken: what is there is
// not this program's, so nothing is removed; the signal handlers are
// disarmed.
void forget_output(StagedOutput& staged);

// Puts the finished file under the output's name (a rename onto the
// target). Returns 0, or the errno of the failure, after which the hidden
// file is gone and an existing output unchanged.
int commit_output(StagedOutput& staged);

// Removes the hidden file, if any, and disarms the signal handlers.
void discard_output(StagedOutput& staged);

#endif
