/*
 * Measures where a network spends its forward time. printProfile builds the candidate's graph,
 * emits it as IR (quantized on request) and reads it back into an OpenCV DNN net on the chosen
 * target and thread count. It then runs one untimed forward on a random blob before timing
 * `request.passes` forwards. layerTimes sums OpenCV's per-layer tick counts over those passes and
 * turns them into mean milliseconds per layer. printProfile totals these by layer type, optionally
 * lists each layer with its shapes, and prints the twelve slowest; profiledNetwork chooses which
 * graph builder is used.
 */
#include "profile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include "real/ir_emit.h"
#include "real/real_models.h"
#include "util/ir_reader.h"

namespace faceeval {

namespace {

struct LayerTime {
    int id = 0;
    std::string name;
    std::string type;
    double milliseconds = 0;
};

// Runs `passes` forwards on a net whose input is already set and returns each layer's mean time.
// getPerfProfile reports the last forward only, so ticks are summed per index across passes and
// msPerTick divides by passes. For example, 10 passes of 2,000,000 ticks each at a 1 GHz tick
// frequency give 20,000,000 × 1000 / 1e9 / 10 = 2 ms.
std::vector<LayerTime> layerTimes(cv::dnn::Net& net, int passes) {
    std::vector<double> sums;
    for (int pass = 0; pass < passes; ++pass) {
        net.forward();
        std::vector<double> timings;
        net.getPerfProfile(timings);
        // resize keeps the sums already gathered and zero-fills only new entries, so the first
        // pass sizes the vector.
        sums.resize(timings.size(), 0.0);
        for (size_t i = 0; i < timings.size(); ++i) sums[i] += timings[i];
    }
    // getPerfProfile lists the layers after the input layer, in id order.
    std::vector<LayerTime> layers;
    const double msPerTick = 1000.0 / cv::getTickFrequency() / passes;
    for (size_t i = 0; i < sums.size(); ++i) {
        // Index i is layer id i + 1, because id 0 is the input layer, which the profile leaves
        // out.
        const int id = static_cast<int>(i) + 1;
        const cv::Ptr<cv::dnn::Layer> layer = net.getLayer(id);
        layers.push_back({id, layer->name, layer->type, sums[i] * msPerTick});
    }
    return layers;
}

// Joins shapes with spaces and dimensions with x. For example, {{1,3,480,640},{1,16}} gives
// "1x3x480x640 1x16"; an empty list gives an empty string.
std::string shapesText(const std::vector<cv::dnn::MatShape>& shapes) {
    std::string text;
    for (const cv::dnn::MatShape& shape : shapes) {
        if (!text.empty()) text += " ";
        for (std::size_t d = 0; d < shape.size(); ++d) text += (d ? "x" : "") + std::to_string(shape[d]);
    }
    return text;
}

// Every layer in the network's order with its time and shapes: with a layer's multiply-adds
// worked out from its shapes, its speed.
void printEveryLayer(cv::dnn::Net& net, const std::vector<LayerTime>& layers, const std::vector<int>& inputShape) {
    std::printf("every layer (ms, type, name, inputs -> outputs):\n");
    for (const LayerTime& layer : layers) {
        std::vector<cv::dnn::MatShape> inputs, outputs;
        // Shapes are inferred from the blob shape for this layer id, not read from the last
        // forward.
        net.getLayerShapes(cv::dnn::MatShape(inputShape.begin(), inputShape.end()), layer.id, inputs, outputs);
        std::printf("  %6.3f  %-22s %s  %s -> %s\n", layer.milliseconds, layer.type.c_str(), layer.name.c_str(),
                    shapesText(inputs).c_str(), shapesText(outputs).c_str());
    }
}

// The network's input, [N, C, H, W], with the request's batch.
std::vector<int> blobShape(const lm::models::real::IrGraph& graph, int batch) {
    // Takes the first Parameter layer's first output shape as the input and overwrites its leading
    // (batch) dimension; a graph with no Parameter layer throws.
    for (const lm::models::real::IrLayer& layer : graph.layers())
        if (layer.type == "Parameter") {
            std::vector<int> shape(layer.outputs.at(0).begin(), layer.outputs.at(0).end());
            shape.at(0) = batch;
            return shape;
        }
    throw std::invalid_argument(graph.name() + " has no input");
}

}  // namespace

// A library model whose base equals the name wins over a face detector candidate of that name. Its
// builder ignores the requested width and height, so the input is whatever that model's graph
// declares.
Candidate profiledNetwork(const std::string& name) {
    for (const lm::models::real::RealModel& model : lm::models::real::realModels())
        if (model.base == name)
            return {name, "the library's network",
                    [build = model.build](const lm::models::real::WeightsDir& weights, int, int) {
                        return build(weights);
                    }};
    return candidateNamed(name);
}

void printProfile(const Candidate& candidate, const lm::models::real::WeightsDir& weights,
                  const ProfileRequest& request) {
    const lm::models::real::IrGraph graph = candidate.build(weights, request.width, request.height);
    const std::vector<int> shape = blobShape(graph, request.batch);
    const lm::models::real::IrPair ir = lm::models::real::emitIr(graph, request.quantized);
    cv::dnn::Net net = lm::dnn::readNetFromIR(ir.xml.data(), ir.xml.size(), ir.weights.data(), ir.weights.size());
    net.setPreferableTarget(request.openCl ? cv::dnn::DNN_TARGET_OPENCL : cv::dnn::DNN_TARGET_CPU);
    // The pool size is saved so that it can be restored after timing; threads 0 leaves the pool as
    // it is.
    const int previousThreads = cv::getNumThreads();
    if (request.threads > 0) cv::setNumThreads(request.threads);

    cv::Mat blob(shape, CV_32F);
    // The blob is filled uniformly in [-120, 130) and has the shape taken from the graph's input.
    cv::randu(blob, -120.0, 130.0);
    net.setInput(blob);
    // This first forward is kept out of the timing, so the cost of allocating buffers and fusing
    // layers does not weigh on the mean.
    net.forward();  // allocates and fuses

    const auto start = std::chrono::steady_clock::now();
    std::vector<LayerTime> layers = layerTimes(net, request.passes);
    // This is a wall-clock mean over passes that also includes the getPerfProfile calls and
    // summing between forwards.
    const double total =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / request.passes;
    cv::setNumThreads(previousThreads);

    std::map<std::string, std::pair<double, int>> byType;
    int fused = 0;
    for (const LayerTime& layer : layers) {
        byType[layer.type].first += layer.milliseconds;
        byType[layer.type].second += 1;
        // A layer with exactly zero time is counted as fused into a neighbour, as the summary line
        // reports.
        if (layer.milliseconds == 0) ++fused;
    }
    std::printf(
        "%s %dx%d%s, %d image(s) a pass, on %s, %d thread(s): %.2f ms a forward, %zu layers (%d take no "
        "time: fused)\n",
        candidate.name.c_str(), shape.at(3), shape.at(2), request.quantized ? " quantized" : "", request.batch,
        request.openCl ? "OpenCL" : "CPU", request.threads, total, layers.size(), fused);
    std::printf("| layer type | layers | ms |\n|---|---|---|\n");
    for (const auto& [type, sum] : byType) std::printf("| %s | %d | %.2f |\n", type.c_str(), sum.second, sum.first);
    if (request.everyLayer) printEveryLayer(net, layers, shape);
    // The in-place sort must come after printEveryLayer, which lists layers in network order.
    std::sort(layers.begin(), layers.end(),
              [](const LayerTime& a, const LayerTime& b) { return a.milliseconds > b.milliseconds; });
    std::printf("slowest layers:\n");
    for (size_t i = 0; i < layers.size() && i < 12; ++i)
        std::printf("  %6.2f ms  %-12s %s\n", layers[i].milliseconds, layers[i].type.c_str(), layers[i].name.c_str());
}

}  // namespace faceeval
