// Damaged datasets through both programs: every truncation of a small
// plain and a small compressed dataset, and single-bit flips of every bit
// of their header words and of their data. Every case runs in-process
// under the checks of harness.h; the first and the last case of each
// distinct outcome run again as processes under a time limit, which must
// end the same way, with no sanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "damaged_files.h"
#include "dataset_writer.h"
#include "harness.h"

namespace {

// Varied values and graphics, so that the compressed form mixes
// difference and absolute records and runs of several lengths.
DatasetDescription varied(int data_id, int rows, int columns) {
    DatasetDescription ds = make_dataset(data_id, rows, columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            set_pixel(ds, r, c, (r * 300 + c * c * 7) % 1500 + 1, (c / 5 + r) % 16);
    return ds;
}

// Two rows of 68 columns: the header row holds all 136 header bytes.
std::vector<uint8_t> small_plain() { return encode_plain(varied(1, 2, 68)); }

// Three rows, shifted, so that flips of the shifts start from a shift.
std::vector<uint8_t> small_compressed() {
    DatasetDescription ds = varied(0, 3, 20);
    set_attribute(ds, "vertical_shift", 1);
    set_attribute(ds, "horizontal_shift", -2);
    return encode_compressed(ds);
}

// Runs every case in-process, then the first and the last case of each
// distinct outcome as a process. Returns the in-process outcomes. The
// converter writes scaled integers for compressed datasets.
std::vector<Outcome> run_table(Program program, const std::vector<DamagedFile>& cases,
                               bool compressed) {
    SCOPED_TRACE(program_name(program));
    const std::vector<std::string> options = program == Program::renderer ? render_options
                                             : compressed ? std::vector<std::string>{"-i"}
                                                          : std::vector<std::string>{};
    const Sandbox sandbox;
    struct Seen {
        Outcome outcome;
        std::size_t first, last;
    };
    std::vector<Seen> seen;
    std::vector<Outcome> outcomes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        sandbox.prepare(cases[i].bytes);
        const Outcome outcome = run_in_process(program, sandbox, options);
        expect_sound(program, sandbox, cases[i].bytes, outcome);
        outcomes.push_back(outcome);
        const auto same = std::find_if(seen.begin(), seen.end(),
                                       [&](const Seen& s) { return s.outcome == outcome; });
        if (same == seen.end())
            seen.push_back({outcome, i, i});
        else
            same->last = i;
    }
    for (const Seen& s : seen) {
        for (const std::size_t i : {s.first, s.last}) {
            SCOPED_TRACE(cases[i].label + ", as a process");
            sandbox.prepare(cases[i].bytes);
            const Outcome run = run_as_process(program, sandbox, options);
            EXPECT_EQ(run.status, s.outcome.status & 0xFF);
            EXPECT_EQ(run.error, s.outcome.error);
            expect_sound(program, sandbox, cases[i].bytes, run);
            if (s.first == s.last) break;
        }
    }
    return outcomes;
}

// The uncut dataset, the last case, is converted and rendered.
TEST(BadInput, EveryTruncationOfAPlainDataset) {
    const std::vector<DamagedFile> cases = truncations(small_plain());
    for (Program program : {Program::converter, Program::renderer})
        EXPECT_EQ(run_table(program, cases, false).back().status, 0);
}

TEST(BadInput, EveryTruncationOfACompressedDataset) {
    const std::vector<DamagedFile> cases = truncations(small_compressed());
    for (Program program : {Program::converter, Program::renderer})
        EXPECT_EQ(run_table(program, cases, true).back().status, 0);
}

TEST(BadInput, BitFlipsInAPlainDataset) {
    const std::vector<DamagedFile> cases = plain_bit_flips(small_plain());
    for (Program program : {Program::converter, Program::renderer})
        run_table(program, cases, false);
}

TEST(BadInput, BitFlipsInACompressedDataset) {
    const std::vector<DamagedFile> cases = compressed_bit_flips(small_compressed());
    for (Program program : {Program::converter, Program::renderer}) run_table(program, cases, true);
}

}  // namespace
