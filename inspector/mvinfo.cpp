// mvinfo input: prints a Marivue dataset's header listing.
#include "inspector.h"

int main(int argc, char* argv[]) {
    InspectorSettings settings;
    const int status = parse_inspector_arguments(argc, argv, settings);
    if (status != INSPECTOR_OK) return status;
    return inspect_dataset(settings);
}
