// The fused depthwise residual block and the chain of them against a direct computation,
// and the IR reader fusing exactly the blocks, chains and input ReLUs it may, with the same
// results as OpenCV's own layers.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <opencv2/dnn.hpp>

#include "ir_writer.h"
#include "support/blobs.h"
#include "util/custom_layers.h"
#include "util/ir_reader.h"
#include "util/residual_block_layer.h"
#include "util/residual_chain_layer.h"

namespace {

using lm::models::Dims;
using lm::models::IrWriter;
using lm::models::Port;

// Checks the fused depthwise residual block layer and the chain of such blocks against a
// loop-by-loop computation, then checks which patterns the IR reader fuses. For the layers,
// randomWeights builds the four blobs of a block, and runAsOneLayer or runChain run them through
// lmtest::forwardOneLayer; the results are compared with directBlock. For the reader, small
// networks are built with IrWriter from convolution, maxPool and the *Network builders.
// readBothWays reads each network with the project's layers and with OpenCV's, and layersOfType
// counts what was fused. lm::registerCustomLayers is called before any custom layer is forwarded,
// and ThreadCount changes OpenCV's process-wide thread count only for one scope.
struct BlockWeights {
    cv::Mat depthwise, depthwiseBias, pointwise, pointwiseBias;
};

// Blob shapes are depthwise {in,1,3,3}, its bias {1,in}, pointwise {out,in,1,1} in a narrower
// range of 0.5, and its bias {1,out}. The seeds seed..seed+3 give each blob its own values, and
// the same seed always gives the same block.
BlockWeights randomWeights(int inChannels, int outChannels, uint64_t seed) {
    return {lmtest::randomBlob({inChannels, 1, 3, 3}, seed), lmtest::randomBlob({1, inChannels}, seed + 1),
            lmtest::randomBlob({outChannels, inChannels, 1, 1}, seed + 2, 0.5f),
            lmtest::randomBlob({1, outChannels}, seed + 3)};
}

// Stride 1 with a pixel of zeros around, or stride 2 with the pads after ("same_upper").
struct Geometry {
    // Only the pads before are held; runAsOneLayer derives the pads after, so stride 2 with padTop
    // 0 pads one row after and padTop 1 pads none after.
    int stride, padTop, padLeft;
};

// Flat NCHW index into a continuous 4-D float Mat: for shape {1,8,6,8}, element (0,2,3,4) sits at
// ((0*8+2)*6+3)*8+4 = 124.
float at(const cv::Mat& m, int n, int c, int y, int x) {
    return m.ptr<float>()[((n * m.size[1] + c) * m.size[2] + y) * m.size[3] + x];
}

// The block computed directly: max(0, skip + bias + pointwise(bias + depthwise3x3(x))).
cv::Mat directBlock(const cv::Mat& input, const BlockWeights& w, const Geometry& g) {
    const int images = input.size[0], in = input.size[1], height = input.size[2], width = input.size[3];
    // Output size is the floor of side/stride, so the odd side 9 at stride 2 gives 4 rows. The
    // output channel count comes from the pointwise bias's columns.
    const int out = w.pointwiseBias.cols, outHeight = height / g.stride, outWidth = width / g.stride;
    cv::Mat depthwise({images, in, outHeight, outWidth}, CV_32F), output({images, out, outHeight, outWidth}, CV_32F);
    float* d = depthwise.ptr<float>();
    for (int n = 0; n < images; ++n)
        for (int c = 0; c < in; ++c)
            for (int y = 0; y < outHeight; ++y)
                for (int x = 0; x < outWidth; ++x) {
                    // Sums are kept in double so that the reference's own rounding stays well
                    // below the fused layer's float error that expectEqualToRounding allows.
                    double sum = w.depthwiseBias.ptr<float>()[c];
                    for (int ky = 0; ky < 3; ++ky)
                        for (int kx = 0; kx < 3; ++kx) {
                            // Source pixel of the 3x3 window: at stride 2 with padTop 0, output
                            // row 0 reads rows 0..2; with padTop 1 it reads rows -1..1, and row -1
                            // is skipped as zero padding.
                            const int sy = y * g.stride + ky - g.padTop, sx = x * g.stride + kx - g.padLeft;
                            if (sy >= 0 && sy < height && sx >= 0 && sx < width)
                                sum += w.depthwise.ptr<float>()[c * 9 + ky * 3 + kx] * at(input, n, c, sy, sx);
                        }
                    *d++ = static_cast<float>(sum);
                }
    float* o = output.ptr<float>();
    for (int n = 0; n < images; ++n)
        for (int c = 0; c < out; ++c)
            for (int y = 0; y < outHeight; ++y)
                for (int x = 0; x < outWidth; ++x) {
                    double sum = w.pointwiseBias.ptr<float>()[c];
                    // Only the first `in` output channels get a skip; channels beyond them get
                    // none, which is the same as appending zeros to the skip.
                    if (c < in) {
                        // The skip is the maximum over a stride×stride window, so at stride 1 it
                        // is the input pixel itself and at stride 2 the 2x2 maximum. Starting at
                        // minus infinity makes the first window value win.
                        float skip = -std::numeric_limits<float>::infinity();
                        for (int dy = 0; dy < g.stride; ++dy)
                            for (int dx = 0; dx < g.stride; ++dx)
                                skip = std::max(skip, at(input, n, c, y * g.stride + dy, x * g.stride + dx));
                        sum += skip;
                    }
                    // The pointwise weights are read row-major as [c][from], mixing every
                    // depthwise channel into output channel c.
                    for (int from = 0; from < in; ++from)
                        sum += w.pointwise.ptr<float>()[c * in + from] * at(depthwise, n, from, y, x);
                    *o++ = static_cast<float>(std::max(0.0, sum));
                }
    return output;
}

// The pads after are always 1 at stride 1. At stride 2 they are 1 minus the pad before, so each
// side is padded by one pixel in total.
cv::Mat runAsOneLayer(const cv::Mat& input, const BlockWeights& w, const Geometry& g) {
    lm::registerCustomLayers();
    cv::dnn::LayerParams p;
    p.name = "block";
    p.type = "DepthwiseResidualBlock";
    p.set("stride", g.stride);
    p.set("pad_t", g.padTop);
    p.set("pad_l", g.padLeft);
    p.set("pad_b", g.stride == 1 ? 1 : 1 - g.padTop);
    p.set("pad_r", g.stride == 1 ? 1 : 1 - g.padLeft);
    p.blobs = {w.depthwise, w.depthwiseBias, w.pointwise, w.pointwiseBias};
    return lmtest::forwardOneLayer(p, input);
}

// Checked against a direct computation rather than OpenCV's own layers: OpenCV 4.6's
// depthwise convolution gives wrong values on a map of one row of 33 pixels.
TEST(DepthwiseResidualBlock, EqualsTheDirectComputationAtEveryBorderStrideAndBatch) {
    struct Case {
        const char* name;
        std::vector<int> shape;
        int outChannels;
        Geometry geometry;
    };
    const Case cases[] = {
        {"a detector's early map", {1, 24, 30, 40}, 24, {1, 1, 1}},
        {"rows wider than a tile, odd channel count", {1, 6, 5, 70}, 6, {1, 1, 1}},
        {"a batch of two", {2, 8, 7, 9}, 8, {1, 1, 1}},
        {"one pixel", {1, 4, 1, 1}, 4, {1, 1, 1}},
        {"one column", {1, 5, 6, 1}, 5, {1, 1, 1}},
        {"one row", {1, 12, 1, 33}, 12, {1, 1, 1}},
        {"stride 2, pads after", {1, 8, 12, 70}, 8, {2, 0, 0}},
        {"stride 2, pads before, odd sides", {2, 4, 9, 11}, 4, {2, 1, 1}},
        {"stride 2 to more channels (zeros appended to the skip)", {1, 6, 10, 8}, 11, {2, 0, 0}},
        {"stride 2 on two pixels", {1, 3, 2, 2}, 3, {2, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat input = lmtest::randomBlob(c.shape, 3, 2.0f);
        const BlockWeights weights = randomWeights(c.shape[1], c.outChannels, 11);
        const cv::Mat fused = runAsOneLayer(input, weights, c.geometry);
        // The ReLU and the sum with the skip both show: some outputs are zero, some not
        // (on all but the smallest maps).
        if (fused.total() >= 16) {
            // The output is reshaped to one row because countNonZero takes a single-channel 2-D
            // Mat, not a 4-D blob.
            EXPECT_GT(cv::countNonZero(fused.reshape(1, 1)), 0);
            EXPECT_LT(cv::countNonZero(fused.reshape(1, 1)), static_cast<int>(fused.total()));
        }
        lmtest::expectEqualToRounding(fused, directBlock(input, weights, c.geometry));
    }
}

// Each set of blobs breaks one rule. A pointwise of 3 input channels does not match the 4
// depthwise channels. Three blobs are too few. Three output channels would drop a skip channel.
// Stride 3 is neither 1 nor 2.
TEST(DepthwiseResidualBlock, RefusesWeightsThatDoNotMakeABlock) {
    const BlockWeights w = randomWeights(4, 4, 1);
    cv::dnn::LayerParams p;
    p.blobs = {w.depthwise, w.depthwiseBias, lmtest::randomBlob({4, 3, 1, 1}, 2), w.pointwiseBias};
    EXPECT_THROW(lm::DepthwiseResidualBlockLayer layer(p), cv::Exception);
    p.blobs = {w.depthwise, w.depthwiseBias, w.pointwise};
    EXPECT_THROW(lm::DepthwiseResidualBlockLayer layer(p), cv::Exception);
    const BlockWeights fewer = randomWeights(4, 3, 1);  // the skip would lose a channel
    p.blobs = {fewer.depthwise, fewer.depthwiseBias, fewer.pointwise, fewer.pointwiseBias};
    EXPECT_THROW(lm::DepthwiseResidualBlockLayer layer(p), cv::Exception);
    p.blobs = {w.depthwise, w.depthwiseBias, w.pointwise, w.pointwiseBias};
    p.set("stride", 3);
    EXPECT_THROW(lm::DepthwiseResidualBlockLayer layer(p), cv::Exception);
}

// ---------------------------------------------------------------- chains of blocks

class ThreadCount {
public:
    // The previous thread count is saved before setting the new one and restored in the
    // destructor. Copies are deleted so that the restore happens exactly once.
    explicit ThreadCount(int threads) : mBefore(cv::getNumThreads()) { cv::setNumThreads(threads); }
    ~ThreadCount() { cv::setNumThreads(mBefore); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

private:
    int mBefore;
};

// Blobs are flattened four per block, in the order the block layer takes them, so a chain's blob
// count is a multiple of four.
cv::dnn::LayerParams chainParams(const std::vector<BlockWeights>& blocks) {
    cv::dnn::LayerParams p;
    p.name = "chain";
    p.type = "DepthwiseResidualChain";
    for (const BlockWeights& w : blocks)
        p.blobs.insert(p.blobs.end(), {w.depthwise, w.depthwiseBias, w.pointwise, w.pointwiseBias});
    return p;
}

cv::Mat runChain(const cv::Mat& input, const std::vector<BlockWeights>& blocks) {
    lm::registerCustomLayers();
    return lmtest::forwardOneLayer(chainParams(blocks), input);
}

// Every path of the chain (bands of many rows, thin bands, one band, block after block) gives
// what its blocks give as separate layers, to the bit, and what the direct computation gives.
TEST(DepthwiseResidualChain, EqualsItsBlocksOneAfterAnotherAtAnyThreadCount) {
    struct Case {
        const char* name;
        std::vector<int> shape;
        int blocks;
    };
    const Case cases[] = {
        {"a detector's early map, seven blocks", {1, 24, 60, 40}, 7},
        {"a tall narrow map, three blocks", {1, 8, 64, 20}, 3},
        {"a batch of two, rows wider than a tile", {2, 6, 17, 70}, 3},
        {"one row", {1, 4, 1, 33}, 2},
        {"one column", {1, 5, 40, 1}, 2},
    };
    // Chains are built only from stride-1 blocks with a pixel of zeros around.
    const Geometry same{1, 1, 1};
    for (const Case& c : cases) {
        std::vector<BlockWeights> blocks;
        // Block k uses seeds 40+4k to 43+4k, so no two blocks share a blob.
        for (int k = 0; k < c.blocks; ++k) blocks.push_back(randomWeights(c.shape[1], c.shape[1], 40 + 4 * k));
        const cv::Mat input = lmtest::randomBlob(c.shape, 5, 2.0f);
        // The assignments below bind each name to the newest result; the input blob itself is
        // never written.
        cv::Mat separate = input, direct = input;
        for (const BlockWeights& w : blocks) {
            separate = runAsOneLayer(separate, w, same);
            direct = directBlock(direct, w, same);
        }
        // The two references are computed once, outside the loop. Only the chain is rerun at 1, 3
        // and 8 threads.
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            const ThreadCount count(threads);
            const cv::Mat chained = runChain(input, blocks);
            // An infinity norm of exactly zero demands bitwise equality with the separate layers,
            // while the direct computation is compared only to rounding.
            EXPECT_EQ(cv::norm(chained, separate, cv::NORM_INF), 0.0);
            lmtest::expectEqualToRounding(chained, direct);
        }
    }
}

// The expected values pin bandsPerImage's choices. For example, 240 rows on eight threads gives
// eight bands of 30 rows, while a batch of two shares the eight threads and gets four bands per
// image.
TEST(DepthwiseResidualChain, CutsAMapIntoBandsOnlyWhereTheirEdgesCostLittle) {
    struct Case {
        const char* name;
        int height, images, blocks, threads, bands;
    };
    const Case cases[] = {
        {"a detector's 240-row map, seven blocks, eight threads", 240, 1, 7, 8, 8},
        {"120 rows: bands of 15 would add two fifths", 120, 1, 7, 8, 0},
        {"120 rows on one thread: one band, no edges", 120, 1, 7, 1, 1},
        {"fewer blocks, thinner bands", 120, 1, 3, 8, 8},
        {"a batch of two shares the threads", 240, 2, 7, 8, 4},
        {"more images than threads: whole images", 20, 16, 2, 8, 1},
        {"a map of one row", 1, 1, 2, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lm::DepthwiseResidualChainLayer::bandsPerImage(c.height, c.images, c.blocks, c.threads), c.bands);
    }
}

// The cases are one block, a second block that widens 4 to 6 channels, a second block of 5
// channels after 4, and a last block missing its final blob.
TEST(DepthwiseResidualChain, RefusesBlocksThatDoNotMakeAChain) {
    const BlockWeights four = randomWeights(4, 4, 1), wider = randomWeights(4, 6, 2), five = randomWeights(5, 5, 3);
    EXPECT_THROW(lm::DepthwiseResidualChainLayer layer(chainParams({four})), cv::Exception);  // one block
    EXPECT_THROW(lm::DepthwiseResidualChainLayer layer(chainParams({four, wider})), cv::Exception);
    EXPECT_THROW(lm::DepthwiseResidualChainLayer layer(chainParams({four, five})), cv::Exception);
    cv::dnn::LayerParams blobShort = chainParams({four, four});
    blobShort.blobs.pop_back();
    EXPECT_THROW(lm::DepthwiseResidualChainLayer layer(blobShort), cv::Exception);
}

// ---------------------------------------------------------------- fusing in the reader

const Dims MAP = {1, 8, 6, 8};

// A base-31 hash over the name's bytes gives each layer its own fixed weights; "dw" gives 1*31+100
// = 131, then 131*31+119 = 4180.
uint64_t seedOf(const std::string& name) {
    uint64_t seed = 1;
    for (const char c : name) seed = seed * 31 + static_cast<unsigned char>(c);
    return seed;
}

// Copies a 1-D random blob into the float vector that IrWriter::constant takes.
std::vector<float> randomValues(int count, uint64_t seed, float range) {
    const cv::Mat m = lmtest::randomBlob({count}, seed, range);
    return std::vector<float>(m.begin<float>(), m.end<float>());
}

// A convolution of x with a bias: 3x3 depthwise (a pixel of zeros around at stride 1, TF's
// "same" pads after at stride 2), or 1x1 to `outChannels`.
Port convolution(IrWriter& w, const std::string& name, Port x, bool depthwise, int stride = 1,
                 int64_t outChannels = 0) {
    // A depthwise convolution keeps the channel count. A 1x1 convolution uses outChannels, or the
    // input's count when outChannels is 0.
    const int64_t in = x.dims[1], out = depthwise ? in : (outChannels ? outChannels : in);
    // The output side is the ceiling of side/stride: 6 rows at stride 2 give (6-1)/2+1 = 3, and at
    // stride 1 stay 6.
    const Dims outDims = {1, out, (x.dims[2] - 1) / stride + 1, (x.dims[3] - 1) / stride + 1};
    const std::string strides = std::to_string(stride) + "," + std::to_string(stride);
    // Depthwise weights are laid out as {in,1,1,3,3}, the grouped shape GroupConvolution takes, so
    // there are in*9 of them.
    const int weightCount = static_cast<int>(depthwise ? in * 9 : in * out);
    const Port weights = w.constant(name + "/w", randomValues(weightCount, seedOf(name), 0.5f),
                                    depthwise ? Dims{in, 1, 1, 3, 3} : Dims{out, in, 1, 1});
    // Stride-1 depthwise pads one pixel on both sides; stride 2 pads only after. With 6 rows, the
    // 3 outputs read rows 0-2, 2-4 and 4-6, where row 6 is padding.
    const std::string before = depthwise && stride == 1 ? "1,1" : "0,0";
    const std::string after = depthwise ? "1,1" : "0,0";
    const Port conv =
        w.op(depthwise ? "GroupConvolution" : "Convolution", name, {x, weights},
             {{"strides", strides}, {"dilations", "1,1"}, {"pads_begin", before}, {"pads_end", after}}, {outDims});
    // The bias is a separate Add, so each convolution ends in an op named name + "/bias"; the sum
    // test reads "pw/bias" as the convolution's output.
    const Port bias =
        w.constant(name + "/b", randomValues(static_cast<int>(out), seedOf(name) + 1, 1.0f), {1, out, 1, 1});
    return w.op("Add", name + "/bias", {conv, bias}, {}, {outDims});
}

// The output halves each side with floor rounding. Kernel 1 at stride 2 picks one pixel per window
// instead of a 2x2 maximum, which is the StridedWithoutPooledSkip variant.
Port maxPool(IrWriter& w, Port x, int kernel) {
    const std::string k = std::to_string(kernel) + "," + std::to_string(kernel);
    return w.op(
        "MaxPool", "skip", {x},
        {{"strides", "2,2"}, {"kernel", k}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}, {"rounding_type", "floor"}},
        {{1, x.dims[1], x.dims[2] / 2, x.dims[3] / 2}});
}

// x -> depthwise -> pointwise -> + skip -> Relu, on a map made by a first 1x1 convolution;
// `change` makes it a stride-2 block or alters one thing that keeps it from being fused.
enum class Change {
    None,
    Strided,
    StridedToMoreChannels,
    // The sum adds the network input instead of the map the block reads; both have MAP's shape
    // because the stem keeps the channel count.
    SkipFromElsewhere,
    InnerLayerIsAnOutput,
    // The skip is a stride-2 pool of kernel 1, so it is subsampled rather than a 2x2 maximum.
    StridedWithoutPooledSkip,
    NoRelu
};

IrWriter blockNetwork(Change change) {
    const bool strided = change == Change::Strided || change == Change::StridedToMoreChannels ||
                         change == Change::StridedWithoutPooledSkip;
    // StridedToMoreChannels doubles MAP's 8 channels to 16 at the pointwise convolution.
    const int64_t outChannels = change == Change::StridedToMoreChannels ? 2 * MAP[1] : MAP[1];
    IrWriter w("block");
    const Port input = w.parameter("input", MAP);
    Port x = convolution(w, "stem", input, false);
    const Port dw = convolution(w, "dw", x, true, strided ? 2 : 1);
    const Port pw = convolution(w, "pw", dw, false, 1, outChannels);
    // The pool is applied after dw and pw were built from the unpooled x, so only the skip is
    // pooled.
    if (strided) x = maxPool(w, x, change == Change::StridedWithoutPooledSkip ? 1 : 2);
    if (change == Change::StridedToMoreChannels) {
        // Zero channels fill the skip up to pw's channel count: for MAP at stride 2 that is
        // {1,8,3,4}, or 96 zeros.
        const Dims zerosDims = {1, outChannels - MAP[1], x.dims[2], x.dims[3]};
        const size_t count = static_cast<size_t>(zerosDims[1] * zerosDims[2] * zerosDims[3]);
        const Port zeros = w.constant("skip/zeros", std::vector<float>(count, 0.0f), zerosDims);
        x = w.op("Concat", "skip/padded", {x, zeros}, {{"axis", "1"}}, {pw.dims});
    }
    const Port skip = change == Change::SkipFromElsewhere ? input : x;
    const Port sum = w.op("Add", "sum", {pw, skip}, {}, {pw.dims});
    w.result(w.op(change == Change::NoRelu ? "Sigmoid" : "Relu", "relu", {sum}, {}, {pw.dims}));
    // Making pw a second result exposes the block's inside, which must keep it from being fused.
    if (change == Change::InnerLayerIsAnOutput) w.result(pw);
    return w;
}

int layersOfType(const cv::dnn::Net& net, const char* type) {
    int count = 0;
    for (const std::string& name : net.getLayerNames())
        if (net.getLayer(name)->type == type) ++count;
    return count;
}

// The network a writer holds, read with the project's own layers and with OpenCV's.
struct BothReadings {
    cv::dnn::Net own, opencv;
};

// The same XML and weights are read twice: once with the project's fusions, and once with OpenCV's
// layers as the reference.
BothReadings readBothWays(const IrWriter& w) {
    const std::string xml = w.xml();
    return {lm::dnn::readNetFromIR(xml.data(), xml.size(), w.weights().data(), w.weights().size()),
            lm::dnn::readNetFromIRWithOpenCvLayers(xml.data(), xml.size(), w.weights().data(), w.weights().size())};
}

// A random map of MAP's shape, about half of it negative.
cv::Mat randomMap(uint64_t seed) {
    return lmtest::randomBlob({1, static_cast<int>(MAP[1]), static_cast<int>(MAP[2]), static_cast<int>(MAP[3])}, seed,
                              2.0f);
}

// OpenCV's reading never holds a fused block. Comparing at "relu" checks that the fused reading
// gives the same values as the unfused one.
TEST(IrReaderBlocks, FusesADepthwiseResidualBlockOnlyWhereNothingElseSeesItsInside) {
    struct Case {
        const char* name;
        Change change;
        int fused;
    };
    const Case cases[] = {
        {"a block", Change::None, 1},
        {"a block of stride 2", Change::Strided, 1},
        {"a block of stride 2 to more channels", Change::StridedToMoreChannels, 1},
        {"the sum adds another tensor", Change::SkipFromElsewhere, 0},
        {"the pointwise output is a network output", Change::InnerLayerIsAnOutput, 0},
        {"stride 2, the skip is no 2x2 maximum", Change::StridedWithoutPooledSkip, 0},
        {"no ReLU after the sum", Change::NoRelu, 0},
    };
    const cv::Mat input = randomMap(21);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BothReadings net = readBothWays(blockNetwork(c.change));
        EXPECT_EQ(layersOfType(net.own, "DepthwiseResidualBlock"), c.fused);
        EXPECT_EQ(layersOfType(net.opencv, "DepthwiseResidualBlock"), 0);
        net.own.setInput(input);
        net.opencv.setInput(input);
        lmtest::expectEqualToRounding(net.own.forward("relu"), net.opencv.forward("relu"));
    }
}

// A residual block of stride 1 on x, its layers named after `name`.
Port residualBlock(IrWriter& w, const std::string& name, Port x) {
    const Port dw = convolution(w, name + "/dw", x, true);
    const Port pw = convolution(w, name + "/pw", dw, false);
    const Port sum = w.op("Add", name + "/sum", {pw, x}, {}, {pw.dims});
    return w.op("Relu", name, {sum}, {}, {pw.dims});
}

// Three blocks after a stem, as a detector stacks them, or with one thing that keeps some of
// them apart.
enum class ChainChange { None, SecondReadElsewhere, FirstIsAnOutput, StridedInTheMiddle };

IrWriter chainNetwork(ChainChange change) {
    IrWriter w("chain");
    const Port input = w.parameter("input", MAP);
    const Port stem = convolution(w, "stem", input, false);
    const Port first = residualBlock(w, "first", stem);
    Port second;
    if (change == ChainChange::StridedInTheMiddle) {
        const Port dw = convolution(w, "second/dw", first, true, 2);
        const Port pw = convolution(w, "second/pw", dw, false);
        // The second block has stride 2 with a 2x2 max-pooled skip; the expected counts show no
        // chain forms around it and all three blocks stay separate.
        const Port sum = w.op("Add", "second/sum", {pw, maxPool(w, first, 2)}, {}, {pw.dims});
        second = w.op("Relu", "second", {sum}, {}, {pw.dims});
    } else {
        second = residualBlock(w, "second", first);
    }
    Port out = residualBlock(w, "third", second);
    // Reading the second block's output again keeps the third block out of the chain, so only the
    // first two join.
    if (change == ChainChange::SecondReadElsewhere) out = w.op("Add", "again", {out, second}, {}, {out.dims});
    w.result(w.op("Sigmoid", "out", {out}, {}, {out.dims}));
    // With the first block's output as a network output, only the second and third join; the test
    // then checks that "first" can still be forwarded.
    if (change == ChainChange::FirstIsAnOutput) w.result(first);
    return w;
}

TEST(IrReaderBlocks, JoinsBlocksThatFollowOneAnotherOnOneMapIntoAChain) {
    struct Case {
        const char* name;
        ChainChange change;
        int chains, blocks;
    };
    const Case cases[] = {
        {"three blocks", ChainChange::None, 1, 0},
        {"the second block's output is read again: the first two join", ChainChange::SecondReadElsewhere, 1, 1},
        {"the first block's output is a network output: the last two join", ChainChange::FirstIsAnOutput, 1, 1},
        {"the second block has stride 2: nothing joins", ChainChange::StridedInTheMiddle, 0, 3},
    };
    const cv::Mat input = randomMap(25);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BothReadings net = readBothWays(chainNetwork(c.change));
        EXPECT_EQ(layersOfType(net.own, "DepthwiseResidualChain"), c.chains);
        EXPECT_EQ(layersOfType(net.own, "DepthwiseResidualBlock"), c.blocks);
        net.own.setInput(input);
        net.opencv.setInput(input);
        lmtest::expectEqualToRounding(net.own.forward("out"), net.opencv.forward("out"));
        if (c.change == ChainChange::FirstIsAnOutput)
            lmtest::expectEqualToRounding(net.own.forward("first"), net.opencv.forward("first"));
    }
}

// A ReLU before a depthwise convolution, on the sum of a 1x1 convolution of the input and the
// input, in the ways the face networks have it or that keep it from being taken into the
// depthwise convolution.
enum class ReluUse { DepthwiseAlone, SumReadAgain, ReluReadAgain, ReluIsAnOutput };

IrWriter reluNetwork(ReluUse use) {
    IrWriter w("relu");
    const Port input = w.parameter("input", MAP);
    const Port stem = convolution(w, "stem", input, false);
    // The sum under the ReLU has the input's shape because the stem's 1x1 convolution keeps MAP's
    // channel count.
    const Port sum = w.op("Add", "sum", {stem, input}, {}, {MAP});
    const Port relu = w.op("Relu", "relu", {sum}, {}, {MAP});
    Port out = convolution(w, "dw", relu, true);
    // A second reader of the sum still lets the ReLU be taken into the depthwise convolution; a
    // second reader of the ReLU, in the next line, does not.
    if (use == ReluUse::SumReadAgain) out = w.op("Add", "again", {out, sum}, {}, {MAP});
    if (use == ReluUse::ReluReadAgain) out = w.op("Add", "again", {out, relu}, {}, {MAP});
    w.result(w.op("Sigmoid", "out", {out}, {}, {MAP}));
    if (use == ReluUse::ReluIsAnOutput) w.result(relu);
    return w;
}

TEST(IrReaderBlocks, TakesAReluThatOnlyADepthwiseConvolutionReadsIntoIt) {
    struct Case {
        const char* name;
        ReluUse use;
        bool taken;
    };
    const Case cases[] = {
        {"the depthwise convolution alone reads the ReLU", ReluUse::DepthwiseAlone, true},
        {"the sum under the ReLU is read again (the face networks' dense blocks)", ReluUse::SumReadAgain, true},
        {"the ReLU's output is read again", ReluUse::ReluReadAgain, false},
        {"the ReLU's output is a network output", ReluUse::ReluIsAnOutput, false},
    };
    const cv::Mat input = randomMap(23);  // half of it negative: the ReLU changes the map
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BothReadings net = readBothWays(reluNetwork(c.use));
        // When the ReLU is taken into the depthwise convolution, the project's reading has exactly
        // one ReLU fewer than OpenCV's.
        EXPECT_EQ(layersOfType(net.own, "ReLU"), layersOfType(net.opencv, "ReLU") - (c.taken ? 1 : 0));
        net.own.setInput(input);
        net.opencv.setInput(input);
        lmtest::expectEqualToRounding(net.own.forward("out"), net.opencv.forward("out"));
        if (c.use == ReluUse::ReluIsAnOutput)
            lmtest::expectEqualToRounding(net.own.forward("relu"), net.opencv.forward("relu"));
    }
}

// A sum of a 1x1 convolution and another map, in the ways the networks have it or that keep
// the sum out of the convolution.
enum class SumUse {
    ConvolutionFirst,
    ConvolutionSecond,
    TwoConvolutions,
    ReluAfter,
    Strided,
    ConvolutionReadAgain,
    ConvolutionIsAnOutput,
    Difference
};

IrWriter sumNetwork(SumUse use) {
    IrWriter w("sum");
    const Port input = w.parameter("input", MAP);
    const Port stem = convolution(w, "stem", input, false);
    const bool strided = use == SumUse::Strided;
    const Port pw = convolution(w, "pw", stem, false, strided ? 2 : 1);
    Port other = stem;
    if (use == SumUse::TwoConvolutions) other = convolution(w, "other", stem, false);
    // At stride 2, pw gives a 3x4 map and the other summand is the 2x2 maximum of the stem, also
    // 3x4, which is the reduction-block shape.
    if (strided) other = maxPool(w, stem, 2);
    const char* op = use == SumUse::Difference ? "Subtract" : "Add";
    // The summand order is swapped only for ConvolutionSecond, to check that the reader finds the
    // convolution on either input of the sum.
    Port out = use == SumUse::ConvolutionSecond ? w.op(op, "sum", {other, pw}, {}, {pw.dims})
                                                : w.op(op, "sum", {pw, other}, {}, {pw.dims});
    if (use == SumUse::ReluAfter) out = w.op("Relu", "relu", {out}, {}, {pw.dims});
    if (use == SumUse::ConvolutionReadAgain) out = w.op("Add", "again", {out, pw}, {}, {pw.dims});
    w.result(w.op("Sigmoid", "out", {out}, {}, {pw.dims}));
    if (use == SumUse::ConvolutionIsAnOutput) w.result(pw);
    return w;
}

TEST(IrReaderSums, TakesASumIntoThe1x1ConvolutionThatOnlyItReads) {
    struct Case {
        const char* name;
        SumUse use;
        int taken;
    };
    const Case cases[] = {
        {"the convolution is the first summand", SumUse::ConvolutionFirst, 1},
        {"the convolution is the second summand", SumUse::ConvolutionSecond, 1},
        {"both summands are convolutions read only by the sum", SumUse::TwoConvolutions, 1},
        {"a ReLU after the sum", SumUse::ReluAfter, 1},
        {"a 1x1 convolution of stride 2 and a 2x2 maximum (a reduction block)", SumUse::Strided, 1},
        {"the convolution's output is read again", SumUse::ConvolutionReadAgain, 0},
        {"the convolution's output is a network output", SumUse::ConvolutionIsAnOutput, 0},
        {"a difference", SumUse::Difference, 0},
    };
    const cv::Mat input = randomMap(27);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BothReadings net = readBothWays(sumNetwork(c.use));
        // The number of sums removed is compared, not their kind. With two convolutions under one
        // sum, only that single Eltwise can go.
        EXPECT_EQ(layersOfType(net.own, "Eltwise"), layersOfType(net.opencv, "Eltwise") - c.taken);
        net.own.setInput(input);
        net.opencv.setInput(input);
        lmtest::expectEqualToRounding(net.own.forward("out"), net.opencv.forward("out"));
        if (c.use == SumUse::ConvolutionIsAnOutput)
            lmtest::expectEqualToRounding(net.own.forward("pw/bias"), net.opencv.forward("pw/bias"));
    }
}

}  // namespace
