"""QGIS loads a dataset through GDAL as a valid raster layer, with the
header's extent and the library's coordinate system, and draws it.

    GDAL_DRIVER_PATH=build/gdal python3 gdal/tests/qgis_check.py DATASET [PNG]

Headless (offscreen Qt without a display, or under xvfb-run); with PNG it
also renders the layer into that picture. Exits 0 when every check
holds."""
import math
import os
import sys

if "DISPLAY" not in os.environ:
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from qgis.core import (QgsApplication, QgsMapRendererSequentialJob, QgsMapSettings,
                       QgsRasterLayer)
from qgis.PyQt.QtCore import QSize
from qgis.PyQt.QtGui import QColor

EARTH_RADIUS = 6378137.0


def main(path, picture=None):
    QgsApplication.setPrefixPath("/usr", True)
    app = QgsApplication([], picture is not None)
    app.initQgis()
    try:
        layer = QgsRasterLayer(path, "scene", "gdal")
        assert layer.isValid(), layer.error().summary()
        assert layer.crs().authid() == "EPSG:3857", layer.crs().authid()
        extent = layer.extent()
        # The sample's header: 80 to 60 W, 33.421875 to 45 N, Mercator.
        y = lambda latitude: EARTH_RADIUS * math.log(math.tan(math.pi / 4 + math.radians(latitude) / 2))
        wanted = (math.radians(-80) * EARTH_RADIUS, y(33.421875),
                  math.radians(-60) * EARTH_RADIUS, y(45))
        got = (extent.xMinimum(), extent.yMinimum(), extent.xMaximum(), extent.yMaximum())
        assert all(abs(a - b) < 1e-3 for a, b in zip(got, wanted)), (got, wanted)
        assert layer.bandCount() >= 1 and layer.bandName(1).endswith("avhrr_ch4"), layer.bandName(1)
        print(f"valid raster layer, {layer.width()} x {layer.height()}, {layer.crs().authid()}, "
              f"extent {extent.toString(3)}")
        if picture:
            settings = QgsMapSettings()
            settings.setLayers([layer])
            settings.setDestinationCrs(layer.crs())
            settings.setExtent(extent)
            settings.setOutputSize(QSize(layer.width() * 2, layer.height() * 2))
            settings.setBackgroundColor(QColor("white"))
            job = QgsMapRendererSequentialJob(settings)
            job.start()
            job.waitForFinished()
            assert job.renderedImage().save(picture), picture
            print(f"drawn into {picture}")
            del job, settings
        # The layer goes before QGIS does, or its teardown crashes.
        del layer
    finally:
        app.exitQgis()


if __name__ == "__main__":
    main(*sys.argv[1:3])
