"""An HTTP/2 server that answers every request with a bare HTTP status, or
with a gRPC response body given byte for byte.

Stands in for a proxy or gateway in front of a gRPC service that answers
without any gRPC status (for example 404 or 503), which gRPC clients map to
status codes of their own; and, with --body-hex, for a service whose response
stream is malformed (say, a last message cut short), which a well-behaved
server cannot be made to send. Runs as its own process:

    python3 remote_call_http2_fake.py --http-status 404 [--script F --record F]
    python3 remote_call_http2_fake.py --body-hex HEX [--grpc-status 0]

With --body-hex each stream is answered with status 200 and content-type
application/grpc, one DATA frame holding the bytes (5-byte message prefixes
included), then trailers with grpc-status.

It listens on 127.0.0.1 on a free port and prints "PORT <n>" on stdout once
it serves; it ends when its stdin closes. --script and --record are accepted
for a uniform command line and ignored. Speaks just enough HTTP/2 for one
client: settings and ping acknowledgements, and one HEADERS frame that ends
each stream the client opens.
"""

import argparse
import socket
import struct
import sys
import threading

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS, PING = 0, 1, 4, 6
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def status_block(status):
    # HPACK: literal header field without indexing, name ":status" (static index 8).
    text = str(status).encode()
    return bytes([0x08, len(text)]) + text


def literal(name, value):
    # HPACK: literal header field without indexing, new name (short texts only).
    return bytes([0x00, len(name)]) + name + bytes([len(value)]) + value


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError
        data += chunk
    return data


def serve(conn, status, body, grpc_status):
    try:
        read_exact(conn, len(PREFACE))
        conn.sendall(frame(SETTINGS, 0, 0))
        while True:
            header = read_exact(conn, 9)
            length = struct.unpack(">I", b"\0" + header[:3])[0]
            kind, flags = header[3], header[4]
            stream = struct.unpack(">I", header[5:])[0] & 0x7FFFFFFF
            payload = read_exact(conn, length)
            if kind == SETTINGS and not flags & ACK:
                conn.sendall(frame(SETTINGS, ACK, 0))
            elif kind == PING and not flags & ACK:
                conn.sendall(frame(PING, ACK, 0, payload))
            elif kind == HEADERS and body is None:
                conn.sendall(frame(HEADERS, END_STREAM | END_HEADERS, stream, status_block(status)))
            elif kind == HEADERS:
                head = status_block(200) + literal(b"content-type", b"application/grpc")
                conn.sendall(frame(HEADERS, END_HEADERS, stream, head) + frame(DATA, 0, stream, body) +
                             frame(HEADERS, END_STREAM | END_HEADERS, stream,
                                   literal(b"grpc-status", str(grpc_status).encode())))
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--http-status", type=int, default=200)
    parser.add_argument("--body-hex")
    parser.add_argument("--grpc-status", type=int, default=0)
    parser.add_argument("--script")
    parser.add_argument("--record")
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            body = None if args.body_hex is None else bytes.fromhex(args.body_hex)
            threading.Thread(target=serve, args=(conn, args.http_status, body, args.grpc_status),
                             daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print("PORT", listener.getsockname()[1], flush=True)
    sys.stdin.read()
    listener.close()


if __name__ == "__main__":
    main()
