#!/usr/bin/python3
"""One websocket connection for the program tests, through Debian's websocket-client module.

usage: ws_client.py URL [--header "Name: value"]... [--subprotocols a,b]

Prints "OPEN <selected subprotocol>", "REFUSED <status>" or "FAILED <reason>" first, then one line per
frame received: "TEXT <payload>", "PONG <payload>", and at the end "CLOSED <code> <reason>" after the
server's close frame, or "CLOSED" alone when the connection ended without one. Reads commands from standard
input, one a line: "text <payload>", "binary <payload>", "ping <payload>", "close" (the closing handshake)
and "quit". Ends by itself at the end of its input or when the connection closes.
"""
import sys
import threading

import websocket


def say(*words):
    print(*words, flush=True)


def main():
    args = sys.argv[1:]
    url = args.pop(0)
    headers = []
    subprotocols = None
    while args:
        flag = args.pop(0)
        if flag == "--header":
            headers.append(args.pop(0))
        elif flag == "--subprotocols":
            subprotocols = args.pop(0).split(",")
    ws = websocket.WebSocket(enable_multithread=True)
    try:
        ws.connect(url, header=headers, subprotocols=subprotocols, timeout=10)
    except websocket.WebSocketBadStatusException as error:
        say("REFUSED", error.status_code)
        return
    except Exception as error:  # noqa: BLE001 - any failure is a line for the test
        say("FAILED", type(error).__name__)
        return
    say("OPEN", ws.getsubprotocol() or "")
    ws.settimeout(None)
    closed = threading.Event()

    def reader():
        ending = ("CLOSED",)
        try:
            while True:
                opcode, data = ws.recv_data(control_frame=True)
                if opcode == websocket.ABNF.OPCODE_TEXT:
                    say("TEXT", data.decode())
                elif opcode == websocket.ABNF.OPCODE_PONG:
                    say("PONG", data.decode())
                elif opcode == websocket.ABNF.OPCODE_CLOSE:
                    code = int.from_bytes(data[:2], "big") if len(data) >= 2 else ""
                    ending = ("CLOSED", code, data[2:].decode(errors="replace")) if code else ("CLOSED",)
                    break
        except Exception:  # noqa: BLE001 - a dropped connection ends the reader too
            pass
        say(*ending)
        closed.set()

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    for line in sys.stdin:
        command, _, argument = line.rstrip("\n").partition(" ")
        if closed.is_set():
            break
        if command == "text":
            ws.send(argument)
        elif command == "binary":
            ws.send_binary(argument.encode())
        elif command == "ping":
            ws.ping(argument)
        elif command == "close":
            ws.send_close()
        elif command == "quit":
            break
    closed.wait(5)


if __name__ == "__main__":
    main()
