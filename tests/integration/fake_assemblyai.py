#!/usr/bin/python3
"""A fake AssemblyAI v2 server for tests. Loopback only, standard library only.

Start:
    fake_assemblyai.py [--key KEY] [--record FILE] [--processing N] [--completed FILE]
                       [--save-uploads DIR] [--fault JSON]... [--no-speech-models-check]
                       [--exit-on-stdin-eof]
It listens on 127.0.0.1 on a free port and prints that port alone on the first line of
standard output; point the client at http://127.0.0.1:<port>. It runs until killed
(or, with --exit-on-stdin-eof, until its standard input closes, so it cannot outlive a
test that starts it through a pipe).

Endpoints (the documented shapes):
    POST /v2/upload            raw body -> {"upload_url": "http://127.0.0.1:<port>/files/<n>"}
    POST /v2/transcript        JSON body -> {"id": "tr-<n>", "status": "queued"}
                               400 {"error": ...} when "audio_url" is not an upload_url
                               of this server, or (unless --no-speech-models-check) when
                               "speech_models" is missing, as the live service does.
    GET  /v2/transcript/<id>   {"id", "status": "processing"} N times (--processing N,
                               default 0), then the completed transcript; 404 for an
                               unknown id.
    GET  /files/<n>            the uploaded bytes (only with --save-uploads).
Every /v2 request must carry `authorization: <KEY>` exactly (default key "test-key");
otherwise 401 {"error": "Invalid API key"}.

The completed transcript (fields can be replaced with --completed FILE, a JSON object):
    {"id": ..., "status": "completed", "language_code": "en",
     "text": "Hello and welcome. Thanks for joining.",
     "utterances": [{"speaker": "A", "start": 0, "end": 2400, "text": "Hello and welcome."},
                    {"speaker": "B", "start": 61500, "end": 63000,
                     "text": " Thanks for joining. "}]}
which a correct client formats as
    [0:00:00] Speaker A: Hello and welcome.
    [0:01:01] Speaker B: Thanks for joining.
At run time, POST /_fake/completed with a JSON object replaces those fields again (for a
transcript whose times are known only once the test has played its audio).

Faults. A fault is a JSON object; queue one with --fault JSON at start or at run time with
    POST /_fake/fault   body: a fault object or a list of them   (POST /_fake/clear empties)
Each request to a fake endpoint consumes the first queued fault that matches it:
    "on":        "upload" | "transcript" | "poll" | "download" | "any" (default "any")
    "times":     how many matching requests it applies to (default 1)
    "delay":     seconds to wait before answering (alone: a slow but normal answer)
    "reset":     true -> the connection is reset (TCP RST) without an answer. Note that
                 libcurl resends a GET at once, on a new connection, when a reused
                 connection dies before any byte of the answer: use "drop" to make
                 exactly one request fail
    "drop":      true -> the first bytes of an answer, then a reset
    "status":    answer with this status; "body" (text) or "json" (value) is its body,
                 default {"error": "injected <status>"}; "headers": {name: value}, e.g.
                 {"on": "poll", "status": 429, "headers": {"Retry-After": "30"}}
    "malformed": true -> 200 with a truncated JSON body
    "omit":      a field name -> the normal answer without that field
    "set":       {field: value} -> the normal answer with these fields replaced, e.g.
                 {"on": "poll", "set": {"status": "error", "error": "Audio is corrupt"}}
    "body_bytes": N -> 200 with a body of N "x" bytes
A poll answered by a fault does not count towards --processing.

Record: with --record FILE every request to a fake endpoint appends one JSON line before
it is answered: {"seq", "method", "path", "headers" (names lower-case; authorization
replaced by "<ok>"/"<wrong>"), "auth": "ok"|"wrong"|"missing", "body_size",
"body_sha256", "body" (the text of a JSON request body, else null), "fault" (the fault
applied, or null), "client_port" (the client's TCP port: equal ports mean a reused
connection)}. GET /_fake/requests returns the same records as one JSON list.
"""

import argparse
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

READ_PIECE = 1 << 20

DEFAULT_COMPLETED = {
    "status": "completed",
    "language_code": "en",
    "text": "Hello and welcome. Thanks for joining.",
    "utterances": [
        {"speaker": "A", "start": 0, "end": 2400, "text": "Hello and welcome."},
        {"speaker": "B", "start": 61500, "end": 63000, "text": " Thanks for joining. "},
    ],
}


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.key = args.key
        self.processing = args.processing
        self.check_models = not args.no_speech_models_check
        self.save_dir = args.save_uploads
        self.record_path = args.record
        self.completed = dict(DEFAULT_COMPLETED)
        if args.completed:
            with open(args.completed, encoding="utf-8") as f:
                self.completed.update(json.load(f))
        self.faults = []
        for text in args.fault or []:
            self.add_faults(json.loads(text))
        self.records = []
        self.uploads = {}  # upload url -> n
        self.transcripts = {}  # id -> {"polls": int, "audio_url": str}
        self.counter = 0
        self.origin = ""

    def add_faults(self, value):
        items = value if isinstance(value, list) else [value]
        with self.lock:
            for item in items:
                if not isinstance(item, dict):
                    raise ValueError("a fault is a JSON object")
                fault = dict(item)
                fault.setdefault("on", "any")
                fault.setdefault("times", 1)
                self.faults.append(fault)
        return len(items)

    def take_fault(self, endpoint):
        with self.lock:
            for fault in self.faults:
                if fault["on"] in (endpoint, "any"):
                    fault["times"] -= 1
                    if fault["times"] <= 0:
                        self.faults.remove(fault)
                    shown = dict(fault)
                    shown.pop("times", None)
                    return shown
        return None

    def next_number(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def record(self, entry):
        with self.lock:
            entry["seq"] = len(self.records) + 1
            self.records.append(entry)
            if self.record_path:
                with open(self.record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, sort_keys=False) + "\n")
                    f.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeAssemblyAI/1"

    def log_message(self, fmt, *args):  # quiet: tests read the record instead
        pass

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes; without this, Nagle's algorithm
        # and the client's delayed ACK add 40 ms to every answer.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass

    # ---- plumbing -------------------------------------------------------------------

    def read_body(self, keep):
        """Reads the request body (Content-Length or chunked); returns (size, sha256, kept)."""
        digest = hashlib.sha256()
        size = 0
        kept = [] if keep is None else None
        sink = keep

        def take(data):
            nonlocal size
            size += len(data)
            digest.update(data)
            if sink is not None:
                sink.write(data)
            elif kept is not None and size <= READ_PIECE:
                kept.append(data)

        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                line = self.rfile.readline()
                length = int(line.split(b";")[0].strip() or b"0", 16)
                if length == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                left = length
                while left:
                    data = self.rfile.read(min(left, READ_PIECE))
                    if not data:
                        raise ConnectionError("body ended early")
                    take(data)
                    left -= len(data)
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length") or 0)
            while left:
                data = self.rfile.read(min(left, READ_PIECE))
                if not data:
                    raise ConnectionError("body ended early")
                take(data)
                left -= len(data)
        return size, digest.hexdigest(), (b"".join(kept) if kept is not None else None)

    def send(self, status, body, headers=None, content_type="application/json"):
        if not isinstance(body, bytes):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, str(value))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def send_json(self, status, value, headers=None):
        self.send(status, json.dumps(value), headers)

    def reset(self):
        # SO_LINGER with a zero time-out turns close() into a TCP reset.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        try:
            self.connection.close()
        except OSError:
            pass

    # ---- dispatch -------------------------------------------------------------------

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def dispatch(self, method):
        state = self.server.state
        path = self.path.split("?", 1)[0]
        try:
            if path.startswith("/_fake/"):
                return self.control(method, path)
            endpoint = self.endpoint(method, path)
            upload_file = None
            upload_n = None
            if endpoint == "upload" and state.save_dir:
                upload_n = state.next_number()
                upload_file = open(os.path.join(state.save_dir, "upload-%d.bin" % upload_n), "wb")
            try:
                size, sha, kept = self.read_body(upload_file)
            finally:
                if upload_file:
                    upload_file.close()
            if upload_n is None and endpoint == "upload":
                upload_n = state.next_number()
            auth_value = self.headers.get("authorization")
            auth = "missing" if auth_value is None else ("ok" if auth_value == state.key else "wrong")
            headers = {k.lower(): v for k, v in self.headers.items()}
            if "authorization" in headers:
                headers["authorization"] = "<ok>" if auth == "ok" else "<wrong>"
            fault = None
            if endpoint != "unknown" and (auth == "ok" or endpoint == "download"):
                fault = state.take_fault(endpoint)
            body_text = None
            if endpoint != "upload" and kept:
                body_text = kept.decode("utf-8", "replace")
            state.record({"method": method, "path": self.path, "headers": headers, "auth": auth,
                          "body_size": size, "body_sha256": sha, "body": body_text,
                          "fault": fault, "client_port": self.client_address[1]})
            if endpoint == "unknown":
                return self.send_json(404, {"error": "Not found"})
            if endpoint != "download" and auth != "ok":
                return self.send_json(401, {"error": "Invalid API key"})
            self.answer(endpoint, fault, body_text, upload_n)
        except (ConnectionError, BrokenPipeError, OSError):
            self.close_connection = True

    def endpoint(self, method, path):
        if method == "POST" and path == "/v2/upload":
            return "upload"
        if method == "POST" and path == "/v2/transcript":
            return "transcript"
        if method == "GET" and path.startswith("/v2/transcript/"):
            return "poll"
        if method == "GET" and path.startswith("/files/"):
            return "download"
        return "unknown"

    def control(self, method, path):
        state = self.server.state
        size, _, kept = self.read_body(None)
        if method == "POST" and path == "/_fake/fault":
            try:
                count = state.add_faults(json.loads(kept or b"null"))
            except (ValueError, TypeError) as error:
                return self.send_json(400, {"error": str(error)})
            return self.send_json(200, {"queued": count})
        if method == "POST" and path == "/_fake/completed":
            try:
                fields = json.loads(kept or b"null")
                if not isinstance(fields, dict):
                    raise ValueError("the completed transcript's fields must be an object")
            except ValueError as error:
                return self.send_json(400, {"error": str(error)})
            with state.lock:
                state.completed = dict(DEFAULT_COMPLETED)
                state.completed.update(fields)
            return self.send_json(200, {"completed": True})
        if method == "POST" and path == "/_fake/clear":
            with state.lock:
                state.faults.clear()
            return self.send_json(200, {"cleared": True})
        if method == "GET" and path == "/_fake/requests":
            with state.lock:
                records = list(state.records)
            return self.send_json(200, records)
        return self.send_json(404, {"error": "Not found"})

    # ---- answers --------------------------------------------------------------------

    def answer(self, endpoint, fault, body_text, upload_n):
        state = self.server.state
        fault = fault or {}
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if fault.get("reset"):
            return self.reset()
        if fault.get("drop"):
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Le")
            self.wfile.flush()
            return self.reset()
        if "status" in fault:
            status = int(fault["status"])
            if "json" in fault:
                body = json.dumps(fault["json"])
            else:
                body = fault.get("body", json.dumps({"error": "injected %d" % status}))
            return self.send(status, body, fault.get("headers"))
        if fault.get("malformed"):
            return self.send(200, '{"upload_url": "http://127.0.0.1/fi', fault.get("headers"))
        if "body_bytes" in fault:
            return self.send(200, b"x" * int(fault["body_bytes"]), fault.get("headers"))
        if "json" in fault:
            return self.send_json(200, fault["json"], fault.get("headers"))

        status, value = getattr(self, "answer_" + endpoint)(body_text, upload_n, fault)
        if isinstance(value, bytes):
            return self.send(status, value, content_type="application/octet-stream")
        if status < 300 and isinstance(value, dict):
            if "omit" in fault:
                value.pop(fault["omit"], None)
            value.update(fault.get("set") or {})
        self.send_json(status, value, fault.get("headers"))

    def answer_upload(self, body_text, upload_n, fault):
        state = self.server.state
        url = "%s/files/%d" % (state.origin, upload_n)
        with state.lock:
            state.uploads[url] = upload_n
        return 200, {"upload_url": url}

    def answer_transcript(self, body_text, upload_n, fault):
        state = self.server.state
        try:
            request = json.loads(body_text or "")
        except ValueError:
            return 400, {"error": "The request body is not valid JSON"}
        if not isinstance(request, dict):
            return 400, {"error": "The request body must be a JSON object"}
        with state.lock:
            known = request.get("audio_url") in state.uploads
        if not known:
            return 400, {"error": "audio_url is not an uploaded file"}
        if state.check_models and "speech_models" not in request:
            return 400, {"error": "speech_models is required. There is no default model."}
        transcript_id = "tr-%d" % state.next_number()
        with state.lock:
            state.transcripts[transcript_id] = {"polls": 0, "audio_url": request["audio_url"]}
        return 200, {"id": transcript_id, "status": "queued"}

    def answer_poll(self, body_text, upload_n, fault):
        state = self.server.state
        transcript_id = self.path.split("?", 1)[0][len("/v2/transcript/"):]
        with state.lock:
            job = state.transcripts.get(transcript_id)
            if job is None:
                return 404, {"error": "Transcript not found"}
            job["polls"] += 1
            polls = job["polls"]
            audio_url = job["audio_url"]
        if polls <= state.processing:
            return 200, {"id": transcript_id, "status": "processing", "audio_url": audio_url}
        value = {"id": transcript_id, "audio_url": audio_url}
        value.update(json.loads(json.dumps(state.completed)))
        return 200, value

    def answer_download(self, body_text, upload_n, fault):
        state = self.server.state
        name = self.path.split("?", 1)[0][len("/files/"):]
        if not state.save_dir or not name.isdigit():
            return 404, {"error": "Not found"}
        path = os.path.join(state.save_dir, "upload-%s.bin" % name)
        if not os.path.exists(path):
            return 404, {"error": "Not found"}
        with open(path, "rb") as f:
            return 200, f.read()


def main():
    parser = argparse.ArgumentParser(description="Fake AssemblyAI v2 server (tests only).")
    parser.add_argument("--key", default="test-key")
    parser.add_argument("--record")
    parser.add_argument("--processing", type=int, default=0)
    parser.add_argument("--completed")
    parser.add_argument("--save-uploads")
    parser.add_argument("--fault", action="append")
    parser.add_argument("--no-speech-models-check", action="store_true")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = State(args)
    port = server.server_address[1]
    server.state.origin = "http://127.0.0.1:%d" % port
    if args.exit_on_stdin_eof:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    print(port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
