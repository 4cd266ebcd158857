"""A TCP proxy on 127.0.0.1 in front of a server, which runs a hook when a client connects: the
moment between a program's checks and its connection, made visible to a test. With `limit`, it
cuts every connection once that many bytes have gone up it: a line that fails mid-transfer. With
`on_data`, every piece on its way up is first handed to it, which may hold it back (a slow line, or
one request held until the test lets it go)."""

import socket
import threading


class Proxy:
    def __init__(self, port, on_connect=None, limit=None, on_data=None):
        self.port_to, self.on_connect, self.limit, self.on_data = port, on_connect, limit, on_data
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            if self.on_connect:
                self.on_connect(self.connections)
            server = socket.create_connection(("127.0.0.1", self.port_to))
            for a, b, limit, hook in ((client, server, self.limit, self.on_data), (server, client, None, None)):
                threading.Thread(target=self._pump, args=(a, b, limit, hook), daemon=True).start()

    @staticmethod
    def _pump(source, sink, limit, hook):
        sent = 0
        try:
            while data := source.recv(65536):
                if hook:
                    hook(data)
                sink.sendall(data)
                sent += len(data)
                if limit is not None and sent >= limit:
                    break
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
