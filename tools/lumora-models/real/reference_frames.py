"""The frame a numpy reference forward runs on, from its command line.

Usage shared by the reference scripts: SCRIPT WEIGHTS_DIR IMAGE [--crop X,Y,W,H]
[--canvas 640x480] [--at X,Y] [--top N]. IMAGE (or its crop) is pasted at (X, Y) onto a grey
(128) canvas and cut to it, so that a frame can be made from a sample image without
resampling.
"""

import argparse

import numpy as np
from PIL import Image


def canvas_frame(image_path, crop, canvas, at):
    image = np.asarray(Image.open(image_path).convert("RGB"))
    if crop:
        x, y, w, h = crop
        image = image[y : y + h, x : x + w]
    width, height = canvas
    frame = np.full((height, width, 3), 128, dtype=np.uint8)
    x, y = at
    part = image[: height - y, : width - x]
    frame[y : y + part.shape[0], x : x + part.shape[1]] = part
    return frame


def frame_from_arguments():
    """The parsed arguments (weights_dir, top, canvas as [width, height]) and the frame."""
    parser = argparse.ArgumentParser()
    parser.add_argument("weights_dir")
    parser.add_argument("image")
    parser.add_argument("--crop", default="")
    parser.add_argument("--canvas", default="640x480")
    parser.add_argument("--at", default="0,0")
    parser.add_argument("--top", type=int, default=3)
    args = parser.parse_args()
    args.canvas = [int(v) for v in args.canvas.split("x")]
    at = [int(v) for v in args.at.split(",")]
    crop = [int(v) for v in args.crop.split(",")] if args.crop else None
    return args, canvas_frame(args.image, crop, args.canvas, at)
