#include "util/residual_chain_layer.h"

#include <algorithm>

#include <opencv2/core/utils/trace.hpp>

#include "analysis_threads.h"
#include "util/layer_window.h"
#include "util/residual_block_rows.h"
#include "util/vector_clones.h"

namespace lm {

namespace {

using namespace residual_rows;

// The share of a chain's work that the bands' edges may add.
constexpr double MAX_EDGE_SHARE = 0.25;

// Where each block of a band keeps its last three output rows: row y of block k at
// rings + (k * 3 + y % 3) * rowValues, its channels `width` apart.
struct BandRings {
    float* rings;
    size_t rowValues;
    size_t channelStride;
    float* row(int block, int y) const { return rings + (static_cast<size_t>(block) * 3 + y % 3) * rowValues; }
};

// Output rows [first, last) of one image's chain. Block k computes its row x at step x + k,
// right after block k - 1 computed row x + 1, the last its window needs; each block
// computes the rows that the blocks after it need for the band's rows. `scratch` holds one
// depthwise row a channel, three rows of every block but the last and a row of zeros.
LM_VECTOR_CLONES void chainBand(const float* input, float* output, const BlockShape& s, const BlockWeights* blocks,
                                int count, int first, int last, float* scratch) {
    const int channels = blocks[0].inChannels;
    const int rowStride = tiledRowStride(s.width);
    float* depthwise = scratch;
    const BandRings rings{scratch + static_cast<size_t>(channels) * rowStride, static_cast<size_t>(channels) * s.width,
                          static_cast<size_t>(s.width)};
    float* zeros = rings.rings + static_cast<size_t>(count - 1) * 3 * rings.rowValues;  // after the rings
    std::fill(zeros, zeros + s.width, 0.0f);
    const auto lowest = [&](int k) { return std::max(0, first - (count - 1 - k)); };
    const auto beyond = [&](int k) { return std::min(s.height, last + (count - 1 - k)); };
    for (int step = lowest(0); step <= last - 1 + count - 1; ++step) {
        for (int k = 0; k < count; ++k) {
            const int x = step - k;
            if (x < lowest(k) || x >= beyond(k)) continue;
            InputWindow window = windowInPlanes(input, s, x);
            SkipRow skip{input + static_cast<size_t>(x) * s.width, s.plane(), channels};
            if (k > 0) {
                window.channelStride = rings.channelStride;
                for (int ky = 0; ky < 3; ++ky) {
                    const int y = x - 1 + ky;
                    window.rows[ky] = y >= 0 && y < s.height ? rings.row(k - 1, y) : nullptr;
                }
                skip = {rings.row(k - 1, x), rings.channelStride, channels};
            }
            depthwiseRow(window, s, blocks[k], depthwise, rowStride, zeros);
            const OutputRow out = k == count - 1 ? OutputRow{output + static_cast<size_t>(x) * s.width, s.plane()}
                                                 : OutputRow{rings.row(k, x), rings.channelStride};
            pointwiseRow(out, s, blocks[k], depthwise, rowStride, skip);
        }
    }
}

}  // namespace

DepthwiseResidualChainLayer::DepthwiseResidualChainLayer(const cv::dnn::LayerParams& params)
    : mBlockByBlock(params.get<bool>("block_by_block", false)) {
    setParamsFrom(params);
    CV_Assert(blobs.size() >= 8 && blobs.size() % 4 == 0);
    for (size_t k = 0; k < blobs.size(); k += 4) {
        cv::dnn::LayerParams block;
        block.name = name + "/" + std::to_string(k / 4);
        block.set("stride", 1);
        block.blobs.assign(blobs.begin() + static_cast<std::ptrdiff_t>(k),
                           blobs.begin() + static_cast<std::ptrdiff_t>(k + 4));
        mBlocks.push_back(std::make_unique<DepthwiseResidualBlockLayer>(block));
        const int in = blobs[k].size[0];
        CV_Assert(blobs[k + 3].total() == static_cast<size_t>(in));  // as many channels out as in
        CV_Assert(k == 0 || in == mChannels);
        mChannels = in;
    }
}

bool DepthwiseResidualChainLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
                                                  std::vector<cv::dnn::MatShape>& outputs,
                                                  std::vector<cv::dnn::MatShape>& /*internals*/) const {
    requireOneNchwInput(inputs, mChannels);
    outputs.assign(1, inputs[0]);
    return false;
}

int DepthwiseResidualChainLayer::bandsPerImage(int height, int images, int blocks, int threads) {
    const int bands = std::clamp((threads + images - 1) / std::max(images, 1), 1, std::max(height, 1));
    const int bandRows = (height + bands - 1) / bands;
    return blocks - 1 <= MAX_EDGE_SHARE * bandRows ? bands : 0;
}

void DepthwiseResidualChainLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                                          std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    cv::Mat& input = *inputs[0];
    cv::Mat& output = outputs[0];
    requireContinuousFloats(input, output);
    CV_Assert(input.data != output.data);  // a band's edge rows read the input after others are written
    const int images = input.size[0], height = input.size[2], width = input.size[3];
    const int count = static_cast<int>(mBlocks.size());
    const int bands = mBlockByBlock ? 0 : bandsPerImage(height, images, count, cv::getNumThreads());
    if (bands == 0) {
        forwardBlockByBlock(input, output);
        return;
    }
    std::vector<BlockWeights> weights;
    for (size_t k = 0; k < blobs.size(); k += 4)
        weights.push_back({blobs[k].ptr<float>(), blobs[k + 1].ptr<float>(), blobs[k + 2].ptr<float>(),
                           blobs[k + 3].ptr<float>(), mChannels, mChannels});
    const BlockShape shape{height, width, height, width, 1, 1, 1};
    const size_t image = static_cast<size_t>(mChannels) * shape.plane();
    const size_t scratchValues = static_cast<size_t>(mChannels) * tiledRowStride(width) +
                                 static_cast<size_t>(count - 1) * 3 * mChannels * width + width;
    const float* source = input.ptr<float>();
    float* destination = output.ptr<float>();
    analysis_threads::parallelFor(cv::Range(0, images * bands), [&](const cv::Range& range) {
        cv::AutoBuffer<float> scratch(scratchValues);
        for (int unit = range.start; unit < range.end; ++unit) {
            const int n = unit / bands, band = unit % bands;
            chainBand(source + n * image, destination + n * image, shape, weights.data(), count, band * height / bands,
                      (band + 1) * height / bands, scratch.data());
        }
    });
}

void DepthwiseResidualChainLayer::forwardBlockByBlock(cv::Mat& input, cv::Mat& output) {
    cv::Mat* source = &input;
    std::vector<cv::Mat> none;
    for (size_t k = 0; k < mBlocks.size(); ++k) {
        cv::Mat& target = k + 1 == mBlocks.size() ? output : mBetweenBlocks[k % 2];
        target.create(input.dims, input.size.p, CV_32F);
        std::vector<cv::Mat*> in{source};
        std::vector<cv::Mat> out{target};
        mBlocks[k]->forward(in, out, none);
        source = &target;
    }
}

}  // namespace lm
