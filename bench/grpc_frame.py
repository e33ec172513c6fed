#!/usr/bin/env python3
"""Writes one gRPC-framed RunLambdaRequest (lambda_id, event_json) for h2load's --data."""
import struct
import sys


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def length_delimited(field, payload):
    return varint(field << 3 | 2) + varint(len(payload)) + payload


def run_lambda_request(lambda_id, event_json):
    """The encoded RunLambdaRequest message, without the gRPC length prefix."""
    return length_delimited(1, lambda_id) + length_delimited(2, event_json)


def grpc_frame(message):
    # Uncompressed flag, then the message length, big-endian.
    return struct.pack(">BI", 0, len(message)) + message


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: grpc_frame.py LAMBDA_ID EVENT_JSON > body")
    lambda_id, event_json = (arg.encode() for arg in sys.argv[1:])
    sys.stdout.buffer.write(grpc_frame(run_lambda_request(lambda_id, event_json)))


if __name__ == "__main__":
    main()
