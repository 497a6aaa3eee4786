#!/usr/bin/env python3
"""Draws a mercator or linear dataset on a map with latitude and longitude
axes: the README's picture of the bundled infrared sample.

    PYTHONPATH=build/python /usr/bin/python3 docs/make_map.py \\
        examples/gulf_stream_ir.mvd docs/gulf_stream_ir_map.png

Each pixel is drawn between its outer edges as the marivue package places
it (marivue.geolocate). Graphics plane 1 (land) is shaded and plane 2 (the
producer's 5-degree grid) drawn in black; matplotlib's own 5-degree
graticule goes over it as dashed white lines, so that the picture shows
the check that `mvinfo -g` makes: each black line lies on a dashed one.
Needs Debian's python3-matplotlib and python3-xarray.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import xarray as xr  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402
from matplotlib.ticker import FuncFormatter, MultipleLocator  # noqa: E402

import marivue  # noqa: E402

EARTH_RADIUS = 6378137.0  # the sphere of EPSG:3857


def edges(geo):
    """Latitudes of the rows' edges (north first) and longitudes of the
    columns' edges (west first), from the geotransform."""
    g = geo.geotransform
    x = g[0] + np.arange(geo.columns + 1) * g[1]
    y = g[3] + np.arange(geo.rows + 1) * g[5]
    if geo.projection == "mercator":
        return np.degrees(np.arctan(np.sinh(y / EARTH_RADIUS))), np.degrees(x / EARTH_RADIUS)
    return y, x


def degrees_label(value, positive, negative):
    return f"{abs(value):g}°{positive if value >= 0 else negative}"


def main(source="examples/gulf_stream_ir.mvd", target="docs/gulf_stream_ir_map.png"):
    geo = marivue.geolocate(source)
    with xr.open_dataset(source, engine="marivue") as opened:
        ds = opened.isel(time=0)
        name = next(var for var in ds.data_vars if ds[var].dims == ("rows", "columns") and var != "graphics")
        values = ds[name].values
        graphics = ds["graphics"].values if "graphics" in ds else np.zeros(values.shape, np.uint8)
        units = ds[name].attrs.get("units", "")
        long_name = ds[name].attrs.get("long_name", name)
        when = str(ds["time"].values.ravel()[0])[:19].replace("T", " ")
        satellite = ds[name].attrs.get("satellite_id", "")
    latitudes, longitudes = edges(geo)

    figure, axes = plt.subplots(figsize=(8, 5.6), dpi=120)
    # The colours span the sea rather than the coldest cloud tops.
    low, high = np.nanpercentile(values, [3, 99.8])
    mesh = axes.pcolormesh(longitudes, latitudes, np.ma.masked_invalid(values), cmap="turbo",
                           vmin=low, vmax=high, shading="flat")
    land = np.ma.masked_where((graphics & 1) == 0, np.ones(values.shape))
    axes.pcolormesh(longitudes, latitudes, land, cmap=ListedColormap(["#c8b48c"]), shading="flat")
    grid = np.ma.masked_where((graphics & 2) == 0, np.ones(values.shape))
    axes.pcolormesh(longitudes, latitudes, grid, cmap=ListedColormap(["black"]), shading="flat")

    axes.set_xlim(geo.west, geo.east)
    axes.set_ylim(geo.south, geo.north)
    # A degree of longitude is cos(latitude) of one of latitude.
    axes.set_aspect(1 / np.cos(np.radians((geo.north + geo.south) / 2)))
    for axis in (axes.xaxis, axes.yaxis):
        axis.set_major_locator(MultipleLocator(5))
        axis.set_minor_locator(MultipleLocator(1))
    axes.xaxis.set_major_formatter(FuncFormatter(lambda v, _: degrees_label(v if v <= 180 else v - 360, "E", "W")))
    axes.yaxis.set_major_formatter(FuncFormatter(lambda v, _: degrees_label(v, "N", "S")))
    axes.grid(True, which="major", color="white", linestyle=(0, (3, 3)), linewidth=0.8)
    axes.set_xlabel("longitude")
    axes.set_ylabel("latitude")
    axes.set_title(f"{satellite} {name}, {when} UTC ({geo.projection}, EPSG:{geo.epsg})", fontsize=10)
    colorbar = figure.colorbar(mesh, ax=axes, shrink=0.85, extend="both")
    colorbar.set_label(f"{long_name} ({units.replace('degree_Celsius', '°C')})")
    figure.savefig(target, bbox_inches="tight")
    plt.close(figure)


if __name__ == "__main__":
    main(*sys.argv[1:3])
