#!/usr/bin/python3
"""Another device's preview peer on an independent WebRTC stack (aiortc).

The test relays signals through this program's standard input and output,
one JSON object a line: it writes {"from": <device>, "signal": {...}} and
reads {"to": <device>, "signal": {...}}; other printed lines are events,
{"event": ...}, that the test checks.

As the smaller device id (--offer) it creates the data channel and offers
when asked with "connect"; otherwise it answers an offer. On the channel
it runs the preview multiplexer: each stream opened to its "echo" service
is accepted and echoed, and with --open-echo N it opens one stream to the
other side's "echo" service, sends N bytes and checks they come back.
"""

import argparse
import asyncio
import json
import struct
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

OPEN, DATA, END, RESET, CREDIT, ACCEPT = 1, 2, 3, 4, 8, 9
MAX_PAYLOAD = 8192
WINDOW = 65536


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def frame(kind, stream_id, payload=b""):
    return struct.pack(">BI", kind, stream_id) + payload


class Stream:
    def __init__(self, stream_id):
        self.id = stream_id
        self.window = WINDOW  # what this side may still send
        self.outgoing = bytearray()
        self.end_after = False
        self.received = bytearray()
        self.accepted = asyncio.get_event_loop().create_future()
        self.ended = asyncio.get_event_loop().create_future()


class Mux:
    def __init__(self, channel, odd_ids):
        self.channel = channel
        self.next_id = 1 if odd_ids else 2
        self.streams = {}

    def flush(self, stream):
        while stream.outgoing and stream.window > 0:
            n = min(len(stream.outgoing), MAX_PAYLOAD, stream.window)
            self.channel.send(frame(DATA, stream.id, bytes(stream.outgoing[:n])))
            del stream.outgoing[:n]
            stream.window -= n
        if stream.end_after and not stream.outgoing:
            stream.end_after = False
            self.channel.send(frame(END, stream.id))

    def on_message(self, message):
        if not isinstance(message, bytes) or len(message) < 5:
            emit({"event": "bad-message"})
            return
        kind, stream_id = struct.unpack(">BI", message[:5])
        payload = message[5:]
        if kind == OPEN:
            served = Stream(stream_id)
            self.streams[stream_id] = served
            served.serving = payload.decode()
            if served.serving != "echo":
                self.channel.send(frame(RESET, stream_id))
                return
            self.channel.send(frame(ACCEPT, stream_id))
            return
        stream = self.streams.get(stream_id)
        if stream is None:
            return
        if kind == ACCEPT:
            stream.accepted.set_result(True)
        elif kind == RESET:
            if not stream.accepted.done():
                stream.accepted.set_result(False)
            if not stream.ended.done():
                stream.ended.set_result(False)
        elif kind == CREDIT:
            stream.window += struct.unpack(">I", payload)[0]
            self.flush(stream)
        elif kind == DATA:
            self.channel.send(frame(CREDIT, stream_id, struct.pack(">I", len(payload))))
            if getattr(stream, "serving", None):
                stream.outgoing += payload
                emit({"event": "served", "bytes": len(payload)})
                self.flush(stream)
            else:
                stream.received += payload
        elif kind == END:
            if getattr(stream, "serving", None):
                stream.end_after = True
                self.flush(stream)
            elif not stream.ended.done():
                stream.ended.set_result(True)

    async def echo_through(self, size):
        stream = Stream(self.next_id)
        self.next_id += 2
        self.streams[stream.id] = stream
        self.channel.send(frame(OPEN, stream.id, b"echo"))
        if not await asyncio.wait_for(stream.accepted, 20):
            emit({"event": "echo", "ok": False, "why": "refused"})
            return
        sent = bytes((i * 7 + 3) % 251 for i in range(size))
        stream.outgoing += sent
        stream.end_after = True
        self.flush(stream)
        clean = await asyncio.wait_for(stream.ended, 30)
        emit({"event": "echo", "ok": clean and bytes(stream.received) == sent, "bytes": len(stream.received)})


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--offer", action="store_true")
    parser.add_argument("--label", default="tessarin-preview-v1")
    parser.add_argument("--unordered", action="store_true")
    parser.add_argument("--open-echo", type=int, default=0)
    args = parser.parse_args()

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    pc = None
    session = None
    tasks = set()
    channels = []

    def start_mux(channel, odd_ids):
        channels.append(channel)
        mux = Mux(channel, odd_ids)
        channel.on("message", mux.on_message)

        @channel.on("open")
        def opened():
            emit({"event": "open"})
            if args.open_echo:
                task = asyncio.ensure_future(mux.echo_through(args.open_echo))
                tasks.add(task)

        @channel.on("close")
        def closed():
            emit({"event": "channel-closed"})

        if channel.readyState == "open":
            opened()

    def new_connection():
        connection = RTCPeerConnection(RTCConfiguration(iceServers=[]))

        @connection.on("datachannel")
        def on_datachannel(channel):
            emit({"event": "channel", "label": channel.label, "ordered": channel.ordered,
                  "maxRetransmits": channel.maxRetransmits, "maxPacketLifeTime": channel.maxPacketLifeTime})
            start_mux(channel, odd_ids=False)

        @connection.on("connectionstatechange")
        def on_state():
            emit({"event": "state", "state": connection.connectionState})

        return connection

    def send_signal(kind, description):
        sdp = {"type": description.type, "sdp": description.sdp} if description else None
        emit({"to": args.peer, "signal": {"kind": kind, "session": session, "sdp": sdp}})

    while True:
        line = await reader.readline()
        if not line:
            break
        message = json.loads(line)
        if message.get("command") == "close":
            # Channels first, as a browser closing its tab would: the other
            # side sees their end at once.
            for channel in channels:
                channel.close()
            await asyncio.sleep(0.5)
            if pc:
                await pc.close()
            continue
        signal = message["signal"]
        kind = signal["kind"]
        if kind == "connect" and args.offer:
            if pc:
                await pc.close()
            session = signal["session"]
            pc = new_connection()
            channel = pc.createDataChannel(args.label, ordered=not args.unordered)
            start_mux(channel, odd_ids=True)
            await pc.setLocalDescription(await pc.createOffer())
            send_signal("offer", pc.localDescription)
        elif kind == "offer" and not args.offer:
            if pc:
                await pc.close()
            session = signal["session"]
            pc = new_connection()
            await pc.setRemoteDescription(RTCSessionDescription(**signal["sdp"]))
            await pc.setLocalDescription(await pc.createAnswer())
            send_signal("answer", pc.localDescription)
        elif kind == "answer" and args.offer and signal["session"] == session:
            await pc.setRemoteDescription(RTCSessionDescription(**signal["sdp"]))
        else:
            emit({"event": "refused", "kind": kind})
    if pc:
        await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
