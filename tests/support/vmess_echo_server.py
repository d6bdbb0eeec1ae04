#!/usr/bin/env python3
"""A small VMess server for tests, written from the VMess definition (AEAD request header,
AES-128-GCM or ChaCha20-Poly1305 chunks, with or without authenticated chunk lengths, masked
lengths and padding). It
listens on 127.0.0.1 at the port given, takes any number of connections, one at a time, and
echoes every payload chunk back. The first line of its output names each connection's request
options as "options <hex>".

Usage: vmess_echo_server.py <port> <uuid>
"""
import hashlib
import hmac
import os
import socket
import sys
import uuid as uuidlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

OPTION_CHUNK_STREAM = 0x01
OPTION_MASKING = 0x04
OPTION_PADDING = 0x08
OPTION_AUTH_LENGTH = 0x10


class Shake:
    """SHAKE128 of the IV read two bytes at a time (masks and padding lengths)."""

    def __init__(self, iv):
        self.out = hashlib.shake_128(iv).digest(1 << 20)
        self.pos = 0

    def next(self):
        v = int.from_bytes(self.out[self.pos:self.pos + 2], "big")
        self.pos += 2
        return v


def kdf(key, *path):
    """HMAC-SHA256 keyed "VMess AEAD KDF", each path element an HMAC around the previous."""
    def creator(level):
        if level < 0:
            return lambda: hmac.new(b"VMess AEAD KDF", digestmod=hashlib.sha256)
        return lambda: hmac.new(path[level], digestmod=creator(level - 1))
    h = creator(len(path) - 1)()
    h.update(key)
    return h.digest()


def recv_exact(conn, n):
    out = b""
    while len(out) < n:
        b = conn.recv(n - len(out))
        if not b:
            raise EOFError
        out += b
    return out


class Chunks:
    """One direction of the body: chunk n's nonce is n (2 bytes) and bytes 2 to 11 of the IV."""

    def __init__(self, security, key, iv, auth_length, masking, padding):
        self.iv = iv
        self.shake = Shake(iv) if masking else None
        self.padding = padding
        if security == 4:
            full = hashlib.md5(key).digest()
            full += hashlib.md5(full).digest()
            self.aead = ChaCha20Poly1305(full)
            make = lambda k: ChaCha20Poly1305(hashlib.md5(k).digest() + hashlib.md5(hashlib.md5(k).digest()).digest())
        else:
            self.aead = AESGCM(key)
            make = AESGCM
        self.length = make(kdf(key, b"auth_len")[:16]) if auth_length else None
        self.count = 0
        self.length_count = 0

    def nonce(self, n):
        return n.to_bytes(2, "big") + self.iv[2:12]

    def read(self, conn):
        pad = self.shake.next() % 64 if self.padding else 0
        if self.length:
            sealed = recv_exact(conn, 18)
            size = int.from_bytes(self.length.decrypt(self.nonce(self.length_count), sealed, None), "big") + 16
            self.length_count += 1
        else:
            size = int.from_bytes(recv_exact(conn, 2), "big")
            if self.shake:
                size ^= self.shake.next()
        data = recv_exact(conn, size)
        body = self.aead.decrypt(self.nonce(self.count), data[:size - pad], None)
        self.count += 1
        return body

    def seal(self, payload):
        pad = self.shake.next() % 64 if self.padding else 0
        if self.length:
            head = self.length.encrypt(self.nonce(self.length_count), (len(payload) + pad).to_bytes(2, "big"), None)
            self.length_count += 1
        else:
            size = len(payload) + 16 + pad
            if self.shake:
                size ^= self.shake.next()
            head = size.to_bytes(2, "big")
        body = self.aead.encrypt(self.nonce(self.count), payload, None)
        self.count += 1
        return head + body + os.urandom(pad)


def serve(conn, cmd_key):
    auth_id = recv_exact(conn, 16)
    sealed_length = recv_exact(conn, 18)
    nonce = recv_exact(conn, 8)
    length = AESGCM(kdf(cmd_key, b"VMess Header AEAD Key_Length", auth_id, nonce)[:16]).decrypt(
        kdf(cmd_key, b"VMess Header AEAD Nonce_Length", auth_id, nonce)[:12], sealed_length, auth_id)
    header = AESGCM(kdf(cmd_key, b"VMess Header AEAD Key", auth_id, nonce)[:16]).decrypt(
        kdf(cmd_key, b"VMess Header AEAD Nonce", auth_id, nonce)[:12],
        recv_exact(conn, int.from_bytes(length, "big") + 16), auth_id)
    iv, key, resp_v, options, security = header[1:17], header[17:33], header[33], header[34], header[35] & 0x0F
    print("options %02x" % options, flush=True)
    auth_length = bool(options & OPTION_AUTH_LENGTH)
    masking, padding = bool(options & OPTION_MASKING), bool(options & OPTION_PADDING)
    up = Chunks(security, key, iv, auth_length, masking, padding)
    resp_key, resp_iv = hashlib.sha256(key).digest()[:16], hashlib.sha256(iv).digest()[:16]
    down = Chunks(security, resp_key, resp_iv, auth_length, masking, padding)
    head = bytes([resp_v, 0, 0, 0])
    out = AESGCM(kdf(resp_key, b"AEAD Resp Header Len Key")[:16]).encrypt(
        kdf(resp_iv, b"AEAD Resp Header Len IV")[:12], len(head).to_bytes(2, "big"), None)
    out += AESGCM(kdf(resp_key, b"AEAD Resp Header Key")[:16]).encrypt(
        kdf(resp_iv, b"AEAD Resp Header IV")[:12], head, None)
    conn.sendall(out)
    while True:
        payload = up.read(conn)
        conn.sendall(down.seal(payload))
        if not payload:
            return


def main():
    port = int(sys.argv[1])
    user = uuidlib.UUID(sys.argv[2]).bytes
    cmd_key = hashlib.md5(user + b"c48619fe-8f02-49e0-b9e9-edf763e17e21").digest()
    ln = socket.socket()
    ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ln.bind(("127.0.0.1", port))
    ln.listen(8)
    while True:
        conn, _ = ln.accept()
        try:
            serve(conn, cmd_key)
        except Exception as e:  # a bad or short request ends that connection only
            print("connection failed: %r" % (e,), flush=True)
        conn.close()


if __name__ == "__main__":
    main()
