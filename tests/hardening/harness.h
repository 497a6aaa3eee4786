// Runs of mv2cdf and mv2img on damaged datasets, in-process and as
// processes, and the checks that every such run must pass: the status is
// 0 or a documented failure with its one error line, nothing is left in
// TMPDIR or beside the output, the input is unchanged, and (in-process)
// no dataset or descriptor stays open.
#ifndef MARIVUE_HARDENING_HARNESS_H
#define MARIVUE_HARDENING_HARNESS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

enum class Program { converter, renderer };

const char* program_name(Program program);

// How a run ended: the status as the program's entry returns it (as a
// process, the low 8 bits the shell sees) and what it printed on
// standard error.
struct Outcome {
    int status = 0;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

// A place for one input: the dataset file, a directory for the output
// and an empty directory for TMPDIR.
class Sandbox {
public:
    Sandbox();
    std::string input() const { return dir_.file("in.dat"); }
    std::string output_dir() const { return dir_.file("out"); }
    std::string output(Program program) const;
    std::string temporary_dir() const { return dir_.file("tmp"); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // Writes the input and clears the output directory.
    void prepare(const std::vector<uint8_t>& bytes) const;

private:
    ScratchDir dir_;
};

// Options for the renderer that make it read everything: every graphics
// plane drawn, and the time stamp.
extern const std::vector<std::string> render_options;

// Runs the program on the sandbox's input with options, as its main does
// (command line, then the work), in this process with TMPDIR pointing
// into the sandbox, and checks that it closed every dataset and
// descriptor.
Outcome run_in_process(Program program, const Sandbox& sandbox,
                       const std::vector<std::string>& options);

// Runs the built program the same way under /usr/bin/timeout 20, with
// TMPDIR in the sandbox, and checks that it ended in time and without a
// sanitizer report. The largest resident size it reached goes to
// peak_rss_kib when given.
Outcome run_as_process(Program program, const Sandbox& sandbox,
                       const std::vector<std::string>& options, long* peak_rss_kib = nullptr);

// The checks of every run on a damaged input (gtest failures, traced by
// the caller): a documented outcome, and no trace left.
void expect_sound(Program program, const Sandbox& sandbox, const std::vector<uint8_t>& input,
                  const Outcome& outcome);

// The built program's path.
std::string program_path(Program program);

// The arguments that write output from input.
std::vector<std::string> arguments(Program program, const std::string& input,
                                   const std::string& output);

// Runs script under /bin/sh in dir with the program as "$0" and args as
// "$@", TMPDIR set as given.
ProgramRun run_shell(const std::string& dir, const std::string& script, Program program,
                     const std::vector<std::string>& args, const std::string& tmpdir);

// The message that a failure with status prints, or "" for a status that
// no dataset may cause.
std::string documented_message(Program program, int status);

#endif
