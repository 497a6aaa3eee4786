// How mv2cdf and mv2img write their output file: the program writes a new
// hidden file beside the output and renames it onto the output's name
// only once everything has succeeded, so that the output appears whole or
// not at all and a failed run leaves an existing output as it was.
//
// The output's folder is opened once and every later step works relative
// to that descriptor or on the hidden file's own descriptor, so that a
// long path, or a name swapped in the folder meanwhile, cannot redirect
// the write. The hidden file is never more open than the output will be:
// it is created with at most the owner's permissions and given its final
// mode, and the replaced output's owner and group, through its
// descriptor.
//
// A program's main calls install_signal_handlers; then a terminating
// signal removes the hidden file before the program ends by it. The
// conversion and rendering cores never install handlers themselves, so a
// host process that runs them keeps its own.
#ifndef MARIVUE_STAGED_OUTPUT_H
#define MARIVUE_STAGED_OUTPUT_H

#include <string>

#include <sys/types.h>

// For a program's main, before any output is staged: makes every signal
// whose default action ends the process (HUP, INT, QUIT, PIPE, ALRM, TERM,
// USR1, USR2 and the rest, real-time signals included) remove the hidden
// file of the output being written, then end the program by the same
// signal. SIGXFSZ is ignored instead, so that a write past a file-size
// limit fails with EFBIG and the run ends through its normal error path.
// A signal that the program inherited as ignored stays ignored.
void install_signal_handlers();

// True when output names an existing file that is also the input (the
// same device and inode, through any path or link), false otherwise and
// when either cannot be looked at.
bool is_same_file(const char* input, const char* output);

// As is_same_file, for an open descriptor (such as standard output) in
// place of the output path.
bool is_same_file_as_descriptor(const char* input, int fd);

// How the hidden file comes to exist.
enum class StagedCreation {
    // stage_output creates it and the program writes staged.fd.
    made,
    // A writer that opens files by name (netCDF) is given writer_path.
    // For a new output the name is left free and the writer creates the
    // file there exclusively (O_EXCL, writer_creates set), with the mode a
    // plain create gives; otherwise the file exists, empty, and the writer
    // opens it (with truncation, which finds nothing to cut). Either way
    // the program calls adopt_output once the writer has it open.
    left_to_writer,
};

// One output being written. Destroying a StagedOutput that was not
// committed removes its hidden file.
struct StagedOutput {
    int folder = -1;          // the target's folder, opened as a path
    std::string folder_path;  // that folder as reached, for messages
    std::string name;         // the target's name in folder
    std::string hidden;       // the hidden file's name in folder; "" when none
    int fd = -1;              // the file to write: the hidden file or the direct output
    // Written directly, not staged: an output naming an open descriptor
    // (/dev/stdout, /dev/fd/N ...) or an existing file that is no regular
    // file (a device, a FIFO). Such an output keeps its own open mode.
    bool direct = false;
    bool seekable = true;     // the direct output can be positioned (no pipe, no append)
    std::string writer_path;  // for left_to_writer: the name the writer opens
    bool writer_creates = false;
    bool blame_folder = false;  // after a failure: the folder, not the output, refused it
    // The input, which the rename must never replace (see guard_input).
    bool guarded = false;
    dev_t input_device = 0;
    ino_t input_inode = 0;
    // Applied once the file exists: the replaced output's mode and owner.
    bool replacing = false;
    mode_t final_mode = 0;
    uid_t owner = 0;
    gid_t group = 0;

    StagedOutput() = default;
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput();
};

// The status of commit_output when the output's name has come to name
// the input since the run began.
inline constexpr int staged_output_is_input = -1;

// Prepares staged for writing output. Symbolic links on the output are
// followed (at most 40, else ELOOP) so that the new file lands where a
// plain create would put it. An existing regular output that the user
// could not open for writing is refused with EACCES (or the system's
// reason), as a shell redirect refuses it. Returns 0, or the errno of the
// failure with nothing created; blame_folder tells whether the output's
// folder, rather than the output, is at fault (a folder that may not be
// written is never worked around by writing the output in place).
int stage_output(const char* output, StagedOutput& staged,
                 StagedCreation creation = StagedCreation::made);

// Records input's device and inode, so that commit_output refuses to
// rename over it.
void guard_input(StagedOutput& staged, const char* input);

// For left_to_writer, once the writer has the file open: takes a
// descriptor of it (checking that it is the program's new file) and gives
// it its final mode. 0, or the errno. Writing directly, nothing to do.
int adopt_output(StagedOutput& staged);

// For a writer that found the hidden file's name taken: what is there is
// not this program's, so nothing is removed.
void forget_output(StagedOutput& staged);

// Puts the finished file under the output's name (a rename onto the
// target in its folder), once the hidden name is checked to still be the
// file this program made and the target checked not to be the input.
// Returns 0, the errno of the failure, or staged_output_is_input; after a
// failure the hidden file is gone and an existing output unchanged.
int commit_output(StagedOutput& staged);

// Removes the hidden file, if any, and closes what staged holds.
void discard_output(StagedOutput& staged);

// text as it may be printed in a one-line message: unchanged when it has
// no control character, else quoted as $'...' with C escapes, so that a
// file name holding a newline cannot forge a second line.
std::string printable(const std::string& text);

#endif
