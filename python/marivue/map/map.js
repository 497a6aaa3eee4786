// The catalogue's map page: footprints and thumbnails of the items in
// items.js on a Leaflet map with a graticule, the list of scenes, filters
// by time and by box, and the attributes of the scene clicked. It works
// from the file system: no tiles, no requests. The filters are kept in
// the address's fragment (#from=...&to=...&box=w,s,e,n), so that a link
// opens the page filtered (and #select=ID with a scene's attributes shown).
(function () {
  "use strict";
  var items = window.MARIVUE_ITEMS || [];
  var map = L.map("map", {worldCopyJump: false, minZoom: 1, maxBounds: [[-90, -540], [90, 540]]});
  map.setView([0, 0], 2);  // layers can be added only to a map with a view
  var footprintStyle = {color: "#c0392b", weight: 2, fill: true, fillOpacity: 0.05};
  var selectedStyle = {color: "#f39c12", weight: 4};
  var layers = [];   // per item: {item, footprint, thumbnail, entry, start, end}
  var selected = null;

  // --- graticule: lines every 1 to 30 degrees as the zoom allows ---------
  var graticule = L.layerGroup().addTo(map);
  function drawGraticule() {
    graticule.clearLayers();
    var zoom = map.getZoom();
    var step = zoom >= 7 ? 1 : zoom >= 5 ? 2 : zoom >= 4 ? 5 : zoom >= 2 ? 10 : 30;
    var style = {color: "#7a8a99", weight: 1, opacity: 0.6, interactive: false, className: "graticule"};
    var lon, lat;
    for (lon = -540; lon <= 540; lon += step) {
      graticule.addLayer(L.polyline([[-85, lon], [85, lon]], style));
    }
    for (lat = -80; lat <= 80; lat += step) {
      graticule.addLayer(L.polyline([[lat, -540], [lat, 540]], style));
    }
    var bounds = map.getBounds();
    for (lon = Math.ceil(bounds.getWest() / step) * step; lon <= bounds.getEast(); lon += step) {
      var shown = ((lon + 540) % 360) - 180;
      graticule.addLayer(L.marker([bounds.getSouth(), lon], {interactive: false, icon: L.divIcon(
        {className: "graticule-label", html: Math.abs(shown) + (shown < 0 ? "°W" : shown > 0 ? "°E" : "°"),
         iconAnchor: [-2, 14]})}));
    }
    for (lat = Math.ceil(bounds.getSouth() / step) * step; lat <= bounds.getNorth(); lat += step) {
      graticule.addLayer(L.marker([lat, bounds.getWest()], {interactive: false, icon: L.divIcon(
        {className: "graticule-label", html: Math.abs(lat) + (lat < 0 ? "°S" : lat > 0 ? "°N" : "°"),
         iconAnchor: [-2, 12]})}));
    }
  }

  // A footprint across 180 degrees, drawn continuous past 180 east (its
  // bbox's west above its east), where its thumbnail lies too.
  function displayGeometry(item) {
    var g = item.geometry;
    if (!g || !item.bbox || item.bbox[0] <= item.bbox[2]) return g;
    var west = item.bbox[0];
    var shift = function (ring) {
      return ring.map(function (p) { return [p[0] < west - 1e-9 ? p[0] + 360 : p[0], p[1]]; });
    };
    return {type: "MultiPolygon", coordinates: g.coordinates.map(function (polygon) {
      return polygon.map(shift);
    })};
  }

  function thumbnailBounds(item) {
    var b = item.bbox;
    var east = b[2] < b[0] ? b[2] + 360 : b[2];
    return [[b[1], b[0]], [b[3], east]];
  }

  function text(value) {
    return value === null || value === undefined ? "" :
      typeof value === "object" ? JSON.stringify(value) : String(value);
  }

  function showAttributes(layer) {
    var item = layer.item;
    if (selected) {
      selected.entry.classList.remove("selected");
      if (selected.footprint) selected.footprint.setStyle(footprintStyle);
    }
    selected = layer;
    layer.entry.classList.add("selected");
    if (layer.footprint) layer.footprint.setStyle(selectedStyle).bringToFront();
    var rows = [["id", item.id], ["data", item.data]];
    Object.keys(item.properties).forEach(function (k) { rows.push([k, item.properties[k]]); });
    if (item.bbox) rows.push(["bbox", item.bbox]);
    var table = document.createElement("table");
    table.id = "attribute-table";
    rows.forEach(function (r) {
      var tr = table.insertRow();
      tr.insertCell().textContent = r[0];
      tr.insertCell().textContent = text(r[1]);
    });
    var box = document.getElementById("attributes");
    box.innerHTML = "";
    var heading = document.createElement("h2");
    heading.style.fontSize = "14px";
    heading.textContent = item.id;
    box.appendChild(heading);
    box.appendChild(table);
  }

  var list = document.getElementById("scenes");
  items.forEach(function (item) {
    var layer = {item: item, footprint: null, thumbnail: null,
                 start: Date.parse(item.properties.start_datetime || item.properties.datetime),
                 end: Date.parse(item.properties.end_datetime || item.properties.datetime)};
    if (item.geometry) {
      layer.thumbnail = L.imageOverlay(item.thumbnail, thumbnailBounds(item),
                                       {opacity: 0.9, className: "marivue-thumbnail", alt: item.id});
      layer.footprint = L.geoJSON(displayGeometry(item), {style: footprintStyle,
                                                          className: "marivue-footprint"});
      layer.footprint.on("click", function () { showAttributes(layer); });
    }
    var entry = document.createElement("li");
    entry.dataset.id = item.id;
    entry.innerHTML = "<span class='name'></span><br><span class='time'></span>";
    entry.querySelector(".name").textContent = item.id + (item.geometry ? "" : " (no footprint)");
    entry.querySelector(".time").textContent = item.properties.start_datetime + " – " +
      item.properties.end_datetime;
    entry.addEventListener("click", function () {
      showAttributes(layer);
      if (layer.footprint) map.fitBounds(layer.footprint.getBounds(), {maxZoom: 7});
    });
    list.appendChild(entry);
    layer.entry = entry;
    layers.push(layer);
  });

  // --- filters -------------------------------------------------------------
  var inputs = {};
  ["from", "to", "west", "south", "east", "north"].forEach(function (k) {
    inputs[k] = document.getElementById(k);
  });
  var boxLayer = null;

  function parseTime(value, end) {
    value = value.trim();
    if (!value) return null;
    if (/^\d{4}-\d{2}-\d{2}$/.test(value)) value += end ? "T23:59:59.999" : "T00:00:00";
    if (!/(Z|[+-]\d{2}:?\d{2})$/.test(value)) value += "Z";
    var t = Date.parse(value);
    return isNaN(t) ? null : t;
  }

  function currentBox() {
    var v = ["west", "south", "east", "north"].map(function (k) { return parseFloat(inputs[k].value); });
    return v.some(isNaN) ? null : v;
  }

  // Whether the item's bbox meets the box, both in degrees east with the
  // item's east past 180 where its bbox crosses the antimeridian.
  function meetsBox(item, box) {
    if (!item.bbox) return false;
    var b = item.bbox, west = b[0], east = b[2] < b[0] ? b[2] + 360 : b[2];
    if (b[1] > box[3] || b[3] < box[1]) return false;
    var bw = box[0], be = box[2] < box[0] ? box[2] + 360 : box[2];
    for (var k = -1; k <= 1; k++) {
      if (west <= be + 360 * k && east >= bw + 360 * k) return true;
    }
    return false;
  }

  function apply() {
    var from = parseTime(inputs.from.value, false), to = parseTime(inputs.to.value, true);
    var box = currentBox();
    var shown = 0, footprints = 0, thumbnails = 0;
    layers.forEach(function (layer) {
      var visible = (from === null || layer.end >= from) && (to === null || layer.start <= to) &&
        (box === null || meetsBox(layer.item, box));
      layer.entry.style.display = visible ? "" : "none";
      [layer.thumbnail, layer.footprint].forEach(function (l) {
        if (!l) return;
        if (visible && !map.hasLayer(l)) l.addTo(map);
        if (!visible && map.hasLayer(l)) map.removeLayer(l);
      });
      if (visible) {
        shown++;
        if (layer.footprint) { footprints++; thumbnails++; }
      }
    });
    if (boxLayer) { map.removeLayer(boxLayer); boxLayer = null; }
    if (box) {
      boxLayer = L.rectangle([[box[1], box[0]], [box[3], box[2] < box[0] ? box[2] + 360 : box[2]]],
                             {color: "#2471a3", weight: 2, dashArray: "6 4", fill: false,
                              interactive: false}).addTo(map);
    }
    document.getElementById("count").textContent = shown + " of " + layers.length + " scenes shown";
    document.body.dataset.shown = shown;
    document.body.dataset.footprints = footprints;
    document.body.dataset.thumbnails = thumbnails;
    var hash = [];
    if (inputs.from.value.trim()) hash.push("from=" + encodeURIComponent(inputs.from.value.trim()));
    if (inputs.to.value.trim()) hash.push("to=" + encodeURIComponent(inputs.to.value.trim()));
    if (box) hash.push("box=" + box.join(","));
    if (history.replaceState) history.replaceState(null, "", hash.length ? "#" + hash.join("&") : "#");
  }

  var selectFirst = null;
  function readHash() {
    location.hash.replace(/^#/, "").split("&").forEach(function (part) {
      var kv = part.split("="), value = decodeURIComponent(kv[1] || "");
      if (kv[0] === "from" || kv[0] === "to") inputs[kv[0]].value = value;
      if (kv[0] === "select") selectFirst = value;
      if (kv[0] === "box") {
        var v = value.split(",");
        ["west", "south", "east", "north"].forEach(function (k, i) { inputs[k].value = v[i] || ""; });
      }
    });
  }

  Object.keys(inputs).forEach(function (k) { inputs[k].addEventListener("input", apply); });
  document.getElementById("clear").addEventListener("click", function () {
    Object.keys(inputs).forEach(function (k) { inputs[k].value = ""; });
    apply();
  });

  // A box drawn with the mouse after "Draw a box".
  var drawing = false, corner = null, sketch = null;
  document.getElementById("draw").addEventListener("click", function () {
    drawing = true;
    map.dragging.disable();
    document.getElementById("map").classList.add("drawing");
  });
  map.on("mousedown", function (e) {
    if (!drawing) return;
    corner = e.latlng;
    sketch = L.rectangle([corner, corner], {color: "#2471a3", weight: 1, fill: false}).addTo(map);
  });
  map.on("mousemove", function (e) { if (sketch) sketch.setBounds([corner, e.latlng]); });
  map.on("mouseup", function (e) {
    if (!sketch) return;
    var b = L.latLngBounds(corner, e.latlng);
    map.removeLayer(sketch);
    sketch = null;
    drawing = false;
    map.dragging.enable();
    document.getElementById("map").classList.remove("drawing");
    var round = function (v) { return Math.round(v * 1000) / 1000; };
    var west = ((b.getWest() + 540) % 360) - 180, east = ((b.getEast() + 540) % 360) - 180;
    inputs.west.value = round(west);
    inputs.east.value = round(east);
    inputs.south.value = round(b.getSouth());
    inputs.north.value = round(b.getNorth());
    apply();
  });

  // --- start: the filters of the address, the map fitted to what they show
  readHash();
  apply();
  var placed = layers.filter(function (l) { return l.footprint && map.hasLayer(l.footprint); });
  if (placed.length) {
    var all = L.latLngBounds([]);
    placed.forEach(function (l) { all.extend(l.footprint.getBounds()); });
    map.fitBounds(all.pad(0.15), {animate: false});
  }
  map.on("zoomend moveend", drawGraticule);
  drawGraticule();
  layers.forEach(function (l) { if (l.item.id === selectFirst) showAttributes(l); });
  document.body.dataset.ready = "1";
}());
