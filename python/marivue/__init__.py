"""Marivue satellite image datasets in Python, through the marivue C library.

    import marivue
    with marivue.open("scene.mvd") as ds:
        print(ds.dimensions, ds.data_variable, ds.attributes["satellite_id"])
        window = ds.read(ds.data_variable, start=(100, 50), count=(100, 10))

and, with xarray installed, xr.open_dataset("scene.mvd", engine="marivue").
"""
from ._library import MarivueError, strerror
from ._library import path as library_path
from .dataset import Dataset, Variable, open

__version__ = "1.0.0"
BAD_VALUE = -999.0

__all__ = ["Dataset", "Variable", "MarivueError", "open", "strerror", "library_path",
           "BAD_VALUE", "__version__"]
