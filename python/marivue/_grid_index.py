"""The index of the engine's "rows" and "columns": xarray's own pandas
index that also knows the file and the grid it came from, so that
open_mfdataset and xr.concat refuse to align scenes of two grids (which
xarray would otherwise join into a larger image of NaN-filled halves)
with an error that names both files and what differs."""
from xarray.core.indexes import PandasIndex


class GridMixError(ValueError):
    """Scenes of different grids met in one alignment or concatenation."""


class GridIndex(PandasIndex):
    __slots__ = ("path", "grid")

    def __init__(self, array, dim, coord_dtype=None, path=None, grid=None):
        super().__init__(array, dim, coord_dtype)
        self.path, self.grid = path, grid

    @classmethod
    def from_variables(cls, variables, *, options):
        options = dict(options)
        path, grid = options.pop("path", None), options.pop("grid", None)
        index = super().from_variables(variables, options=options)
        index.path, index.grid = path, grid
        return index

    def _replace(self, index, dim=None, coord_dtype=None):
        replaced = super()._replace(index, dim, coord_dtype)
        replaced.path, replaced.grid = self.path, self.grid
        return replaced

    def _refuse(self, other):
        if (isinstance(other, GridIndex) and None not in (self.grid, other.grid)
                and other.grid != self.grid):
            raise GridMixError(
                f"scenes of different grids along {self.dim!r}: {self.path} is {self.grid}, "
                f"{other.path} is {other.grid}; marivue.open_archive groups an archive by grid")

    def equals(self, other):
        return super().equals(other) and (not isinstance(other, GridIndex) or other.grid == self.grid)

    def join(self, other, how="inner"):
        self._refuse(other)
        joined = super().join(other, how)
        joined.path, joined.grid = self.path, self.grid
        return joined

    def reindex_like(self, other, method=None, tolerance=None):
        self._refuse(other)
        return super().reindex_like(other, method, tolerance)

    @classmethod
    def concat(cls, indexes, dim, positions=None):
        # Scenes never tile one another: concatenated along an image
        # dimension, they are of different grids.
        indexes = list(indexes)
        for other in indexes[1:]:
            indexes[0]._refuse(other)
        joined = super().concat(indexes, dim, positions)
        if indexes:
            joined.path, joined.grid = indexes[0].path, indexes[0].grid
        return joined
