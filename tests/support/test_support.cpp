/*
 * Gives tests a private directory, a temporary environment, file contents and the result of
 * running a program. A program run combines several of these: it makes its own scratch directory,
 * forks, and has the child send its output to files there. The parent waits for the child and only
 * then reads the files, so the output is complete. Cleanup rests on destructors, so the objects
 * must stay in scope while their paths or settings are in use.
 */
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "mvtest.XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own buffer.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code form reports failure without throwing, which a destructor must not do.
    fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

EnvironmentSetting::EnvironmentSetting(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer. A variable that was unset leaves
    // old_ without a value, distinct from one set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
}

EnvironmentSetting::~EnvironmentSetting() {
    if (old_)
        setenv(name_, old_->c_str(), 1);
    else
        unsetenv(name_);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

namespace {

std::string slurp_and_remove(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    unlink(path.c_str());
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::vector<char*> exec_arguments(const std::string& program,
                                  const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env) {
    ScratchDir capture;
    const std::string out_path = capture.file("out");
    const std::string err_path = capture.file("err");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv = exec_arguments(program, args);
        // putenv keeps the pointer itself, so the strings must last until execv. Only the child's
        // environment changes.
        for (const auto& setting : extra_env) putenv(const_cast<char*>(setting.c_str()));
        execv(program.c_str(), argv.data());
        // Reached only if execv fails. _exit runs no destructors, so the child does not delete the
        // capture directory the parent still needs.
        _exit(127);
    }
    ProgramRun run;
    int wait_status = 0;
    rusage usage{};
    wait4(pid, &wait_status, 0, &usage);
    run.peak_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(wait_status))
        run.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        run.status = 128 + WTERMSIG(wait_status);
    run.out = slurp_and_remove(out_path);
    run.err = slurp_and_remove(err_path);
    return run;
}

std::string built_program(const std::string& relative) {
    return std::string(MV_BINARY_DIR) + "/" + relative;
}

int open_descriptor_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the directory iterator's own descriptor
}
