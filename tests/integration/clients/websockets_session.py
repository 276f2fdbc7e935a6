"""A session driven by python3-websockets, a WebSocket client that is not our own: it checks
the handshake's accept key, offers compression, masks its frames, sends a message in
fragments, pings and closes with a code of its own. Prints "ok" when the server did its part;
every wait is bounded.

    websockets_session.py PORT TOKEN
"""
import asyncio
import json
import sys

import websockets

LIMIT = 30  # seconds, for any one answer


async def session(port, token):
    uri = f"ws://127.0.0.1:{port}/ws?token={token}"
    async with websockets.connect(uri, ping_interval=None, open_timeout=LIMIT) as ws:
        async def until(text):
            seen = ""
            while text not in seen:
                seen += await asyncio.wait_for(ws.recv(), LIMIT)

        await ws.send(json.dumps({"type": "data", "data": "echo one $((6*7))\r"}))
        await until("one 42")

        # One text message in three fragments.
        message = json.dumps({"type": "data", "data": "echo two $((6*7))\r"})
        await ws.send(iter([message[:10], message[10:20], message[20:]]))
        await until("two 42")

        pong = await ws.ping(b"interop")
        await asyncio.wait_for(pong, LIMIT)

        await asyncio.wait_for(ws.close(code=4000, reason="bye"), LIMIT)
        if ws.close_code != 4000:
            raise SystemExit(f"the server answered the close with {ws.close_code}")
    print("ok")


asyncio.run(session(int(sys.argv[1]), sys.argv[2]))
