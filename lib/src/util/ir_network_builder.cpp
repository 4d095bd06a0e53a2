/*
 * Turns an IR description into a cv::dnn::Net in two stages. build visits the IR layers in
 * topological order and dispatches each one to the handler for its type. Handlers read their
 * inputs as Values through input, constantInput or runtimeInput, record outputs with setOutput,
 * setConstant, setAlias or addLayer, and queue OpenCV layers in mPending, which refer to one
 * another by pending index. A constant stays a Value until a runtime layer needs it, at which
 * point refOf makes a Const layer for it. emit then runs the fusions, adds and connects the
 * surviving layers, and checkShapes compares OpenCV's computed shapes with the declared IR dims.
 */
#include "util/ir_network_builder.h"

#include <algorithm>
#include <numeric>
#include <queue>

#include "util/ir_block_fusion.h"
#include "util/ir_ops.h"

namespace lm::dnn::ir {

// Uses the given shape, else the constant's own shape, else {1} for a scalar, and turns a 1-D
// shape {n} into {n, 1}. Example: a scalar gives a 1 x 1 blob and a constant of shape {8} an 8 x 1
// blob. The element count must match the values, and each value is converted with
// static_cast<float>.
cv::Mat toBlob(const Constant& constant, std::vector<int> shape) {
    if (shape.empty()) shape.assign(constant.shape.begin(), constant.shape.end());
    if (shape.empty()) shape = {1};
    if (shape.size() == 1) shape = {shape[0], 1};  // a cv::Mat has at least two dimensions
    cv::Mat blob(static_cast<int>(shape.size()), shape.data(), CV_32F);
    CV_Assert(blob.total() == constant.values.size());
    float* out = blob.ptr<float>();
    for (size_t i = 0; i < constant.values.size(); ++i) out[i] = static_cast<float>(constant.values[i]);
    return blob;
}

cv::dnn::DictValue intList(const std::vector<int>& values) {
    return cv::dnn::DictValue::arrayInt(values.data(), static_cast<int>(values.size()));
}

namespace {

cv::dnn::MatShape toMatShape(const Dims& dims) { return cv::dnn::MatShape(dims.begin(), dims.end()); }

void requireNonEmpty(const IrLayer& layer, const Dims& dims) {
    // OpenCV's layers are not made for tensors without elements.
    if (std::find(dims.begin(), dims.end(), 0) != dims.end())
        fail(layer.what() + " has the empty output " + dimsText(dims));
}

// Kahn's walk, started from the layers without inputs in document order: one description
// always gives its layers in the same order.
std::vector<const IrLayer*> topologicalOrder(const IrDescription& description) {
    // Counts one pending input per edge, and successors lists a consumer once per edge, so a layer
    // that reads two outputs of one producer is decremented twice and queued only after both.
    std::map<int, int> pendingInputs;
    std::map<int, std::vector<int>> successors;
    for (const IrLayer& layer : description.layers()) pendingInputs[layer.id] = 0;
    for (const auto& [to, from] : description.edges()) {
        ++pendingInputs[to.first];
        successors[from.first].push_back(to.first);
    }
    std::queue<int> ready;
    for (const IrLayer& layer : description.layers())
        if (pendingInputs[layer.id] == 0) ready.push(layer.id);
    std::vector<const IrLayer*> order;
    while (!ready.empty()) {
        const int id = ready.front();
        ready.pop();
        order.push_back(&description.layerWithId(id));
        for (int next : successors[id])
            if (--pendingInputs[next] == 0) ready.push(next);
    }
    // Layers on a cycle, and layers after one, are never queued, so the order comes out shorter
    // than the layer list.
    if (order.size() != description.layers().size()) fail("the layers form a cycle");
    return order;
}

}  // namespace

cv::dnn::Net IrNetworkBuilder::build() {
    // Producers come first in the order, so each handler finds the Values of all its inputs
    // already set.
    for (const IrLayer* layer : topologicalOrder(mDescription)) opHandler(layer->type)(*this, *layer);
    return emit();
}

// ---------------------------------------------------------------- inputs

Value& IrNetworkBuilder::input(const IrLayer& layer, size_t index) {
    // Fails when the index is out of range, the port has no producer, the producer's handler set
    // no value for that output, or the value's dims differ from the port's declared dims. The
    // returned reference points into mValues, so refOf can record a materialized Const in it.
    if (index >= layer.inputs.size()) fail(layer.what() + " lacks input " + std::to_string(index));
    const IrPort& port = layer.inputs[index];
    const PortKey* producer = mDescription.producerOf({layer.id, port.id});
    if (!producer) fail("input port " + std::to_string(port.id) + " of " + layer.what() + " is not connected");
    auto value = mValues.find(*producer);
    if (value == mValues.end()) fail(layer.what() + " reads an output that its producer does not provide");
    if (value->second.dims != port.dims)
        fail("input port " + std::to_string(port.id) + " of " + layer.what() + " declares " + dimsText(port.dims) +
             " but receives " + dimsText(value->second.dims));
    return value->second;
}

const Constant& IrNetworkBuilder::constantInput(const IrLayer& layer, size_t index, const char* role) {
    Value& value = input(layer, index);
    if (!value.isConstant())
        fail(layer.what() + " needs a constant " + role + " (input " + std::to_string(index) + ")");
    return *value.constant;
}

Value& IrNetworkBuilder::runtimeInput(const IrLayer& layer, size_t index) {
    Value& value = input(layer, index);
    if (value.isConstant()) fail(layer.what() + " on a constant input " + std::to_string(index) + " is not supported");
    return value;
}

int IrNetworkBuilder::sourceConsumers(const IrLayer& layer, size_t index) const {
    const PortKey* producer = mDescription.producerOf({layer.id, layer.inputs.at(index).id});
    // An unconnected input counts 0; otherwise the count is that of the producer's output,
    // including the consumer itself.
    return producer ? mDescription.consumerCount(*producer) : 0;
}

int IrNetworkBuilder::consumers(const IrLayer& layer, size_t output) const {
    return mDescription.consumerCount({layer.id, layer.outputs.at(output).id});
}

// ---------------------------------------------------------------- outputs

void IrNetworkBuilder::setOutput(const IrLayer& layer, Value value, size_t output) {
    // Overwrites any value already set for that output port.
    mValues[{layer.id, layer.outputs[output].id}] = std::move(value);
}

void IrNetworkBuilder::setConstant(const IrLayer& layer, Constant constant, size_t output) {
    // A constant must have exactly the declared dims of the output it sets; the shared_ptr lets
    // aliases and later reads share the one Constant.
    if (constant.shape != outputDims(layer, output))
        fail(layer.what() + " declares " + dimsText(outputDims(layer, output)) + " but its value is " +
             dimsText(constant.shape));
    Value value;
    value.dims = constant.shape;
    value.name = layer.name;
    value.constant = std::make_shared<const Constant>(std::move(constant));
    setOutput(layer, std::move(value), output);
}

void IrNetworkBuilder::setAlias(const IrLayer& layer, const Value& source) {
    // An alias passes on the source's Value as it is, whether a constant or a runtime ref, once
    // its dims match this layer's declared output.
    if (source.dims != outputDims(layer))
        fail(layer.what() + " declares " + dimsText(outputDims(layer)) + " but passes on " + dimsText(source.dims));
    setOutput(layer, source);
}

int IrNetworkBuilder::addLayer(const IrLayer& layer, const std::string& type, cv::dnn::LayerParams params,
                               std::vector<PortRef> inputs, const std::string& name) {
    // The op's output must have elements even when the added layer is a helper in front of it.
    requireNonEmpty(layer, outputDims(layer));
    PendingLayer pending;
    pending.name = name.empty() ? layer.name : name;
    pending.type = type;
    params.name = pending.name;
    params.type = type;
    pending.params = std::move(params);
    pending.inputs = std::move(inputs);
    const int index = static_cast<int>(mPending.size());
    mPending.push_back(std::move(pending));
    // Only an unnamed layer registers output 0 and gets the op's dims for checkShapes; a named
    // helper has no IR dims of its own, so its shape is not checked.
    if (name.empty()) {
        // The layer stands for the IR op: its output is the op's output.
        mPending.back().expected = outputDims(layer);
        Value value;
        value.ref = {index, 0};
        value.dims = outputDims(layer);
        value.name = layer.name;
        setOutput(layer, std::move(value));
    } else {
        mPending.back().checkShape = false;
    }
    return index;
}

PortRef IrNetworkBuilder::addNetworkInput(const IrLayer& layer) {
    const Dims& dims = outputDims(layer);
    requireNonEmpty(layer, dims);
    mInputNames.push_back(layer.name);
    mInputDims.push_back(dims);
    // A network input is layer -1, and its output is the input's position in mInputNames; emit
    // connects it from output of the net's input layer, id 0.
    return {-1, static_cast<int>(mInputNames.size()) - 1};
}

PortRef IrNetworkBuilder::refOf(Value& value) {
    if (!value.isConstant()) return value.ref;
    // The Const is made at most once per Value: its pending index is stored in the Value, so later
    // reads of the same constant reuse it.
    if (value.materialized < 0) {
        // OpenCV's Const layer makes a load-time tensor available as a layer output.
        PendingLayer pending;
        pending.name = value.name;
        pending.type = "Const";
        pending.params.name = value.name;
        pending.params.type = "Const";
        pending.params.blobs.push_back(toBlob(*value.constant));
        pending.expected = value.dims;
        pending.checkShape = false;  // OpenCV keeps 1-D constants as 2-D matrices
        value.materialized = static_cast<int>(mPending.size());
        mPending.push_back(std::move(pending));
    }
    return {value.materialized, 0};
}

void IrNetworkBuilder::markOutput(const Value& value) {
    // Constants and network inputs have no pending layer that a fusion could remove, so only
    // runtime values made by a pending layer are marked.
    if (!value.isConstant() && value.ref.layer >= 0) mOutputLayers.insert(value.ref.layer);
}

// ---------------------------------------------------------------- assembly

cv::dnn::Net IrNetworkBuilder::emit() {
    if (mInputNames.empty()) fail("the network has no Parameter");
    // The fusions run in this order because each uses the types an earlier one leaves: chains join
    // only fused blocks, and sums are taken only into layers already renamed
    // "PointwiseConvolution".
    if (mOptions.ownLayers) {
        fuseDepthwiseResidualBlocks(mPending, mOutputLayers);
        fuseResidualChains(mPending, mOutputLayers);
        fuseInputRelus(mPending, mOutputLayers);
        usePointwiseLayers(mPending);
        fusePointwiseSums(mPending, mOutputLayers);
        useMaxPoolingLayers(mPending);
    }
    // DetectionModel looks at the last layer added: a DetectionOutput goes last.
    std::vector<int> order(mPending.size());
    std::iota(order.begin(), order.end(), 0);
    // Removed layers are dropped. stable_partition then moves the detection outputs to the end and
    // keeps both the other layers and the detection outputs in their pending order.
    order.erase(std::remove_if(order.begin(), order.end(), [this](int i) { return mPending[i].removed; }), order.end());
    std::stable_partition(order.begin(), order.end(), [this](int i) {
        return mPending[i].type != "DetectionOutput" && mPending[i].type != "ScoredDetectionOutput";
    });

    cv::dnn::Net net;
    net.setInputsNames(mInputNames);
    // ids maps a pending index to its OpenCV layer id, and holds -1 for layers that are removed or
    // not yet added.
    std::vector<int> ids(mPending.size(), -1);
    for (int i : order) {
        PendingLayer& pending = mPending[i];
        ids[i] = net.addLayer(pending.name, pending.type, pending.params);
        for (size_t j = 0; j < pending.inputs.size(); ++j) {
            const PortRef& ref = pending.inputs[j];
            // A network input comes from OpenCV's input layer, id 0, at the output whose index is
            // the input's position in the names set above.
            const int from = ref.layer < 0 ? 0 : ids[ref.layer];
            // A producer still at -1 was not added before this layer, for instance a detection
            // output moved to the end that another layer reads.
            if (from < 0) fail("layer '" + pending.name + "' is fed by a layer built after it");
            net.connect(from, ref.output, ids[i], static_cast<int>(j));
        }
    }
    std::vector<cv::dnn::MatShape> inputShapes;
    for (size_t i = 0; i < mInputNames.size(); ++i) {
        inputShapes.push_back(toMatShape(mInputDims[i]));
        // The input shapes come from the Parameters' IR dims and are also handed to checkShapes.
        net.setInputShape(mInputNames[i], inputShapes.back());
    }
    checkShapes(net, ids, inputShapes);
    return net;
}

// Every IR port carries its dims: a layer whose computed shape differs shows a fault in
// the description or in the reader, and is reported now rather than at forward.
void IrNetworkBuilder::checkShapes(cv::dnn::Net& net, const std::vector<int>& ids,
                                   const std::vector<cv::dnn::MatShape>& inputShapes) const {
    std::vector<int> layerIds;
    std::vector<std::vector<cv::dnn::MatShape>> inShapes, outShapes;
    // getLayersShapes lists the layers by OpenCV id in its own order; position maps each id back
    // to its index in those lists.
    net.getLayersShapes(inputShapes, layerIds, inShapes, outShapes);
    std::map<int, size_t> position;
    for (size_t i = 0; i < layerIds.size(); ++i) position[layerIds[i]] = i;
    for (size_t i = 0; i < mPending.size(); ++i) {
        const PendingLayer& pending = mPending[i];
        // Skips helpers, Consts and removed layers, and also layers that OpenCV did not report or
        // that report no output; only the first output shape is compared.
        if (!pending.checkShape || pending.removed) continue;
        auto it = position.find(ids[i]);
        if (it == position.end() || outShapes[it->second].empty()) continue;
        const cv::dnn::MatShape& computed = outShapes[it->second][0];
        if (computed != toMatShape(pending.expected))
            fail("layer '" + pending.name + "' declares " + dimsText(pending.expected) + " but computes " +
                 dimsText(Dims(computed.begin(), computed.end())));
    }
}

}  // namespace lm::dnn::ir
