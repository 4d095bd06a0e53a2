#!/usr/bin/python3
"""face-api's tiny face detector written out in numpy, to check the C++ conversion against.

Reads the package's weights manifest, dequantises it, and runs the network as the package
describes it: (RGB - mean) / 256, a valid 3x3 convolution, five depthwise-separable blocks
padded by one, leaky ReLUs of slope 0.1, 2 x 2 max pools ("same", the last of stride 1) and
the 1x1 head, decoded per cell and anchor as the package decodes it (centre at the cell plus
the sigmoid of its offset, sides exp(t) times the anchor's, score the sigmoid). Nothing here
is shared with the converter, so a wrong channel order, anchor, pad or input scaling there
shows as a different best box or score.

Usage: tiny_face_reference.py WEIGHTS_DIR IMAGE [--crop X,Y,W,H] [--canvas 640x480] [--at X,Y] [--top N]
  IMAGE (or its crop) is pasted at (X, Y) onto a grey (128) canvas and cut to it; prints the
  N best boxes (before suppression) in canvas pixels.
"""

import json
import os

import numpy as np

from reference_frames import frame_from_arguments

MEAN_RGB = np.array([117.001, 114.697, 97.404], np.float32)
ANCHORS = [(1.603231, 2.094468), (6.041143, 7.080126), (2.882459, 3.518061), (4.266906, 5.178857), (9.041765, 10.66308)]
STRIDE = 32


def read_weights(model_dir):
    manifest = json.load(open(os.path.join(model_dir, "tiny_face_detector_model-weights_manifest.json")))
    weights = {}
    for group in manifest:
        data = b"".join(open(os.path.join(model_dir, p), "rb").read() for p in group["paths"])
        offset = 0
        for w in group["weights"]:
            count = int(np.prod(w["shape"]))
            q = w.get("quantization")
            if q:
                raw = np.frombuffer(data, dtype=np.dtype(q["dtype"]), count=count, offset=offset)
                values = raw.astype(np.float32) * q["scale"] + q["min"]
            else:
                raw = np.frombuffer(data, dtype=np.float32, count=count, offset=offset)
                values = raw
            offset += raw.nbytes
            weights[w["name"]] = values.reshape(w["shape"]).astype(np.float32)
    return weights


def convolve(x, kernel, bias):
    """Valid convolution of an HWC map with an HWIO kernel."""
    kh, kw = kernel.shape[:2]
    h, w = x.shape[0] - kh + 1, x.shape[1] - kw + 1
    out = np.zeros((h, w, kernel.shape[3]), np.float32)
    for i in range(kh):
        for j in range(kw):
            out += x[i : i + h, j : j + w, :] @ kernel[i, j]
    return out + bias


def separable(x, weights, scope):
    depthwise = weights[scope + "/depthwise_filter"]
    x = np.pad(x, ((1, 1), (1, 1), (0, 0)))
    h, w = x.shape[0] - 2, x.shape[1] - 2
    out = np.zeros((h, w, x.shape[2]), np.float32)
    for i in range(3):
        for j in range(3):
            out += x[i : i + h, j : j + w, :] * depthwise[i, j, :, 0]
    return convolve(out, weights[scope + "/pointwise_filter"], weights[scope + "/bias"])


def leaky(x):
    return np.maximum(x, 0.1 * x)


def max_pool_same(x, stride):
    """TensorFlow's 2 x 2 "same" max pool: the missing rows and columns padded at the end."""
    h, w, c = x.shape
    oh, ow = -(-h // stride), -(-w // stride)
    pad_h, pad_w = max((oh - 1) * stride + 2 - h, 0), max((ow - 1) * stride + 2 - w, 0)
    x = np.pad(x, ((pad_h // 2, pad_h - pad_h // 2), (pad_w // 2, pad_w - pad_w // 2), (0, 0)), constant_values=-np.inf)
    out = np.full((oh, ow, c), -np.inf, np.float32)
    for i in range(2):
        for j in range(2):
            out = np.maximum(out, x[i : i + (oh - 1) * stride + 1 : stride, j : j + (ow - 1) * stride + 1 : stride, :])
    return out


def forward(weights, frame):
    x = (frame.astype(np.float32) - MEAN_RGB) / 256
    x = max_pool_same(leaky(convolve(x, weights["conv0/filters"], weights["conv0/bias"])), 2)
    for block in range(1, 6):
        x = max_pool_same(leaky(separable(x, weights, f"conv{block}")), 2 if block < 5 else 1)
    return convolve(x, weights["conv8/filters"], weights["conv8/bias"])


def sigmoid(v):
    return 1 / (1 + np.exp(-v))


def decoded(head):
    """(score, xmin, ymin, xmax, ymax) of every anchor, in pixels."""
    rows, columns, _ = head.shape
    boxes = []
    for row in range(rows):
        for column in range(columns):
            for a, (anchor_w, anchor_h) in enumerate(ANCHORS):
                tx, ty, tw, th, score = head[row, column, a * 5 : a * 5 + 5]
                cx, cy = (column + sigmoid(tx)) * STRIDE, (row + sigmoid(ty)) * STRIDE
                w, h = np.exp(tw) * anchor_w * STRIDE, np.exp(th) * anchor_h * STRIDE
                boxes.append((sigmoid(score), cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2))
    return sorted(boxes, reverse=True)


def main():
    args, frame = frame_from_arguments()
    weights = read_weights(os.path.join(args.weights_dir, "face-api", "model"))
    for score, xmin, ymin, xmax, ymax in decoded(forward(weights, frame))[: args.top]:
        print(f"score {score:.5f} box ({xmin:.2f},{ymin:.2f})-({xmax:.2f},{ymax:.2f})")


if __name__ == "__main__":
    main()
