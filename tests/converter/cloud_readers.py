"""Prints the first values of a netCDF file's "cloud" variable as two
independent readers give them, one line per reader:

    netCDF4 uint8 0 127 128 129 255
    xarray uint8 0 127 128 129 255

Exits 77 when a reader is not installed, so that the caller can skip.
"""
import sys

try:
    import netCDF4
    import numpy
    import xarray
except ImportError as missing:
    print(f"reader not installed: {missing.name}", file=sys.stderr)
    sys.exit(77)


def show(reader, values):
    # A masked value (one taken for a fill value) shows as "--".
    values = numpy.ma.masked_array(values)
    shown = ["--" if numpy.ma.is_masked(v) else str(int(v)) for v in values]
    print(reader, values.dtype, " ".join(shown))


def main(path, count):
    with netCDF4.Dataset(path) as dataset:
        show("netCDF4", dataset["cloud"][0, :count])
    with xarray.open_dataset(path) as dataset:
        show("xarray", dataset["cloud"].values[0, :count])


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
