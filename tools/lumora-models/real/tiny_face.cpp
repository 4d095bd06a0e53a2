// face-api's tiny face detector (a TF.js weights manifest: a 3x3 convolution, five
// depthwise-separable blocks with leaky ReLUs and max pools down to stride 32, and a 1x1
// head of five anchors a cell), run on the frame as it comes and mapped onto
// DetectionOutput.
//
// Each anchor of a cell gives (tx, ty, tw, th, score): the box centre lies at
// (column + sigmoid(tx), row + sigmoid(ty)) cells, its sides are exp(tw) and exp(th) times
// the anchor's, in cells, and its score is sigmoid(score). The network is fully
// convolutional, so it runs on the frame's own grid (20 x 15 cells at 640 x 480) instead
// of on the square the package pads the image to. DetectionOutput decodes CENTER_SIZE
// boxes as centre = prior centre + variance x d x prior side and side = prior side x
// exp(variance x d): a prior centred on the cell's corner, with the anchor's sides and a
// centre variance of one cell over the anchor's side, decodes sigmoid(tx) exactly as the
// package does.

#include <cmath>
#include <stdexcept>

#include "real/converters.h"
#include "real/detector_passes.h"
#include "real/tfjs.h"

namespace lm::models::real {
namespace {

const char* const MANIFEST = "tiny_face_detector_model-weights_manifest.json";
// The package's anchors in cells (width, height), in the order of the head's channels.
const float ANCHORS[][2] = {
    {1.603231f, 2.094468f}, {6.041143f, 7.080126f}, {2.882459f, 3.518061f},
    {4.266906f, 5.178857f}, {9.041765f, 10.66308f},
};
constexpr int64_t ANCHOR_COUNT = 5;
constexpr int64_t VALUES_PER_ANCHOR = 5;  // tx, ty, tw, th, score
constexpr int64_t STRIDE = 32;
constexpr float LEAKY_SLOPE = 0.1f;

// The package normalises (RGB - (117.001, 114.697, 97.404)) / 256; the stage's blob is RGB
// minus (123, 117, 104).
Port tinyFaceInput(IrGraph& g, const std::string& name, Port x) {
    const float stageMean[3] = {123.0f, 117.0f, 104.0f};
    const float ownMean[3] = {117.001f, 114.697f, 97.404f};
    std::vector<float> a(3, 1.0f / 256.0f), b(3);
    for (int c = 0; c < 3; ++c) b[c] = (stageMean[c] - ownMean[c]) / 256.0f;
    return g.affineInput(name, x, a, b);
}

Port leaky(IrGraph& g, const std::string& name, Port x) {
    return g.prelu(name, x, Tensor({g.shape(x)[1]}, LEAKY_SLOPE));
}

// A 3x3 depthwise and a 1x1 pointwise convolution with bias, padded by one on every side,
// then the leaky ReLU.
Port separable(IrGraph& g, const Weights& w, const std::string& prefix, const std::string& scope, Port x) {
    const Port d =
        g.depthwise(prefix + scope + "/depthwise", x,
                    depthwiseKernelToGoihw(weightNamed(w, scope + "/depthwise_filter")), nullptr, 1, Padding::Same);
    const Port p = g.conv(prefix + scope, d, convKernelToOihw(weightNamed(w, scope + "/pointwise_filter")),
                          &weightNamed(w, scope + "/bias"), 1, Padding::Same);
    return leaky(g, prefix + scope + "/leaky", p);
}

// The head's 25 channels a cell as DetectionOutput's inputs: (sigmoid(tx), sigmoid(ty), tw,
// th) per anchor, and (background, face) per anchor with the face's logit shifted.
struct HeadReadout {
    Port loc;
    Port conf;
};

HeadReadout readHead(IrGraph& g, const std::string& prefix, Port head, float logitShift) {
    const int64_t channels = ANCHOR_COUNT * VALUES_PER_ANCHOR;
    const Port both = g.concat(prefix + "head/both", {g.sigmoid(prefix + "head/sigmoid", head), head}, 1);
    Tensor locKernel({ANCHOR_COUNT * 4, 2 * channels, 1, 1}, 0.0f);
    Tensor confKernel({ANCHOR_COUNT * 2, channels, 1, 1}, 0.0f), confBias({ANCHOR_COUNT * 2}, 0.0f);
    for (int64_t a = 0; a < ANCHOR_COUNT; ++a) {
        const int64_t at = a * VALUES_PER_ANCHOR;
        locKernel.at({a * 4 + 0, at + 0, 0, 0}) = 1.0f;             // sigmoid(tx)
        locKernel.at({a * 4 + 1, at + 1, 0, 0}) = 1.0f;             // sigmoid(ty)
        locKernel.at({a * 4 + 2, channels + at + 2, 0, 0}) = 1.0f;  // tw
        locKernel.at({a * 4 + 3, channels + at + 3, 0, 0}) = 1.0f;  // th
        confKernel.at({a * 2 + 1, at + 4, 0, 0}) = 1.0f;
        confBias.values[a * 2 + 1] = logitShift;
    }
    HeadReadout r;
    r.loc = g.flattenNhwc(prefix + "loc", g.conv(prefix + "head/loc", both, locKernel, nullptr, 1, Padding::Valid));
    const Port logits = g.conv(prefix + "head/conf", head, confKernel, &confBias, 1, Padding::Valid);
    r.conf = g.flattenNhwc(prefix + "conf", g.sigmoid(prefix + "head/conf/sigmoid", logits));
    return r;
}

// The priors of one pass's grid, in the order the head lists them (row, column, anchor).
// `toFrameX` and `toFrameY` map fractions of the padded pass onto fractions of the frame.
void appendPriors(PassDetections& pass, int64_t gridHeight, int64_t gridWidth, float toFrameX, float toFrameY,
                  float boxScale) {
    for (int64_t row = 0; row < gridHeight; ++row)
        for (int64_t column = 0; column < gridWidth; ++column)
            for (const auto& anchor : ANCHORS) {
                const float cx = static_cast<float>(column) / gridWidth, cy = static_cast<float>(row) / gridHeight;
                const float sideX = anchor[0] * boxScale, sideY = anchor[1] * boxScale;
                const float w = sideX / gridWidth, h = sideY / gridHeight;
                pass.priors.insert(pass.priors.end(), {(cx - w / 2) * toFrameX, (cy - h / 2) * toFrameY,
                                                       (cx + w / 2) * toFrameX, (cy + h / 2) * toFrameY});
                pass.variances.insert(pass.variances.end(), {1.0f / sideX, 1.0f / sideY, 1.0f, 1.0f});
            }
}

PassDetections runPass(IrGraph& g, const Weights& w, Port image, const std::string& prefix, float factor,
                       const TinyFaceOptions& options) {
    Port x = downsampled(g, prefix + "downsample", tinyFaceInput(g, prefix + "input", image), factor);
    const Shape passSize = g.shape(x);
    // The package pads the image with black to a square; here only up to whole strides.
    x = padToMultiple(g, prefix + "pad", x, STRIDE, -114.0f / 256.0f);
    // Unpadded, as in the package: the grid still comes to the padded size over STRIDE.
    x = leaky(g, prefix + "conv0/leaky",
              g.conv(prefix + "conv0", x, convKernelToOihw(weightNamed(w, "conv0/filters")),
                     &weightNamed(w, "conv0/bias"), 1, Padding::Valid));
    for (int block = 1; block <= 5; ++block) {
        x = g.maxPool(prefix + "pool" + std::to_string(block - 1), x, 2, 2, Padding::Same);
        x = separable(g, w, prefix, "conv" + std::to_string(block), x);
    }
    x = g.maxPool(prefix + "pool5", x, 2, 1, Padding::Same);
    const Port head = g.conv(prefix + "conv8", x, convKernelToOihw(weightNamed(w, "conv8/filters")),
                             &weightNamed(w, "conv8/bias"), 1, Padding::Valid);
    const Shape& grid = g.shape(head);
    if (grid[1] != ANCHOR_COUNT * VALUES_PER_ANCHOR)
        throw std::runtime_error("the tiny face detector's head has " + std::to_string(grid[1]) + " channels");

    const HeadReadout readout = readHead(g, prefix, head, options.logitShift);
    PassDetections pass{readout.loc, readout.conf, {}, {}};
    // The grid spans the padded pass: grid cells of STRIDE pixels each.
    const float toFrameX = static_cast<float>(grid[3] * STRIDE) / static_cast<float>(passSize[3]);
    const float toFrameY = static_cast<float>(grid[2] * STRIDE) / static_cast<float>(passSize[2]);
    appendPriors(pass, grid[2], grid[3], toFrameX, toFrameY, options.boxScale);
    return pass;
}

}  // namespace

IrGraph convertTinyFaceDetector(const WeightsDir& dir, int width, int height, const TinyFaceOptions& options) {
    const Weights w = readWeightsManifest(dir.faceApi(MANIFEST));
    IrGraph g(width == 640 ? "detect_regular" : "detect_long");
    const Port image = g.parameter("image", {1, 3, height, width});

    std::vector<PassDetections> passes;
    for (const float factor : options.factors)
        passes.push_back(runPass(g, w, image, passPrefix(options.factors, factor), factor, options));
    detectAcrossPasses(g, passes, "CENTER_SIZE", options.nmsThreshold);
    return g;
}

}  // namespace lm::models::real
