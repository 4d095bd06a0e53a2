#pragma once
// "DepthwiseResidualChain": depthwise residual blocks of stride 1 (residual_block_layer.h) that
// follow one another on one map, each reading only the block before it, as a light face
// detector stacks them at each scale. Run as separate layers, every block writes its whole map
// and the next reads it back, and every block waits for all threads: on a detector's large
// early maps (24 channels of 320 x 240 and more) that traffic and those waits cost about half
// the blocks' time. The chain cuts the output into bands of rows, one a thread, and runs every
// block on a band in a wavefront, a block's row right after the rows it needs of the block
// before, so that a block keeps only its last three rows, in cache. A band's neighbours need
// `blocks - 1` rows more of the first block, one less of each next, at each edge: computed
// twice. Where bands would be so thin that this costs more than a quarter of the work, the
// chain runs its blocks one after the other as separate blocks do.
//
// Params: "block_by_block" (default false) runs the blocks one after the other whatever the
// map: what the benchmarks compare the bands with. Blobs: four for each block in order, as the block layer takes them, each
// block 3 x 3 with a pixel of zeros around and as many channels out as in, the same for all.
// Results equal the separate blocks' exactly. The IR reader builds this layer where it finds
// such blocks (ir_block_fusion.h).

#include <memory>
#include <vector>

#include <opencv2/dnn.hpp>

#include "util/own_layer.h"
#include "util/residual_block_layer.h"

namespace lm {

class DepthwiseResidualChainLayer : public OwnLayer<DepthwiseResidualChainLayer> {
public:
    explicit DepthwiseResidualChainLayer(const cv::dnn::LayerParams& params);
    ~DepthwiseResidualChainLayer() override = default;

    void forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                 std::vector<cv::Mat>& internals) override;
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override;

    // Bands of rows a map of `height` rows in each of `images` is cut into for `threads`
    // threads; 0 where the chain of `blocks` runs block after block instead.
    static int bandsPerImage(int height, int images, int blocks, int threads);

private:
    void forwardBlockByBlock(cv::Mat& input, cv::Mat& output);

    bool mBlockByBlock;
    int mChannels = 0;
    std::vector<std::unique_ptr<DepthwiseResidualBlockLayer>> mBlocks;
    cv::Mat mBetweenBlocks[2];  // the maps between blocks, block after block
};

}  // namespace lm
