#!/usr/bin/env python3
"""Raw HTTP/2 callers and request files for bench/load_fault.sh: garbage, cut frames, hang-ups."""
import argparse
import os
import socket
import struct
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from grpc_frame import grpc_frame, run_lambda_request, varint  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS = 0, 1, 4
END_STREAM, END_HEADERS = 0x1, 0x4
RUN_LAMBDA_PATH = "/varnok.lambda.v1.Lambda/RunLambda"
# Every wait on the service is bounded, so a service that stops answering cannot hold us.
SOCKET_TIMEOUT_SECONDS = 2.0


def frame(kind, flags, stream, payload, declared_length=None):
    length = len(payload) if declared_length is None else declared_length
    return struct.pack(">I", length)[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def hpack_int(value, prefix_bits, first_byte):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first_byte | value])
    out = bytearray([first_byte | limit])
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_string(text):
    raw = text.encode()
    return hpack_int(len(raw), 7, 0) + raw  # Not Huffman-coded.


def request_header_block(authority, path):
    """A gRPC POST header block: static-table entries and literals that are never indexed."""
    block = bytes([0x83, 0x86])  # :method POST, :scheme http
    block += hpack_int(4, 4, 0) + hpack_string(path)  # :path
    block += hpack_int(1, 4, 0) + hpack_string(authority)  # :authority
    for name, value in (("content-type", "application/grpc"), ("te", "trailers")):
        block += b"\x00" + hpack_string(name) + hpack_string(value)
    return block


def opening(authority):
    """Preface, empty SETTINGS and the HEADERS that open stream 1 of a RunLambda call."""
    headers = request_header_block(authority, RUN_LAMBDA_PATH)
    return PREFACE + frame(SETTINGS, 0, 0, b"") + frame(HEADERS, END_HEADERS, 1, headers)


def call_bytes(authority, lambda_id, event_json):
    body = grpc_frame(run_lambda_request(lambda_id.encode(), event_json.encode()))
    return opening(authority) + frame(DATA, END_STREAM, 1, body)


def garbage_payloads(authority, count):
    """Named byte strings that are not a valid call, `count` of each random kind."""
    headers = request_header_block(authority, RUN_LAMBDA_PATH)
    start = PREFACE + frame(SETTINGS, 0, 0, b"")
    body = grpc_frame(run_lambda_request(b"hello", b'{"name":"Ada"}'))
    cases = [("random bytes", os.urandom(1 + i * 997 % 65536)) for i in range(count)]
    cases += [
        ("random bytes after the preface", PREFACE + os.urandom(4096)),
        # A frame header that promises 100 bytes, followed by 10.
        ("preface then a truncated frame", start + frame(SETTINGS, 0, 0, b"\0" * 10, 100)),
        ("preface then a frame header cut short", start + b"\x00\x00\x10\x01"),
        ("HEADERS frame cut mid-way",
         start + frame(HEADERS, END_HEADERS, 1, headers, len(headers))[: 9 + len(headers) // 2]),
        # A whole frame whose header block ends inside a literal.
        ("HEADERS block that ends inside a literal",
         start + frame(HEADERS, END_HEADERS, 1, headers[: len(headers) // 2])),
        ("HEADERS without END_HEADERS and no CONTINUATION",
         start + frame(HEADERS, 0, 1, headers)),
        ("DATA with a length above the frame size limit",
         start + frame(HEADERS, END_HEADERS, 1, headers) + frame(DATA, 0, 1, body, 0xFFFFFF)),
        ("DATA with a length longer than what follows",
         start + frame(HEADERS, END_HEADERS, 1, headers) + frame(DATA, END_STREAM, 1, body, 4096)),
        ("DATA on a stream never opened", start + frame(DATA, END_STREAM, 7, body)),
        ("gRPC message prefix with a bogus length",
         start + frame(HEADERS, END_HEADERS, 1, headers)
         + frame(DATA, END_STREAM, 1, struct.pack(">BI", 0, 0x7FFFFFFF) + body[5:])),
        ("gRPC message cut before its end",
         start + frame(HEADERS, END_HEADERS, 1, headers) + frame(DATA, END_STREAM, 1, body[:9])),
    ]
    return cases


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=SOCKET_TIMEOUT_SECONDS)
    sock.settimeout(SOCKET_TIMEOUT_SECONDS)
    return sock


def abort_on_close(sock):
    # Linger 0: close() sends a reset instead of a FIN, the rudest way a caller can leave.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def drain(sock):
    """Reads until the service closes the connection or goes quiet; returns the bytes read."""
    received = 0
    deadline = time.monotonic() + SOCKET_TIMEOUT_SECONDS
    try:
        while time.monotonic() < deadline:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += len(chunk)
    except OSError:
        pass
    return received


def send_garbage(port, payload):
    with connect(port) as sock:
        try:
            sock.sendall(payload)
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # The service may close on the first bad byte; that is a fine answer.
        drain(sock)


def run_threads(jobs, parallel):
    """Runs the callables `jobs` with at most `parallel` at once; returns the error count."""
    errors = []
    pending = list(jobs)
    while pending:
        batch, pending = pending[:parallel], pending[parallel:]

        def guarded(job):
            try:
                job()
            except OSError as error:
                errors.append(error)

        threads = [threading.Thread(target=guarded, args=(job,)) for job in batch]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(SOCKET_TIMEOUT_SECONDS * 4)
    return len(errors)


def garbage(args):
    cases = garbage_payloads(f"127.0.0.1:{args.port}", args.random)
    if args.list:
        print("\n".join(dict.fromkeys(name for name, _ in cases)))
        return 0
    payloads = [payload for name, payload in cases if args.kind in (None, name)]
    if not payloads:
        sys.exit(f"no garbage of kind {args.kind!r}")
    jobs = [lambda payload=payload: send_garbage(args.port, payload) for payload in payloads]
    failed_connects = run_threads(jobs, args.parallel)
    print(f"{len(payloads)} connections, {failed_connects} not connected")
    return 1 if failed_connects else 0


def hang_up(port, request, wait_seconds, rude):
    with connect(port) as sock:
        if rude:
            abort_on_close(sock)
        sock.sendall(request)
        time.sleep(wait_seconds)


def hangup(args):
    """Callers that open a RunLambda stream and drop the connection before the answer."""
    authority = f"127.0.0.1:{args.port}"
    whole = call_bytes(authority, args.lambda_id, args.event)
    headers_only = opening(authority)
    jobs = []
    for i in range(args.count):
        # Alternate: whole request or only its headers; FIN or reset.
        request = whole if i % 2 == 0 else headers_only
        jobs.append(lambda r=request, rude=(i // 2) % 2 == 1:
                    hang_up(args.port, r, args.wait_ms / 1000, rude))
    failed_connects = run_threads(jobs, args.parallel)
    print(f"{args.count} callers hung up, {failed_connects} not connected")
    return 1 if failed_connects else 0


def sized_request(args):
    """Writes a RunLambdaRequest whose encoded message is exactly `size` bytes (gRPC-framed
    with --framed, else the event JSON alone, for varnok-lambda-call's @FILE)."""
    lambda_id = args.lambda_id.encode()
    shell = b'{"%s":""}' % args.member.encode()
    fixed = len(run_lambda_request(lambda_id, b""))  # lambda_id field and event tag.
    # The event's length varint grows with the event; find the length that fits exactly.
    for length_bytes in range(1, 6):
        event_length = args.size - fixed + 1 - length_bytes
        if event_length >= len(shell) and len(varint(event_length)) == length_bytes:
            break
    else:
        sys.exit(f"no event makes a message of {args.size} bytes")
    event = shell[:-2] + b"x" * (event_length - len(shell)) + shell[-2:]
    message = run_lambda_request(lambda_id, event)
    assert len(message) == args.size, (len(message), args.size)
    sys.stdout.buffer.write(grpc_frame(message) if args.framed else event)
    return 0


def scrape(metrics_url, name):
    """The value of the metric line that starts with `name`, or None when the scrape fails."""
    try:
        with urllib.request.urlopen(metrics_url, timeout=SOCKET_TIMEOUT_SECONDS) as page:
            for line in page.read().decode().splitlines():
                if line.startswith(name + " "):
                    return int(float(line.split()[1]))
    except OSError:
        pass  # A busy service may miss a scrape; the next one counts.
    return None


def peak_in_flight(args):
    """Scrapes the calls-in-flight gauge every 10 ms until `stop_file` exists (at most
    `--seconds`) and prints the highest value seen and the number of samples."""
    peak, samples = 0, 0
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline and not os.path.exists(args.stop_file):
        value = scrape(args.metrics_url, "varnok_lambda_calls_in_flight")
        if value is not None:
            peak, samples = max(peak, value), samples + 1
        time.sleep(0.01)
    print(f"{peak} {samples}")
    return 0


def first_ok(args):
    """Prints the wall-clock time (epoch ms) at which the count of OK answers first rises
    above its value at start, scraped every 10 ms for at most `--seconds`; -1 if it never does.
    Creates `ready_file` once it has that start value."""
    name = 'varnok_lambda_calls_total{code="OK"}'
    start = None
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        value = scrape(args.metrics_url, name)
        if start is None:
            start = value
            if start is not None:
                open(args.ready_file, "w").close()
        elif value is not None and value > start:
            print(int(time.time() * 1000))
            return 0
        time.sleep(0.01)
    print(-1)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    garbage_parser = commands.add_parser("garbage", help="bad bytes and cut frames")
    garbage_parser.add_argument("port", type=int)
    garbage_parser.add_argument("--random", type=int, default=100,
                                help="connections of random bytes")
    garbage_parser.add_argument("--parallel", type=int, default=50)
    garbage_parser.add_argument("--kind", help="send only this kind (one of --list)")
    garbage_parser.add_argument("--list", action="store_true", help="name the kinds")
    garbage_parser.set_defaults(run=garbage)
    hangup_parser = commands.add_parser("hangup", help="callers that leave mid-call")
    hangup_parser.add_argument("port", type=int)
    hangup_parser.add_argument("lambda_id")
    hangup_parser.add_argument("event")
    hangup_parser.add_argument("--count", type=int, default=1000)
    hangup_parser.add_argument("--parallel", type=int, default=100)
    hangup_parser.add_argument("--wait-ms", type=float, default=20)
    hangup_parser.set_defaults(run=hangup)
    sized_parser = commands.add_parser("sized-request", help="a request of an exact size")
    sized_parser.add_argument("lambda_id")
    sized_parser.add_argument("size", type=int)
    sized_parser.add_argument("--member", default="pad", help="the event's one string member")
    sized_parser.add_argument("--framed", action="store_true")
    sized_parser.set_defaults(run=sized_request)
    peak_parser = commands.add_parser("peak-in-flight", help="the most calls in flight")
    peak_parser.add_argument("metrics_url")
    peak_parser.add_argument("stop_file")
    peak_parser.add_argument("--seconds", type=float, default=120)
    peak_parser.set_defaults(run=peak_in_flight)
    first_ok_parser = commands.add_parser("first-ok", help="when OK answers resume")
    first_ok_parser.add_argument("metrics_url")
    first_ok_parser.add_argument("ready_file")
    first_ok_parser.add_argument("--seconds", type=float, default=60)
    first_ok_parser.set_defaults(run=first_ok)
    args = parser.parse_args()
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
