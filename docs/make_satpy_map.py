#!/usr/bin/env python3
"""The README's satpy example: both bundled samples read by the package's
satpy reader, resampled onto one latitude/longitude grid, drawn side by
side with latitude and longitude axes.

    PYTHONPATH=build/python /usr/bin/python3 docs/make_satpy_map.py \\
        examples/gulf_stream_vis.mvd examples/gulf_stream_ir.mvd docs/gulf_stream_satpy.png

The samples lie on mercator grids of different sizes; after resampling
they share the grid, as satpy's composites need. Needs Debian's
python3-satpy and python3-matplotlib.
"""
import sys
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from pyresample import create_area_def  # noqa: E402
from satpy import Scene  # noqa: E402

warnings.filterwarnings("ignore", message="You will likely lose important projection information")


def main(visible, infrared, output):
    scn = Scene(reader="marivue", filenames=[visible, infrared])
    scn.load(["1", "4"])
    area = create_area_def("gulf_stream", "EPSG:4326", area_extent=(-78, 34, -62, 44),
                           resolution=0.04)
    local = scn.resample(area, resampler="nearest", radius_of_influence=10000)

    figure, axes = plt.subplots(1, 2, figsize=(11, 3.6), constrained_layout=True)
    for ax, name, colours in zip(axes, ("1", "4"), ("gray", "inferno")):
        data = local[name]
        extent = area.area_extent
        low, high = np.nanpercentile(data.values, (1, 99))
        image = ax.imshow(data.values, cmap=colours, origin="upper", vmin=low, vmax=high,
                          extent=(extent[0], extent[2], extent[1], extent[3]))
        label = (f"channel {name}, {data.attrs['calibration'].replace('_', ' ')} "
                 f"({data.attrs['units']})")
        figure.colorbar(image, ax=ax, shrink=0.9, label=label)
        ax.set_title(f"{data.attrs['platform_name']} {data.attrs['sensor']}, "
                     f"{data.attrs['start_time']:%Y-%m-%d %H:%M} UTC")
        ax.set_xlabel("longitude (degrees east)")
        ax.set_ylabel("latitude (degrees north)")
    figure.savefig(output, dpi=90)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(f"usage: {sys.argv[0]} VISIBLE INFRARED OUTPUT.png")
    main(*sys.argv[1:])
