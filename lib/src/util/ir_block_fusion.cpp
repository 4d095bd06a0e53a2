/*
 * Rewrites the list of pending OpenCV layers in place before they are added to a network. Each
 * pass walks the list, matches a small pattern of layers by type, params and blob sizes, and then
 * either renames a layer's type or moves the work of the layers it reads into it and marks those
 * layers removed. A fusion always keeps the last layer of its pattern, with its index and name, so
 * refs to it from later layers stay valid. A layer is taken in only when it is no network output
 * and exactly one live layer reads it, by counts that readerCounts takes once per pass. The passes
 * depend on the types earlier passes leave, so emit runs them in a fixed order.
 */
#include "util/ir_block_fusion.h"

#include <map>

#include "util/max_pooling_layer.h"

namespace lm::dnn::ir {

namespace {

// Two refs name the same tensor only when both the layer index and the output index match; layer
// -1 with an output index names a network input.
bool sameRef(const PortRef& a, const PortRef& b) { return a.layer == b.layer && a.output == b.output; }

int intParam(const PendingLayer& layer, const char* key, int otherwise) {
    return layer.params.get<int>(key, otherwise);
}

// True when all four pads equal `pad`, a missing pad counting as 0, so a layer without pad params
// passes hasPads(layer, 0) and fails hasPads(layer, 1).
bool hasPads(const PendingLayer& layer, int pad) {
    for (const char* key : {"pad_t", "pad_b", "pad_l", "pad_r"})
        if (intParam(layer, key, 0) != pad) return false;
    return true;
}

// A 3 x 3 depthwise convolution: of stride 1 with one pixel of zeros around, or of stride 2.
bool isBlockDepthwise(const PendingLayer& layer) {
    if (layer.removed || layer.type != "DepthwiseConvolution" || layer.inputs.size() != 1 ||
        intParam(layer, "kernel_size", -1) != 3)
        return false;
    // Stride 1 must keep the map size, so it needs exactly one pixel on every side; stride 2
    // accepts each pad up to 2 (a missing one counts as 0); any other stride is refused by the
    // return below.
    const int stride = intParam(layer, "stride", 1);
    if (stride == 1) return hasPads(layer, 1);
    for (const char* key : {"pad_t", "pad_b", "pad_l", "pad_r"})
        if (intParam(layer, key, 0) > 2) return false;
    return stride == 2;
}

// A 1 x 1 convolution of stride 1 or 2 without groups or pads.
bool isPointwise(const PendingLayer& layer) {
    if (layer.removed || layer.type != "Convolution" || layer.inputs.size() != 1 || layer.params.blobs.empty())
        return false;
    // A missing kernel, dilation or group param counts as 1, so only params that are present and
    // differ from 1 refuse the layer.
    for (const char* key : {"kernel_h", "kernel_w", "dilation_h", "dilation_w", "group"})
        if (intParam(layer, key, 1) != 1) return false;
    // Both strides must be equal and either 1 or 2, and every pad must be 0.
    const int stride = intParam(layer, "stride_h", 1);
    return intParam(layer, "stride_w", 1) == stride && (stride == 1 || stride == 2) && hasPads(layer, 0);
}

// A maximum over 2 x 2 windows of stride 2 without pads.
bool isTwoByTwoMaximum(const PendingLayer& layer) {
    if (layer.removed || layer.type != "Pooling" || layer.inputs.size() != 1 ||
        layer.params.get<cv::String>("pool", "") != "max" || layer.params.has("global_pooling"))
        return false;
    // Here the default is -1, so each of the four params must be present and equal to 2.
    for (const char* key : {"kernel_h", "kernel_w", "stride_h", "stride_w"})
        if (intParam(layer, key, -1) != 2) return false;
    return hasPads(layer, 0);
}

bool isZeros(const PendingLayer& layer) {
    // The single blob is flattened to one row so that countNonZero sees one 2-D single-channel
    // plane, whatever the constant's dims.
    return !layer.removed && layer.type == "Const" && layer.params.blobs.size() == 1 &&
           cv::countNonZero(layer.params.blobs[0].reshape(1, 1)) == 0;
}

// A ReLU without a slope for negative values.
bool isPlainRelu(const PendingLayer& layer) {
    return !layer.removed && layer.type == "ReLU" && layer.inputs.size() == 1 &&
           layer.params.get<double>("negative_slope", 0.0) == 0.0;
}

// How many of the layers still to be added read each layer.
std::map<int, int> readerCounts(const std::vector<PendingLayer>& layers) {
    // Counts one per input edge, so a layer that reads the same source twice adds 2; network
    // inputs (layer -1) and removed layers add nothing.
    std::map<int, int> readers;
    for (const PendingLayer& layer : layers)
        if (!layer.removed)
            for (const PortRef& ref : layer.inputs)
                if (ref.layer >= 0) ++readers[ref.layer];
    return readers;
}

cv::Mat biasOf(const PendingLayer& convolution, int channels) {
    // A bias is used only when "bias_term" is set and a second blob exists; otherwise it is a 1 x
    // channels row of zeros, so the fused layer always gets four blobs. The assert stops the build
    // when a given bias has a different count.
    const bool hasBias = convolution.params.get<bool>("bias_term", false) && convolution.params.blobs.size() > 1;
    cv::Mat bias = hasBias ? convolution.params.blobs[1].reshape(1, 1).clone() : cv::Mat(1, channels, CV_32F, 0.0f);
    CV_Assert(bias.total() == static_cast<size_t>(channels));
    return bias;
}

// Matches the block that ends in a given ReLU by walking its inputs backwards: the ReLU, a plain
// two-input sum, then on one side a pointwise convolution over a 3 x 3 depthwise one, and on the
// other side the skip. The reader counts are taken once, when the finder is made, and are not
// updated as blocks are fused.
class BlockFinder {
public:
    BlockFinder(std::vector<PendingLayer>& layers, const std::set<int>& outputs)
        : mLayers(layers), mOutputs(outputs), mConsumers(readerCounts(layers)) {}

    // Fuses the block that ends in the ReLU at `relu`, if that is one.
    bool fuseAt(int relu) {
        const PendingLayer& last = mLayers[relu];
        if (!isPlainRelu(last)) return false;
        // innerLayer refuses the sum unless the ReLU is its only reader, so a sum that other
        // layers also use stays as it is.
        const int sum = innerLayer(last.inputs[0]);
        if (sum < 0 || mLayers[sum].type != "Eltwise" || mLayers[sum].inputs.size() != 2 ||
            mLayers[sum].params.get<cv::String>("operation", "sum") != "sum" || mLayers[sum].params.has("coeff"))
            return false;
        // Either side of the sum may be the convolution branch: side 0 tries inputs[0] as the
        // branch and inputs[1] as the skip, side 1 swaps them, and the first side that matches is
        // fused.
        for (int side = 0; side < 2; ++side)
            if (fuseBranch(relu, sum, mLayers[sum].inputs[side], mLayers[sum].inputs[1 - side])) return true;
        return false;
    }

private:
    // The index of the layer behind `ref` when only one layer reads it and it is no output.
    int innerLayer(const PortRef& ref) const {
        // Refuses network inputs (layer -1), any output other than the first, network outputs, and
        // layers that more than one live layer reads.
        if (ref.layer < 0 || ref.output != 0 || mOutputs.count(ref.layer) || mConsumers.at(ref.layer) != 1) return -1;
        return ref.layer;
    }

    // The skip of a stride-2 block: x's 2 x 2 maxima, with zeros appended along the channels
    // or not. Gives the layers it is made of, empty when `skip` is no such thing.
    std::vector<int> pooledSkip(const PortRef& skip, const PortRef& x) const {
        // Example: a skip of Concat(axis 1) over [2 x 2 max Pooling of x, Const zeros] gives
        // {concat, pool, zeros}. The pooling must come first and the zeros second, and the concat
        // must be their only reader.
        const int head = innerLayer(skip);
        if (head < 0) return {};
        if (isTwoByTwoMaximum(mLayers[head]) && sameRef(mLayers[head].inputs[0], x)) return {head};
        const PendingLayer& concat = mLayers[head];
        if (concat.type != "Concat" || concat.inputs.size() != 2 || intParam(concat, "axis", -1) != 1) return {};
        const int pool = innerLayer(concat.inputs[0]), zeros = innerLayer(concat.inputs[1]);
        if (pool < 0 || zeros < 0 || !isTwoByTwoMaximum(mLayers[pool]) || !sameRef(mLayers[pool].inputs[0], x) ||
            !isZeros(mLayers[zeros]))
            return {};
        return {head, pool, zeros};
    }

    bool fuseBranch(int relu, int sum, const PortRef& branch, const PortRef& skip) {
        const int pointwise = innerLayer(branch);
        if (pointwise < 0) return false;
        const PendingLayer& pw = mLayers[pointwise];
        // A pointwise layer without inputs yields a default ref with layer -1, which innerLayer
        // refuses.
        const int depthwise = innerLayer(pw.inputs.empty() ? PortRef{} : pw.inputs[0]);
        if (depthwise < 0 || !isBlockDepthwise(mLayers[depthwise]) || !isPointwise(pw)) return false;
        const PendingLayer& dw = mLayers[depthwise];
        const PortRef x = dw.inputs[0];
        // Channel counts come from the "num_output" params; a missing one gives -1, which the size
        // check below refuses.
        const int inChannels = dw.params.get<int>("num_output", -1);
        const int outChannels = pw.params.get<int>("num_output", -1);
        const int stride = intParam(dw, "stride", 1);
        std::vector<int> skipLayers;
        // At stride 2 the skip must be x pooled 2 x 2. At stride 1 it must be x itself and the
        // block must keep its channel count, since the sum adds x unchanged.
        if (stride == 2) {
            skipLayers = pooledSkip(skip, x);
            if (skipLayers.empty()) return false;
        } else if (!sameRef(skip, x) || outChannels != inChannels) {
            return false;
        }
        const cv::Mat& dwWeights = dw.params.blobs[0];
        const cv::Mat& pwWeights = pw.params.blobs[0];
        // Example: 32 channels in and 64 out need 32 * 9 = 288 depthwise weights and 64 * 32 =
        // 2048 pointwise weights; any other count leaves the block as it is.
        if (inChannels < 1 || outChannels < inChannels || dwWeights.total() != static_cast<size_t>(inChannels) * 9 ||
            pwWeights.total() != static_cast<size_t>(outChannels) * inChannels)
            return false;

        // The fused layer is written over the ReLU and keeps its index and name, so later layers
        // that read the ReLU now read the block.
        PendingLayer& fused = mLayers[relu];
        fused.type = fused.params.type = "DepthwiseResidualBlock";
        fused.params.set("stride", stride);
        for (const char* key : {"pad_t", "pad_b", "pad_l", "pad_r"}) fused.params.set(key, intParam(dw, key, 0));
        // Blob order is depthwise weights, depthwise bias, pointwise weights, pointwise bias;
        // chainableChannels reads blobs[0] and blobs[3] by these positions.
        fused.params.blobs = {dwWeights, biasOf(dw, inChannels), pwWeights, biasOf(pw, outChannels)};
        fused.inputs = {x};
        // Every inner layer is marked removed, including the skip's pooling, concat and zeros, and
        // the fused layer reads x through its single input.
        skipLayers.insert(skipLayers.end(), {depthwise, pointwise, sum});
        for (const int inner : skipLayers) mLayers[inner].removed = true;
        return true;
    }

    std::vector<PendingLayer>& mLayers;
    const std::set<int>& mOutputs;
    const std::map<int, int> mConsumers;
};

}  // namespace

// Each depthwise convolution that is the only reader of a plain ReLU takes the ReLU's inputs and
// sets "relu_input". A convolution that already has the flag is skipped, so it never takes a
// second ReLU. The ReLU's source still has one reader, now the convolution, so the counts taken at
// the start still hold for it.
int fuseInputRelus(std::vector<PendingLayer>& layers, const std::set<int>& outputs) {
    const std::map<int, int> readers = readerCounts(layers);
    int fused = 0;
    for (PendingLayer& layer : layers) {
        if (layer.removed || layer.type != "DepthwiseConvolution" || layer.inputs.size() != 1 ||
            layer.params.get<bool>("relu_input", false))
            continue;
        const PortRef in = layer.inputs[0];
        // The convolution itself reads `in`, so it has a count.
        if (in.layer < 0 || in.output != 0 || outputs.count(in.layer) || readers.at(in.layer) != 1) continue;
        PendingLayer& relu = layers[in.layer];
        if (!isPlainRelu(relu)) continue;
        layer.params.set("relu_input", true);
        layer.inputs = relu.inputs;
        relu.removed = true;
        ++fused;
    }
    return fused;
}

namespace {

// The channels of a fused block of stride 1 or of a chain of them (as many out as in), or 0
// for any other layer.
int chainableChannels(const PendingLayer& layer) {
    // A removed layer, or one with other than one input, is not chainable.
    if (layer.removed || layer.inputs.size() != 1) return 0;
    const std::vector<cv::Mat>& blobs = layer.params.blobs;
    // A chain's first blob is its first block's depthwise weights, whose first dim is the channel
    // count.
    if (layer.type == "DepthwiseResidualChain") return blobs[0].size[0];
    // A block qualifies only at stride 1 with one pixel of pads on every side, four blobs, and a
    // pointwise bias as long as the channel count, so it maps C channels to C.
    if (layer.type != "DepthwiseResidualBlock" || intParam(layer, "stride", 1) != 1 || !hasPads(layer, 1) ||
        blobs.size() != 4 || blobs[3].total() != static_cast<size_t>(blobs[0].size[0]))
        return 0;
    return blobs[0].size[0];
}

}  // namespace

// When a block reads another chainable layer of the same channel count that only it reads, it puts
// that layer's blobs in front of its own, four per block, and becomes a chain that reads the
// earlier layer's input. Example: with blocks A -> B -> C of 16 channels, B takes A (8 blobs),
// then C takes B (12 blobs); joined is 2 and only C remains.
int fuseResidualChains(std::vector<PendingLayer>& layers, const std::set<int>& outputs) {
    const std::map<int, int> readers = readerCounts(layers);
    int joined = 0;
    // In the reader's order a block's predecessor has mostly been joined to its own already.
    for (PendingLayer& layer : layers) {
        const int channels = chainableChannels(layer);
        if (channels == 0) continue;
        const PortRef in = layer.inputs[0];
        if (in.layer < 0 || in.output != 0 || outputs.count(in.layer) || readers.at(in.layer) != 1) continue;
        PendingLayer& before = layers[in.layer];
        if (chainableChannels(before) != channels) continue;
        std::vector<cv::Mat> blobs = before.params.blobs;
        blobs.insert(blobs.end(), layer.params.blobs.begin(), layer.params.blobs.end());
        layer.params.blobs = std::move(blobs);
        layer.type = layer.params.type = "DepthwiseResidualChain";
        layer.inputs = before.inputs;
        before.removed = true;
        ++joined;
    }
    return joined;
}

// Tries every layer in index order as the ReLU that ends a block.
int fuseDepthwiseResidualBlocks(std::vector<PendingLayer>& layers, const std::set<int>& outputs) {
    BlockFinder finder(layers, outputs);
    int fused = 0;
    for (size_t i = 0; i < layers.size(); ++i)
        if (finder.fuseAt(static_cast<int>(i))) ++fused;
    return fused;
}

// Only the pending type changes and the params stay. A layer already renamed no longer has type
// "Convolution", and the layers taken into blocks are removed, so isPointwise skips both.
int usePointwiseLayers(std::vector<PendingLayer>& layers) {
    int changed = 0;
    for (PendingLayer& layer : layers)
        if (isPointwise(layer)) {
            layer.type = "PointwiseConvolution";
            ++changed;
        }
    return changed;
}

namespace {

// A sum of two inputs, each taken once.
bool isPlainSum(const PendingLayer& layer) {
    return !layer.removed && layer.type == "Eltwise" && layer.inputs.size() == 2 &&
           layer.params.get<cv::String>("operation", "sum") == "sum" && !layer.params.has("coeff");
}

}  // namespace

// For each plain sum, the first input that is a pointwise convolution is taken in if the sum is
// its only reader, it is no network output and it has no "sum_input" of its own. Example: a sum
// over [a, pw(b)] finds pw at k = 1 and becomes pw's params with inputs {b, a}, the convolution's
// own input first and the addend second.
int fusePointwiseSums(std::vector<PendingLayer>& layers, const std::set<int>& outputs) {
    const std::map<int, int> readers = readerCounts(layers);
    int fused = 0;
    for (PendingLayer& sum : layers) {
        if (!isPlainSum(sum)) continue;
        for (int k = 0; k < 2; ++k) {
            const PortRef in = sum.inputs[k];
            if (in.layer < 0 || in.output != 0 || outputs.count(in.layer) || readers.at(in.layer) != 1) continue;
            PendingLayer& convolution = layers[in.layer];
            if (convolution.removed || convolution.type != "PointwiseConvolution" ||
                convolution.params.get<bool>("sum_input", false))
                continue;
            const PortRef other = sum.inputs[1 - k];
            // The sum keeps its own name while its params become the convolution's.
            const std::string name = sum.params.name;
            sum.params = convolution.params;
            sum.params.name = name;
            sum.params.type = sum.type = "PointwiseConvolution";
            sum.params.set("sum_input", true);
            sum.inputs = {convolution.inputs[0], other};
            convolution.removed = true;
            ++fused;
            break;
        }
    }
    return fused;
}

// Renames only live single-input Pooling layers whose params MaxPoolingLayer::takes accepts; a
// pooling taken into a block was marked removed and is skipped.
int useMaxPoolingLayers(std::vector<PendingLayer>& layers) {
    int changed = 0;
    for (PendingLayer& layer : layers)
        if (!layer.removed && layer.type == "Pooling" && layer.inputs.size() == 1 &&
            MaxPoolingLayer::takes(layer.params)) {
            layer.type = "MaxPooling";
            ++changed;
        }
    return changed;
}

}  // namespace lm::dnn::ir
