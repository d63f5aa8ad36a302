"""Reads stream.cgi as Python clients do, for the client tests.

  clients.py opencv URL COUNT       reads COUNT frames with cv2.VideoCapture
  clients.py aiohttp URL AFTER CMD  reads parts with aiohttp's MultipartReader;
                                    after AFTER parts runs CMD (which ends the
                                    stream) and reads on to the end
  clients.py colors PNG W H         distinct colours in the top-left W x H

Each prints one line of figures and ends with 0 when every picture it read
decoded, else with 1 and the reason on standard error.
"""
import asyncio
import subprocess
import sys

import cv2
import numpy


def opencv(url, count):
    capture = cv2.VideoCapture(url, cv2.CAP_FFMPEG)
    frames = 0
    shape = None
    while frames < count:
        ok, frame = capture.read()
        if not ok:
            break
        frames += 1
        shape = frame.shape
    capture.release()
    print(f"frames={frames} shape={shape}")
    return 0 if frames == count else 1


def decodes(body):
    picture = cv2.imdecode(numpy.frombuffer(body, numpy.uint8), cv2.IMREAD_COLOR)
    return picture is not None and body.endswith(b"\xff\xd9")


async def read_parts(url, after, command):
    import aiohttp
    parts = 0
    undecoded = 0
    last = b""
    timeout = aiohttp.ClientTimeout(total=60)
    async with aiohttp.ClientSession(timeout=timeout) as session:
        async with session.get(url) as response:
            reader = aiohttp.MultipartReader.from_response(response)
            while True:
                part = await reader.next()
                if part is None:
                    break
                body = await part.read()
                if part.headers.get("Content-Type") == "image/jpeg":
                    parts += 1
                    last = body
                    undecoded += 0 if decodes(body) else 1
                if parts == after:
                    subprocess.run(command, check=True)
    print(f"pictures={parts} undecoded={undecoded} last_decodes={decodes(last) if last else False}")
    return 0 if parts > after and undecoded == 0 and decodes(last) else 1


def colors(path, width, height):
    image = cv2.imread(path)
    if image is None:
        print("colors=0")
        return 1
    region = image[0:height, 0:width].reshape(-1, 3)
    print(f"colors={len(numpy.unique(region, axis=0))}")
    return 0


def main(argv):
    if argv[1] == "opencv":
        return opencv(argv[2], int(argv[3]))
    if argv[1] == "aiohttp":
        return asyncio.run(read_parts(argv[2], int(argv[3]), argv[4:]))
    if argv[1] == "colors":
        return colors(argv[2], int(argv[3]), int(argv[4]))
    print(f"clients.py: unknown client {argv[1]}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
