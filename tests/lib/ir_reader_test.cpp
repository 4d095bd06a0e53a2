// The IR reader: small networks written with the IR writer, run through the reader and
// compared with direct computations, and descriptions that must be refused.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>

#include <opencv2/core/ocl.hpp>

#include "ir_writer.h"
#include "util/ir_reader.h"

namespace {

using lm::models::Attributes;
using lm::models::Dims;
using lm::models::IrWriter;
using lm::models::Port;
using lm::models::Storage;

// Serialises the writer's network and hands the description and the weights, each with its byte
// size, to the project's reader. The xml string is held in a local, so its buffer stays alive for
// the whole call.
cv::dnn::Net read(const IrWriter& w) {
    const std::string xml = w.xml();
    return lm::dnn::readNetFromIR(xml.data(), xml.size(), w.weights().data(), w.weights().size());
}

// The same network with OpenCV's layers where the reader builds the project's.
cv::dnn::Net readWithOpenCvLayers(const IrWriter& w) {
    // The same inputs as read(). Tests use the two nets side by side to check that the project's
    // layers give OpenCV's values.
    const std::string xml = w.xml();
    return lm::dnn::readNetFromIRWithOpenCvLayers(xml.data(), xml.size(), w.weights().data(), w.weights().size());
}

// Builds an N-dimensional CV_32F blob of the given shape, filled uniformly in [-2, 2) from a fixed
// seed, so every run sees the same input. The default seed is 7.
cv::Mat randomBlob(const std::vector<int>& shape, uint64_t seed = 7) {
    cv::Mat blob(static_cast<int>(shape.size()), shape.data(), CV_32F);
    cv::RNG rng(seed);
    rng.fill(blob, cv::RNG::UNIFORM, -2.0, 2.0);
    return blob;
}

// Reads a fresh net for each call and feeds it one input. It forwards either the default output or
// the named layer. The clone makes the returned Mat own its data instead of sharing buffers of the
// local net, which is destroyed on return.
cv::Mat run(const IrWriter& w, const cv::Mat& input, const std::string& output = "") {
    cv::dnn::Net net = read(w);
    net.setInput(input);
    return (output.empty() ? net.forward() : net.forward(output)).clone();
}

// Copies the elements of a continuous CV_32F Mat in memory order. Every caller passes blobs
// created or cloned as continuous.
std::vector<float> values(const cv::Mat& m) { return std::vector<float>(m.ptr<float>(), m.ptr<float>() + m.total()); }

// m.size.p holds one extent per dimension, so this gives the shape for any rank.
std::vector<int> shapeOf(const cv::Mat& m) { return std::vector<int>(m.size.p, m.size.p + m.dims); }

// The shapes are asserted first, so the element loop never reads past the shorter buffer. The
// tolerance is absolute for expected values up to 1 and relative above that. For example, with
// 1e-4 an expected 50 allows 5e-3 and an expected 0.2 allows 1e-4. ASSERT_NEAR stops at the first
// mismatch and reports its index.
void expectClose(const cv::Mat& actual, const cv::Mat& expected, double tolerance = 1e-4) {
    ASSERT_EQ(shapeOf(actual), shapeOf(expected));
    const auto a = values(actual), e = values(expected);
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_NEAR(a[i], e[i], tolerance * std::max(1.0, std::fabs(double(e[i])))) << "at " << i;
    }
}

// Draws uniform floats in [-1, 1) from the given seed. Distinct seeds keep weights, biases and
// offsets from repeating each other.
std::vector<float> randomValues(size_t n, uint64_t seed) {
    std::vector<float> v(n);
    cv::RNG rng(seed);
    for (float& x : v) x = static_cast<float>(rng.uniform(-1.0, 1.0));
    return v;
}

// Reads element (n, c, h, w) of a 4-D blob.
float at(const cv::Mat& m, int n, int c, int h, int w) {
    const int idx[] = {n, c, h, w};
    return m.at<float>(idx);
}
// Writable twin of the reader above, used to fill reference blobs.
float& at(cv::Mat& m, int n, int c, int h, int w) {
    const int idx[] = {n, c, h, w};
    return m.at<float>(idx);
}

// ---------------------------------------------------------------- convolution

struct ConvCase {
    // Shown in SCOPED_TRACE, so a failing case names itself.
    const char* name;
    // Channel counts, group count, kernel size, strides and dilations, all per axis. inC and outC
    // must divide evenly by groups.
    int inC, outC, groups, kh, kw, sh, sw, dh, dw;
    // One of "explicit", "same_upper", "same_lower" or "valid", passed as the IR's auto_pad.
    const char* autoPad;
    int padT, padL, padB, padR;  // explicit pads; the reference uses the resolved ones
    // How the weights constant is stored in the weights buffer.
    Storage storage;
};

// Reference: direct convolution over an explicitly zero-padded input.
cv::Mat referenceConv(const cv::Mat& x, const std::vector<float>& weights, const std::vector<float>& bias,
                      const ConvCase& c, int pt, int pl, int outH, int outW) {
    // Taps that fall outside the input are skipped, which is the same as padding with zeros. pt
    // and pl are the resolved top and left pads. Bottom and right pads matter only through outH
    // and outW.
    const int H = x.size[2], W = x.size[3];
    cv::Mat out(4, std::vector<int>{1, c.outC, outH, outW}.data(), CV_32F);
    // With groups, input and output channels are split into equal slices, and output channel o
    // reads only the input slice of its group.
    const int inPerGroup = c.inC / c.groups, outPerGroup = c.outC / c.groups;
    for (int o = 0; o < c.outC; ++o)
        for (int oy = 0; oy < outH; ++oy)
            for (int ox = 0; ox < outW; ++ox) {
                // Sums are kept in double so that rounding in the reference stays well below the
                // test tolerance.
                double sum = bias.empty() ? 0 : bias[o];
                // For example, with 6 outputs in 2 groups, outPerGroup is 3 and outputs 3 to 5
                // fall in group 1.
                const int g = o / outPerGroup;
                for (int i = 0; i < inPerGroup; ++i)
                    for (int ky = 0; ky < c.kh; ++ky)
                        for (int kx = 0; kx < c.kw; ++kx) {
                            // Source row is the output row times the stride, plus the kernel row
                            // times the dilation, minus the top pad. For example, stride 2,
                            // dilation 1, pad 1, oy 3 and ky 0 read row 5.
                            const int y = oy * c.sh + ky * c.dh - pt, xx = ox * c.sw + kx * c.dw - pl;
                            if (y < 0 || y >= H || xx < 0 || xx >= W) continue;
                            // Weights are flat as [outC][inC/groups][kh][kw]. This is the memory
                            // order of both the [outC,inC,kh,kw] layout and the grouped
                            // [groups,outC/groups,inC/groups,kh,kw] layout, because group-major
                            // output rows run in the same order as output channels.
                            sum += weights[((o * inPerGroup + i) * c.kh + ky) * c.kw + kx] *
                                   at(x, 0, g * inPerGroup + i, y, xx);
                        }
                // One output element per (o, oy, ox); the batch is always 1 here.
                at(out, 0, o, oy, ox) = static_cast<float>(sum);
            }
    return out;
}

// Each case builds a convolution plus a per-channel bias Add, reads it, and compares it with
// referenceConv. The pads are resolved here the same way the reader must resolve them, so the
// reference and the declared output dims agree with what the reader computes.
TEST(IrReaderConvolution, MatchesDirectComputationForEveryPaddingMode) {
    // The "valid" case passes pads of 7 that must be ignored. The last two cases use grouped
    // weights with F16 and U8 storage. "asymmetric" has different begin and end pads on each axis.
    const ConvCase cases[] = {
        {"symmetric", 3, 4, 1, 3, 3, 1, 1, 1, 1, "explicit", 1, 1, 1, 1, Storage::F32},
        {"asymmetric", 3, 4, 1, 3, 3, 2, 2, 1, 1, "explicit", 0, 1, 2, 0, Storage::F32},
        {"same_upper stride 2", 3, 2, 1, 4, 4, 2, 2, 1, 1, "same_upper", 0, 0, 0, 0, Storage::F32},
        {"same_lower stride 2", 3, 2, 1, 4, 4, 2, 2, 1, 1, "same_lower", 0, 0, 0, 0, Storage::F32},
        {"valid", 3, 5, 1, 3, 2, 1, 2, 1, 1, "valid", 7, 7, 7, 7, Storage::F32},
        {"dilated", 2, 3, 1, 3, 3, 1, 1, 2, 2, "explicit", 2, 2, 2, 2, Storage::F32},
        {"depthwise f16", 4, 4, 4, 3, 3, 1, 1, 1, 1, "same_upper", 0, 0, 0, 0, Storage::F16},
        {"two groups u8", 4, 6, 2, 3, 3, 2, 1, 1, 1, "explicit", 1, 0, 1, 2, Storage::U8},
    };
    for (const ConvCase& c : cases) {
        // Names the failing case in every assertion message inside the loop.
        SCOPED_TRACE(c.name);
        const int H = 9, W = 11;
        const cv::Mat input = randomBlob({1, c.inC, H, W});
        // Indexed as [axis][begin or end], with axis 0 the height and axis 1 the width.
        int pads[2][2] = {{c.padT, c.padB}, {c.padL, c.padR}};
        const int in[2] = {H, W}, k[2] = {c.kh, c.kw}, s[2] = {c.sh, c.sw}, d[2] = {c.dh, c.dw};
        int out[2];
        for (int a = 0; a < 2; ++a) {
            const std::string mode = c.autoPad;
            // "valid" ignores the declared pads entirely, which is why that case can declare 7s.
            if (mode == "valid") pads[a][0] = pads[a][1] = 0;
            if (mode == "same_upper" || mode == "same_lower") {
                // The same modes aim at ceil(in / stride) outputs. The total pad is the extent the
                // kernel needs beyond the input. For example, in "same_upper stride 2" the height
                // 9 gives o = 5 and total = 4*2 + 3 + 1 - 9 = 3. That puts 1 on top and 2 at the
                // bottom for same_upper, or 2 and 1 for same_lower.
                const int o = (in[a] + s[a] - 1) / s[a];
                const int total = std::max(0, (o - 1) * s[a] + (k[a] - 1) * d[a] + 1 - in[a]);
                // same_upper puts the odd extra pad at the end, and same_lower puts it at the
                // beginning.
                pads[a][0] = mode == "same_upper" ? total / 2 : total - total / 2;
                pads[a][1] = total - pads[a][0];
            }
            // Floor division by the stride. For example, "asymmetric" height: (9 + 0 + 2 - 2 - 1)
            // / 2 + 1 = 5. "symmetric": (9 + 2 - 2 - 1) / 1 + 1 = 9.
            out[a] = (in[a] + pads[a][0] + pads[a][1] - (k[a] - 1) * d[a] - 1) / s[a] + 1;
        }
        // One weight per output channel, per input channel of its group, per kernel tap.
        std::vector<float> weights = randomValues(size_t(c.outC) * (c.inC / c.groups) * c.kh * c.kw, 11);
        // The reference uses the rounded values too, so compressed storage needs no looser
        // tolerance.
        if (c.storage != Storage::F32)  // values the compressed forms hold exactly
            for (float& v : weights) v = std::round(v * 64) / 64;
        const std::vector<float> bias = randomValues(c.outC, 13);

        IrWriter w("conv");
        Port x = w.parameter("input", {1, c.inC, H, W});
        // GroupConvolution expects weights split out by group on a leading axis; the flat order is
        // the same either way.
        Dims wd = c.groups == 1 ? Dims{c.outC, c.inC, c.kh, c.kw}
                                : Dims{c.groups, c.outC / c.groups, c.inC / c.groups, c.kh, c.kw};
        Port wp = w.constant("weights", weights, wd, c.storage);
        const Dims outDims = {1, c.outC, out[0], out[1]};
        // The declared pads are written even for automatic modes, so the reader has to apply
        // auto_pad itself. Otherwise its computed dims would not match outDims.
        Port conv = w.op(c.groups == 1 ? "Convolution" : "GroupConvolution", "conv", {x, wp},
                         {{"strides", std::to_string(c.sh) + "," + std::to_string(c.sw)},
                          {"dilations", std::to_string(c.dh) + "," + std::to_string(c.dw)},
                          {"pads_begin", std::to_string(c.padT) + "," + std::to_string(c.padL)},
                          {"pads_end", std::to_string(c.padB) + "," + std::to_string(c.padR)},
                          {"auto_pad", c.autoPad}},
                         {outDims});
        // A [1,C,1,1] constant is a per-channel bias over the convolution output.
        Port b = w.constant("bias", bias, {1, c.outC, 1, 1});
        Port add = w.op("Add", "conv/add", {conv, b}, {{"auto_broadcast", "numpy"}}, {outDims});
        w.result(add);

        cv::dnn::Net net = read(w);
        // The net's only unconnected output carries the Add's name.
        EXPECT_EQ(net.getUnconnectedOutLayersNames(), std::vector<std::string>{"conv/add"});
        net.setInput(input);
        // The reference gets the resolved top and left pads and the output size worked out above.
        expectClose(net.forward(), referenceConv(input, weights, bias, c, pads[0][0], pads[1][0], out[0], out[1]));
    }
}

TEST(IrReaderConvolution, BiasOfALayerWithTwoConsumersStaysSeparate) {
    // The convolution output feeds both the biased Add and the final sum. So the result is conv +
    // (conv + b) = 2*conv + b, and the bias cannot be folded into the convolution without changing
    // the sum's other input.
    IrWriter w("shared");
    Port x = w.parameter("input", {1, 2, 4, 4});
    const std::vector<float> weights = randomValues(2 * 2, 3);
    Port conv =
        w.op("Convolution", "conv", {x, w.constant("w", weights, {2, 2, 1, 1})},
             {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}}, {{1, 2, 4, 4}});
    Port add = w.op("Add", "biased", {conv, w.constant("b", {1.f, -1.f}, {1, 2, 1, 1})}, {}, {{1, 2, 4, 4}});
    Port sum = w.op("Add", "sum", {conv, add}, {}, {{1, 2, 4, 4}});
    w.result(sum);
    const cv::Mat input = randomBlob({1, 2, 4, 4});
    const cv::Mat out = run(w, input);
    // A 1 x 1 convolution with stride 1 and no padding keeps the 4 x 4 plane.
    ConvCase c{"", 2, 2, 1, 1, 1, 1, 1, 1, 1, "explicit", 0, 0, 0, 0, Storage::F32};
    cv::Mat plain = referenceConv(input, weights, {}, c, 0, 0, 4, 4);
    cv::Mat expected = plain.clone();
    for (int ch = 0; ch < 2; ++ch)
        for (int y = 0; y < 4; ++y)
            for (int xx = 0; xx < 4; ++xx) at(expected, 0, ch, y, xx) = 2 * at(plain, 0, ch, y, xx) + (ch ? -1.f : 1.f);
    expectClose(out, expected);
}

TEST(IrReaderConvolution, PerElementAddAfterAConvolutionIsNoBias) {
    // The added constant has the full output shape [1,2,3,3]. It differs per element, so it is not
    // a per-channel bias and has to stay a separate addition.
    IrWriter w("elementwise");
    Port x = w.parameter("input", {1, 2, 3, 3});
    const std::vector<float> weights = randomValues(2 * 2, 3), offsets = randomValues(2 * 3 * 3, 4);
    Port conv =
        w.op("Convolution", "conv", {x, w.constant("w", weights, {2, 2, 1, 1})},
             {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}}, {{1, 2, 3, 3}});
    w.result(w.op("Add", "add", {conv, w.constant("offsets", offsets, {1, 2, 3, 3})}, {}, {{1, 2, 3, 3}}));
    const cv::Mat input = randomBlob({1, 2, 3, 3});
    ConvCase c{"", 2, 2, 1, 1, 1, 1, 1, 1, 1, "explicit", 0, 0, 0, 0, Storage::F32};
    cv::Mat expected = referenceConv(input, weights, {}, c, 0, 0, 3, 3);
    // 18 = 2 channels * 3 * 3, and both blobs are laid out in the same flat order.
    for (int i = 0; i < 18; ++i) expected.ptr<float>()[i] += offsets[i];
    expectClose(run(w, input), expected);
}

// ---------------------------------------------------------------- element-wise ops

struct UnaryCase {
    // IR op type, also shown in the trace.
    const char* type;
    // Written onto the op as its attributes; empty for parameterless activations.
    Attributes attributes;
    // Applied element by element to build the expected blob.
    std::function<float(float)> reference;
};

TEST(IrReaderActivations, MatchTheirFormulas) {
    const UnaryCase cases[] = {
        {"Relu", {}, [](float v) { return std::max(v, 0.f); }},
        {"Clamp", {{"min", "-0.5"}, {"max", "0.75"}}, [](float v) { return std::min(0.75f, std::max(-0.5f, v)); }},
        {"Sigmoid", {}, [](float v) { return 1.f / (1.f + std::exp(-v)); }},
        {"Tanh", {}, [](float v) { return std::tanh(v); }},
        {"HSwish", {}, [](float v) { return v * std::min(6.f, std::max(0.f, v + 3.f)) / 6.f; }},
        {"HSigmoid", {}, [](float v) { return std::min(6.f, std::max(0.f, v + 3.f)) / 6.f; }},
        {"Elu", {{"alpha", "0.5"}}, [](float v) { return v > 0 ? v : 0.5f * (std::exp(v) - 1.f); }},
        {"Mish", {}, [](float v) { return v * std::tanh(std::log1p(std::exp(v))); }},
        {"Swish", {}, [](float v) { return v / (1.f + std::exp(-v)); }},
    };
    // Values in [-2, 2) fall on both sides of the Relu, Clamp and Elu breaks and of HSwish's -3
    // and 3 knees, but only between those knees.
    const cv::Mat input = randomBlob({1, 3, 4, 5});
    for (const UnaryCase& c : cases) {
        SCOPED_TRACE(c.type);
        IrWriter w("unary");
        Port x = w.parameter("input", {1, 3, 4, 5});
        // HSwish is requested from opset4 and every other op from opset1.
        w.result(w.op(c.type, "act", {x}, c.attributes, {{1, 3, 4, 5}},
                      c.type == std::string("HSwish") ? "opset4" : "opset1"));
        cv::Mat expected = input.clone();
        // A 1 x total Mat_ header over expected's own data, with no copy. Writing through the loop
        // variable changes expected in place, which works because the clone is continuous.
        for (float& v : cv::Mat_<float>(1, static_cast<int>(expected.total()), expected.ptr<float>()))
            v = c.reference(v);
        expectClose(run(w, input), expected);
    }
}

TEST(IrReaderActivations, PReluTakesOneSlopeOrOnePerChannel) {
    const cv::Mat input = randomBlob({1, 3, 2, 2});
    // A single slope must apply to all channels. Three slopes apply one per channel, including a
    // negative one that flips the sign of negative inputs.
    for (const std::vector<float>& slopes : {std::vector<float>{0.25f}, std::vector<float>{0.1f, 0.5f, -1.f}}) {
        IrWriter w("prelu");
        Port x = w.parameter("input", {1, 3, 2, 2});
        // The slope constant is rank 1, of length 1 or 3.
        Port s = w.constant("slope", slopes, {static_cast<int64_t>(slopes.size())});
        w.result(w.op("PReLU", "prelu", {x, s}, {}, {{1, 3, 2, 2}}));
        cv::Mat expected = input.clone();
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 4; ++i) {
                // Each channel's 2 x 2 plane takes 4 consecutive floats, so channel c starts at c
                // * 4.
                float& v = expected.ptr<float>()[c * 4 + i];
                if (v < 0) v *= slopes[slopes.size() == 1 ? 0 : c];
            }
        expectClose(run(w, input), expected);
    }
}

// Name shown in the trace; type is the IR op.
struct BinaryCase {
    const char* name;
    const char* type;
    Dims other;         // dims of the second operand
    bool otherIsConst;  // a constant (folded into Scale/Power) or a second input
};

// Covers a constant second operand of several broadcast ranks, and a computed second operand of
// the same shape or per channel. The first block checks the case where the per-channel operand
// comes first.
TEST(IrReaderArithmetic, BroadcastsConstantsAndCombinesTensors) {
    const BinaryCase cases[] = {
        {"add per channel", "Add", {1, 3, 1, 1}, true},
        {"add per element", "Add", {1, 3, 4, 5}, true},
        {"multiply per channel", "Multiply", {1, 3, 1, 1}, true},
        {"subtract per channel, rank 3", "Subtract", {3, 1, 1}, true},
        {"divide by a scalar", "Divide", {}, true},
        {"add a scalar", "Add", {1}, true},
        {"multiply per column", "Multiply", {1, 1, 1, 5}, true},
        {"add two tensors", "Add", {1, 3, 4, 5}, false},
        {"multiply two tensors", "Multiply", {1, 3, 4, 5}, false},
        {"subtract two tensors", "Subtract", {1, 3, 4, 5}, false},
        {"multiply by a channel tensor", "Multiply", {1, 3, 1, 1}, false},
        {"add a channel tensor", "Add", {1, 3, 1, 1}, false},
    };
    // The smaller tensor may also come first.
    {
        // ReduceMean over the spatial axes with keep_dims gives a [1,3,1,1] tensor, which is the
        // first operand of the Multiply here.
        IrWriter w("first");
        Port x = w.parameter("input", {1, 3, 4, 5});
        Port axes = w.constantI64("axes", {2, 3}, {2});
        Port pooled = w.op("ReduceMean", "pooled", {x, axes}, {{"keep_dims", "true"}}, {{1, 3, 1, 1}});
        w.result(w.op("Multiply", "op", {pooled, x}, {{"auto_broadcast", "numpy"}}, {{1, 3, 4, 5}}));
        const cv::Mat input = randomBlob({1, 3, 4, 5});
        cv::Mat expected = input.clone();
        for (int ch = 0; ch < 3; ++ch) {
            // A 4 x 5 header over one channel of expected, so the scaling writes in place.
            cv::Mat plane(4, 5, CV_32F, expected.ptr<float>(0, ch));
            // The const_cast only builds a read-only header over the input's plane; its mean is
            // the channel's gain.
            plane *= cv::mean(cv::Mat(4, 5, CV_32F, const_cast<float*>(input.ptr<float>(0, ch))))[0];
        }
        expectClose(run(w, input), expected);
    }
    const Dims xd = {1, 3, 4, 5};
    const cv::Mat input = randomBlob({1, 3, 4, 5});
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The product of the dims. Empty dims give 1, so "divide by a scalar" gets one value.
        int64_t count = 1;
        for (int64_t d : c.other) count *= d;
        std::vector<float> other = randomValues(static_cast<size_t>(count), 5);
        // Moves values from [-1, 1) to magnitudes in [0.5, 1.5), so no divisor is near zero.
        for (float& v : other) v += v >= 0 ? 0.5f : -0.5f;  // keep divisors away from 0
        IrWriter w("binary");
        Port x = w.parameter("input", xd);
        Port y;
        cv::dnn::Net net;
        if (c.otherIsConst) {
            y = w.constant("other", other, c.other);
        } else {
            // The second tensor is computed from the input, so that the net has one input.
            Port pooled = x;
            if (c.other != xd) {
                Port axes = w.constantI64("axes", {2, 3}, {2});
                // Otherwise it is the channel mean, shaped [1,3,1,1] like c.other.
                pooled = w.op("ReduceMean", "pooled", {x, axes}, {{"keep_dims", "true"}}, {c.other});
            }
            // Doubling makes the second operand differ from the input, so x - y is not zero and x
            // / y is not one.
            y = w.op("Multiply", "scaled", {pooled, w.constant("two", {2.f}, {})}, {}, {c.other});
        }
        w.result(w.op(c.type, "op", {x, y}, {{"auto_broadcast", "numpy"}}, {xd}));

        // The second operand broadcast out to the full [1,3,4,5], so the expected values can be
        // computed element by element.
        cv::Mat second(4, std::vector<int>{1, 3, 4, 5}.data(), CV_32F);
        for (int ch = 0; ch < 3; ++ch)
            for (int h = 0; h < 4; ++h)
                for (int ww = 0; ww < 5; ++ww) {
                    float v;
                    if (c.otherIsConst) {
                        const Dims& o = c.other;
                        const size_t r = o.size();
                        // Counts axes from the end, as numpy broadcasting does. An axis gives its
                        // index only if the constant has it and it is longer than 1; otherwise it
                        // broadcasts from index 0. For example, for {3,1,1}, pick(2, ch) is ch and
                        // the other two are 0.
                        auto pick = [&](size_t axisFromEnd, int index) {
                            return axisFromEnd < r && o[r - 1 - axisFromEnd] > 1 ? index : 0;
                        };
                        const int ci = pick(2, ch), hi = pick(1, h), wi = pick(0, ww);
                        // Strides of the constant's last two axes, 1 where missing. For example,
                        // {1,1,1,5} gives hs = 1 and ws = 5, so the index is ww. {} gives index 0
                        // for every element.
                        const int hs = r >= 2 ? static_cast<int>(o[r - 2]) : 1,
                                  ws = r >= 1 ? static_cast<int>(o[r - 1]) : 1;
                        v = other[(ci * hs + hi) * ws + wi];
                    } else if (c.other == xd) {
                        v = 2 * at(input, 0, ch, h, ww);
                    } else {
                        // The per-channel computed operand is twice the mean of that channel's
                        // input plane.
                        cv::Mat plane(4, 5, CV_32F, const_cast<float*>(input.ptr<float>(0, ch)));
                        v = 2 * static_cast<float>(cv::mean(plane)[0]);
                    }
                    at(second, 0, ch, h, ww) = v;
                }
        cv::Mat expected = input.clone();
        const std::string type = c.type;
        for (size_t i = 0; i < expected.total(); ++i) {
            float& e = expected.ptr<float>()[i];
            const float s = second.ptr<float>()[i];
            // Divide is the fall-through, since the table has only these four types.
            e = type == "Add" ? e + s : type == "Subtract" ? e - s : type == "Multiply" ? e * s : e / s;
        }
        expectClose(run(w, input), expected);
    }
}

// A squeeze-excite gain ([1,C,H,W] by its own [1,C,1,1] pooling) run on a batch: each image
// is scaled by its own gains, by the project's layer and by OpenCV's Scale alike.
TEST(IrReaderArithmetic, ChannelGainsOfABatchScaleEachImageByItsOwn) {
    IrWriter w("gains");
    // The declared input has batch 1, but the net is run on a batch of 2 below. So the gains must
    // be taken per image rather than from the first image only.
    Port x = w.parameter("input", {1, 3, 4, 5});
    Port axes = w.constantI64("axes", {2, 3}, {2});
    Port pooled = w.op("ReduceMean", "pooled", {x, axes}, {{"keep_dims", "true"}}, {{1, 3, 1, 1}});
    w.result(w.op("Multiply", "op", {x, pooled}, {{"auto_broadcast", "numpy"}}, {{1, 3, 4, 5}}));
    const cv::Mat batch = randomBlob({2, 3, 4, 5});
    cv::dnn::Net own = read(w);
    cv::dnn::Net opencv = readWithOpenCvLayers(w);
    // The reader builds its own ChannelScale for this Multiply, while the OpenCV-layer build uses
    // Scale.
    EXPECT_EQ(own.getLayer("op")->type, "ChannelScale");
    EXPECT_EQ(opencv.getLayer("op")->type, "Scale");
    for (cv::dnn::Net* net : {&own, &opencv}) {
        net->setInput(batch);
        // Cloned so the result survives the next forward on the other net.
        const cv::Mat both = net->forward().clone();
        for (int n = 0; n < 2; ++n) {
            SCOPED_TRACE("image " + std::to_string(n));
            // Image n of the batch, as its own [1,3,4,5] blob. ptr(n) points at the start of that
            // image.
            const cv::Mat image =
                cv::Mat(4, std::vector<int>{1, 3, 4, 5}.data(), CV_32F, const_cast<float*>(batch.ptr<float>(n)))
                    .clone();
            cv::Mat expected = image.clone();
            for (int ch = 0; ch < 3; ++ch) {
                cv::Mat plane(4, 5, CV_32F, expected.ptr<float>(0, ch));
                plane *= cv::mean(cv::Mat(4, 5, CV_32F, const_cast<float*>(image.ptr<float>(0, ch))))[0];
            }
            // A header over image n of the combined output, compared with that image alone.
            const cv::Mat got(4, std::vector<int>{1, 3, 4, 5}.data(), CV_32F, const_cast<float*>(both.ptr<float>(n)));
            expectClose(got, expected);
        }
    }
}

// A network's input scaled, shifted or both channel by channel: the project's layer on the
// input itself, where nothing comes before it to fuse it into, the shift of an affine scaling
// taken into it as its bias, and equal to OpenCV's own build on a batch either way.
TEST(IrReaderArithmetic, ChannelConstantsOnTheNetworkInputUseTheProjectsLayer) {
    // Three chains (scale, shift, scale then shift), each on the raw input and after a
    // convolution, give six builds.
    for (const std::vector<const char*>& types : {std::vector<const char*>{"Multiply"}, {"Add"}, {"Multiply", "Add"}})
        for (const bool afterConvolution : {false, true}) {
            std::string trace = afterConvolution ? "after a convolution:" : "on the input:";
            for (const char* type : types) trace += std::string(" ") + type;
            SCOPED_TRACE(trace);
            IrWriter w("scaled");
            Port x = w.parameter("input", {1, 3, 4, 5});
            if (afterConvolution)
                x = w.op("Convolution", "conv", {x, w.constant("w", randomValues(9, 3), {3, 3, 1, 1})},
                         {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}},
                         {{1, 3, 4, 5}});
            for (size_t i = 0; i < types.size(); ++i) {
                // The last op is named "op" so that the layer type check below finds it; earlier
                // ops are op0, op1 and so on.
                const std::string name = i + 1 == types.size() ? "op" : "op" + std::to_string(i);
                // One constant per op with channel values 0.5, -2 and 3, shaped [1,3,1,1].
                x = w.op(types[i], name, {x, w.constant(name + "/c", {0.5f, -2.f, 3.f}, {1, 3, 1, 1})}, {},
                         {{1, 3, 4, 5}});
            }
            w.result(x);
            cv::dnn::Net own = read(w);
            cv::dnn::Net opencv = readWithOpenCvLayers(w);
            // After a convolution OpenCV takes the scale, or the reader the shift, into it.
            EXPECT_EQ(own.getLayer("op")->type == "ChannelScale", !afterConvolution);
            // A batch of 2 against a declared batch of 1, so both builds must apply the channel
            // constants to every image.
            const cv::Mat batch = randomBlob({2, 3, 4, 5});
            own.setInput(batch);
            opencv.setInput(batch);
            // The check is equality with OpenCV's own build, not a formula, so any fusion either
            // reader does must leave the values unchanged.
            expectClose(own.forward().clone(), opencv.forward());
        }
}

// MobileNet v3's hard-swish, alone and after each kind of convolution the reader builds (its
// own 1 x 1 convolutions among them): the project's layer gives OpenCV's values, across both
// knees (-3 and 3) of the curve, whether it runs over the blob or is handed each run of a
// plane by the layer before it. OpenCV's convolution hands runs of no values at the end of a
// stripe: the 720 planes of 8 x 11 are the body detector's last map, where it does.
TEST(IrReaderActivations, HardSwishUsesTheProjectsLayerAloneAndAfterEachConvolution) {
    struct Case {
        const char* name;
        // input and output are the shapes at the activation; kernel is the convolution weight
        // shape.
        Dims input, kernel, output;    // no kernel: the activation alone
        const char* convolution;       // the IR op before it
        const char* convolutionLayer;  // the layer the reader builds for that op, which takes the activation in
        // "1,1" keeps the spatial size for 3 x 3 kernels; the pointwise case overrides it with
        // "0,0" for its 1 x 1 kernel.
        const char* pads = "1,1";
    };
    const Case cases[] = {
        {"alone", {2, 3, 9, 11}, {}, {2, 3, 9, 11}, nullptr, nullptr},
        {"after OpenCV's convolution", {1, 96, 8, 11}, {720, 96, 3, 3}, {1, 720, 8, 11}, "Convolution", "Convolution"},
        {"after a depthwise convolution",
         {2, 16, 9, 11},
         {16, 1, 1, 3, 3},
         {2, 16, 9, 11},
         "GroupConvolution",
         "DepthwiseConvolution"},
        {"after an input convolution", {2, 3, 9, 11}, {16, 3, 3, 3}, {2, 16, 9, 11}, "Convolution", "InputConvolution"},
        {"after a pointwise convolution",
         {2, 24, 9, 11},
         {40, 24, 1, 1},
         {2, 40, 9, 11},
         "Convolution",
         "PointwiseConvolution",
         "0,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IrWriter w("hswish");
        Port x = w.parameter("input", c.input);
        if (c.convolution) {
            // Weight count is the product of the kernel dims, for example 720 * 96 * 3 * 3 for the
            // largest case.
            const size_t weights = std::accumulate(c.kernel.begin(), c.kernel.end(), size_t{1}, std::multiplies<>());
            x = w.op(c.convolution, "conv", {x, w.constant("w", randomValues(weights, 5), c.kernel)},
                     {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", c.pads}, {"pads_end", c.pads}},
                     {c.output});
        }
        // HSwish exists only from opset4, so the op is tagged with that opset.
        w.result(w.op("HSwish", "act", {x}, {}, {c.output}, "opset4"));
        cv::dnn::Net own = read(w);
        cv::dnn::Net opencv = readWithOpenCvLayers(w);
        // The project's build uses its own hard-swish layer and OpenCV's build uses its own, so
        // the comparison below is between the two layers.
        EXPECT_EQ(own.getLayer("act")->type, "VectorHardSwish");
        EXPECT_EQ(opencv.getLayer("act")->type, "HardSwish");
        if (c.convolution) {
            // Checks which convolution layer the reader chose, since the activation runs
            // differently behind each.
            EXPECT_EQ(own.getLayer("conv")->type, c.convolutionLayer);
        }
        // Seed 3 keeps this input apart from the seed 5 used for the weights.
        cv::Mat input = randomBlob(std::vector<int>(c.input.begin(), c.input.end()), 3);
        input *= 3.0;  // -6 to 6: both knees and beyond
        own.setInput(input);
        opencv.setInput(input);
        // The tighter 1e-5 tolerance leaves almost no room for the project's layer to differ from
        // OpenCV's.
        expectClose(own.forward().clone(), opencv.forward(), 1e-5);
    }
}

TEST(IrReaderConstants, CompressedWeightsFoldBackToTheirValues) {
    // Const f16 -> Convert; Const u8 / i8 -> Convert -> Subtract(zero point) -> Multiply(scale);
    // the result feeds a per-channel Multiply so that it reaches an output.
    const std::vector<float> expected = {0.5f, -1.25f, 3.f};
    struct Case {
        const char* name;
        // Builds the constant subgraph in the given writer and returns its output port.
        std::function<Port(IrWriter&)> make;
    };
    const Case cases[] = {
        {"f32",
         [&](IrWriter& w) {
             return w.constant("c", expected, {1, 3, 1, 1});
         }},
        {"f16",
         [&](IrWriter& w) {
             return w.constant("c", expected, {1, 3, 1, 1}, Storage::F16);
         }},
        {"u8 writer",
         [&](IrWriter& w) {
             return w.constant("c", expected, {1, 3, 1, 1}, Storage::U8);
         }},
        {"i8 by hand",
         [&](IrWriter& w) {
             const int8_t q[] = {3, -4, 13};  // (q - 1) * 0.25
             // Three raw i8 bytes with dims [1,3,1,1], converted to f32 and then shifted and
             // scaled by the ops below.
             Port raw = w.rawConstant("q", "i8", std::string(reinterpret_cast<const char*>(q), 3), {1, 3, 1, 1});
             Port f = w.op("Convert", "qf", {raw}, {{"destination_type", "f32"}}, {{1, 3, 1, 1}});
             Port zp = w.constant("zp", {1.f}, {1, 1, 1, 1});
             Port sub = w.op("Subtract", "qs", {f, zp}, {}, {{1, 3, 1, 1}});
             Port half = w.constant("half", {0.5f}, {});
             // Multiplying by 0.5 and then dividing by 2 makes an overall scale of 0.25. For
             // example, (13 - 1) * 0.25 = 3 and (-4 - 1) * 0.25 = -1.25.
             Port mul = w.op("Multiply", "qm", {sub, half}, {}, {{1, 3, 1, 1}});
             return w.op("Divide", "c", {mul, w.constant("two", {2.f}, {})}, {}, {{1, 3, 1, 1}});
         }},
        {"i64 to f32",
         [&](IrWriter& w) {
             // Integer constants converted to float and scaled by 0.25: 2, -5 and 12 give 0.5,
             // -1.25 and 3.
             Port raw = w.constantI64("i", {2, -5, 12}, {1, 3, 1, 1});
             Port f = w.op("Convert", "if", {raw}, {{"destination_type", "f32"}}, {{1, 3, 1, 1}});
             return w.op("Multiply", "c", {f, w.constant("quarter", {0.25f}, {})}, {}, {{1, 3, 1, 1}});
         }},
        {"u8 by hand",
         [&](IrWriter& w) {
             const uint8_t q[] = {130, 123, 140};  // (q - 128) / 4
             Port raw = w.rawConstant("q", "u8", std::string(reinterpret_cast<const char*>(q), 3), {1, 3, 1, 1});
             Port f = w.op("Convert", "qf", {raw}, {{"destination_type", "f32"}}, {{1, 3, 1, 1}});
             // A scalar u8 zero point of 128, converted to f32 and broadcast against the three
             // values. For example, (123 - 128) / 4 = -1.25.
             Port zp = w.op("Convert", "zpf", {w.rawConstant("zp", "u8", std::string(1, char(128)), {})},
                            {{"destination_type", "f32"}}, {{}});
             Port sub = w.op("Subtract", "qs", {f, zp}, {}, {{1, 3, 1, 1}});
             // The per-channel scale is stored as f16; 0.25 is exact in f16, so the fold stays
             // exact.
             return w.op("Multiply", "c", {sub, w.constant("scale", {0.25f, 0.25f, 0.25f}, {1, 3, 1, 1}, Storage::F16)},
                         {}, {{1, 3, 1, 1}});
         }},
    };
    const cv::Mat input = randomBlob({1, 3, 2, 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IrWriter w("constants");
        Port x = w.parameter("input", {1, 3, 2, 2});
        // The folded constant reaches an output only through this per-channel Multiply with the
        // input.
        w.result(w.op("Multiply", "out", {x, c.make(w)}, {}, {{1, 3, 2, 2}}));
        cv::Mat ref = input.clone();
        // Each channel holds 2 x 2 = 4 values, so element i belongs to channel i / 4.
        for (int i = 0; i < 12; ++i) ref.ptr<float>()[i] *= expected[i / 4];
        // A 1e-6 tolerance requires each fold to give its values essentially exactly.
        expectClose(run(w, input), ref, 1e-6);
    }
}

// ---------------------------------------------------------------- pooling and reductions

struct PoolCase {
    const char* name;
    const char* type;
    // Kernel, strides and pads as top, left, bottom, right.
    int kh, kw, sh, sw, pt, pl, pb, pr;
    // "floor" or "ceil", written as the IR's rounding_type.
    const char* rounding;
    // Written as exclude-pad only for AvgPool.
    bool excludePad;
    // As in ConvCase; the automatic modes replace the declared pads.
    const char* autoPad;
};

cv::Mat referencePool(const cv::Mat& x, const PoolCase& c, int outH, int outW, int pt, int pl, int pb, int pr) {
    const int C = x.size[1], H = x.size[2], W = x.size[3];
    // Max and average share one loop; only the final value differs.
    const bool isMax = c.type == std::string("MaxPool");
    cv::Mat out(4, std::vector<int>{1, C, outH, outW}.data(), CV_32F);
    for (int ch = 0; ch < C; ++ch)
        for (int oy = 0; oy < outH; ++oy)
            for (int ox = 0; ox < outW; ++ox) {
                // Top-left corner of the window in input coordinates, negative inside the top or
                // left pad.
                const int y0 = oy * c.sh - pt, x0 = ox * c.sw - pl;
                // -1e30 is below any input value, and every window produced by these cases holds
                // at least one input element.
                double sum = 0, best = -1e30;
                // Count of real input elements in the window, the divisor when padding is
                // excluded.
                int inside = 0;
                for (int y = y0; y < y0 + c.kh; ++y)
                    for (int xx = x0; xx < x0 + c.kw; ++xx) {
                        if (y < 0 || y >= H || xx < 0 || xx >= W) continue;
                        sum += at(x, 0, ch, y, xx);
                        best = std::max(best, double(at(x, 0, ch, y, xx)));
                        ++inside;
                    }
                // With padding counted, the window's area is clipped to the padded input.
                const int yEnd = std::min(y0 + c.kh, H + pb), xEnd = std::min(x0 + c.kw, W + pr);
                // For example, for "avg include pad" with height 7, pads 1 and 1, kernel 3 and
                // stride 2: window 0 has y0 = -1 and yEnd = 2, giving 3 rows. Window 3 has y0 = 5
                // and yEnd = min(8, 8) = 8, also 3 rows.
                const int area = (yEnd - std::max(y0, -pt)) * (xEnd - std::max(x0, -pl));
                // The average divides by the real elements when padding is excluded, and by the
                // clipped padded area otherwise.
                at(out, 0, ch, oy, ox) = static_cast<float>(isMax ? best : sum / (c.excludePad ? inside : area));
            }
    return out;
}

TEST(IrReaderPooling, MatchesDirectComputationForRoundingAndPadding) {
    const PoolCase cases[] = {
        {"max floor", "MaxPool", 3, 3, 2, 2, 0, 0, 0, 0, "floor", false, "explicit"},
        {"max ceil", "MaxPool", 3, 3, 2, 2, 0, 0, 0, 0, "ceil", false, "explicit"},
        {"max padded asymmetric", "MaxPool", 2, 3, 2, 2, 1, 0, 0, 1, "floor", false, "explicit"},
        {"avg exclude pad", "AvgPool", 3, 3, 2, 2, 1, 1, 1, 1, "floor", true, "explicit"},
        {"avg include pad", "AvgPool", 3, 3, 2, 2, 1, 1, 1, 1, "floor", false, "explicit"},
        {"avg ceil exclude pad", "AvgPool", 2, 2, 2, 2, 0, 0, 0, 0, "ceil", true, "explicit"},
        {"avg same_upper", "AvgPool", 3, 3, 2, 2, 0, 0, 0, 0, "floor", true, "same_upper"},
        {"max same_lower", "MaxPool", 2, 2, 1, 1, 0, 0, 0, 0, "floor", false, "same_lower"},
    };
    // Odd sizes 7 and 9 make ceil and floor differ for some kernels and strides.
    const int H = 7, W = 9;
    const cv::Mat input = randomBlob({1, 2, H, W});
    for (const PoolCase& c : cases) {
        SCOPED_TRACE(c.name);
        int pads[2][2] = {{c.pt, c.pb}, {c.pl, c.pr}};
        const int in[2] = {H, W}, k[2] = {c.kh, c.kw}, s[2] = {c.sh, c.sw};
        int out[2];
        for (int a = 0; a < 2; ++a) {
            const std::string mode = c.autoPad;
            if (mode == "same_upper" || mode == "same_lower") {
                const int o = (in[a] + s[a] - 1) / s[a];
                // No dilation here, so the kernel extent is k. For example, "max same_lower" with
                // kernel 2 and stride 1 on height 7 has o = 7 and total = 1, which goes at the
                // beginning.
                const int total = std::max(0, (o - 1) * s[a] + k[a] - in[a]);
                pads[a][0] = mode == "same_upper" ? total / 2 : total - total / 2;
                pads[a][1] = total - pads[a][0];
            }
            // Distance the window can travel. For example, "avg ceil exclude pad" height: span 5
            // with stride 2 gives 3 rows by floor and 4 by ceil.
            const int span = in[a] + pads[a][0] + pads[a][1] - k[a];
            // The ceil branch counts a last, partial window; the reference clips it.
            out[a] = (std::string(c.rounding) == "ceil" ? (span + s[a] - 1) / s[a] : span / s[a]) + 1;
        }
        IrWriter w("pool");
        Port x = w.parameter("input", {1, 2, H, W});
        Attributes attributes = {{"kernel", std::to_string(c.kh) + "," + std::to_string(c.kw)},
                                 {"strides", std::to_string(c.sh) + "," + std::to_string(c.sw)},
                                 {"pads_begin", std::to_string(c.pt) + "," + std::to_string(c.pl)},
                                 {"pads_end", std::to_string(c.pb) + "," + std::to_string(c.pr)},
                                 {"rounding_type", c.rounding},
                                 {"auto_pad", c.autoPad}};
        // Only AvgPool carries exclude-pad.
        if (c.type == std::string("AvgPool")) attributes.push_back({"exclude-pad", c.excludePad ? "true" : "false"});
        w.result(w.op(c.type, "pool", {x}, attributes, {{1, 2, out[0], out[1]}}));
        // The reader maps MaxPool to a layer of type "MaxPooling" and AvgPool to "Pooling".
        EXPECT_EQ(read(w).getLayer("pool")->type, c.type == std::string("MaxPool") ? "MaxPooling" : "Pooling");
        // The reference gets all four resolved pads, since average windows with padding counted
        // depend on the bottom and right pads too.
        expectClose(run(w, input),
                    referencePool(input, c, out[0], out[1], pads[0][0], pads[1][0], pads[0][1], pads[1][1]));
    }
}

TEST(IrReaderPooling, FloorRoundingIsNotOpenCVsDefaultCeilMode) {
    // 6 wide, kernel 3, stride 2: floor gives 2, OpenCV's default ceil mode would give 3;
    // the reader must hand OpenCV floor rounding or the declared dims do not match.
    IrWriter w("floor");
    Port x = w.parameter("input", {1, 1, 6, 6});
    w.result(w.op(
        "MaxPool", "pool", {x},
        {{"kernel", "3,3"}, {"strides", "2,2"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}, {"rounding_type", "floor"}},
        {{1, 1, 2, 2}}));
    // Only the output shape is checked; the values are covered by the previous test.
    const cv::Mat out = run(w, randomBlob({1, 1, 6, 6}));
    EXPECT_EQ(shapeOf(out), (std::vector<int>{1, 1, 2, 2}));
}

TEST(IrReaderPooling, ReduceOverTheSpatialAxes) {
    const cv::Mat input = randomBlob({1, 3, 4, 5});
    for (const char* type : {"ReduceMean", "ReduceMax"})
        for (bool keepDims : {true, false}) {
            SCOPED_TRACE(std::string(type) + (keepDims ? " keep" : ""));
            IrWriter w("reduce");
            Port x = w.parameter("input", {1, 3, 4, 5});
            // Axis -1 is the last axis, 3. So the axes are the two spatial ones written in mixed
            // signs, and the reader must normalise the negative axis.
            Port axes = w.constantI64("axes", {-1, 2}, {2});
            // Without keep_dims, the reduced axes disappear and leave [1,3].
            const Dims out = keepDims ? Dims{1, 3, 1, 1} : Dims{1, 3};
            w.result(w.op(type, "reduce", {x, axes}, {{"keep_dims", keepDims ? "true" : "false"}}, {out}));
            std::vector<int> shape(out.begin(), out.end());
            // Rank 4 or 2 by keepDims; three values either way, stored in channel order.
            cv::Mat expected(static_cast<int>(shape.size()), shape.data(), CV_32F);
            for (int c = 0; c < 3; ++c) {
                cv::Mat plane(4, 5, CV_32F, const_cast<float*>(input.ptr<float>(0, c)));
                double lo, hi;
                // The plane's maximum is the expected ReduceMax; the minimum is unused.
                cv::minMaxLoc(plane, &lo, &hi);
                expected.ptr<float>()[c] =
                    static_cast<float>(type == std::string("ReduceMean") ? cv::mean(plane)[0] : hi);
            }
            cv::dnn::Net net = read(w);
            // The reduction is the only unconnected output.
            EXPECT_EQ(net.getUnconnectedOutLayersNames(), std::vector<std::string>{"reduce"});
            net.setInput(input);
            expectClose(net.forward(), expected);
        }
}

// ---------------------------------------------------------------- matrix and shape ops

TEST(IrReaderMatMul, MultipliesByConstantWeightsEitherLayout) {
    // A single row of 6 values times a 6 x 4 matrix gives 4 outputs.
    const cv::Mat input = randomBlob({1, 6});
    const std::vector<float> weights = randomValues(6 * 4, 9), bias = randomValues(4, 10);
    for (bool transposeB : {false, true}) {
        SCOPED_TRACE(transposeB ? "transpose_b" : "plain");
        IrWriter w("matmul");
        Port x = w.parameter("input", {1, 6});
        // weights[k][n] as [K,N], or the same matrix stored as [N,K].
        std::vector<float> stored(24);
        for (int k = 0; k < 6; ++k)
            for (int n = 0; n < 4; ++n) stored[transposeB ? n * 6 + k : k * 4 + n] = weights[k * 4 + n];
        // Stored as f16, so the reference below rounds each weight through float16 as well.
        Port b = w.constant("w", stored, transposeB ? Dims{4, 6} : Dims{6, 4}, Storage::F16);
        Port mm = w.op("MatMul", "mm", {x, b},
                       {{"transpose_a", "false"}, {"transpose_b", transposeB ? "true" : "false"}}, {{1, 4}});
        // A [1,4] bias added after the product.
        w.result(w.op("Add", "mm/add", {mm, w.constant("b", bias, {1, 4})}, {}, {{1, 4}}));
        cv::Mat expected(1, 4, CV_32F);
        for (int n = 0; n < 4; ++n) {
            double sum = bias[n];
            for (int k = 0; k < 6; ++k)
                sum += input.at<float>(0, k) * static_cast<float>(cv::float16_t(weights[k * 4 + n]));
            expected.at<float>(0, n) = static_cast<float>(sum);
        }
        expectClose(run(w, input), expected);
    }
}

TEST(IrReaderShapes, ReshapeSqueezeUnsqueezeTransposeAndConcat) {
    const cv::Mat input = randomBlob({1, 2, 3, 4});
    IrWriter w("shapes");
    Port x = w.parameter("input", {1, 2, 3, 4});
    Port r =
        w.op("Reshape", "r", {x, w.constantI64("r/shape", {0, -1, 4}, {3})}, {{"special_zero", "true"}}, {{1, 6, 4}});
    // Unsqueeze at -1 appends a trailing axis of 1, and the Squeeze below removes it again at axis
    // 3.
    Port u = w.op("Unsqueeze", "u", {r, w.constantI64("u/axes", {-1}, {1})}, {}, {{1, 6, 4, 1}});
    Port s = w.op("Squeeze", "s", {u, w.constantI64("s/axes", {3}, {1})}, {}, {{1, 6, 4}});
    // Order {0,2,1} swaps the last two axes, giving [1,4,6].
    Port t = w.op("Transpose", "t", {s, w.constantI64("t/order", {0, 2, 1}, {3})}, {}, {{1, 4, 6}});
    Port k = w.constant("k", std::vector<float>(4 * 2, 9.f), {1, 4, 2});
    // Concat on axis -1 joins 6 columns from t with 2 columns of 9s, giving 8.
    Port c = w.op("Concat", "c", {t, k}, {{"axis", "-1"}}, {{1, 4, 8}});
    w.result(c);
    cv::Mat out = run(w, input);
    ASSERT_EQ(shapeOf(out), (std::vector<int>{1, 4, 8}));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) {
            const int idx[] = {0, i, j};
            // t[0][i][j] = r[0][j][i] = input flat [j * 4 + i]
            const float expected = j < 6 ? input.ptr<float>()[j * 4 + i] : 9.f;
            EXPECT_FLOAT_EQ(out.at<float>(idx), expected) << i << "," << j;
        }
}

TEST(IrReaderShapes, SoftMaxOverAPositiveOrNegativeAxis) {
    const cv::Mat input = randomBlob({1, 5});
    cv::Mat expected = input.clone();
    // Softmax over the 5 values of the only row.
    double total = 0;
    for (int i = 0; i < 5; ++i) total += std::exp(input.at<float>(0, i));
    for (int i = 0; i < 5; ++i) expected.at<float>(0, i) = static_cast<float>(std::exp(input.at<float>(0, i)) / total);
    // The opset1 spelling "SoftMax" with axis 1 and the opset8 spelling "Softmax" with axis -1
    // both name the last axis of [1,5].
    for (const auto& [type, axis, version] :
         {std::tuple{"SoftMax", "1", "opset1"}, std::tuple{"Softmax", "-1", "opset8"}}) {
        IrWriter w("softmax");
        Port x = w.parameter("input", {1, 5});
        w.result(w.op(type, "model/out/Softmax", {x}, {{"axis", axis}}, {{1, 5}}, version));
        // The output is fetched by its layer name, slashes and all.
        expectClose(run(w, input, "model/out/Softmax"), expected);
    }
}

// Reference bilinear resize; the source coordinate of an output pixel by the IR's
// coordinate_transformation_mode, edges clamped.
cv::Mat referenceResize(const cv::Mat& x, int outH, int outW, const std::string& mode) {
    // The blob is NCHW; the reference handles any batch and channel count.
    const int N = x.size[0], C = x.size[1], H = x.size[2], W = x.size[3];
    // Maps output index o to a source coordinate. align_corners puts the ends on the ends, and a
    // single output pixel maps to 0. asymmetric scales o directly. half_pixel samples pixel
    // centres and clamps at 0. For example, with input 4 and output 8, o = 0 gives -0.25, clamped
    // to 0, and o = 1 gives 0.25.
    auto source = [&](int o, int in, int out) {
        if (mode == "align_corners") return out > 1 ? o * double(in - 1) / (out - 1) : 0.0;
        if (mode == "asymmetric") return o * double(in) / out;
        return std::max(0.0, (o + 0.5) * in / out - 0.5);
    };
    cv::Mat result(4, std::vector<int>{N, C, outH, outW}.data(), CV_32F);
    for (int n = 0; n < N; ++n)
        for (int c = 0; c < C; ++c)
            for (int oy = 0; oy < outH; ++oy)
                for (int ox = 0; ox < outW; ++ox) {
                    const double fy = source(oy, H, outH), fx = source(ox, W, outW);
                    // fy and fx are never negative, so truncation is the floor. Clamping keeps the
                    // last row and column in range when a coordinate reaches the edge.
                    const int y0 = std::min(static_cast<int>(fy), H - 1), x0 = std::min(static_cast<int>(fx), W - 1);
                    // The neighbour is clamped too, so past the last row or column the edge value
                    // is repeated.
                    const int y1 = std::min(y0 + 1, H - 1), x1 = std::min(x0 + 1, W - 1);
                    // Weights of the second row and column in the blend.
                    const double dy = fy - y0, dx = fx - x0;
                    const double v = (1 - dy) * ((1 - dx) * at(x, n, c, y0, x0) + dx * at(x, n, c, y0, x1)) +
                                     dy * ((1 - dx) * at(x, n, c, y1, x0) + dx * at(x, n, c, y1, x1));
                    at(result, n, c, oy, ox) = static_cast<float>(v);
                }
    return result;
}

// Both builds of a bilinear Interpolate, the project's parallel layer and OpenCV's Resize,
// against the reference, up and down and to sides that are no multiple of the input's.
TEST(IrReaderShapes, InterpolateResizesBilinearly) {
    // A batch of 2 with 3 channels, so both builds must resize every image and channel.
    const std::vector<int> shape{2, 3, 4, 6};
    const cv::Mat input = randomBlob(shape);
    for (const char* mode : {"half_pixel", "align_corners", "asymmetric"})
        for (const auto& [outH, outW] : {std::pair{8, 12}, std::pair{3, 4}, std::pair{7, 5}, std::pair{1, 1}}) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(outH) + "x" + std::to_string(outW));
            IrWriter w("resize");
            Port x = w.parameter("input", {2, 3, 4, 6});
            // shape_calculation_mode is "sizes", so this input sets the output size. The scales
            // are out / in, matching it.
            Port sizes = w.constantI64("sizes", {outH, outW}, {2});
            Port scales = w.constant("scales", {float(outH) / 4, float(outW) / 6}, {2});
            Port axes = w.constantI64("axes", {2, 3}, {2});
            w.result(w.op("Interpolate", "resize", {x, sizes, scales, axes},
                          {{"mode", "linear"},
                           {"shape_calculation_mode", "sizes"},
                           {"coordinate_transformation_mode", mode},
                           {"nearest_mode", "round_prefer_floor"},
                           {"antialias", "false"},
                           {"pads_begin", "0,0,0,0"},
                           {"pads_end", "0,0,0,0"},
                           {"cube_coeff", "-0.75"}},
                          {{2, 3, outH, outW}}, "opset4"));
            const cv::Mat expected = referenceResize(input, outH, outW, mode);
            cv::dnn::Net own = read(w);
            // The project's build makes a layer of type BilinearResize, checked against the
            // reference as is OpenCV's Resize below.
            EXPECT_EQ(own.getLayer("resize")->type, "BilinearResize");
            own.setInput(input);
            expectClose(own.forward(), expected, 1e-5);
            cv::dnn::Net opencv = readWithOpenCvLayers(w);
            EXPECT_EQ(opencv.getLayer("resize")->type, "Resize");
            opencv.setInput(input);
            expectClose(opencv.forward(), expected, 1e-5);
        }
}

// ---------------------------------------------------------------- detection

TEST(IrReaderPriors, PriorBoxClusteredAndPriorBoxBecomeConstants) {
    // A 2 x 2 feature map over a 100 x 100 image: step 50, centres at 25 and 75.
    IrWriter w("priors");
    // The input only has to reach the output; the priors come from the two constant sizes.
    Port x = w.parameter("input", {1, 1, 2, 2});
    // Feature map height and width, 2 x 2.
    Port fmap = w.constantI64("fmap", {2, 2}, {2});
    Port image = w.constantI64("image", {100, 100}, {2});
    // One width/height pair gives one prior per cell. The 4 cells times 4 coordinates are 16 per
    // row; row 0 holds the boxes and row 1 the variances.
    Port clustered = w.op("PriorBoxClustered", "clustered", {fmap, image},
                          {{"width", "20"},
                           {"height", "40"},
                           {"clip", "false"},
                           {"step_w", "0"},
                           {"step_h", "0"},
                           {"offset", "0.5"},
                           {"variance", "0.1,0.1,0.2,0.2"}},
                          {{2, 16}});
    // min_size, the square root of min * max, aspect ratio 2 and its flip 1/2 give 4 priors per
    // cell. 4 cells times 4 priors times 4 coordinates make 64 per row.
    Port box = w.op("PriorBox", "box", {fmap, image},
                    {{"min_size", "30"},
                     {"max_size", "60"},
                     {"aspect_ratio", "2"},
                     {"flip", "true"},
                     {"clip", "true"},
                     {"step", "0"},
                     {"offset", "0.5"},
                     {"variance", "0.1"},
                     {"scale_all_sizes", "true"}},
                    {{2, 64}});
    // Both reach an output through a Concat with the (reshaped) input.
    Port flat = w.op("Reshape", "flat", {x, w.constantI64("flat/shape", {1, 1, 4}, {3})}, {}, {{1, 1, 4}});
    Port c3 = w.op("Unsqueeze", "c3", {clustered, w.constantI64("c3/axes", {0}, {1})}, {}, {{1, 2, 16}});
    Port b3 = w.op("Unsqueeze", "b3", {box, w.constantI64("b3/axes", {0}, {1})}, {}, {{1, 2, 64}});
    // 32 clustered values make 8 rows: rows 0 to 3 are boxes and rows 4 to 7 their variances.
    Port firstRows = w.op("Reshape", "rows", {c3, w.constantI64("rows/shape", {1, 8, 4}, {3})}, {}, {{1, 8, 4}});
    // 128 PriorBox values make 32 rows: 16 boxes first, then 16 variance rows from row 16.
    Port boxRows = w.op("Reshape", "brows", {b3, w.constantI64("brows/shape", {1, 32, 4}, {3})}, {}, {{1, 32, 4}});
    // 1 + 8 + 32 = 41 rows of 4.
    w.result(w.op("Concat", "out", {flat, firstRows, boxRows}, {{"axis", "1"}}, {{1, 41, 4}}));
    cv::Mat out = run(w, cv::Mat::zeros(4, std::vector<int>{1, 1, 2, 2}.data(), CV_32F));
    auto row = [&](int r) {
        // Rows are counted after the input's row, so row(0) is the first clustered box.
        return std::vector<float>(out.ptr<float>() + (r + 1) * 4, out.ptr<float>() + (r + 2) * 4);
    };
    // Clustered: cell (0,0) centre (25,25), box 20 x 40.
    EXPECT_EQ(row(0), (std::vector<float>{0.15f, 0.05f, 0.35f, 0.45f}));
    // Cell (1,1), centre (75,75): (65, 55, 85, 95) / 100.
    EXPECT_EQ(row(3), (std::vector<float>{0.65f, 0.55f, 0.85f, 0.95f}));
    EXPECT_EQ(row(4), (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f}));  // variances
    // PriorBox at cell (0,0): min 30, sqrt(30*60), ratio 2, ratio 1/2; clipped to [0,1].
    const double side = std::sqrt(30.0 * 60.0) / 2, w2 = 30 * std::sqrt(2.0) / 2, h2 = 30 / std::sqrt(2.0) / 2;
    // The first box has side min_size 30 around 25, so 10 to 40. The last two swap width and
    // height for the flipped ratio.
    const std::vector<std::vector<double>> boxes = {{10, 10, 40, 40},
                                                    {25 - side, 25 - side, 25 + side, 25 + side},
                                                    {25 - w2, 25 - h2, 25 + w2, 25 + h2},
                                                    {25 - h2, 25 - w2, 25 + h2, 25 + w2}};
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(row(8 + b)[i], std::min(1.0, std::max(0.0, boxes[b][i] / 100)), 1e-6) << b << "," << i;
    // Row 24 is the first PriorBox variance row; the single variance 0.1 fills all four places.
    EXPECT_EQ(row(8 + 16), (std::vector<float>{0.1f, 0.1f, 0.1f, 0.1f}));
}

TEST(IrReaderPriors, SizesComeFromShapeOfAndStridedSliceChains) {
    // The usual IR form: the feature map's and the image's spatial sizes sliced out of
    // their shapes.
    IrWriter w("chain");
    // The image is the network input; the feature map comes from it, so both sizes must be read
    // from shapes at load time.
    Port image = w.parameter("image", {1, 3, 100, 100});
    Port axes = w.constantI64("axes", {2, 3}, {2});
    // A 50 x 50 max pool with stride 50 turns 100 x 100 into 2 x 2, the same grid as the previous
    // test.
    Port fmap = w.op("MaxPool", "fmap", {image},
                     {{"kernel", "50,50"},
                      {"strides", "50,50"},
                      {"pads_begin", "0,0"},
                      {"pads_end", "0,0"},
                      {"rounding_type", "floor"}},
                     {{1, 3, 2, 2}});
    auto spatial = [&](const Port& of, const std::string& name) {
        // ShapeOf of an NCHW tensor gives its 4 dims as a rank-1 tensor.
        Port shape = w.op("ShapeOf", name + "/shape", {of}, {}, {{4}}, "opset3");
        // Slicing from 2 to 4 with stride 1 leaves the height and width, a rank-1 tensor of 2.
        return w.op("StridedSlice", name + "/hw",
                    {shape, w.constantI64(name + "/b", {2}, {1}), w.constantI64(name + "/e", {4}, {1}),
                     w.constantI64(name + "/s", {1}, {1})},
                    {{"begin_mask", "0"},
                     {"end_mask", "1"},
                     {"new_axis_mask", ""},
                     {"shrink_axis_mask", ""},
                     {"ellipsis_mask", ""}},
                    {{2}});
    };
    // No step attributes, so the step comes from the image and map sizes, 100 / 2 = 50, as in the
    // previous test.
    Port priors =
        w.op("PriorBoxClustered", "priors", {spatial(fmap, "f"), spatial(image, "i")},
             {{"width", "20"}, {"height", "40"}, {"clip", "false"}, {"offset", "0.5"}, {"variance", "0.1,0.1,0.2,0.2"}},
             {{2, 16}});
    Port rows = w.op("Reshape", "rows", {priors, w.constantI64("rows/shape", {1, 8, 4}, {3})}, {}, {{1, 8, 4}});
    // The pooled map gives the priors a companion that reaches the output; it is padded to 4
    // columns to fit the Concat.
    Port pooled = w.op("ReduceMean", "pooled", {fmap, axes}, {{"keep_dims", "false"}}, {{1, 3}});
    Port asRow = w.op("Reshape", "row", {pooled, w.constantI64("row/shape", {1, 1, 3}, {3})}, {}, {{1, 1, 3}});
    // Appends a single 0 on axis 2, so the three channel means form a 4-wide row.
    Port padded = w.op("Concat", "padded", {asRow, w.constant("z", {0.f}, {1, 1, 1})}, {{"axis", "2"}}, {{1, 1, 4}});
    // 1 row of pooled values plus 8 prior rows.
    w.result(w.op("Concat", "out", {padded, rows}, {{"axis", "1"}}, {{1, 9, 4}}));
    cv::Mat out = run(w, randomBlob({1, 3, 100, 100}));
    // Row 1 is the first clustered box, as in the previous test.
    const std::vector<float> first(out.ptr<float>() + 4, out.ptr<float>() + 8);
    EXPECT_EQ(first, (std::vector<float>{0.15f, 0.05f, 0.35f, 0.45f}));
}

// A detector whose locations are the network input, so that a test chooses the offsets.
IrWriter detectorWith(const std::string& codeType) {
    IrWriter w("detector");
    // 2 priors times 4 offsets, one set shared by all classes.
    Port loc = w.parameter("loc", {1, 8});
    // Per prior: background score, then class 1. Prior 0 scores 0.9 and prior 1 scores 0.6.
    Port conf = w.constant("conf", {0.f, 0.9f, 0.f, 0.6f}, {1, 4});
    // The first 8 values are the two prior boxes (0.1,0.1,0.3,0.5) and (0.5,0.5,0.9,0.7), and the
    // last 8 their variances.
    Port priors = w.constant(
        "priors", {0.1f, 0.1f, 0.3f, 0.5f, 0.5f, 0.5f, 0.9f, 0.7f, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f},
        {1, 2, 8});
    // Ten results of 7 values each are declared.
    w.result(w.op("DetectionOutput", "detection_out", {loc, conf, priors},
                  {{"num_classes", "2"},
                   {"background_label_id", "0"},
                   {"top_k", "10"},
                   {"keep_top_k", "10,5"},
                   {"code_type", codeType},
                   {"share_location", "true"},
                   {"nms_threshold", "0.45"},
                   {"confidence_threshold", "0.1"},
                   {"variance_encoded_in_target", "false"},
                   {"normalized", "true"}},
                  {{1, 1, 10, 7}}));
    return w;
}

TEST(IrReaderDetection, DecodesCenterSizeOffsetsWithTheIrCodeTypePrefix) {
    // code_type carries the "caffe.PriorBoxParameter." prefix; the test expects center-size
    // decoding with it in place.
    IrWriter w = detectorWith("caffe.PriorBoxParameter.CENTER_SIZE");
    // Prior 0 gets x offset 1, y offset -1 and width offset 0.5; prior 1 gets zeros, so it decodes
    // to itself.
    const float offsets[8] = {1.f, -1.f, 0.5f, 0.f, 0.f, 0.f, 0.f, 0.f};
    cv::Mat loc(2, std::vector<int>{1, 8}.data(), CV_32F, const_cast<float*>(offsets));
    cv::dnn::Net net = read(w);
    net.setInput(loc);
    cv::Mat out = net.forward();
    // Each detection row holds 7 values; index 2 is the confidence and 3 to 6 the box corners.
    ASSERT_EQ(out.size[3], 7);
    const float* first = out.ptr<float>();
    EXPECT_FLOAT_EQ(first[2], 0.9f);
    // Prior 0: centre (0.2, 0.3), size (0.2, 0.4); variances 0.1, 0.1, 0.2, 0.2.
    const double cx = 0.2 + 0.1 * 1.0 * 0.2, cy = 0.3 + 0.1 * -1.0 * 0.4;
    // width = 0.2 * exp(0.1), about 0.221; the zero height offset leaves 0.4.
    const double width = 0.2 * std::exp(0.2 * 0.5), height = 0.4;
    EXPECT_NEAR(first[3], cx - width / 2, 1e-5);
    EXPECT_NEAR(first[4], cy - height / 2, 1e-5);
    EXPECT_NEAR(first[5], cx + width / 2, 1e-5);
    EXPECT_NEAR(first[6], cy + height / 2, 1e-5);
    // The second row is prior 1 at 0.6. Its box does not overlap prior 0's, so NMS keeps both.
    EXPECT_FLOAT_EQ(out.ptr<float>()[7 + 2], 0.6f);
}

TEST(IrReaderDetection, DetectionModelAcceptsTheNetworkAndDetectionOutputIsLast) {
    // The detection model reads the last layer's type; add a layer after the detection
    // output in the description to check that the reader still puts it last.
    IrWriter w("model");
    // An 8 x 8 three-channel input, matching setInputSize below.
    Port x = w.parameter("data", {1, 3, 8, 8});
    Port axes = w.constantI64("axes", {2, 3}, {2});
    // Channel means, shaped [1,3].
    Port pooled = w.op("ReduceMean", "pool", {x, axes}, {{"keep_dims", "false"}}, {{1, 3}});
    // Column 0 is all zeros and column 1 is each third, so the background score is 0. The class-1
    // score is the average of the three channel means.
    Port conf =
        w.op("MatMul", "conf", {pooled, w.constant("cw", {0, 1.f / 3, 0, 1.f / 3, 0, 1.f / 3}, {3, 2})}, {}, {{1, 2}});
    // Zero offsets decode each prior to its own box.
    Port loc = w.constant("loc", std::vector<float>(4, 0.f), {1, 4});
    // One prior box (0.25,0.25,0.75,0.5) followed by its variances.
    Port priors = w.constant("priors", {0.25f, 0.25f, 0.75f, 0.5f, 0.1f, 0.1f, 0.2f, 0.2f}, {1, 2, 4});
    w.result(w.op("DetectionOutput", "det", {loc, conf, priors},
                  {{"num_classes", "2"},
                   {"background_label_id", "0"},
                   {"top_k", "10"},
                   {"keep_top_k", "10"},
                   {"code_type", "caffe.PriorBoxParameter.CENTER_SIZE"},
                   {"nms_threshold", "0.45"},
                   {"confidence_threshold", "0.01"},
                   {"normalized", "true"}},
                  {{1, 1, 10, 7}}));
    cv::dnn::Net net = read(w);
    // getLayerNames lists the net's layers in order; DetectionModel needs the detection output
    // last.
    EXPECT_EQ(net.getLayer(net.getLayerNames().back())->type, "DetectionOutput");
    cv::dnn::DetectionModel model(net);
    model.setInputSize(8, 8);
    // White pixels of 255 times 1/255 make every channel mean 1, so the class-1 score is 1.
    model.setInputScale(1.0 / 255);
    std::vector<int> classIds;
    std::vector<float> confidences;
    std::vector<cv::Rect> boxes;
    // A white image 400 wide and 200 high, with confidence threshold 0.5 and NMS threshold 0.
    model.detect(cv::Mat(200, 400, CV_8UC3, cv::Scalar(255, 255, 255)), classIds, confidences, boxes, 0.5f, 0.0f);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NEAR(confidences[0], 1.0, 1e-5);
    // The box scales to x 100 to 300 and y 50 to 100, reported with width 201 and height 51.
    EXPECT_EQ(boxes[0], cv::Rect(100, 50, 201, 51));
}

// ---------------------------------------------------------------- factory layers

TEST(IrReaderFactory, UnknownTypesComeFromTheLayerFactory) {
    IrWriter w("custom");
    Port x = w.parameter("data", {1, 3, 4, 4});
    // ImageStandardization from the "extension" opset is not a reader op, so the layer must come
    // from the factory.
    w.result(w.op("ImageStandardization", "standardize", {x}, {}, {{1, 3, 4, 4}}, "extension"));
    cv::Mat input = randomBlob({1, 3, 4, 4});
    cv::Mat out = run(w, input);
    cv::Scalar mean, deviation;
    // Mean and deviation over all 48 values at once, through a single-row, single-channel view.
    cv::meanStdDev(out.reshape(1, 1), mean, deviation);
    EXPECT_NEAR(mean[0], 0.0, 1e-5);
    EXPECT_NEAR(deviation[0], 1.0, 1e-4);
}

// ---------------------------------------------------------------- refusals

std::string messageOf(const std::string& xml, const std::string& weights = "") {
    // Weights default to an empty string, for descriptions without constants.
    try {
        lm::dnn::readNetFromIR(xml.data(), xml.size(), weights.data(), weights.size());
    } catch (const cv::Exception& e) {
        return e.what();
    } catch (const std::exception& e) {
        // Any other exception is tagged with a prefix that the test rejects, so only cv::Exception
        // passes.
        return std::string("not a cv::Exception: ") + e.what();
    }
    // Returned when reading succeeds, so no expected message can be found in it.
    return "no error";
}

// declaredOut lets a case declare an output that contradicts the computed [1,2,3,3].
IrWriter reluNet(const Dims& declaredOut = {1, 2, 3, 3}) {
    IrWriter w("relu");
    Port x = w.parameter("data", {1, 2, 3, 3});
    w.result(w.op("Relu", "relu", {x}, {}, {declaredOut}));
    return w;
}

TEST(IrReaderErrors, BadDescriptionsThrowCvExceptionsThatSayWhy) {
    std::string truncated = reluNet().xml();
    // Cutting the text in half leaves unclosed elements, which the reader must report as malformed
    // XML.
    truncated.resize(truncated.size() / 2);

    IrWriter outside("outside");
    {
        Port x = outside.parameter("data", {1, 2});
        // The constant claims 8 bytes at offset 4, which is expected to be reported as lying
        // outside the weights.
        Port c = outside.rawConstant("w", "f32", std::string(8, '\0'), {1, 2}, {{"offset", "4"}});
        outside.result(outside.op("Add", "add", {x, c}, {}, {{1, 2}}));
    }
    IrWriter wrongSize("size");
    {
        Port x = wrongSize.parameter("data", {1, 2});
        // 8 bytes cannot hold the 3 f32 values of [1,3], which need 12.
        Port c = wrongSize.rawConstant("w", "f32", std::string(8, '\0'), {1, 3});
        wrongSize.result(wrongSize.op("Add", "add", {x, c}, {}, {{1, 2}}));
    }
    IrWriter hugeOffset("huge");
    {
        Port x = hugeOffset.parameter("data", {1, 2});
        // The offset is the largest 64-bit unsigned value, so adding any size to it cannot be
        // represented.
        Port c = hugeOffset.rawConstant("w", "f32", std::string(8, '\0'), {1, 2}, {{"offset", "18446744073709551615"}});
        hugeOffset.result(hugeOffset.op("Add", "add", {x, c}, {}, {{1, 2}}));
    }
    IrWriter missingLayer = reluNet();
    // Adds an edge naming layer id 42, which no layer has.
    missingLayer.rawEdge(0, 1, 42, 0);
    IrWriter unknown("unknown");
    {
        Port x = unknown.parameter("data", {1, 2});
        // An unknown type from an unknown opset; the message must name both the op and the layer.
        unknown.result(unknown.op("FancyOp", "model/fancy", {x}, {}, {{1, 2}}, "opset99"));
    }
    IrWriter builtin("builtin");
    {
        Port x = builtin.parameter("data", {1, 2, 2, 2});
        // BatchNorm is an OpenCV layer name, not an IR op, so it must be refused rather than
        // built.
        builtin.result(builtin.op("BatchNorm", "bn", {x}, {}, {{1, 2, 2, 2}}));
    }
    IrWriter empty("empty");
    {
        // Zero channels give an empty tensor, which the reader must refuse with its dims.
        Port x = empty.parameter("data", {1, 0, 2, 2});
        empty.result(empty.op("Relu", "relu", {x}, {}, {{1, 0, 2, 2}}));
    }
    IrWriter hugePriors("priors");
    {
        hugePriors.parameter("data", {1, 2});
        // A 1024 x 1024 map with two prior sizes would need a constant far larger than the reader
        // will compute, so it must refuse before building it.
        Port fmap = hugePriors.constantI64("fmap", {1024, 1024}, {2});
        Port image = hugePriors.constantI64("image", {300, 300}, {2});
        hugePriors.result(hugePriors.op("PriorBoxClustered", "priors", {fmap, image},
                                        {{"width", "1,2"}, {"height", "1,2"}}, {{2, 1024 * 1024 * 2 * 4}}));
    }
    IrWriter badConv("conv");
    {
        Port x = badConv.parameter("data", {1, 1, 5, 5});
        // A 3 x 3 kernel without padding on a 5 x 5 input computes 3 x 3, while 5 x 5 is declared.
        Port k = badConv.constant("k", std::vector<float>(9, 1.f), {1, 1, 3, 3});
        badConv.result(badConv.op(
            "Convolution", "conv", {x, k},
            {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}}, {{1, 1, 5, 5}}));
    }
    IrWriter twice = reluNet();
    // Adds a second edge into port 0 of the Relu.
    twice.rawEdge(0, 0, 1, 0);
    IrWriter cyclic("cycle");
    {
        Port x = cyclic.parameter("data", {1, 2});
        Port own{1, 2, {1, 2}};  // the Add's own output
        // The Add consumes its own output, forming a cycle.
        cyclic.result(cyclic.op("Add", "add", {x, own}, {}, {{1, 2}}));
    }

    const struct {
        const char* name;
        std::string xml;
        std::string weights;
        const char* expected;
    } cases[] = {
        {"empty", "", "", "description is empty"},
        {"not xml", "<net version='11'><layers>", "", "malformed XML"},
        {"truncated", truncated, "", "malformed XML"},
        {"no net", "<model/>", "", "no <net> root"},
        {"old version", "<net version='7'><layers/></net>", "", "unsupported IR version"},
        {"const outside weights", outside.xml(), outside.weights(), "lies outside the weights"},
        {"const size mismatch", wrongSize.xml(), wrongSize.weights(), "has size 8 but"},
        {"const huge offset", hugeOffset.xml(), hugeOffset.weights(), "offset"},
        {"edge to missing layer", missingLayer.xml(), "", "missing layer 42"},
        {"unsupported op", unknown.xml(), "", "unsupported op FancyOp layer 'model/fancy'"},
        {"priors too large to compute", hugePriors.xml(), hugePriors.weights(),
         "would compute a constant of [1024,1024,2,8]"},
        {"OpenCV layer name as an op", builtin.xml(), "", "unsupported op BatchNorm layer 'bn'"},
        {"empty tensor", empty.xml(), "", "has the empty output [1,0,2,2]"},
        {"declared dims contradict", reluNet({1, 2, 3, 4}).xml(), "", "declares [1,2,3,4] but computes [1,2,3,3]"},
        {"conv dims contradict", badConv.xml(), badConv.weights(),
         "layer 'conv' declares [1,1,5,5] but computes [1,1,3,3]"},
        {"two edges into a port", twice.xml(), "", "two edges enter port 0 of layer 'relu'"},
        {"cycle", cyclic.xml(), "", "form a cycle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = messageOf(c.xml, c.weights);
        // Each message must contain its expected text, so it says why the description was refused.
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        // A refusal as any other exception type fails, even if its text matches.
        EXPECT_EQ(message.find("not a cv::Exception"), std::string::npos) << message;
    }
}

TEST(IrReaderErrors, DimsOfAnInputPortMustMatchItsProducer) {
    IrWriter w("relu");
    Port x = w.parameter("data", {1, 2, 3, 3});
    // A copy of the parameter's port, so its dims can be changed without touching the parameter.
    Port claimed = x;
    claimed.dims = {1, 2, 3, 4};  // the Relu's input port claims 4 columns
    w.result(w.op("Relu", "relu", {claimed}, {}, {{1, 2, 3, 4}}));
    // The Relu declares [1,2,3,4] out, so the only contradiction is at its input port.
    const std::string message = messageOf(w.xml());
    EXPECT_NE(message.find("input port 0 of Relu layer 'relu' declares [1,2,3,4] but receives [1,2,3,3]"),
              std::string::npos)
        << message;
}

}  // namespace

namespace {

TEST(IrReaderVersions, ReadsVersionTenAndElevenDescriptions) {
    IrWriter w("relu");
    Port x = w.parameter("data", {1, 2, 2, 2});
    // The net has no constants, so it needs no weights.
    w.result(w.op("Relu", "relu", {x}, {}, {{1, 2, 2, 2}}));
    for (const char* version : {"10", "11"}) {
        std::string xml = w.xml();
        // The writer's description carries version="11", as the assertion checks.
        const size_t at = xml.find("version=\"11\"");
        ASSERT_NE(at, std::string::npos);
        // 12 is the length of version="11", which is swapped for the version under test.
        xml.replace(at, 12, std::string("version=\"") + version + "\"");
        // A null weights pointer with size 0 is enough here, because the net has no constants.
        cv::dnn::Net net = lm::dnn::readNetFromIR(xml.data(), xml.size(), nullptr, 0);
        // Both versions must give the same single output, the Relu.
        EXPECT_EQ(net.getUnconnectedOutLayersNames(), std::vector<std::string>{"relu"}) << version;
    }
}

}  // namespace
