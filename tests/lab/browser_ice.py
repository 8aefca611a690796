#!/usr/bin/env python3
"""Serves browser_ice.html on 127.0.0.1:PORT and writes what the page posts
to OUT, then ends: browser_ice.py PORT OUT."""
import http.server
import os
import sys

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'browser_ice.html')
port, out = int(sys.argv[1]), sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(PAGE, 'rb') as f:
            body = f.read()
        self.send_response(200)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get('Content-Length', '0'))
        data = self.rfile.read(min(length, 65536))
        with open(out + '.part', 'wb') as f:
            f.write(data)
        os.replace(out + '.part', out)
        self.send_response(204)
        self.end_headers()
        self.server.done = True

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(('127.0.0.1', port), Handler)
server.done = False
while not server.done:
    server.handle_request()
