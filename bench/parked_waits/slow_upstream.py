"""A loopback HTTP upstream for bench/parked_waits.sh: answers every GET after a delay, and
holds any other request until the client goes. Prints its port."""
import socketserver
import sys
import time

DELAY = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline()
        if not line.startswith(b"GET "):
            while self.rfile.read(4096):
                pass
            return
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        time.sleep(DELAY)
        body = b"slow hello\n"
        self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                         % len(body) + body)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
