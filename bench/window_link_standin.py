#!/usr/bin/env python3
# A stand-in for quessel-window (bench/window_link_flood.sh): it speaks the window link
# on descriptor 3 as a misbehaving program would, until KV_STANDIN_UNTIL (Unix time,
# shared by every program the agent starts in one run). Then, in every mode, it behaves:
# it reads what is waiting for it, asks for `state` once and records in
# KV_STANDIN_ANSWERED that the answer came. A program started after that time (the agent
# lets go of one that never reads, and starts one again at the next show) only asks.
#   never-reads  `state` invokes as fast as the agent takes them; reads nothing meanwhile
#   reads        the same, reading and throwing away every answer
#   garbage      lines that are not JSON objects
#   bad-types    JSON objects with fields of the wrong type, bad ids, unknown commands
import json, os, select, sys, time

mode = os.environ.get("KV_STANDIN_MODE", "never-reads")
until = float(os.environ.get("KV_STANDIN_UNTIL", "0"))
answered = os.environ.get("KV_STANDIN_ANSWERED", "")
link = os.fdopen(3, "r+b", buffering=0)
link.write(b'{"op":"state","visible":true,"focused":true,"width":900,"height":640}\n')

GARBAGE = [b'not json at all', b'[1,2,3]', b'"text"', b'{"op":"invoke"', b'\xff\xfe{}']
BAD_TYPES = [
    b'{"op":5}', b'{"op":null}', b'{"op":"invoke","id":1,"name":5}',
    b'{"op":"invoke","id":"1","name":"state"}', b'{"op":"window-event","event":5}',
    b'{"op":"invoke","id":2,"name":"state","args":5}', b'{"op":"section","section":5}',
    b'{"op":"state","visible":"yes","width":"wide"}', b'{"op":"invoke","id":-1,"name":"state"}',
    b'{"op":"invoke","id":1.5,"name":"state"}', b'{"op":"invoke","id":1e30,"name":"state"}',
    b'{"op":"invoke","id":3,"name":"no-such-command"}',
]

def drain():
    while select.select([link], [], [], 0)[0]:
        if not os.read(3, 1 << 20):
            sys.exit(0)

n = 10
while time.time() < until:
    if mode in ("garbage", "bad-types"):
        batch = b"\n".join(GARBAGE if mode == "garbage" else BAD_TYPES) + b"\n"
    else:
        batch = b"".join(b'{"op":"invoke","id":%d,"name":"state","args":{}}\n' % (n + i) for i in range(100))
        n += 100
    link.write(batch)
    if mode != "never-reads":
        drain()

# Asks with the ids 1 to 9 (the flood's start at 10): the answer counts when it is the
# state; "busy" (the flood's own commands still running) is asked again.
def ask(id):
    link.write(b'{"op":"invoke","id":%d,"name":"state","args":{}}\n' % id)

drain()
asked = 1
ask(asked)
buf = b""
while True:
    chunk = os.read(3, 1 << 20)
    if not chunk:
        sys.exit(0)
    lines = (buf + chunk).split(b"\n")
    buf = lines.pop()
    for line in lines:
        try:
            m = json.loads(line)
        except ValueError:
            continue
        if m.get("op") != "reply" or m.get("id") != asked:
            continue
        if "value" in m:
            if answered:
                with open(answered, "w") as f:
                    f.write("yes\n")
        elif asked < 9:
            time.sleep(0.1)
            asked += 1
            ask(asked)
