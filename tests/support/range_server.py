"""An HTTP server on 127.0.0.1 for the tests and benchmarks that read
datasets remotely: it serves the files of a folder, whole or by one byte
range (as GDAL's /vsicurl/ and fsspec ask), and notes each request as
(method, path, range asked for, bytes sent).

    server = RangeServer(folder)       # started on a free port
    url = server.url                   # http://127.0.0.1:PORT
    server.requests("scene.mvd"); server.clear(); server.stop()
"""
import http.server
import re
import threading
from pathlib import Path


class RangeServer(http.server.ThreadingHTTPServer):
    # GDAL asks for the ranges of a window in parallel requests, as a
    # server of files (or an object store) takes them; the default queue
    # of 5 connections would refuse most of them.
    request_queue_size = 128

    def __init__(self, folder):
        self.folder = Path(folder)
        self.log = []
        self.log_lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), RangeHandler)
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def requests(self, name):
        """The requests for the file `name` since the last clear."""
        with self.log_lock:
            return [entry for entry in self.log if entry[1] == "/" + name]

    def clear(self):
        with self.log_lock:
            self.log.clear()

    def stop(self):
        self.shutdown()
        self.server_close()


class RangeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.serve(body=False)

    def do_GET(self):
        self.serve(body=True)

    def serve(self, body):
        path = self.server.folder / self.path.lstrip("/")
        asked = self.headers.get("Range")
        if not path.is_file():
            self.reply_empty(404, asked)
            return
        size = path.stat().st_size
        start, end = 0, size - 1
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", asked or "")
        if match:
            start = int(match.group(1))
            end = min(int(match.group(2)) if match.group(2) else end, end)
            if start > end:
                self.reply_empty(416, asked, f"bytes */{size}")
                return
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        else:
            self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        sent = 0
        if body:
            with open(path, "rb") as f:
                f.seek(start)
                while sent < end - start + 1:
                    chunk = f.read(min(end - start + 1 - sent, 1 << 20))
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    sent += len(chunk)
        self.note(asked, sent)

    def reply_empty(self, status, asked, content_range=None):
        self.send_response(status)
        if content_range:
            self.send_header("Content-Range", content_range)
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.note(asked, 0)

    def note(self, asked, sent):
        with self.server.log_lock:
            self.server.log.append((self.command, self.path, asked, sent))
