#pragma once
// Fusions of a network's pending layers into the project's own layers.
//
// Fuses every depthwise residual block among a network's pending layers,
//     x -> DepthwiseConvolution 3x3 -> Convolution 1x1 -> Eltwise sum with the skip -> ReLU,
// the skip being x at stride 1, and at stride 2 x's 2 x 2 maxima (Pooling), with or without
// a Const of zeros concatenated along the channels, into one "DepthwiseResidualBlock" layer
// (residual_block_layer.h). The fused layer takes the ReLU's place and name, so the layers
// after it are untouched; the layers before it are marked removed. A block is fused only
// where nothing else reads its inner layers and none of them is a network output.

#include <set>
#include <vector>

#include "util/ir_network_builder.h"

namespace lm::dnn::ir {

// `outputs` holds the indices of the pending layers that are network outputs. Returns the
// number of blocks fused.
int fuseDepthwiseResidualBlocks(std::vector<PendingLayer>& layers, const std::set<int>& outputs);

// Joins fused blocks of stride 1 that follow one another on one map, each read only by the
// next and none of them a network output, into one "DepthwiseResidualChain" layer
// (residual_chain_layer.h) in the last block's place and name. Run after the block fusion.
// Returns the number of blocks taken into a chain after its first.
int fuseResidualChains(std::vector<PendingLayer>& layers, const std::set<int>& outputs);

// Fuses every ReLU that a "DepthwiseConvolution" alone reads, and that is no network output,
// into that convolution as its "relu_input" (depthwise_layer.h): the face networks put a ReLU
// before each separable convolution, on a sum that other layers read too, so OpenCV cannot
// fuse it into the layer before it and runs it as a pass of its own over the map. Run after
// the block fusion, whose blocks take their input as it is. Returns the number fused.
int fuseInputRelus(std::vector<PendingLayer>& layers, const std::set<int>& outputs);

// Makes every 1 x 1 convolution of stride 1 or 2 without groups or pads that no block took in a
// "PointwiseConvolution" (pointwise_layer.h). Run after the block fusion, which looks for
// such convolutions among OpenCV's. Returns the number changed.
int usePointwiseLayers(std::vector<PendingLayer>& layers);

// Takes every sum of two maps (an Eltwise "sum" without coefficients) of which one is a
// "PointwiseConvolution" that nothing else reads and that is no network output into that
// convolution, as its second input (its "sum_input", pointwise_layer.h): the face networks'
// dense blocks and the body networks' bottlenecks end in such sums, each a pass of its own
// over three maps, on one thread while another OpenCV loop runs. The fused layer
// takes the sum's place and name. Run after usePointwiseLayers. Returns the number fused.
int fusePointwiseSums(std::vector<PendingLayer>& layers, const std::set<int>& outputs);

// Makes every maximum Pooling whose window the project's "MaxPooling" takes
// (max_pooling_layer.h) that layer. Run after the block fusion, which takes in the 2 x 2
// maxima of the blocks' skips. Returns the number changed.
int useMaxPoolingLayers(std::vector<PendingLayer>& layers);

}  // namespace lm::dnn::ir
