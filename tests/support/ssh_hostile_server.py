#!/usr/bin/env python3
"""SSH servers that misbehave, for tests of a client's bounds, written from RFC 4253/4254 and
the aes128-gcm@openssh.com definition (curve25519-sha256 key exchange, an ssh-ed25519 host key
made at start). It listens on 127.0.0.1 at the port given and serves every connection in the
chosen way, each in a thread of its own, until it is killed.

Modes:
  endless-banner  one line before the identification that never ends
  banner-lines    line after line before the identification, never the identification
  drip            the identification one byte per second
  early-eof       the identification, then the end of the stream
  huge-length     the identification, then a packet whose length field says 2 GiB
  stall-kex       the identification and its KEXINIT, then nothing
  wrong-mac       a key exchange, then a packet whose tag is wrong
  huge-window     a key exchange, any login, channels opened with the largest window and
                  packet size; it never reads again after the confirmation

Usage: ssh_hostile_server.py <mode> <port>
"""
import hashlib
import os
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

VERSION = b"SSH-2.0-Hostile_1.0"


def u32(n):
    return struct.pack(">I", n)


def string(b):
    return u32(len(b)) + b


def mpint(b):
    b = b.lstrip(b"\x00")
    if b and b[0] & 0x80:
        b = b"\x00" + b
    return string(b)


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        self.pos += 1
        return self.data[self.pos - 1]

    def u32(self):
        self.pos += 4
        return struct.unpack(">I", self.data[self.pos - 4:self.pos])[0]

    def string(self):
        n = self.u32()
        self.pos += n
        return self.data[self.pos - n:self.pos]


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.send_seq = 0
        self.recv_seq = 0
        self.seal = None  # (AESGCM, iv)
        self.open = None

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def readline(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r")

    def send_packet(self, payload, corrupt=False):
        block = 16 if self.seal else 8
        extra = 0 if self.seal else 4
        pad = block - (1 + len(payload) + extra) % block
        if pad < 4:
            pad += block
        body = bytes([pad]) + payload + os.urandom(pad)
        length = u32(len(body))
        if self.seal:
            aead, iv = self.seal
            nonce = iv[:4] + struct.pack(">Q", struct.unpack(">Q", iv[4:])[0] + self.send_seq_k)
            sealed = aead.encrypt(nonce, body, length)
            self.send_seq_k += 1
            if corrupt:
                sealed = sealed[:-1] + bytes([sealed[-1] ^ 1])
            self.sock.sendall(length + sealed)
        else:
            self.sock.sendall(length + body)
        self.send_seq += 1

    def recv_packet(self):
        length_bytes = self.read(4)
        length = struct.unpack(">I", length_bytes)[0]
        if self.open:
            aead, iv = self.open
            nonce = iv[:4] + struct.pack(">Q", struct.unpack(">Q", iv[4:])[0] + self.recv_seq_k)
            body = aead.decrypt(nonce, self.read(length + 16), length_bytes)
            self.recv_seq_k += 1
        else:
            body = self.read(length)
        self.recv_seq += 1
        pad = body[0]
        return body[1:len(body) - pad]


def kexinit():
    return (bytes([20]) + os.urandom(16) + string(b"curve25519-sha256") + string(b"ssh-ed25519") +
            string(b"aes128-gcm@openssh.com") * 2 + string(b"hmac-sha2-256") * 2 +
            string(b"none") * 2 + string(b"") * 2 + b"\x00" + u32(0))


def key_exchange(c, client_version):
    ours = kexinit()
    c.send_packet(ours)
    theirs = c.recv_packet()
    assert theirs[0] == 20
    init = c.recv_packet()
    assert init[0] == 30
    q_c = Reader(init[1:]).string()
    host = Ed25519PrivateKey.generate()
    host_pub = host.public_key().public_bytes(serialization.Encoding.Raw,
                                              serialization.PublicFormat.Raw)
    k_s = string(b"ssh-ed25519") + string(host_pub)
    eph = X25519PrivateKey.generate()
    q_s = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    k = mpint(eph.exchange(X25519PublicKey.from_public_bytes(q_c)))
    h = hashlib.sha256(string(client_version) + string(VERSION) + string(theirs) + string(ours) +
                       string(k_s) + string(q_c) + string(q_s) + k).digest()
    sig = string(b"ssh-ed25519") + string(host.sign(h))
    c.send_packet(bytes([31]) + string(k_s) + string(q_s) + string(sig))
    c.send_packet(bytes([21]))
    newkeys = c.recv_packet()
    assert newkeys[0] == 21

    def derive(letter, size):
        return hashlib.sha256(k + h + letter + h).digest()[:size]

    c.open = (AESGCM(derive(b"C", 16)), derive(b"A", 12))
    c.seal = (AESGCM(derive(b"D", 16)), derive(b"B", 12))
    c.send_seq_k = 0
    c.recv_seq_k = 0


def serve(mode, sock):
    c = Conn(sock)
    if mode == "endless-banner":
        while True:
            sock.sendall(b"x" * 4096)
    if mode == "banner-lines":
        while True:
            sock.sendall(b"Welcome.\r\n" * 100)
    if mode == "drip":
        for b in VERSION + b"\r\n":
            sock.sendall(bytes([b]))
            time.sleep(1)
        time.sleep(3600)
    sock.sendall(VERSION + b"\r\n")
    if mode == "early-eof":
        sock.shutdown(socket.SHUT_WR)
        time.sleep(3600)
    client_version = c.readline()
    if mode == "huge-length":
        sock.sendall(u32(0x80000000) + b"\x00" * 64)
        time.sleep(3600)
    if mode == "stall-kex":
        c.send_packet(kexinit())
        time.sleep(3600)
    key_exchange(c, client_version)
    if mode == "wrong-mac":
        c.send_packet(bytes([2]) + string(b"ignored"), corrupt=True)
        time.sleep(3600)
    # huge-window: the service, any login, then the first channel.
    while True:
        p = c.recv_packet()
        if p[0] == 5:
            c.send_packet(bytes([6]) + string(b"ssh-userauth"))
        elif p[0] == 50:
            c.send_packet(bytes([52]))
        elif p[0] == 90:
            r = Reader(p[1:])
            r.string()
            sender = r.u32()
            c.send_packet(bytes([91]) + u32(sender) + u32(7) + u32(0xFFFFFFFF) + u32(0xFFFFFFFF))
            time.sleep(3600)


def handle(mode, sock):
    try:
        serve(mode, sock)
    except (EOFError, OSError, AssertionError, ValueError):
        pass
    time.sleep(3600)


def main():
    mode = sys.argv[1]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # A small receive buffer, so that a server that stops reading stops the client soon.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    listener.bind(("127.0.0.1", int(sys.argv[2])))
    listener.listen(16)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=handle, args=(mode, sock), daemon=True).start()


if __name__ == "__main__":
    main()
