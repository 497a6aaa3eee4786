// mvinfo: lists a dataset's dimensions, variables and attributes in the
// layout of a netCDF header listing (ncdump -h), read through the dataset
// library's inquiry operations alone.
#ifndef MARIVUE_INSPECTOR_H
#define MARIVUE_INSPECTOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "attributes.h"

// Exit statuses of the program's own; library failures exit with the
// library's (positive) error code.
enum : int {
    INSPECTOR_OK = 0,
    INSPECTOR_WRONG_ARGUMENT_COUNT = -1,  // not exactly one argument
    INSPECTOR_OUTPUT_FAILED = -2,         // the listing could not be written
};

struct InspectorSettings {
    std::string input;
    bool locate = false;  // -g: where the dataset lies, and its grid check
};

struct DimensionInfo {
    int id = 0;
    std::string name;
    int length = 0;
};

struct VariableInfo {
    std::string name;
    int16_t type = 0;
    std::vector<int> dimension_ids;
    std::vector<Attribute> attributes;
};

struct DatasetModel {
    std::vector<DimensionInfo> dimensions;  // by increasing id
    std::vector<VariableInfo> variables;    // by increasing id
};

// Fills settings from the command line ("-g" and an input, or an input)
// and returns 0, or prints the usage line and returns
// INSPECTOR_WRONG_ARGUMENT_COUNT.
int parse_inspector_arguments(int argc, const char* const argv[], InspectorSettings& settings);

// Reads the whole model of an open dataset. Returns 0, or the library's
// code of the first failing call with context naming what was asked
// ("variable 0", "dimension 1", an attribute's name or number). A text
// attribute that cannot be read is no failure: its text is "undefined".
int read_model(int dataset_id, DatasetModel& model, std::string& context);

// The listing of a model under a dataset name, as ncdump -h lays out a
// netCDF file's header.
std::string format_listing(const std::string& dataset_name, const DatasetModel& model);

// Opens the input, prints its listing on standard output, closes it.
// Returns 0, or a library code or INSPECTOR_OUTPUT_FAILED after printing
// one error line with print_error; prints nothing on standard output
// unless it succeeds.
int inspect_dataset(const InspectorSettings& settings);

// Writes "mvinfo: context: message" and a newline to standard error: the
// program's one error line.
void print_error(const std::string& context, const char* message);

#endif
