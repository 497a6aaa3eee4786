// mvinfo -g: where a dataset lies on the Earth, by the dataset library's
// geolocation, and the check of that geolocation against the latitude and
// longitude lines that the producer drew in the graphics planes. Both come
// out as CDL comment lines, so that the listing stays valid CDL.
#ifndef MARIVUE_LOCATION_H
#define MARIVUE_LOCATION_H

#include <string>
#include <vector>

// Describes the location of an open dataset and checks its grid planes,
// as comment lines ending in newlines. Returns 0, or the library's code of
// a failing read with context naming what was read. A dataset that has no
// geolocation is no failure: the text says why.
int describe_location(int dataset_id, std::string& text, std::string& context);

// The listing with the location's lines put in before its closing brace.
std::string listing_with_location(const std::string& listing, const std::string& location);

// A straight line of one graphics plane: rows (or columns) first..last,
// each covered by the plane, with the rows beside them mostly clear.
struct DrawnLine {
    int first;
    int last;
};

// The lines among rows (or columns) with the given counts of the plane's
// pixels, out of `length` pixels each: runs of at most three rows at least
// three quarters covered, with the rows beside the run at most half.
std::vector<DrawnLine> find_drawn_lines(const std::vector<int>& counts, int length);

#endif
