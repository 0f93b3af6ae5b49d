#!/usr/bin/env python3
"""A real HTTP/1.1 server for the HTTP client's tests, on a free loopback port.

Prints "PORT <n>" once it listens, then serves until it is terminated:
  GET  /bytes/<n>           n bytes of the test pattern, with Content-Length
  GET  /chunked/<n>/<size>  n pattern bytes in chunks of <size> bytes
  GET  /close/<n>           n pattern bytes, no length, connection closed after
  GET  /status/<code>       an empty body with that status
  GET  /request             the request line and headers as received
  POST /echo                the request body, with Content-Length
The pattern byte at offset i is i mod 251.
"""
import http.server
import re
import socketserver
import sys

BLOCK = bytes(i % 251 for i in range(251 * 4096))  # a whole number of periods


def pattern(n):
    out, left = [], n
    while left > 0:
        piece = BLOCK[: min(left, len(BLOCK))]
        out.append(piece)
        left -= len(piece)
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, pieces, length=True, chunk=None):
        if length:
            self.send_header("Content-Length", str(sum(len(p) for p in pieces)))
        elif chunk:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if chunk:
            data = b"".join(pieces)
            for i in range(0, len(data), chunk):
                part = data[i : i + chunk]
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            for p in pieces:
                self.wfile.write(p)

    def do_GET(self):
        m = re.fullmatch(r"http://[^/]*(/.*)", self.path)
        path = m.group(1) if m else self.path
        parts = path.strip("/").split("/")
        if parts[0] == "bytes" and len(parts) == 2:
            self.send_response(200)
            self.send_body(pattern(int(parts[1])))
        elif parts[0] == "chunked" and len(parts) == 3:
            self.send_response(200)
            self.send_body(pattern(int(parts[1])), length=False, chunk=int(parts[2]))
        elif parts[0] == "close" and len(parts) == 2:
            self.send_response(200)
            self.send_body(pattern(int(parts[1])), length=False)
        elif parts[0] == "status" and len(parts) == 2:
            self.send_response(int(parts[1]))
            self.send_body([b""])
        elif parts[0] == "request":
            self.send_response(200)
            self.send_body([self.requestline.encode() + b"\r\n" + bytes(self.headers)])
        else:
            self.send_response(404)
            self.send_body([b"not found\n"])

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = []
        while length > 0:
            piece = self.rfile.read(min(length, 1 << 20))
            if not piece:
                break
            body.append(piece)
            length -= len(piece)
        self.send_response(200)
        self.send_body(body or [b""])


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
