/*
 * Runs the converter or the renderer on one dataset file, either by calling their entry functions
 * inside the test process or by starting the built binary, and reduces both to a status and the
 * text on standard error. A case goes through prepare, then one of the run functions, then
 * expect_sound, which judges the outcome together with the files found in the sandbox. Both kinds
 * of run take their arguments from command_line, so their outcomes can be compared. An in-process
 * run redirects descriptor 2 of the whole test process while it lasts.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "converter.h"
#include "dataset_writer.h"
#include "marivue.h"
#include "renderer.h"

namespace fs = std::filesystem;

namespace {

// Sends standard error to a file for as long as it lives.
class ErrorCapture {
public:
    // Redirects at descriptor level, so writes that bypass stdio are caught too. The flush comes
    // first so that text buffered earlier still goes to the old target.
    explicit ErrorCapture(std::string path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~ErrorCapture() { restore(); }
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    // Ends the capture before reading, since restore flushes the last buffered text into the file.
    // The file is then removed, so call this once.
    std::string text() {
        restore();
        const std::vector<uint8_t> bytes = read_file(path_);
        unlink(path_.c_str());
        return std::string(bytes.begin(), bytes.end());
    }

private:
    void restore() {
        // -1 means already restored, which makes the destructor harmless after text().
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// The arguments after the program name.
std::vector<std::string> command_line(Program program, const Sandbox& sandbox,
                                      const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    if (program == Program::converter)
        args.insert(args.end(), {sandbox.input(), sandbox.output(program)});
    else
        args.insert(args.end(), {"-o", sandbox.output(program), sandbox.input()});
    return args;
}

// What the program's main does with argv, as far as the status.
int run_main(Program program, const std::vector<std::string>& args) {
    // argv points into the strings of args, which must outlive the calls below. The closing null
    // is not counted: for "-i", input and output argv has 5 entries and argc is 4.
    std::vector<const char*> argv{program_name(program)};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size() - 1);
    if (program == Program::converter) {
        ConverterSettings settings;
        const int status = parse_command_line(argc, argv.data(), settings);
        if (status != 0) return status;
        return convert_dataset(settings.input.c_str(), settings.output.c_str(), settings.scaled);
    }
    RenderSettings settings;
    Report report;
    int status = scan_options(argc, argv.data(), settings, report);
    if (status == STATUS_OK) status = render_dataset(settings, report);
    // Failures of the option scan and of the rendering both end here, so each prints its report
    // once.
    if (status != STATUS_OK) print_report(report);
    return status;
}

// Probes every possible id. Any answer but MV_EBADID counts as open, including the error for a
// dataset without a "rows" dimension.
int open_datasets() {
    int open = 0;
    for (int id = 0; id < MV_MAX_OPEN; ++id) {
        int dimid;
        if (mv_inq_dimid(id, "rows", &dimid) != MV_EBADID) ++open;
    }
    return open;
}

}  // namespace

const char* program_name(Program program) {
    return program == Program::converter ? "mv2cdf" : "mv2img";
}

const std::vector<std::string> render_options = {"-1",  "dyn", "-2",      "255,0,0", "-3",
                                                 "dyn", "-4",  "0,0,255", "-s"};

Sandbox::Sandbox() {
    fs::create_directory(output_dir());
    fs::create_directory(temporary_dir());
}

std::string Sandbox::output(Program program) const {
    return output_dir() + (program == Program::converter ? "/out.nc" : "/out.gif");
}

// Clearing matters because expect_sound would blame an output left by an earlier case on a later
// run that fails.
void Sandbox::prepare(const std::vector<uint8_t>& bytes) const {
    for (const auto& entry : fs::directory_iterator(output_dir())) fs::remove_all(entry.path());
    ASSERT_TRUE(write_file(input(), bytes));
}

Outcome run_in_process(Program program, const Sandbox& sandbox,
                       const std::vector<std::string>& options) {
    // Counted before the capture opens its own descriptors and compared after the block has closed
    // them, so only the program's own leaks show.
    const int descriptors = open_descriptor_count();
    Outcome outcome;
    {
        const EnvironmentSetting tmpdir("TMPDIR", sandbox.temporary_dir());
        ErrorCapture capture(sandbox.file("stderr"));
        outcome.status = run_main(program, command_line(program, sandbox, options));
        outcome.error = capture.text();
    }
    EXPECT_EQ(open_datasets(), 0) << "a dataset stays open";
    EXPECT_EQ(open_descriptor_count(), descriptors) << "a descriptor stays open";
    return outcome;
}

Outcome run_as_process(Program program, const Sandbox& sandbox,
                       const std::vector<std::string>& options, long* peak_rss_kib) {
    // The first argument is the limit in seconds for timeout, which exits with 124 when it has to
    // stop the program.
    std::vector<std::string> args = {
        "20",
        built_program(program == Program::converter ? "converter/mv2cdf" : "renderer/mv2img")};
    for (const std::string& arg : command_line(program, sandbox, options)) args.push_back(arg);
    const ProgramRun run =
        run_program("/usr/bin/timeout", args, {"TMPDIR=" + sandbox.temporary_dir()});
    EXPECT_NE(run.status, 124) << "the run did not end in 20 s";
    // The text is searched because an undefined-behavior report need not change the exit status.
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    if (peak_rss_kib != nullptr) *peak_rss_kib = run.peak_rss_kib;
    return {run.status, run.err};
}

std::string documented_message(Program program, int status) {
    if (status >= 1 && status <= MV_LAST_ERROR) return mv_strerror(status);
    // Each code is accepted in two forms, as a process exit keeps only the low 8 bits: NC_EINVAL
    // is -36 in-process and 220 from a process.
    if (program == Program::converter) {
        // Lengths that netCDF refuses: negative, or too large for its
        // classic format.
        for (int nc_status : {NC_EINVAL, NC_EVARSIZE})
            if (status == nc_status || status == (nc_status & 0xFF)) return nc_strerror(nc_status);
        return "";
    }
    if (status == STATUS_NEGATIVE_DIMENSION || status == (STATUS_NEGATIVE_DIMENSION & 0xFF))
        return "invalid dimension length";
    return "";
}

void expect_sound(Program program, const Sandbox& sandbox, const std::vector<uint8_t>& input,
                  const Outcome& outcome) {
    if (outcome.status == 0) {
        EXPECT_EQ(outcome.error, "");
    } else {
        const std::string message = documented_message(program, outcome.status);
        EXPECT_NE(message, "") << "undocumented status " << outcome.status << ": " << outcome.error;
        const std::string head = std::string(program_name(program)) + ": ";
        const std::string tail = ": " + message + "\n";
        const std::string& line = outcome.error;
        // The length test keeps head and tail from sharing characters. "mv2cdf: msg\n" starts and
        // ends correctly, but its 12 characters fall short of 8 + 6, so it fails for lack of a
        // middle part. The first newline must also be the last character, which rules out a second
        // line.
        EXPECT_TRUE(line.size() > head.size() + tail.size() && line.starts_with(head) &&
                    line.ends_with(tail) && line.find('\n') == line.size() - 1)
            << "not the one error line of status " << outcome.status << ": " << line;
    }
    EXPECT_TRUE(fs::is_empty(sandbox.temporary_dir())) << "a temporary file stays behind";
    for (const auto& entry : fs::directory_iterator(sandbox.output_dir()))
        EXPECT_EQ(entry.path().string(), sandbox.output(program)) << "a stray file stays behind";
    if (outcome.status != 0) {
        EXPECT_FALSE(fs::exists(sandbox.output(program))) << "a failed run left an output";
    }
    EXPECT_EQ(read_file(sandbox.input()), input) << "the input changed";
}

std::string program_path(Program program) {
    return built_program(program == Program::converter ? "converter/mv2cdf" : "renderer/mv2img");
}

std::vector<std::string> arguments(Program program, const std::string& input,
                                   const std::string& output) {
    if (program == Program::converter) return {input, output};
    return {"-o", output, input};
}

ProgramRun run_shell(const std::string& dir, const std::string& script, Program program,
                     const std::vector<std::string>& args, const std::string& tmpdir) {
    // The directory travels in the environment, so its name needs no quoting inside the script. If
    // cd fails, the shell exits with 99 before any line of script runs.
    std::vector<std::string> sh_args = {"-c", "cd \"$MV_DIR\" || exit 99\n" + script,
                                        program_path(program)};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    return run_program("/bin/sh", sh_args, {"MV_DIR=" + dir, "TMPDIR=" + tmpdir});
}
