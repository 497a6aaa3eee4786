// Damaged datasets through gdalinfo and gdal_translate: every truncation
// of a small plain and a small compressed dataset, and bit flips of their
// header words and data, as the hardening tests make them for the
// programs. Every case runs in this process through GDALInfo (with
// checksums, which read every block) and GDALTranslate to GeoTIFF; a
// failure must be a GDAL error that names the file and gives the library's
// reason, and no descriptor may stay open. Without sanitizers the first
// and the last case of each distinct outcome run again through the
// gdalinfo and gdal_translate programs with the plugin, which must end the
// same way within a time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "damaged_files.h"
#include "fixtures.h"
#include "gdal_support.h"
#include "gdal_utils.h"
#include "test_support.h"

namespace {

std::vector<uint8_t> small_plain() { return encode_plain(varied(1, 2, 68)); }

std::vector<uint8_t> small_compressed() {
    DatasetDescription ds = varied(0, 3, 20);
    set_attribute(ds, "vertical_shift", 1);
    set_attribute(ds, "horizontal_shift", -2);
    return encode_compressed(ds);
}

// How a case ended: whether gdalinfo and gdal_translate succeeded (no
// failure reported), and the first failure message, with the file's path as "FILE"
// and every number as "#", so that cuts at different places compare
// equal.
struct Outcome {
    bool opened = false;
    bool info_read = false;
    bool translated = false;
    std::string message;
    bool operator==(const Outcome&) const = default;
};

std::string with_placeholder(std::string text, const std::string& path) {
    for (std::size_t at; (at = text.find(path)) != std::string::npos;)
        text.replace(at, path.size(), "FILE");
    std::string plain;
    for (const char c : text) {
        if (c < '0' || c > '9')
            plain += c;
        else if (plain.empty() || plain.back() != '#')
            plain += '#';
    }
    return plain;
}

std::size_t failures(const ErrorLog& log) {
    return static_cast<std::size_t>(
        std::count_if(log.entries().begin(), log.entries().end(),
                      [](const ErrorLog::Entry& entry) { return entry.level == CE_Failure; }));
}

// A failure must name the file; once the file was opened as a dataset,
// one of the messages must give the library's reason after its name (the
// others are GDAL's own that follow, such as a checksum not computed).
void expect_reported(const ErrorLog& log, const std::string& path, bool opened) {
    const std::vector<std::string> reasons = library_messages();
    bool reason = false, failed = false, named = false;
    for (const ErrorLog::Entry& entry : log.entries()) {
        if (entry.level != CE_Failure) continue;
        failed = true;
        named = named || entry.message.find(path) != std::string::npos;
        for (const std::string& text : reasons)
            reason = reason || entry.message.find(path + ": " + text) != std::string::npos;
    }
    if (failed) {
        EXPECT_TRUE(named) << log.text();
    }
    if (opened && failed) {
        EXPECT_TRUE(reason) << log.text();
    }
}

Outcome run_in_process(const std::string& path, const std::string& output) {
    Outcome outcome;
    ErrorLog log;
    DatasetPtr dataset = open_dataset(path);
    outcome.opened = static_cast<bool>(dataset);
    if (dataset) {
        const char* info_args[] = {"-checksum", nullptr};
        GDALInfoOptions* options = GDALInfoOptionsNew(const_cast<char**>(info_args), nullptr);
        const std::size_t before = failures(log);
        char* text = GDALInfo(dataset.get(), options);
        outcome.info_read = text != nullptr && failures(log) == before;
        CPLFree(text);
        GDALInfoOptionsFree(options);

        const char* translate_args[] = {"-of", "GTiff", nullptr};
        GDALTranslateOptions* translate =
            GDALTranslateOptionsNew(const_cast<char**>(translate_args), nullptr);
        int usage_error = 0;
        const std::size_t before_copy = failures(log);
        GDALDatasetH copy = GDALTranslate(output.c_str(), dataset.get(), translate, &usage_error);
        GDALTranslateOptionsFree(translate);
        if (copy != nullptr) GDALClose(copy);
        outcome.translated = copy != nullptr && failures(log) == before_copy;
        VSIUnlink(output.c_str());
    }
    expect_reported(log, path, outcome.opened);
    for (const ErrorLog::Entry& entry : log.entries()) {
        if (entry.level == CE_Failure) {
            outcome.message = with_placeholder(entry.message, path);
            break;
        }
    }
    return outcome;
}

#ifdef MV_GDAL_PLUGIN_DIR
// The same through the programs, with the plugin.
void expect_same_as_programs(const std::string& path, const std::string& output,
                             const Outcome& outcome) {
    const std::vector<std::string> env = {std::string("GDAL_DRIVER_PATH=") + MV_GDAL_PLUGIN_DIR,
                                          "GDAL_PAM_ENABLED=NO"};
    const ProgramRun info =
        run_program("/usr/bin/timeout", {"20", "gdalinfo", "-checksum", path}, env);
    EXPECT_EQ(info.status, outcome.opened ? 0 : 1) << info.err;
    if (!outcome.message.empty()) {
        EXPECT_NE(with_placeholder(info.err, path).find(outcome.message), std::string::npos)
            << info.err;
    }
    const ProgramRun translate = run_program(
        "/usr/bin/timeout", {"20", "gdal_translate", "-q", "-of", "GTiff", path, output}, env);
    EXPECT_EQ(translate.status, outcome.translated ? 0 : 1) << translate.err;
    VSIUnlink(output.c_str());
}
#endif

void run_table(const std::vector<DamagedFile>& cases) {
    const ScratchDir dir;
    const std::string path = dir.file("in.mvd");
    const std::string output = dir.file("out.tif");
    // The first run opens what GDAL keeps open for good (PROJ's database).
    ASSERT_TRUE(write_file(path, cases.back().bytes));
    run_in_process(path, output);
    const int descriptors = open_descriptor_count();
    struct Seen {
        Outcome outcome;
        std::size_t first, last;
    };
    std::vector<Seen> seen;
    Outcome last;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        ASSERT_TRUE(write_file(path, cases[i].bytes));
        const Outcome outcome = run_in_process(path, output);
        last = outcome;
        EXPECT_EQ(open_descriptor_count(), descriptors);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.mvd"});
        EXPECT_EQ(read_file(path), cases[i].bytes);
        const auto same = std::find_if(seen.begin(), seen.end(),
                                       [&](const Seen& s) { return s.outcome == outcome; });
        if (same == seen.end())
            seen.push_back({outcome, i, i});
        else
            same->last = i;
    }
#ifdef MV_GDAL_PLUGIN_DIR
    for (const Seen& s : seen) {
        for (const std::size_t i : {s.first, s.last}) {
            SCOPED_TRACE(cases[i].label + ", through the programs");
            ASSERT_TRUE(write_file(path, cases[i].bytes));
            expect_same_as_programs(path, output, s.outcome);
            if (s.first == s.last) break;
        }
    }
#endif
    // The whole dataset, the last case, reads and converts.
    EXPECT_TRUE(last.info_read && last.translated) << last.message;
}

TEST(GdalBadInput, EveryTruncationOfAPlainDataset) { run_table(truncations(small_plain())); }

TEST(GdalBadInput, EveryTruncationOfACompressedDataset) {
    run_table(truncations(small_compressed()));
}

TEST(GdalBadInput, BitFlipsInAPlainDataset) {
    const std::vector<uint8_t> whole = small_plain();
    std::vector<DamagedFile> cases = plain_bit_flips(whole);
    cases.push_back({"whole", whole});
    run_table(cases);
}

TEST(GdalBadInput, BitFlipsInACompressedDataset) {
    const std::vector<uint8_t> whole = small_compressed();
    std::vector<DamagedFile> cases = compressed_bit_flips(whole);
    cases.push_back({"whole", whole});
    run_table(cases);
}

}  // namespace
