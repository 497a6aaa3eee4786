#!/usr/bin/env python3
"""Opens a dataset through xarray (the marivue engine) and saves its data
variable as a PNG: on latitude and longitude when the view carries them,
else on rows and columns, north up.

    python3 scripts/demo_plot.py DATASET PNG
"""
import sys

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402
import xarray as xr  # noqa: E402


def main(dataset_path, png_path):
    ds = xr.open_dataset(dataset_path)
    name = next(n for n in ds.data_vars if n != "graphics")
    data = ds[name].isel(time=0)  # the view's one scene
    figure, axes = plt.subplots(figsize=(8, 6))
    if "latitude" in data.coords and "longitude" in data.coords:
        # The view's coordinates latitude(rows) and longitude(columns) as the axes.
        data.plot(ax=axes, x="longitude", y="latitude", cmap="turbo", robust=True)
    else:
        data.plot(ax=axes, yincrease=False, cmap="turbo", robust=True)
    attrs = data.attrs
    axes.set_title(f"{name}, {attrs.get('satellite_id', '')} {str(ds['time'].values.ravel()[0])[:16].replace('T', ' ')} UTC")
    figure.savefig(png_path, dpi=100, bbox_inches="tight")
    print(f"{png_path}: {name} {dict(data.sizes)}, mean {float(data.mean()):.2f} {attrs.get('units', '')}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: demo_plot.py DATASET PNG")
    main(sys.argv[1], sys.argv[2])
