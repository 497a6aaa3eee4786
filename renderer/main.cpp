// mv2img: renders one Marivue dataset as a GIF image.
#include "renderer.h"
#include "staged_output.h"

int main(int argc, char** argv) {
    install_signal_handlers();
    RenderSettings settings;
    Report report;
    int status = scan_options(argc, argv, settings, report);
    if (status == STATUS_OK) status = render_dataset(settings, report);
    if (status != STATUS_OK) print_report(report);
    return status;
}
