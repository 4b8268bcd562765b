"""A small HTTP server for the picture fetch tests, on 127.0.0.1 and a port the system picks.

Usage: picture_server.py PORT_FILE LOG_FILE. Writes its port to PORT_FILE once it listens and
appends the path of every request it receives to LOG_FILE, one a line.

Paths:
  /pic.png             a PNG (the bytes of picture_bytes())
  /rN                  a redirect to /r(N-1); /r0 is the PNG
  /missing             404
  /exact               exactly 20 MiB, with Content-Length
  /over                20 MiB + 1 byte, with Content-Length
  /over-unannounced    20 MiB + 1 byte, without Content-Length (ended by closing)
  /to-zero             a redirect to http://0.0.0.0:PORT/zero-target
"""
import http.server
import os
import sys

LIMIT = 20 * 1024 * 1024
PNG = b"\x89PNG\r\n\x1a\n"


def picture_bytes():
    return PNG + bytes(range(256)) * 4 + b"\n"


def sized(n):
    return PNG + b"\0" * (n - len(PNG))


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_body(self, body, announce=True):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if announce:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        with open(sys.argv[2], "a") as log:
            log.write(self.path + "\n")
        port = self.server.server_address[1]
        path = self.path
        if path == "/pic.png" or path == "/r0":
            self.send_body(picture_bytes())
        elif path.startswith("/r") and path[2:].isdigit():
            self.redirect("http://127.0.0.1:%d/r%d" % (port, int(path[2:]) - 1))
        elif path == "/exact":
            self.send_body(sized(LIMIT))
        elif path == "/over":
            self.send_body(sized(LIMIT + 1))
        elif path == "/over-unannounced":
            self.close_connection = True
            self.send_body(sized(LIMIT + 1), announce=False)
        elif path == "/to-zero":
            self.redirect("http://0.0.0.0:%d/zero-target" % port)
        else:
            self.send_error(404)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
