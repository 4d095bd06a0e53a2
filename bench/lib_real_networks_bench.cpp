// Forward time of each real network (converted from the fetched pretrained weights and
// read through the project's IR reader), on the input the stage feeds it: the raw
// cv::dnn::Net::forward cost that the pipeline's overhead is measured against.
// Each network runs with OpenCV's default thread pool (threads:0) and on one thread.
// The face detectors also run as the SSD they replaced ("_ssd"), on the frame as it comes
// and letterboxed to its trained 512 x 512 input, and as the BlazeFace variants measured
// against the shipped one, and as FaceBoxes (on the frame, with the frame enlarged 1.5
// times besides, and on the frame enlarged twice alone), side by side with the shipped ones in the same run: compare times within
// one run only. The body detector runs beside its candidates
// ("bodydetect_centernet<inner size>[_hswish]") in the same run likewise. The detectors
// also run with OpenCV's Padding layer where the reader puts its own ZeroPad in front of a
// convolution with asymmetric pads ("_opencv_padding"), as they ran before it. Every network
// also runs with OpenCV's own layers where the reader builds the project's ("_opencv_layers"),
// as it ran before the reader had them. The face detectors also run with their chains of
// residual blocks block after block ("_blocks"), as they ran before the chains were cut into
// bands, and with OpenCV's DetectionOutput where the reader builds the project's
// ("_opencv_detection_output").
// Skips when the weights (scripts/fetch-weights) or sample media are missing.

#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include "real/ir_emit.h"
#include "support/real_networks.h"
#include "util/residual_chain_layer.h"

namespace {

using namespace lmtest::real_networks;

namespace real = lm::models::real;

// Which face network a row runs: the shipped one, the SSD it replaced, or a BlazeFace
// variant measured against it (the frame at three quarters and three eighths of its
// size; the full-range model on the frame at half size), or FaceBoxes.
enum class Detector {
    Shipped,
    Ssd,
    SsdLetterbox512,
    BackThreeQuarter,
    FullRangeHalf,
    FaceBoxes,
    FaceBoxesEnlarged,
    FaceBoxesDoubled
};

const char* suffix(Detector detector) {
    switch (detector) {
        case Detector::Shipped: return "";
        case Detector::Ssd: return "_ssd";
        case Detector::SsdLetterbox512: return "_ssd_letterbox512";
        case Detector::BackThreeQuarter: return "_blazeface_three_quarter";
        case Detector::FullRangeHalf: return "_blazeface_full_range_half";
        case Detector::FaceBoxes: return "_faceboxes";
        case Detector::FaceBoxesEnlarged: return "_faceboxes_1.5";
        case Detector::FaceBoxesDoubled: return "_faceboxes_2";
    }
    return "";
}

cv::dnn::Net readGraph(const real::IrGraph& graph, bool quantized) {
    const real::IrPair ir = real::emitIr(graph, quantized);
    return lm::dnn::readNetFromIR(ir.xml.data(), ir.xml.size(), ir.weights.data(), ir.weights.size());
}

cv::dnn::Net blazeFaceVariant(const std::string& base, bool quantized, Detector detector) {
    const cv::Size size = roles().at(base).size;
    real::BlazeFaceOptions options = real::shippedBlazeFace();
    if (detector == Detector::BackThreeQuarter) options.factors = {4.0f / 3.0f, 8.0f / 3.0f};
    if (detector == Detector::FullRangeHalf) {
        options.model = real::BlazeFaceModel::FullRange;
        options.factors = {2};
    }
    return readGraph(real::convertBlazeFace({lmtest::real_media::weightsRoot()}, size.width, size.height, options),
                     quantized);
}

// FaceBoxes at that base's size: on the frame alone, with the frame enlarged 1.5 times
// besides, or on the frame enlarged twice alone.
cv::dnn::Net faceBoxes(const std::string& base, bool quantized, Detector detector) {
    const cv::Size size = roles().at(base).size;
    real::FaceBoxesOptions options;
    if (detector == Detector::FaceBoxesEnlarged) options.factors = {1, 2.0f / 3.0f};
    if (detector == Detector::FaceBoxesDoubled) options.factors = {0.5f};
    return readGraph(real::convertFaceBoxes({lmtest::real_media::weightsRoot()}, size.width, size.height, options),
                     quantized);
}

// The SSD face detector of that base, read from memory.
cv::dnn::Net ssdDetector(const std::string& base, bool quantized, real::DetectorInput input) {
    const cv::Size size = roles().at(base).size;
    return readGraph(real::convertFaceDetector({lmtest::real_media::weightsRoot()}, size.width, size.height, input),
                     quantized);
}

cv::dnn::Net network(const std::string& base, bool quantized, Detector detector) {
    switch (detector) {
        case Detector::Ssd: return ssdDetector(base, quantized, real::DetectorInput::Native);
        case Detector::SsdLetterbox512: return ssdDetector(base, quantized, real::DetectorInput::Letterbox512);
        case Detector::BackThreeQuarter:
        case Detector::FullRangeHalf: return blazeFaceVariant(base, quantized, detector);
        case Detector::FaceBoxes:
        case Detector::FaceBoxesEnlarged:
        case Detector::FaceBoxesDoubled: return faceBoxes(base, quantized, detector);
        case Detector::Shipped: break;
    }
    return load(base, quantized);
}

// One forward pass of the network that makeNet builds, on the blob that base's stage feeds it.
template <typename MakeNet>
void forwardPasses(benchmark::State& state, const std::string& base, MakeNet makeNet) {
    const RoleSample fed = roleSample(base);
    if (!fed.missing.empty()) return state.SkipWithError(fed.missing.c_str());
    const Role& role = *fed.role;
    const cv::Mat& sample = fed.sample;
    const int previousThreads = cv::getNumThreads();
    if (state.range(0) == 1) cv::setNumThreads(1);
    cv::dnn::Net net = makeNet();
    const cv::Mat blob = blobFor(role, sample);
    net.setInput(blob);
    net.forward();  // first pass allocates
    for (auto _ : state) {
        net.setInput(blob);
        benchmark::DoNotOptimize(net.forward());
    }
    cv::setNumThreads(previousThreads);
}

void forward(benchmark::State& state, const std::string& base, bool quantized, Detector detector) {
    forwardPasses(state, base, [&] { return network(base, quantized, detector); });
}

// While it lives, the layer factory builds layers of `type` with `create` (the factory keeps
// a stack of constructors per type, so the project's own comes back after it).
class LayerInstead {
public:
    LayerInstead(std::string type, cv::dnn::LayerFactory::Constructor create) : mType(std::move(type)) {
        cv::dnn::LayerFactory::registerLayer(mType, create);
    }
    ~LayerInstead() { cv::dnn::LayerFactory::unregisterLayer(mType); }
    LayerInstead(const LayerInstead&) = delete;
    LayerInstead& operator=(const LayerInstead&) = delete;

private:
    std::string mType;
};

// OpenCV's Padding layer where a network asks for the project's "ZeroPad".
cv::Ptr<cv::dnn::Layer> openCvPadding(cv::dnn::LayerParams& params) {
    const int paddings[] = {0,
                            0,
                            0,
                            0,
                            params.get<int>("pad_t", 0),
                            params.get<int>("pad_b", 0),
                            params.get<int>("pad_l", 0),
                            params.get<int>("pad_r", 0)};
    params.set("paddings", cv::dnn::DictValue::arrayInt(paddings, 8));
    params.set("value", 0.0);
    return cv::dnn::PaddingLayer::create(params);
}

// OpenCV's DetectionOutput where a network asks for the project's "ScoredDetectionOutput".
cv::Ptr<cv::dnn::Layer> openCvDetectionOutput(cv::dnn::LayerParams& params) {
    return cv::dnn::DetectionOutputLayer::create(params);
}

// Chains of residual blocks that run block after block on every map.
cv::Ptr<cv::dnn::Layer> blockByBlockChain(cv::dnn::LayerParams& params) {
    params.set("block_by_block", true);
    return lm::DepthwiseResidualChainLayer::create(params);
}

// Registers a row that runs on all cores and on one thread.
template <typename Run>
void registerForward(const std::string& name, Run run) {
    benchmark::RegisterBenchmark(name.c_str(), run)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}

// The shipped network of `base` read while the layer factory builds layers of `type` with
// `create` in place of the project's.
void registerShippedWith(const std::string& suffix, const std::string& base, bool quantized, const std::string& type,
                         cv::dnn::LayerFactory::Constructor create) {
    registerForward("RealForward/" + base + suffix + (quantized ? "_quantized" : ""), [=](benchmark::State& s) {
        const LayerInstead instead(type, create);
        forward(s, base, quantized, Detector::Shipped);
    });
}

// The body detector's candidates beside the shipped "bodydetect" (352 x 256, hswish, whole
// 5x5 windows): CenterNet at 640 x 480 as it was shipped before, with hard-swish as one op
// ("hswish"), with 5x5 depthwise convolutions as four 3x3 ones and their sums ("split", as
// shipped before the network reader ran depthwise layers of its own), and at other sizes.
struct BodyCandidate {
    const char* name;
    real::BodyDetectorOptions options;
};
const BodyCandidate BODY_CANDIDATES[] = {
    {"centernet640x480", {640, 480, false, false}},
    {"centernet640x480_hswish", {640, 480, true, false}},
    {"centernet640x480_hswish_split", {640, 480, true, true}},
    {"centernet384x288_hswish_split", {384, 288, true, true}},
    {"centernet352x256_hswish_split", {352, 256, true, true}},
    {"centernet256x192_hswish_split", {256, 192, true, true}},
};

void registerBodyCandidate(const BodyCandidate& candidate, bool quantized) {
    const real::BodyDetectorOptions options = candidate.options;
    registerForward(
        std::string("RealForward/bodydetect_") + candidate.name + (quantized ? "_quantized" : ""),
        [=](benchmark::State& s) {
            forwardPasses(s, "bodydetect", [&] {
                const real::IrPair ir =
                    real::emitIr(real::convertBodyDetector({lmtest::real_media::weightsRoot()}, options), quantized);
                return lm::dnn::readNetFromIR(ir.xml.data(), ir.xml.size(), ir.weights.data(), ir.weights.size());
            });
        });
}

void registerWithOpenCvLayers(const std::string& base, bool quantized) {
    registerForward("RealForward/" + base + "_opencv_layers" + (quantized ? "_quantized" : ""),
                    [=](benchmark::State& s) { forwardPasses(s, base, [&] { return load(base, quantized, false); }); });
}

void registerOne(const std::string& base, bool quantized, Detector detector) {
    registerForward("RealForward/" + base + suffix(detector) + (quantized ? "_quantized" : ""),
                    [=](benchmark::State& s) { forward(s, base, quantized, detector); });
}

void registerAll() {
    for (const auto& [base, role] : roles())
        for (const bool quantized : {false, true}) {
            registerOne(base, quantized, Detector::Shipped);
            if (base == "bodydetect" || base == "detect_regular" || base == "detect_long") {
                registerShippedWith("_opencv_padding", base, quantized, "ZeroPad", openCvPadding);
                registerShippedWith("_opencv_detection_output", base, quantized, "ScoredDetectionOutput",
                                    openCvDetectionOutput);
            }
            registerWithOpenCvLayers(base, quantized);
            if (base == "bodydetect")
                for (const BodyCandidate& candidate : BODY_CANDIDATES) registerBodyCandidate(candidate, quantized);
            if (base != "detect_regular" && base != "detect_long") continue;
            registerShippedWith("_blocks", base, quantized, "DepthwiseResidualChain", blockByBlockChain);
            registerOne(base, quantized, Detector::Ssd);
            registerOne(base, quantized, Detector::SsdLetterbox512);
            registerOne(base, quantized, Detector::BackThreeQuarter);
            registerOne(base, quantized, Detector::FullRangeHalf);
            registerOne(base, quantized, Detector::FaceBoxes);
            registerOne(base, quantized, Detector::FaceBoxesEnlarged);
            registerOne(base, quantized, Detector::FaceBoxesDoubled);
        }
}

const int registered = (registerAll(), 0);

}  // namespace
