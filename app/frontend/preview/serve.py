#!/usr/bin/env python3
"""Serves the page with the preview backend in front of its scripts, on the loopback only.

    app/frontend/preview/serve.py [port]      (default 8377), then open
    http://127.0.0.1:8377/index.html?on=1&lat=1

The page's files come from app/frontend/ with the types the program's shell sends; index.html
gets the preview backend's script before its own, where the program's shell injects the bridge.
"""
import http.server
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT_FD = os.open(ROOT, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
TYPES = {
    '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8', '.png': 'image/png', '.ttf': 'font/ttf',
    '.woff2': 'font/woff2',
}
ENTRY = b'<script type="module" src="js/app.js"></script>'


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=ROOT, **kwargs)

    def guess_type(self, path):
        return TYPES.get(os.path.splitext(path)[1], 'application/octet-stream')

    def do_GET(self):
        path = self.path.split('?', 1)[0]
        if path not in ('/', '/index.html'):
            return super().do_GET()
        # Opened without following a link: the page is read from this folder only.
        fd = os.open('index.html', os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=ROOT_FD)
        with os.fdopen(fd, 'rb') as f:
            body = f.read().replace(ENTRY, b'<script src="preview/mock.js"></script>\n' + ENTRY)
        self.send_response(200)
        self.send_header('Content-Type', TYPES['.html'])
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Cache-Control', 'no-store')
        self.end_headers()
        self.wfile.write(body)


if __name__ == '__main__':
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8377
    print(f'preview: http://127.0.0.1:{port}/index.html')
    http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler).serve_forever()
