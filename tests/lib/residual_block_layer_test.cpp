// The fused depthwise residual block against a direct computation, and the IR reader
// fusing exactly the blocks it may, with the same results as OpenCV's own layers.

#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>

#include "ir_writer.h"
#include "util/custom_layers.h"
#include "util/ir_reader.h"
#include "util/residual_block_layer.h"

namespace {

using lm::models::Dims;
using lm::models::IrWriter;
using lm::models::Port;

cv::Mat randomMat(const std::vector<int>& shape, uint64_t seed, float range = 1.0f) {
    cv::Mat m(static_cast<int>(shape.size()), shape.data(), CV_32F);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, -range, range);
    return m;
}

struct BlockWeights {
    cv::Mat depthwise, depthwiseBias, pointwise, pointwiseBias;
};

BlockWeights randomWeights(int channels, uint64_t seed) {
    return {randomMat({channels, 1, 3, 3}, seed), randomMat({1, channels}, seed + 1),
            randomMat({channels, channels, 1, 1}, seed + 2, 0.5f), randomMat({1, channels}, seed + 3)};
}

float& at(cv::Mat& m, int n, int c, int y, int x) {
    return m.ptr<float>()[((n * m.size[1] + c) * m.size[2] + y) * m.size[3] + x];
}
float at(const cv::Mat& m, int n, int c, int y, int x) { return at(const_cast<cv::Mat&>(m), n, c, y, x); }

// The block computed directly: max(0, x + bias + pointwise(bias + depthwise3x3(x))).
cv::Mat directBlock(const cv::Mat& input, const BlockWeights& w) {
    const int images = input.size[0], channels = input.size[1], height = input.size[2], width = input.size[3];
    cv::Mat depthwise = input.clone(), output = input.clone();
    for (int n = 0; n < images; ++n)
        for (int c = 0; c < channels; ++c)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    double sum = w.depthwiseBias.ptr<float>()[c];
                    for (int ky = 0; ky < 3; ++ky)
                        for (int kx = 0; kx < 3; ++kx) {
                            const int sy = y + ky - 1, sx = x + kx - 1;
                            if (sy >= 0 && sy < height && sx >= 0 && sx < width)
                                sum += w.depthwise.ptr<float>()[c * 9 + ky * 3 + kx] * at(input, n, c, sy, sx);
                        }
                    at(depthwise, n, c, y, x) = static_cast<float>(sum);
                }
    for (int n = 0; n < images; ++n)
        for (int c = 0; c < channels; ++c)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    double sum = w.pointwiseBias.ptr<float>()[c] + at(input, n, c, y, x);
                    for (int from = 0; from < channels; ++from)
                        sum += w.pointwise.ptr<float>()[c * channels + from] * at(depthwise, n, from, y, x);
                    at(output, n, c, y, x) = static_cast<float>(std::max(0.0, sum));
                }
    return output;
}

cv::Mat runAsOneLayer(const cv::Mat& input, const BlockWeights& w) {
    lm::registerCustomLayers();
    cv::dnn::LayerParams p;
    p.name = "block";
    p.type = "DepthwiseResidualBlock";
    p.blobs = {w.depthwise, w.depthwiseBias, w.pointwise, w.pointwiseBias};
    cv::dnn::Net net;
    net.addLayerToPrev(p.name, p.type, p);
    net.setInput(input);
    return net.forward().clone();
}

void expectSame(const cv::Mat& actual, const cv::Mat& expected) {
    ASSERT_EQ(actual.total(), expected.total());
    const double scale = std::max(1.0, cv::norm(expected, cv::NORM_INF));
    EXPECT_LE(cv::norm(actual, expected, cv::NORM_INF), 1e-5 * scale);
}

// Checked against a direct computation rather than OpenCV's own layers: OpenCV 4.6's
// depthwise convolution gives wrong values on a map of one row of 33 pixels.
TEST(DepthwiseResidualBlock, EqualsTheDirectComputationAtEveryBorderAndBatch) {
    struct Case {
        const char* name;
        std::vector<int> shape;
    };
    const Case cases[] = {
        {"a detector's early map", {1, 24, 30, 40}},
        {"rows wider than a tile, odd channel count", {1, 6, 5, 70}},
        {"a batch of two", {2, 8, 7, 9}},
        {"one pixel", {1, 4, 1, 1}},
        {"one column", {1, 5, 6, 1}},
        {"one row", {1, 12, 1, 33}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat input = randomMat(c.shape, 3, 2.0f);
        const BlockWeights weights = randomWeights(c.shape[1], 11);
        const cv::Mat fused = runAsOneLayer(input, weights);
        // The ReLU and the sum with the input both show: some outputs are zero, some not.
        EXPECT_GT(cv::countNonZero(fused.reshape(1, 1)), 0);
        EXPECT_LT(cv::countNonZero(fused.reshape(1, 1)), static_cast<int>(fused.total()));
        expectSame(fused, directBlock(input, weights));
    }
}

TEST(DepthwiseResidualBlock, RefusesWeightsThatDoNotMakeABlock) {
    const BlockWeights w = randomWeights(4, 1);
    cv::dnn::LayerParams p;
    p.blobs = {w.depthwise, w.depthwiseBias, randomMat({4, 3, 1, 1}, 2), w.pointwiseBias};
    EXPECT_THROW(lm::DepthwiseResidualBlockLayer layer(p), cv::Exception);
    p.blobs = {w.depthwise, w.depthwiseBias, w.pointwise};
    EXPECT_THROW(lm::DepthwiseResidualBlockLayer layer(p), cv::Exception);
}

// ---------------------------------------------------------------- fusing in the reader

const Dims MAP = {1, 8, 6, 7};

uint64_t seedOf(const std::string& name) {
    uint64_t seed = 1;
    for (const char c : name) seed = seed * 31 + static_cast<unsigned char>(c);
    return seed;
}

std::vector<float> randomValues(int count, uint64_t seed, float range) {
    const cv::Mat m = randomMat({count}, seed, range);
    return std::vector<float>(m.begin<float>(), m.end<float>());
}

// A convolution of x with a bias: 3x3 depthwise with a pixel of zeros around, or 1x1.
Port convolution(IrWriter& w, const std::string& name, Port x, bool depthwise, int stride = 1) {
    const int64_t channels = x.dims[1];
    const Dims out = {1, channels, (x.dims[2] - 1) / stride + 1, (x.dims[3] - 1) / stride + 1};
    const std::string strides = std::to_string(stride) + "," + std::to_string(stride);
    const int weightCount = static_cast<int>(channels * (depthwise ? 9 : channels));
    const Port weights = w.constant(name + "/w", randomValues(weightCount, seedOf(name), 0.5f),
                                    depthwise ? Dims{channels, 1, 1, 3, 3} : Dims{channels, channels, 1, 1});
    const std::string pad = depthwise ? "1,1" : "0,0";
    const Port conv = w.op(depthwise ? "GroupConvolution" : "Convolution", name, {x, weights},
                           {{"strides", strides}, {"dilations", "1,1"}, {"pads_begin", pad}, {"pads_end", pad}}, {out});
    const Port bias =
        w.constant(name + "/b", randomValues(static_cast<int>(channels), seedOf(name) + 1, 1.0f), {1, channels, 1, 1});
    return w.op("Add", name + "/bias", {conv, bias}, {}, {out});
}

// x -> depthwise -> pointwise -> + skip -> Relu, on a map made by a first 1x1 convolution;
// `change` alters one thing that keeps the block from being fused.
enum class Change { None, SkipFromElsewhere, InnerLayerIsAnOutput, StridedDepthwise, NoRelu };

IrWriter blockNetwork(Change change) {
    IrWriter w("block");
    Port input = w.parameter("input", MAP);
    Port x = convolution(w, "stem", input, false);
    Port dw = convolution(w, "dw", x, true, change == Change::StridedDepthwise ? 2 : 1);
    Port pw = convolution(w, "pw", dw, false);
    if (change == Change::StridedDepthwise)
        x = w.op("MaxPool", "skip", {x},
                 {{"strides", "2,2"},
                  {"kernel", "1,1"},
                  {"pads_begin", "0,0"},
                  {"pads_end", "0,0"},
                  {"rounding_type", "floor"}},
                 {pw.dims});
    const Port skip = change == Change::SkipFromElsewhere ? input : x;
    const Port sum = w.op("Add", "sum", {pw, skip}, {}, {pw.dims});
    w.result(w.op(change == Change::NoRelu ? "Sigmoid" : "Relu", "relu", {sum}, {}, {pw.dims}));
    if (change == Change::InnerLayerIsAnOutput) w.result(pw);
    return w;
}

int fusedBlocks(const cv::dnn::Net& net) {
    int count = 0;
    for (const std::string& name : net.getLayerNames())
        if (net.getLayer(name)->type == "DepthwiseResidualBlock") ++count;
    return count;
}

TEST(IrReaderBlocks, FusesADepthwiseResidualBlockOnlyWhereNothingElseSeesItsInside) {
    struct Case {
        const char* name;
        Change change;
        int fused;
    };
    const Case cases[] = {
        {"a block", Change::None, 1},
        {"the sum adds another tensor", Change::SkipFromElsewhere, 0},
        {"the pointwise output is a network output", Change::InnerLayerIsAnOutput, 0},
        {"the depthwise convolution has stride 2", Change::StridedDepthwise, 0},
        {"no ReLU after the sum", Change::NoRelu, 0},
    };
    const cv::Mat input =
        randomMat({1, static_cast<int>(MAP[1]), static_cast<int>(MAP[2]), static_cast<int>(MAP[3])}, 21, 2.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IrWriter w = blockNetwork(c.change);
        const std::string xml = w.xml();
        cv::dnn::Net fused = lm::dnn::readNetFromIR(xml.data(), xml.size(), w.weights().data(), w.weights().size());
        cv::dnn::Net apart =
            lm::dnn::readNetFromIRWithOpenCvDepthwise(xml.data(), xml.size(), w.weights().data(), w.weights().size());
        EXPECT_EQ(fusedBlocks(fused), c.fused);
        EXPECT_EQ(fusedBlocks(apart), 0);
        fused.setInput(input);
        apart.setInput(input);
        expectSame(fused.forward("relu"), apart.forward("relu"));
    }
}

}  // namespace
