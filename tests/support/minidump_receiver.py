#!/usr/bin/env python3
"""A minidump receiver for the submission tests, on loopback.

Takes multipart/form-data POSTs (gzip-compressed with Content-Encoding: gzip or not), parses
them with werkzeug's form parser and stores each upload it accepts as
STORE/NNN/{fields.json,request.json,upload_file_minidump,upload_file_report}, answering 200 with
a fresh id as the body. fields.json holds the form fields; request.json the request's
Content-Encoding, each file part's filename and content type, and the id answered.

How it answers is read from the control file before each request, so that one running
receiver can change behaviour between a test's requests. Its first line says:
  ok              store the upload and answer 200 (also when the file is missing or empty)
  500             answer 500
  429 N           answer 429 with Retry-After: N
  ratelimit SPEC  answer 429 with X-Sentry-Rate-Limits: SPEC
  400             answer 400, as for an upload the server will never take
  hang            read the request, then never answer
  reset           read part of the body, then close the connection with a reset

Prints the port it listens on (--port, or one the kernel chose) as its first line of standard
output.
"""

import argparse
import gzip
import io
import json
import os
import socket
import struct
import sys
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from werkzeug.formparser import parse_form_data

FILE_PARTS = ("upload_file_minidump", "upload_file_report")


class Receiver(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, store, control, port):
        super().__init__(("127.0.0.1", port), Handler)
        self.store = store
        self.control = control
        self.lock = threading.Lock()
        self.count = 0

    def mode(self):
        try:
            with open(self.control, encoding="utf-8") as control:
                words = control.readline().split(maxsplit=1)
        except FileNotFoundError:
            words = []
        return (words[0], words[1].strip() if len(words) > 1 else "") if words else ("ok", "")

    def next_folder(self):
        """A folder to fill, hidden until finish() names it: readers see whole uploads only."""
        with self.lock:
            self.count += 1
            folder = os.path.join(self.store, ".%03d.partial" % self.count)
        os.makedirs(folder)
        return folder

    def finish(self, folder):
        os.rename(folder, os.path.join(self.store, os.path.basename(folder)[1:4]))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        sys.stderr.write("%s\n" % (format % args))

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        mode, argument = self.server.mode()
        if mode == "reset":
            self.rfile.read(min(length, 64))
            # A zero linger turns the close into a reset, as a crashed or overloaded server's
            # connection ends.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return
        body = self.rfile.read(length)
        if mode == "hang":
            self.close_connection = True
            # Holds the connection open until the client lets it go.
            while self.connection.recv(4096):
                pass
            return
        if mode == "500":
            self.answer(500, b"server error")
        elif mode == "429":
            self.answer(429, b"too many", [("Retry-After", argument)])
        elif mode == "ratelimit":
            # In lower case: header names are case-insensitive, and a client must read them so.
            self.answer(429, b"rate limited", [("x-sentry-rate-limits", argument)])
        elif mode == "400":
            self.answer(400, b"bad upload")
        else:
            self.store_upload(body)

    def store_upload(self, body):
        encoding = self.headers.get("Content-Encoding")
        if encoding == "gzip":
            try:
                body = gzip.decompress(body)
            except (OSError, EOFError) as error:
                self.answer(400, ("bad gzip: %s" % error).encode())
                return
        environ = {
            "REQUEST_METHOD": "POST",
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "wsgi.input": io.BytesIO(body),
        }
        _, form, files = parse_form_data(environ, silent=False)
        if "upload_file_report" not in files:
            self.answer(400, b"no report part")
            return
        crash_id = uuid.uuid4().hex
        folder = self.server.next_folder()
        fields = {name: form.getlist(name) for name in form.keys()}
        fields = {name: values[0] if len(values) == 1 else values for name, values in fields.items()}
        request = {"content_encoding": encoding, "id": crash_id, "files": {}}
        for name in FILE_PARTS:
            if name in files:
                part = files[name]
                request["files"][name] = {"filename": part.filename,
                                          "content_type": part.mimetype}
                part.save(os.path.join(folder, name))
        with open(os.path.join(folder, "fields.json"), "w", encoding="utf-8") as out:
            json.dump(fields, out, ensure_ascii=False)
        with open(os.path.join(folder, "request.json"), "w", encoding="utf-8") as out:
            json.dump(request, out)
        self.server.finish(folder)
        self.answer(200, crash_id.encode())


def main():
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("--store", required=True, help="where accepted uploads go")
    arguments.add_argument("--control", required=True, help="the file that says how to answer")
    arguments.add_argument("--port", type=int, default=0, help="the port (default: any free one)")
    options = arguments.parse_args()
    server = Receiver(options.store, options.control, options.port)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
