#!/usr/bin/python3
"""One side of a remote link written apart from the engine: python3-dissononce
for Noise and python3-websockets for the socket. The tests run it against the
C++ side so that both are checked against a second reading of the format
(libs/remote/FORMAT.md). It takes the arguments and prints the lines of
tests/remote/link_peer:

  link_peer.py host <private hex> <device public hex> resume
  link_peer.py host <private hex> - pair qr <secret hex>
  link_peer.py host <private hex> - pair code <code text>
      listens on 127.0.0.1, prints "port N", takes one connection; a resumed
      device has every frame text echoed back and each echo control answered
      until it closes; a pairing device is approved with the scopes it asked
      for. Prints "ended <how>" and exits 0.
  link_peer.py device <private hex> <address> resume <host public hex> <text>...
  link_peer.py device <private hex> <address> pair qr <secret hex> [<host public hex>]
  link_peer.py device <private hex> <address> pair code <code text>
  link_peer.py device <private hex> <address> session <host public hex> <text>...
      resume: sends each <text> as an envelope and prints "echoed <reply>"
      for each; pair: sends a request and prints "result <PairResult JSON>";
      session: resumes, sends every <text>, then prints "got <envelope>" for
      each envelope that arrives (echoes left out) until the link ends with
      "ended revoked" (the revoked control) or "ended closed".
      A failed handshake prints "failed <why>".

Envelopes are carried whole in memory. Each direction rekeys after the
message whose ciphertext reaches its budget: 1 GiB, or the byte count in
LINK_PEER_REKEY_BUDGET when set (the tests lower it to reach a rekey).
"""

import asyncio
import hashlib
import json
import os
import sys

import websockets
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

MAX_MESSAGE = 65535
MAX_PRELUDE = 128
MAX_FRAGMENT_PAYLOAD = 65518
CODE_SYMBOLS = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
SCOPE_ORDER = ["observe", "drive", "review", "workspace", "terminal", "admin"]


def say(line):
    print(line, flush=True)


def die(why):
    print("link_peer.py: " + why, file=sys.stderr, flush=True)
    sys.exit(2)


def key(hex_text):
    if len(hex_text) != 64:
        die("a key is 64 hexadecimal digits")
    return bytes.fromhex(hex_text)


def code_value(text):
    """A typed code's 60-bit value: case folded, spaces and "-" skipped,
    I and L read as 1, O as 0."""
    value, symbols = 0, 0
    for c in text.upper():
        if c in " -":
            continue
        c = {"I": "1", "L": "1", "O": "0"}.get(c, c)
        if c not in CODE_SYMBOLS:
            die("not a code: " + text)
        value = value * 32 + CODE_SYMBOLS.index(c)
        symbols += 1
    if symbols != 12:
        die("a code has 12 symbols")
    return value


def pairing_psk(via, secret):
    return hashlib.blake2s(b"tessarin-pair-v1\x00" + via.encode() + b"\x00" + secret).digest()


def pairing_psk_for(via, value):
    if via == "qr":
        return pairing_psk("qr", key(value))
    return pairing_psk("code", code_value(value).to_bytes(8, "big"))


def handshake_state():
    return HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), X25519DH())


def keypair(private):
    return X25519DH().generate_keypair(PrivateKey(private))


def pairing_pattern():
    return PSKPatternModifier(3).modify(XXHandshakePattern())


class Unknown(Exception):
    pass


REKEY_BUDGET = int(os.environ.get("LINK_PEER_REKEY_BUDGET", str(1 << 30)))


class Direction:
    """One direction's cipher state and the ciphertext bytes it carried
    since its last rekey. Noise's REKEY is the first 32 bytes of the key
    sealing 32 zero bytes at the highest nonce, and the nonce stays;
    dissononce's rekey() keeps the whole sealed text as the key and sets
    the nonce to 0, so the step is written here."""

    def __init__(self, state):
        self.state = state
        self.carried = 0

    def _count(self, message):
        self.carried += len(message)
        if self.carried >= REKEY_BUDGET:
            nonce = self.state._nonce
            sealed = self.state.cipher.encrypt(self.state._key, 2**64 - 1, b"", bytes(32))
            self.state.initialize_key(sealed[:32])
            self.state.set_nonce(nonce)
            self.carried = 0

    def seal(self, plain):
        message = self.state.encrypt_with_ad(b"", plain)
        self._count(message)
        return message

    def open(self, message):
        plain = self.state.decrypt_with_ad(b"", message)
        self._count(message)
        return plain


async def run_handshake(ws, state, initiator, check=None):
    """Messages alternate from the initiator, payloads empty, until the
    state splits; gives (sending, receiving) cipher states."""
    my_turn = initiator
    while True:
        if my_turn:
            out = bytearray()
            split = state.write_message(b"", out)
            await ws.send(bytes(out))
        else:
            message = await ws.recv()
            if isinstance(message, str):
                raise ValueError("text during the handshake")
            split = state.read_message(message, bytearray())
            if check:
                check(state)
        if split is not None:
            first, second = Direction(split[0]), Direction(split[1])
            return (first, second) if initiator else (second, first)
        my_turn = not my_turn


async def send_envelope(ws, sending, envelope):
    """Fragments of at most MAX_FRAGMENT_PAYLOAD bytes, each one binary
    message: the sealed header byte (1 on the last) and the payload."""
    at = 0
    while True:
        part = envelope[at:at + MAX_FRAGMENT_PAYLOAD]
        at += len(part)
        last = at >= len(envelope)
        await ws.send(sending.seal(bytes([1 if last else 0]) + part))
        if last:
            return


async def recv_envelope(ws, receiving):
    envelope = b""
    while True:
        message = await ws.recv()
        if isinstance(message, str):
            raise ValueError("text after the handshake")
        plain = receiving.open(message)
        if plain[0] not in (0, 1):
            raise ValueError("bad fragment header")
        envelope += plain[1:]
        if plain[0] == 1:
            return envelope


def is_control(envelope, name):
    """Only envelopes of at most 32 bytes are looked at as controls."""
    if len(envelope) > 32:
        return False
    try:
        return json.loads(envelope) == {"remote": name}
    except ValueError:
        return False


def is_echo(envelope):
    return is_control(envelope, "echo")


async def host(args):
    me = keypair(key(args[0]))
    mode = args[2]
    if mode == "resume":
        device_key = key(args[1])
    elif mode == "pair" and len(args) >= 5:
        psk = pairing_psk_for(args[3], args[4])
    else:
        die("unknown host mode")
    ended = asyncio.get_running_loop().create_future()

    async def serve(ws):
        try:
            prelude = await ws.recv()
            if isinstance(prelude, bytes) or len(prelude.encode()) > MAX_PRELUDE:
                raise ValueError("bad prelude")
            asked = json.loads(prelude)
            state = handshake_state()
            if asked.get("mode") == "resume":
                state.initialize(IKHandshakePattern(), False, prelude.encode(), s=me)

                def check(s):
                    if s.rs is not None and s.rs.data != device_key:
                        raise Unknown()

                sending, receiving = await run_handshake(ws, state, False, check)
                while True:
                    try:
                        envelope = await recv_envelope(ws, receiving)
                    except websockets.ConnectionClosed:
                        ended.set_result("closed")
                        return
                    if is_echo(envelope):
                        await send_envelope(ws, sending, b'{"remote":"echo"}')
                    else:
                        await send_envelope(ws, sending, envelope)
            else:
                if asked.get("via") != mode_via:
                    raise ValueError("no offer for " + str(asked.get("via")))
                state.initialize(pairing_pattern(), False, prelude.encode(), s=me, psks=(psk,))
                sending, receiving = await run_handshake(ws, state, False)
                request = json.loads(await recv_envelope(ws, receiving))
                asked_scopes = set(request.get("requestedScopes", []))
                result = {"status": "approved", "deviceId": "peer-host", "hostName": "Peer Host",
                          "grantedScopes": [s for s in SCOPE_ORDER if s in asked_scopes]}
                await send_envelope(ws, sending, json.dumps(result, separators=(",", ":")).encode())
                await ws.close()
                ended.set_result("paired " + request["name"])
        except Unknown:
            ended.set_result("unknown device")
        except websockets.ConnectionClosed:
            ended.set_result("closed during setup")
        except Exception as e:  # the test reads what went wrong
            ended.set_result("failed " + str(e))

    mode_via = args[3] if mode == "pair" else None
    async with websockets.serve(serve, "127.0.0.1", 0, max_size=MAX_MESSAGE, compression=None,
                                ping_interval=None) as server:
        say("port %d" % server.sockets[0].getsockname()[1])
        how = await ended
    say("ended " + how)


async def device(args):
    me = keypair(key(args[0]))
    address, mode = args[1], args[2]
    state = handshake_state()
    expected = None
    if mode in ("resume", "session") and len(args) >= 4:
        prelude = '{"v":1,"mode":"resume"}'
        state.initialize(IKHandshakePattern(), True, prelude.encode(), s=me, rs=PublicKey(key(args[3])))
    elif mode == "pair" and len(args) >= 5:
        via = args[3]
        prelude = '{"v":1,"mode":"pair","via":"%s"}' % via
        state.initialize(pairing_pattern(), True, prelude.encode(), s=me, psks=(pairing_psk_for(via, args[4]),))
        if via == "qr" and len(args) >= 6:
            expected = key(args[5])
    else:
        die("unknown device mode")
    ws = await websockets.connect("ws://%s/link" % address, max_size=MAX_MESSAGE, compression=None,
                                  ping_interval=None)
    try:
        await ws.send(prelude)
        try:
            sending, receiving = await run_handshake(ws, state, True)
        except websockets.ConnectionClosed:
            say("failed connection closed")
            return
        if expected is not None and state.rs.data != expected:
            say("failed host key does not match the pairing offer")
            return
        if mode == "resume":
            for text in args[4:]:
                await send_envelope(ws, sending, text.encode())
                say("echoed " + (await recv_envelope(ws, receiving)).decode())
        elif mode == "session":
            for text in args[4:]:
                await send_envelope(ws, sending, text.encode())
            while True:
                try:
                    envelope = await recv_envelope(ws, receiving)
                except websockets.ConnectionClosed:
                    say("ended closed")
                    return
                if is_control(envelope, "revoked"):
                    say("ended revoked")
                    return
                if not is_control(envelope, "echo"):
                    say("got " + envelope.decode())
        else:
            request = {"name": "Peer Device", "platform": "linux", "appVersion": "0.4.0"}
            await send_envelope(ws, sending, json.dumps(request).encode())
            say("result " + (await recv_envelope(ws, receiving)).decode())
    finally:
        # No closing handshake: the test's side may not read any more.
        ws.transport.abort()


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("host", "device"):
        die("host or device?")
    asyncio.run(host(sys.argv[2:]) if sys.argv[1] == "host" else device(sys.argv[2:]))


if __name__ == "__main__":
    main()
