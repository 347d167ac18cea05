#!/usr/bin/env python3
"""A stand-in for the product site over HTTPS, on 127.0.0.1 with a private CA.

    fake_update_site.py --dir DIR --hosts pelloran.test,www.pelloran.test,evil.test [--rogue]

Makes DIR/ca.pem (the CA a client should trust) and a server certificate for the hosts with
openssl, listens on an ephemeral port and prints "PORT <n>" once it accepts connections.
With --rogue the certificate it serves comes from another CA (DIR/rogue-ca.pem), so a client
that trusts ca.pem must refuse it.

What it answers is read from DIR/routes.json at every request: an object whose keys are
"<host><path>" (the Host header without a port, then the path as requested) and whose values
are {"status": 200, "body": "...", "body_hex": "...", "headers": {"Location": "..."},
"delay": seconds}. A missing route answers 404. Every request is appended to DIR/requests.jsonl
as {"host", "path", "headers"} before it is answered.
"""

import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time


def make_ca(directory, name):
    key = os.path.join(directory, name + "-ca.key")
    cert = os.path.join(directory, name + "-ca.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
         "-out", cert, "-days", "2", "-subj", "/CN=Pelloran test CA " + name,
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        check=True, capture_output=True)
    return key, cert


def make_server_cert(directory, ca_key, ca_cert, hosts, name):
    key = os.path.join(directory, name + "-server.key")
    csr = os.path.join(directory, name + "-server.csr")
    cert = os.path.join(directory, name + "-server.pem")
    ext = os.path.join(directory, name + "-server.ext")
    with open(ext, "w", encoding="ascii") as f:
        f.write("basicConstraints=CA:FALSE\n")
        f.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
        f.write("extendedKeyUsage=serverAuth\n")
        f.write("subjectAltName=" + ",".join("DNS:" + h for h in hosts) + "\n")
    subprocess.run(
        ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
         "-subj", "/CN=" + hosts[0]],
        check=True, capture_output=True)
    subprocess.run(
        ["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
         "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext],
        check=True, capture_output=True)
    return key, cert


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    directory = "."
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def _routes(self):
        try:
            with open(os.path.join(self.directory, "routes.json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0].lower()
        record = {"host": host, "path": self.path,
                  "headers": {k.lower(): v for k, v in self.headers.items()}}
        with self.log_lock:
            with open(os.path.join(self.directory, "requests.jsonl"), "a",
                      encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
        route = self._routes().get(host + self.path)
        if route is None:
            route = {"status": 404, "body": "not here"}
        delay = float(route.get("delay", 0))
        if delay:
            time.sleep(delay)
        if "body_hex" in route:
            body = bytes.fromhex(route["body_hex"])
        else:
            body = route.get("body", "").encode("utf-8")
        try:
            self.send_response(int(route.get("status", 200)))
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context

    def get_request(self):
        conn, addr = self.socket.accept()
        # The handshake happens on the handler's thread at its first read, so a client that
        # never finishes it holds only its own thread.
        return self.context.wrap_socket(conn, server_side=True,
                                        do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--hosts", required=True)
    parser.add_argument("--rogue", action="store_true")
    args = parser.parse_args()
    hosts = [h for h in args.hosts.split(",") if h]
    os.makedirs(args.dir, exist_ok=True)
    ca_key, ca_cert = make_ca(args.dir, "test")
    os.replace(ca_cert, os.path.join(args.dir, "ca.pem"))
    ca_cert = os.path.join(args.dir, "ca.pem")
    if args.rogue:
        rogue_key, rogue_cert = make_ca(args.dir, "rogue")
        key, cert = make_server_cert(args.dir, rogue_key, rogue_cert, hosts, "rogue")
    else:
        key, cert = make_server_cert(args.dir, ca_key, ca_cert, hosts, "test")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    Handler.directory = args.dir
    server = Server(context)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
