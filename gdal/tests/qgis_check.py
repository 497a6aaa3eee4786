"""QGIS loads a dataset through GDAL as a valid raster layer, with the
header's extent and the library's coordinate system, in its default style
one grey band (the data), and draws it.

    GDAL_DRIVER_PATH=build/gdal python3 gdal/tests/qgis_check.py DATASET [PNG]

Headless (offscreen Qt without a display, or under xvfb-run); with PNG it
also renders the layer into that picture. Exits 0 when every check
holds."""
import math
import os
import shutil
import sys
import tempfile

if "DISPLAY" not in os.environ:
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from qgis.core import (QgsApplication, QgsMapRendererSequentialJob, QgsMapSettings, QgsRaster,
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
        assert layer.bandCount() == 1 and layer.bandName(1).endswith("avhrr_ch4"), layer.bandName(1)
        renderer = layer.renderer()
        assert renderer.type() == "singlebandgray", renderer.type()
        assert renderer.grayBand() == 1
        print(f"valid raster layer, {layer.width()} x {layer.height()}, {layer.crs().authid()}, "
              f"extent {extent.toString(3)}, style {renderer.type()}")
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
        # 150 layers at once, each its own file (QGIS shares a file's
        # dataset between its layers), all valid and drawn.
        with tempfile.TemporaryDirectory() as folder:
            layers = []
            for i in range(150):
                copy = os.path.join(folder, f"scene_{i:03d}.mvd")
                shutil.copyfile(path, copy)
                layers.append(QgsRasterLayer(copy, f"scene {i}", "gdal"))
            invalid = [l.name() for l in layers if not l.isValid()]
            assert not invalid, invalid
            settings = QgsMapSettings()
            settings.setLayers(layers)
            settings.setDestinationCrs(layer.crs())
            settings.setExtent(extent)
            settings.setOutputSize(QSize(200, 150))
            job = QgsMapRendererSequentialJob(settings)
            job.start()
            job.waitForFinished()
            assert not job.errors(), [e.message for e in job.errors()]
            print(f"{len(layers)} layers valid and drawn")
            # Pyramids, as "Build pyramids" makes them: external overviews.
            provider = layers[0].dataProvider()
            levels = provider.buildPyramidList([2, 4, 8])
            for level in levels:
                level.setBuild(True)
            result = provider.buildPyramids(levels, "AVERAGE", QgsRaster.PyramidsGTiff)
            assert result == "", result
            assert os.path.exists(os.path.join(folder, "scene_000.mvd.ovr"))
            print("pyramids built")
            del provider
            del job, settings, layers
        # The layer goes before QGIS does, or its teardown crashes.
        del layer
    finally:
        app.exitQgis()


if __name__ == "__main__":
    main(*sys.argv[1:3])
