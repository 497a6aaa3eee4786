// Helpers shared by the test programs: scratch directories, file
// contents, and running the programs as a shell would.
#ifndef MARIVUE_TEST_SUPPORT_H
#define MARIVUE_TEST_SUPPORT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the directory, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

// Sets an environment variable for as long as it lives, then puts back
// what was there (or removes it again).
class EnvironmentSetting {
public:
    EnvironmentSetting(const char* name, const std::string& value);
    ~EnvironmentSetting();
    EnvironmentSetting(const EnvironmentSetting&) = delete;
    EnvironmentSetting& operator=(const EnvironmentSetting&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Gives a global setting a value for as long as it lives, then restores
// the one it had, however the test leaves the scope (an ASSERT included).
// The setting may be a plain variable or an atomic one.
template <class Setting, class Value>
class ValueSetting {
public:
    ValueSetting(Setting& setting, Value value) : setting_(setting), old_(setting) {
        setting_ = value;
    }
    ~ValueSetting() { setting_ = old_; }
    ValueSetting(const ValueSetting&) = delete;
    ValueSetting& operator=(const ValueSetting&) = delete;

private:
    Setting& setting_;
    Value old_;
};

std::vector<uint8_t> read_file(const std::string& path);
bool file_exists(const std::string& path);

struct ProgramRun {
    int status = -1;        // exit status as the shell sees it (0..255), or 128+signal
    std::string out;        // standard output
    std::string err;        // standard error
    long peak_rss_kib = 0;  // largest resident size of the program or a child it waited for
};

// The argument vector that execv takes: the program, args, then a null
// pointer; it points into the strings, which must outlive it.
std::vector<char*> exec_arguments(const std::string& program, const std::vector<std::string>& args);

// Runs program with args (not including argv[0], which is the program
// path), standard input from /dev/null; extra_env entries are NAME=value.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env = {});

// Path of a program built by this build tree, e.g. "converter/mv2cdf".
std::string built_program(const std::string& relative);

// Number of file descriptors open in this process.
int open_descriptor_count();

#endif
