#!/usr/bin/env python3
"""A ShadowTLS server (versions 1, 2 and 3) for tests, on loopback.

Each client's TLS handshake is relayed to a real TLS server (the "handshake server"); once the
client has shown it knows the password, its data goes to the "data server" (for instance a
Shadowsocks server) and the answers come back framed as the version asks. A client that does not
prove itself stays a plain TLS client of the handshake server.

  version 1: the handshake (TLS 1.2) is relayed until both Finished messages have passed; then
             raw bytes both ways.
  version 2: the handshake is relayed; the server keeps an HMAC-SHA1 (key: the password) over
             every byte it relayed to the client. An application-data record of the client whose
             first 8 bytes equal that digest (taken after any relayed record) starts the data;
             from then on data travels in application-data records both ways.
  version 3: the ClientHello's session id ends with 4 bytes of the password's HMAC-SHA1 over the
             hello message with those 4 bytes zero. The ServerHello's random seeds three running
             HMACs: H (the handshake server's application data, which the server XORs with
             SHA-256(password + random) and prefixes with the 4-byte tag), C (client frames) and
             S (server frames); a frame tag is the digest's first 4 bytes after the data, and is
             fed back into C or S. The first client frame with a valid C tag starts the data.

Usage: shadowtls_server.py PORT VERSION PASSWORD HANDSHAKE_PORT DATA_PORT
Every client gets a line on standard output: "data" once it reached the data server, "fallback"
when it stayed a TLS client of the handshake server.
"""

import asyncio
import hashlib
import hmac
import sys

HANDSHAKE, APPLICATION_DATA, CHANGE_CIPHER_SPEC = 0x16, 0x17, 0x14
RETRY_RANDOM = bytes.fromhex(
    "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")
MAX_DATA = 16384


def record(kind, payload):
    return bytes([kind, 3, 3]) + len(payload).to_bytes(2, "big") + payload


async def read_record(reader):
    header = await reader.readexactly(5)
    payload = await reader.readexactly(int.from_bytes(header[3:5], "big"))
    return header, payload


def server_random(payload):
    """The random of a ServerHello message (not a HelloRetryRequest), else None."""
    if len(payload) < 38 or payload[0] != 2:
        return None
    random = payload[6:38]
    return None if random == RETRY_RANDOM else random


def xor(data, key):
    stream = (key * (len(data) // len(key) + 1))[:len(data)]
    return (int.from_bytes(data, "big") ^ int.from_bytes(stream, "big")).to_bytes(len(data), "big")


def frame_tag(mac, data):
    """The tag of a data frame; the tag is fed back into the running digest."""
    mac.update(data)
    tag = mac.digest()[:4]
    mac.update(tag)
    return tag


class Server:
    def __init__(self, version, password, handshake_port, data_port):
        self.version = version
        self.password = password.encode()
        self.handshake_port = handshake_port
        self.data_port = data_port

    def report(self, what):
        print(what, flush=True)

    async def handle(self, reader, writer):
        hs_reader = hs_writer = None
        try:
            hs_reader, hs_writer = await asyncio.open_connection("127.0.0.1", self.handshake_port)
            serve = {1: self.v1, 2: self.v2, 3: self.v3}[self.version]
            await serve(reader, writer, hs_reader, hs_writer)
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            pass
        finally:
            for w in (writer, hs_writer):
                if w is not None:
                    w.close()

    async def pipe(self, reader, writer, wrap=None):
        try:
            while True:
                chunk = await reader.read(65536)
                if not chunk:
                    break
                writer.write(wrap(chunk) if wrap else chunk)
                await writer.drain()
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            pass

    async def fallback(self, reader, writer, hs_reader, hs_writer, first=b""):
        self.report("fallback")
        hs_writer.write(first)
        await asyncio.gather(self.pipe(reader, hs_writer), self.pipe(hs_reader, writer))

    async def to_data(self, reader, writer, first, unwrap, wrap):
        """Client data from now on: `first`, then what `unwrap` reads; answers go through `wrap`."""
        self.report("data")
        data_reader, data_writer = await asyncio.open_connection("127.0.0.1", self.data_port)

        async def up():
            try:
                if first:
                    data_writer.write(first)
                async for chunk in unwrap(reader):
                    data_writer.write(chunk)
                    await data_writer.drain()
                data_writer.write_eof()
            except (asyncio.IncompleteReadError, ConnectionError, OSError):
                data_writer.close()

        try:
            await asyncio.gather(up(), self.pipe(data_reader, writer, wrap))
        finally:
            data_writer.close()

    # Version 1: the relay ends after a change-cipher-spec record and the record after it
    # (Finished), in each direction.
    async def v1(self, reader, writer, hs_reader, hs_writer):
        async def until_finished(src, dst):
            seen_ccs = False
            while True:
                header, payload = await read_record(src)
                dst.write(header + payload)
                await dst.drain()
                if seen_ccs:
                    return
                seen_ccs = header[0] == CHANGE_CIPHER_SPEC

        await asyncio.gather(until_finished(reader, hs_writer), until_finished(hs_reader, writer))
        hs_writer.close()

        async def raw(src):
            while True:
                chunk = await src.read(65536)
                if not chunk:
                    return
                yield chunk

        await self.to_data(reader, writer, b"", raw, None)

    # Version 2.
    async def v2(self, reader, writer, hs_reader, hs_writer):
        mac = hmac.new(self.password, digestmod=hashlib.sha1)
        sums = []
        switched = asyncio.Event()

        async def down():
            while not switched.is_set():
                header, payload = await read_record(hs_reader)
                if switched.is_set():
                    return
                writer.write(header + payload)
                mac.update(header + payload)
                sums.append(mac.digest()[:8])
                await writer.drain()

        relay = asyncio.ensure_future(down())
        try:
            while True:
                header, payload = await read_record(reader)
                if header[0] == APPLICATION_DATA and len(payload) >= 8 and payload[:8] in sums:
                    switched.set()
                    break
                hs_writer.write(header + payload)
                await hs_writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            relay.cancel()
            return
        relay.cancel()
        hs_writer.close()

        async def records(src):
            while True:
                try:
                    header, payload = await read_record(src)
                except asyncio.IncompleteReadError:
                    return
                if header[0] != APPLICATION_DATA:
                    return
                yield payload

        def wrap(chunk):
            return b"".join(record(APPLICATION_DATA, chunk[i:i + MAX_DATA])
                            for i in range(0, len(chunk), MAX_DATA))

        await self.to_data(reader, writer, payload[8:], records, wrap)

    # Version 3.
    def hello_ok(self, payload):
        if len(payload) < 39 + 32 or payload[0] != 1 or payload[38] != 32:
            return False
        zeroed = payload[:39 + 28] + bytes(4) + payload[39 + 32:]
        tag = hmac.new(self.password, zeroed, hashlib.sha1).digest()[:4]
        return hmac.compare_digest(tag, payload[39 + 28:39 + 32])

    async def v3(self, reader, writer, hs_reader, hs_writer):
        header, payload = await read_record(reader)
        if header[0] != HANDSHAKE or not self.hello_ok(payload):
            await self.fallback(reader, writer, hs_reader, hs_writer, header + payload)
            return
        hs_writer.write(header + payload)
        await hs_writer.drain()
        state = {"random": None}
        have_random = asyncio.Event()
        switched = asyncio.Event()

        async def down():
            h = key = None
            while True:
                header, payload = await read_record(hs_reader)
                if switched.is_set():
                    return
                if state["random"] is None and header[0] == HANDSHAKE:
                    state["random"] = server_random(payload)
                    if state["random"] is not None:
                        random = state["random"]
                        h = hmac.new(self.password, random, hashlib.sha1)
                        key = hashlib.sha256(self.password + random).digest()
                        have_random.set()
                elif h is not None and header[0] == APPLICATION_DATA:
                    scrambled = xor(payload, key)
                    h.update(scrambled)
                    header = header[:3] + (len(payload) + 4).to_bytes(2, "big")
                    payload = h.digest()[:4] + scrambled
                writer.write(header + payload)
                await writer.drain()

        relay = asyncio.ensure_future(down())
        first = None
        try:
            while True:
                header, payload = await read_record(reader)
                if (header[0] == APPLICATION_DATA and have_random.is_set() and
                        len(payload) >= 4):
                    c = hmac.new(self.password, state["random"] + b"C", hashlib.sha1)
                    c.update(payload[4:])
                    if hmac.compare_digest(c.digest()[:4], payload[:4]):
                        c.update(payload[:4])
                        switched.set()
                        first = payload[4:]
                        break
                hs_writer.write(header + payload)
                await hs_writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            relay.cancel()
            return
        relay.cancel()
        hs_writer.close()
        s = hmac.new(self.password, state["random"] + b"S", hashlib.sha1)

        async def frames(src):
            while True:
                try:
                    header, payload = await read_record(src)
                except asyncio.IncompleteReadError:
                    return
                if header[0] != APPLICATION_DATA or len(payload) < 4:
                    return
                data = payload[4:]
                c.update(data)
                if not hmac.compare_digest(c.digest()[:4], payload[:4]):
                    self.report("bad client frame")
                    return
                c.update(payload[:4])
                yield data

        def wrap(chunk):
            out = []
            for i in range(0, len(chunk), MAX_DATA):
                data = chunk[i:i + MAX_DATA]
                out.append(record(APPLICATION_DATA, frame_tag(s, data) + data))
            return b"".join(out)

        await self.to_data(reader, writer, first, frames, wrap)


async def main():
    port, version, password, handshake_port, data_port = sys.argv[1:6]
    server = Server(int(version), password, int(handshake_port), int(data_port))
    listener = await asyncio.start_server(server.handle, "127.0.0.1", int(port))
    async with listener:
        await listener.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
