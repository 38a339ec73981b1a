#!/usr/bin/env python3
"""A virtual card for the virtual reader of vsmartcard-vpcd.

It connects to the vpcd reader driver (loaded by pcscd) on localhost:PORT and answers the
reader's commands as one of two cards:

  m1       a MIFARE Classic 1K card behind a PC/SC contactless reader: get UID (FF CA),
           load key (FF 82), authenticate (FF 86, key A 60 or key B 61, per sector),
           read (FF B0) and write (FF D6) 16-byte blocks; block 0 is read-only.
  sle4442  an SLE4442 memory card behind an ACS-compatible contact reader: select the card
           type (FF A4 .. 06), read (FF B0), present the PSC (FF 20; the answer 90 carries
           the error counter's bits, 07 when accepted), write (FF D6; ignored without the
           PSC, still 90 00), change the PSC (FF D2). Three wrong PSCs lock the card.

The card's state lives in a JSON file (created with factory contents when missing), read
before and written after every command, so a test can prepare and inspect it.

The vpcd protocol: every message is a 2-byte big-endian length and its bytes. One byte from
the reader is a control message: 0 power off, 1 power on, 2 reset, 4 send the ATR (the only
one answered). Anything longer is a command APDU, answered with the response APDU.

Usage: vicc_card.py --port PORT --kind m1|sle4442 --state FILE [--connect-timeout S]
The card is "inserted" while connected; the process ends when the reader closes the
connection or on SIGTERM.
"""
import argparse
import json
import os
import signal
import socket
import struct
import sys
import time

M1_ATR = bytes.fromhex("3B8F8001804F0CA000000306030001000000006A")
SLE_ATR = bytes.fromhex("3B04A2131091")

OK = b"\x90\x00"
AUTH_FAILED = b"\x63\x00"
NOT_ALLOWED = b"\x69\x82"
WRONG_PARAMS = b"\x6A\x86"
NOT_SUPPORTED = b"\x6A\x81"
WRONG_LENGTH = b"\x67\x00"
BAD_INS = b"\x6D\x00"
BAD_CLA = b"\x6E\x00"


def factory_state(kind):
    if kind == "m1":
        blocks = ["00" * 16 for _ in range(64)]
        # Manufacturer block: UID, check byte (XOR of the UID), SAK, ATQA, maker data.
        blocks[0] = "a1b2c3d4" + "de" + "08" + "0400" + "6263646566676869"
        for sector in range(16):
            blocks[sector * 4 + 3] = "ffffffffffff" + "ff078069" + "ffffffffffff"
        return {"uid": "a1b2c3d4", "blocks": blocks}
    memory = bytearray(256)
    return {"memory": memory.hex(), "psc": "ffffff", "errors": 3}


def load(path, kind):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        state = factory_state(kind)
        save(path, state)
        return state


def save(path, state):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, path)


class M1Card:
    def __init__(self, path):
        self.path = path
        self.reset()

    def reset(self):
        self.keys = {}
        self.auth_sector = None

    atr = M1_ATR

    def apdu(self, c):
        if len(c) < 5 or c[0] != 0xFF:
            return BAD_CLA
        state = load(self.path, "m1")
        ins, p1, p2, lc = c[1], c[2], c[3], c[4]
        if ins == 0xCA and p1 == 0:
            return bytes.fromhex(state["uid"]) + OK
        if ins == 0x82:
            if lc != 6 or len(c) != 11:
                return WRONG_LENGTH
            self.keys[p2] = bytes(c[5:11])
            return OK
        if ins == 0x86:
            if lc != 5 or len(c) != 10 or c[5] != 0x01:
                return WRONG_LENGTH
            block, key_type, slot = c[7], c[8], c[9]
            if block >= 64 or key_type not in (0x60, 0x61) or slot not in self.keys:
                return WRONG_PARAMS
            trailer = bytes.fromhex(state["blocks"][block // 4 * 4 + 3])
            expected = trailer[0:6] if key_type == 0x60 else trailer[10:16]
            if self.keys[slot] != expected:
                self.auth_sector = None
                return AUTH_FAILED
            self.auth_sector = block // 4
            return OK
        if ins == 0xB0:
            block = p2
            if block >= 64:
                return WRONG_PARAMS
            if self.auth_sector != block // 4:
                return NOT_ALLOWED
            data = bytearray(bytes.fromhex(state["blocks"][block]))
            if block % 4 == 3:
                data[0:6] = b"\x00" * 6  # key A never reads back
            return bytes(data[:lc if lc else 16]) + OK
        if ins == 0xD6:
            block = p2
            if lc != 16 or len(c) != 21:
                return WRONG_LENGTH
            if block >= 64 or block == 0:
                return NOT_ALLOWED
            if self.auth_sector != block // 4:
                return NOT_ALLOWED
            state["blocks"][block] = bytes(c[5:21]).hex()
            save(self.path, state)
            return OK
        if ins == 0xA4:
            return NOT_SUPPORTED
        return BAD_INS


class Sle4442Card:
    def __init__(self, path):
        self.path = path
        self.reset()

    atr = SLE_ATR

    def reset(self):
        self.selected = False
        self.unlocked = False

    def apdu(self, c):
        if len(c) < 5 or c[0] != 0xFF:
            return BAD_CLA
        state = load(self.path, "sle4442")
        ins, p1, p2, lc = c[1], c[2], c[3], c[4]
        if ins == 0xA4:
            if lc == 1 and len(c) == 6 and c[5] == 0x06:
                self.selected = True
                return OK
            return NOT_SUPPORTED
        if not self.selected:
            return NOT_ALLOWED
        memory = bytearray(bytes.fromhex(state["memory"]))
        address = p1 * 256 + p2
        if ins == 0xB0:
            length = lc if lc else 256
            if address + length > 256:
                return WRONG_PARAMS
            return bytes(memory[address:address + length]) + OK
        if ins == 0x20:
            if lc != 3 or len(c) != 8:
                return WRONG_LENGTH
            if state["errors"] <= 0:
                return b"\x90\x00"
            if bytes(c[5:8]) == bytes.fromhex(state["psc"]):
                state["errors"] = 3
                self.unlocked = True
            else:
                state["errors"] -= 1
                self.unlocked = False
            save(self.path, state)
            return b"\x90" + bytes([(1 << state["errors"]) - 1])
        if ins == 0xD6:
            if len(c) != 5 + lc or address + lc > 256:
                return WRONG_LENGTH
            if self.unlocked:
                memory[address:address + lc] = c[5:5 + lc]
                state["memory"] = memory.hex()
                save(self.path, state)
            return OK  # the reader answers 90 00 whether or not the card wrote
        if ins == 0xD2:
            if lc != 3 or len(c) != 8:
                return WRONG_LENGTH
            if not self.unlocked:
                return NOT_ALLOWED
            state["psc"] = bytes(c[5:8]).hex()
            save(self.path, state)
            return OK
        return BAD_INS


def quick_ack(sock):
    # The driver writes a message's length and its bytes separately; with delayed
    # acknowledgements here the second write would wait ~40 ms for the first one's ACK.
    # Linux forgets this setting after a while, so it is renewed at every read.
    if hasattr(socket, "TCP_QUICKACK"):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        quick_ack(sock)
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("reader closed the connection")
        data += chunk
    return data


def send(sock, data):
    sock.sendall(struct.pack(">H", len(data)) + data)


def connect(port, timeout):
    # The driver opens its port when pcscd loads it: try until it listens.
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--kind", choices=["m1", "sle4442"], required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--connect-timeout", type=float, default=30)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    card = M1Card(args.state) if args.kind == "m1" else Sle4442Card(args.state)
    load(args.state, args.kind)
    sock = connect(args.port, args.connect_timeout)
    sock.settimeout(None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    print("connected", flush=True)
    try:
        while True:
            (length,) = struct.unpack(">H", recv_exact(sock, 2))
            msg = recv_exact(sock, length)
            if length == 1:
                if msg[0] in (0, 1, 2):
                    card.reset()
                elif msg[0] == 4:
                    send(sock, card.atr)
                continue
            try:
                answer = card.apdu(msg)
            except Exception:  # a bad command never ends the card
                answer = b"\x6F\x00"
            send(sock, answer)
    except (ConnectionError, OSError):
        return 0


if __name__ == "__main__":
    sys.exit(main())
