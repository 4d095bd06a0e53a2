// Layers with a window or weights: Convolution and GroupConvolution, MaxPool and AvgPool,
// ReduceMean and ReduceMax (global pooling) and MatMul (a fully connected layer).

#include <algorithm>

#include "util/input_convolution_layer.h"
#include "util/ir_network_builder.h"
#include "util/ir_ops.h"

namespace lm::dnn::ir {

namespace {

// Upper bound that readWindow applies to each kernel size, stride, dilation and explicit pad.
// Values larger than this are rejected before they are cast to int for the layer params.
constexpr int64_t MAX_KERNEL = 1024;

// The pads of one spatial axis from auto_pad, or the explicit ones.
void resolvePads(const std::string& autoPad, int64_t in, int64_t kernel, int64_t stride, int64_t dilation,
                 int64_t& begin, int64_t& end) {
    // For "explicit" and "notset", begin and end are left as they are, so the pads read from
    // pads_begin and pads_end stand.
    if (autoPad == "valid") {
        begin = end = 0;
    } else if (autoPad == "same_upper" || autoPad == "same_lower") {
        // This is the output size rounded up, ceil(in / stride). For in = 7 and stride 2 it gives
        // (7 + 1) / 2 = 4.
        const int64_t out = (in + stride - 1) / stride;
        // The total padding this needs is clamped at zero. For in = 6, kernel 3, stride 2,
        // dilation 1: out = 3 and total = 2*2 + 2 + 1 - 6 = 1. same_upper then gives begin 0 and
        // end 1, while same_lower gives begin 1 and end 0.
        const int64_t total = std::max<int64_t>(0, (out - 1) * stride + (kernel - 1) * dilation + 1 - in);
        // same_upper puts the odd pixel at the end, same_lower at the beginning.
        begin = autoPad == "same_upper" ? total / 2 : total - total / 2;
        end = total - begin;
    }
}

// After readWindow, every vector holds exactly two entries, height first and then width.
struct Window {
    std::vector<int64_t> kernel, strides, dilations, padsBegin, padsEnd;
};

// The caller supplies the kernel, taken from the weight shape or from the "kernel" attribute.
// strides has no default, while dilations and pads default to 1 and 0. The range checks look at
// the attribute pads before auto_pad may replace them.
Window readWindow(const IrLayer& layer, const Dims& input, std::vector<int64_t> kernel) {
    Window w;
    w.kernel = std::move(kernel);
    w.strides = attrList<int64_t>(layer, "strides");
    w.dilations = attrList<int64_t>(layer, "dilations", std::vector<int64_t>{1, 1});
    w.padsBegin = attrList<int64_t>(layer, "pads_begin", std::vector<int64_t>{0, 0});
    w.padsEnd = attrList<int64_t>(layer, "pads_end", std::vector<int64_t>{0, 0});
    // A rank of 4 is required because input[2 + i] below reads H and W.
    if (input.size() != 4 || w.kernel.size() != 2 || w.strides.size() != 2 || w.dilations.size() != 2 ||
        w.padsBegin.size() != 2 || w.padsEnd.size() != 2)
        fail(layer.what() + " is supported only as a 2-D window over an NCHW tensor");
    const std::string autoPad = attrString(layer, "auto_pad", std::string("explicit"));
    if (autoPad != "explicit" && autoPad != "notset" && autoPad != "valid" && autoPad != "same_upper" &&
        autoPad != "same_lower")
        fail(layer.what() + " has the unknown auto_pad '" + autoPad + "'");
    for (int i = 0; i < 2; ++i) {
        if (w.kernel[i] < 1 || w.kernel[i] > MAX_KERNEL || w.strides[i] < 1 || w.strides[i] > MAX_KERNEL ||
            w.dilations[i] < 1 || w.dilations[i] > MAX_KERNEL || w.padsBegin[i] < 0 || w.padsBegin[i] > MAX_KERNEL ||
            w.padsEnd[i] < 0 || w.padsEnd[i] > MAX_KERNEL)
            fail(layer.what() + " has a window, stride, dilation or pad out of range");
        // When i is 0 this resolves the height axis from input[2], and when i is 1 the width axis
        // from input[3].
        resolvePads(autoPad, input[2 + i], w.kernel[i], w.strides[i], w.dilations[i], w.padsBegin[i], w.padsEnd[i]);
    }
    return w;
}

// With withPads false all four pads are sent as zero, for the case where a ZeroPad layer in front
// has already applied them. Dilation is not set here, so callers add it when they need it.
void setWindowParams(cv::dnn::LayerParams& params, const Window& w, bool withPads) {
    params.set("kernel_h", static_cast<int>(w.kernel[0]));
    params.set("kernel_w", static_cast<int>(w.kernel[1]));
    params.set("stride_h", static_cast<int>(w.strides[0]));
    params.set("stride_w", static_cast<int>(w.strides[1]));
    params.set("pad_t", withPads ? static_cast<int>(w.padsBegin[0]) : 0);
    params.set("pad_l", withPads ? static_cast<int>(w.padsBegin[1]) : 0);
    params.set("pad_b", withPads ? static_cast<int>(w.padsEnd[0]) : 0);
    params.set("pad_r", withPads ? static_cast<int>(w.padsEnd[1]) : 0);
}

// OpenCV's convolution refuses asymmetric pads: a layer of the project's own in front of it
// applies them.
PortRef padInFront(IrNetworkBuilder& builder, const IrLayer& layer, const Value& x, const Window& window) {
    cv::dnn::LayerParams pad;
    pad.set("pad_t", static_cast<int>(window.padsBegin[0]));
    pad.set("pad_b", static_cast<int>(window.padsEnd[0]));
    pad.set("pad_l", static_cast<int>(window.padsBegin[1]));
    pad.set("pad_r", static_cast<int>(window.padsEnd[1]));
    // The ZeroPad layer takes the IR layer's name with "/pad" appended. Its port 0 becomes the
    // input of the convolution.
    return {builder.addLayer(layer, "ZeroPad", pad, {x.ref}, layer.name + "/pad"), 0};
}

// The params of the project's own convolution layers (util/layer_window.h), which take any
// pads themselves; bias_term false until a bias joins them.
cv::dnn::LayerParams ownLayerParams(const Window& window, int outChannels) {
    // Only kernel[0] and strides[0] are passed, and dilation is not set. Both callers call this
    // only for a square window with equal strides and dilation 1.
    cv::dnn::LayerParams params;
    params.set("kernel_size", static_cast<int>(window.kernel[0]));
    params.set("stride", static_cast<int>(window.strides[0]));
    params.set("pad_t", static_cast<int>(window.padsBegin[0]));
    params.set("pad_l", static_cast<int>(window.padsBegin[1]));
    params.set("pad_b", static_cast<int>(window.padsEnd[0]));
    params.set("pad_r", static_cast<int>(window.padsEnd[1]));
    params.set("num_output", outChannels);
    params.set("bias_term", false);
    return params;
}

// One filter a channel.
void addDepthwiseLayer(IrNetworkBuilder& builder, const IrLayer& layer, const Value& x, const Constant& weights,
                       const Window& window) {
    // The weights are reshaped to [C, 1, k, k]. This matches GroupConvolution weights [C, 1, 1, k,
    // k] under the conditions that onConvolution checks before calling this.
    const int channels = static_cast<int>(x.dims[1]), kernel = static_cast<int>(window.kernel[0]);
    cv::dnn::LayerParams params = ownLayerParams(window, channels);
    params.blobs.push_back(toBlob(weights, {channels, 1, kernel, kernel}));
    builder.addLayer(layer, "DepthwiseConvolution", params, {x.ref});
}

// A layer over the image at a network's entry: few channels, a small square window of
// stride 1 or 2, pads inside the window.
bool fitsInputConvolution(int64_t inChannels, const Window& window) {
    // As an example, 3 input channels with a 3x3 window, stride 2 and pads of 1 fit, provided they
    // are within InputConvolutionLayer's limits. A 3x1 window, a stride of 3, or a pad of 3 on a
    // 3x3 window does not fit.
    const int64_t kernel = window.kernel[0];
    if (inChannels > InputConvolutionLayer::MAX_INPUT_CHANNELS || window.kernel[1] != kernel ||
        kernel > InputConvolutionLayer::MAX_KERNEL || window.strides[0] != window.strides[1] || window.strides[0] > 2 ||
        window.dilations != std::vector<int64_t>{1, 1})
        return false;
    for (int i = 0; i < 2; ++i)
        if (window.padsBegin[i] >= kernel || window.padsEnd[i] >= kernel) return false;
    return true;
}

void addInputConvolution(IrNetworkBuilder& builder, const IrLayer& layer, const Value& x, const Constant& weights,
                         const Window& window, int outChannels) {
    // Because groups is 1, the plain [O, I, k, k] weights are passed in their own layout.
    const int kernel = static_cast<int>(window.kernel[0]);
    cv::dnn::LayerParams params = ownLayerParams(window, outChannels);
    params.blobs.push_back(toBlob(weights, {outChannels, static_cast<int>(x.dims[1]), kernel, kernel}));
    builder.addLayer(layer, "InputConvolution", params, {x.ref});
}

}  // namespace

void onConvolution(IrNetworkBuilder& builder, const IrLayer& layer) {
    // Input 0 must be a runtime tensor and input 1 constant weights. The paths are tried in order:
    // the project's depthwise layer, then its input convolution, then OpenCV's Convolution.
    requireInputs(layer, 2, 2);
    Value& x = builder.runtimeInput(layer, 0);
    const Constant& weights = builder.constantInput(layer, 1, "weights");
    const bool grouped = layer.type == "GroupConvolution";
    const Dims& w = weights.shape;
    if (w.size() != (grouped ? 5u : 4u) || x.dims.size() != 4)
        fail(layer.what() + " with weights " + dimsText(w) + " on " + dimsText(x.dims) + " is not supported");
    // For GroupConvolution weights [32, 1, 1, 3, 3], groups = 32, outChannels = 32 and inPerGroup
    // = 1, so x must have 32 channels. For Convolution weights [64, 3, 7, 7], groups = 1,
    // outChannels = 64 and inPerGroup = 3.
    const int64_t groups = grouped ? w[0] : 1;
    const int64_t outChannels = grouped ? w[0] * w[1] : w[0];
    const int64_t inPerGroup = grouped ? w[2] : w[1];
    if (groups < 1 || inPerGroup * groups != x.dims[1])
        fail(layer.what() + " expects " + std::to_string(inPerGroup * groups) + " input channels, gets " +
             std::to_string(x.dims[1]));
    // The kernel is taken from the last two weight dims, which are kh and kw in both weight
    // layouts.
    Window window = readWindow(layer, x.dims, {w[w.size() - 2], w[w.size() - 1]});
    // The depthwise path needs one input channel per group and one output channel per group. Its
    // pads may be asymmetric because the project's layer applies them itself.
    if (builder.options().ownLayers && groups == outChannels && inPerGroup == 1 &&
        window.kernel[0] == window.kernel[1] && window.strides[0] == window.strides[1] &&
        window.dilations == std::vector<int64_t>{1, 1}) {
        addDepthwiseLayer(builder, layer, x, weights, window);
        return;
    }
    if (builder.options().ownLayers && groups == 1 && fitsInputConvolution(inPerGroup, window)) {
        addInputConvolution(builder, layer, x, weights, window, static_cast<int>(outChannels));
        return;
    }

    // The pads are symmetric only if begin equals end on both axes. Otherwise a ZeroPad layer
    // applies them and the convolution gets zero pads.
    const bool symmetric = window.padsBegin == window.padsEnd;
    const PortRef source = symmetric ? x.ref : padInFront(builder, layer, x, window);
    cv::dnn::LayerParams params;
    setWindowParams(params, window, symmetric);
    params.set("dilation_h", static_cast<int>(window.dilations[0]));
    params.set("dilation_w", static_cast<int>(window.dilations[1]));
    params.set("num_output", static_cast<int>(outChannels));
    params.set("group", static_cast<int>(groups));
    params.set("bias_term", false);
    // Grouped weights [G, O/G, I/G, kh, kw] are the same bytes as [O, I/G, kh, kw].
    params.blobs.push_back(toBlob(weights, {static_cast<int>(outChannels), static_cast<int>(inPerGroup),
                                            static_cast<int>(w[w.size() - 2]), static_cast<int>(w[w.size() - 1])}));
    builder.addLayer(layer, "Convolution", params, {source});
}

void onPool(IrNetworkBuilder& builder, const IrLayer& layer) {
    // The pool's second output, the indices, is allowed only while no layer consumes it.
    requireInputs(layer, 1, 1);
    Value& x = builder.runtimeInput(layer, 0);
    if (layer.outputs.size() > 1 && builder.consumers(layer, 1) > 0)
        fail(layer.what() + ": the indices output is not supported");
    Window window = readWindow(layer, x.dims, attrList<int64_t>(layer, "kernel"));
    // Dilation is checked after readWindow, which has already defaulted it to {1, 1}.
    if (window.dilations != std::vector<int64_t>{1, 1}) fail(layer.what() + " with dilations is not supported");
    const Dims& out = outputDims(layer);
    if (out.size() != 4) fail(layer.what() + " declares the output " + dimsText(out));
    // OpenCV rounds pooled sizes up unless told otherwise; the reader rounds down and
    // grows the end pads until the sizes match the IR (its rounding_type included).
    for (int i = 0; i < 2; ++i) {
        // This is the floor-rounded output size. For H = 7, kernel 2, stride 2 and no pads it is
        // (7 - 2) / 2 + 1 = 3. If the IR declares 4, padsEnd grows to 1, giving (7 + 1 - 2) / 2 +
        // 1 = 4.
        auto floorSize = [&] {
            return (x.dims[2 + i] + window.padsBegin[i] + window.padsEnd[i] - window.kernel[i]) / window.strides[i] + 1;
        };
        while (floorSize() < out[2 + i] && window.padsEnd[i] < window.kernel[i]) ++window.padsEnd[i];
        // The growth stops once padsEnd reaches the kernel size. If the size still differs, the
        // layer fails.
        if (floorSize() != out[2 + i])
            fail(layer.what() + " declares " + dimsText(out) + " where the window gives " +
                 std::to_string(floorSize()) + " on axis " + std::to_string(2 + i));
    }
    cv::dnn::LayerParams params;
    // Any type other than MaxPool is mapped to average pooling.
    params.set("pool", layer.type == "MaxPool" ? "max" : "ave");
    setWindowParams(params, window, true);
    // ceil_mode is false because the grown end pads already produce the IR's output size under
    // floor rounding.
    params.set("ceil_mode", false);
    // ave_pool_padded_area is the inverse of exclude-pad. When exclude-pad is unset, padded cells
    // count in the average.
    if (layer.type == "AvgPool") params.set("ave_pool_padded_area", !attrBool(layer, "exclude-pad", false));
    builder.addLayer(layer, "Pooling", params, {x.ref});
}

void onReduce(IrNetworkBuilder& builder, const IrLayer& layer) {
    // The axes come from a constant input, normalised and then sorted, so {3, 2} is accepted just
    // like {2, 3}.
    requireInputs(layer, 2, 2);
    Value& x = builder.runtimeInput(layer, 0);
    std::vector<int> axes = normaliseAxes(builder.constantInput(layer, 1, "axes"), x.dims.size(), layer);
    std::sort(axes.begin(), axes.end());
    if (x.dims.size() != 4 || axes != std::vector<int>{2, 3})
        fail(layer.what() + " is supported only over the spatial axes of an NCHW tensor");
    // When keep_dims is false, which is the default, a Reshape after the global pooling drops the
    // two spatial axes and gives [N, C].
    const bool keepDims = attrBool(layer, "keep_dims", false);
    cv::dnn::LayerParams params;
    params.set("pool", layer.type == "ReduceMean" ? "ave" : "max");
    params.set("global_pooling", true);
    if (keepDims) {
        builder.addLayer(layer, "Pooling", params, {x.ref});
        return;
    }
    // The pooling takes the suffixed name "/pool". The Reshape is added after it and consumes its
    // port 0.
    const int pool = builder.addLayer(layer, "Pooling", params, {x.ref}, layer.name + "/pool");
    cv::dnn::LayerParams reshape;
    // 0 keeps the batch of the input, so that a blob of several images keeps them apart.
    reshape.set("dim", intList({0, static_cast<int>(x.dims[1])}));
    builder.addLayer(layer, "Reshape", reshape, {{pool, 0}});
}

void onMatMul(IrNetworkBuilder& builder, const IrLayer& layer) {
    // Only [M, K] by a constant [K, N] is accepted, or [N, K] when transpose_b is set.
    requireInputs(layer, 2, 2);
    Value& x = builder.runtimeInput(layer, 0);
    const Constant& b = builder.constantInput(layer, 1, "weights");
    if (attrBool(layer, "transpose_a", false)) fail(layer.what() + " with transpose_a is not supported");
    if (x.dims.size() != 2 || b.shape.size() != 2) fail(layer.what() + " is supported only as [M,K] by constant [K,N]");
    const bool transposeB = attrBool(layer, "transpose_b", false);
    // For b = [512, 10] without transpose_b, k = 512 and n = 10. The blob is then transposed to
    // [10, 512].
    const int64_t k = transposeB ? b.shape[1] : b.shape[0];
    const int64_t n = transposeB ? b.shape[0] : b.shape[1];
    if (k != x.dims[1]) fail(layer.what() + " multiplies " + dimsText(x.dims) + " by " + dimsText(b.shape));
    // InnerProduct keeps its weights as [N, K].
    cv::Mat weights = toBlob(b, {static_cast<int>(b.shape[0]), static_cast<int>(b.shape[1])});
    // cv::transpose rather than Mat::t(): matrix expressions share a lazily made global
    // that concurrent loads would race on.
    if (!transposeB) {
        cv::Mat transposed;
        cv::transpose(weights, transposed);
        weights = transposed;
    }
    cv::dnn::LayerParams params;
    params.set("num_output", static_cast<int>(n));
    params.set("bias_term", false);
    params.set("axis", 1);
    // clone gives the layer its own copy of the weight data.
    params.blobs.push_back(weights.clone());
    builder.addLayer(layer, "InnerProduct", params, {x.ref});
}

}  // namespace lm::dnn::ir
