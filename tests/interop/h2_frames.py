"""Frames out of what an HTTP/2 peer sent, for the raw-frame clients (hyperframe, /usr/bin/python3)."""
from hyperframe.frame import Frame


def take_frames(buf):
    """The whole frames at the start of buf (a bytearray), removed from it; a partial one stays."""
    frames = []
    while len(buf) >= 9:
        frame, length = Frame.parse_frame_header(memoryview(buf[:9]))
        if len(buf) < 9 + length:
            break
        frame.parse_body(memoryview(buf[9:9 + length]))
        del buf[:9 + length]
        frames.append(frame)
    return frames
