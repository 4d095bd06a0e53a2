#include "lm_bodyencoder.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <tbb/parallel_for.h>

#include "analysis_threads.h"
#include "lumora/lm_help_rect.h"

namespace lm {

namespace {

const char* const BASE_NAME = "bodyencoder";
// 1 / 57.63 after the mean.
const BlobInput INPUT{cv::Size(128, 256), cv::Scalar(123.675, 116.28, 103.56, 0), 0.01735207357279195};

// Copies of the network that encode crops at once on the CPU. One network in passes of three
// took six walkers in 15.9 ms on eight cores, four copies with a crop a pass 10.0
// (bench/lib_real_body_encoder_bench). A copy shaped for one crop holds about what a network
// holds for each crop of a batch, so four hold what one network holds for a pass of
// MAX_BATCH_IMAGES: harbix's peak did not rise (tools/memory-watch).
constexpr std::size_t CPU_COPIES = MAX_BATCH_IMAGES;

void copyVector(const cv::Mat& output, AppearanceVector& vector) {
    if (output.total() != vector.size())
        throw std::runtime_error("Encoder network not compatible with this version of the SDK");
    std::copy_n(output.ptr<float>(), vector.size(), vector.begin());
}

}  // namespace

void BodyEncoder::onSettingsUpdate(const Settings& settings) {
    std::lock_guard<std::mutex> lock(mMutex);
    const bool gpu = settings.gpuTargetEnabled();
    mModels.resize(gpu ? 1 : CPU_COPIES);
    for (StageModel& model : mModels) {
        if (model.differs(settings)) model.load(settings, BASE_NAME);
        model.setTarget(gpu);
    }
}

int BodyEncoder::preferableTarget() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mModels.empty() ? dnnTargetFor(false) : mModels.front().target();
}

std::vector<AppearanceVector> BodyEncoder::encodeBodies(const cv::Mat& frame,
                                                        const std::vector<Detection>& detections) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<cv::Mat> crops;
    for (const Detection& detection : detections) crops.push_back(frame(help::clipRect(detection.boundingBox, frame)));
    std::vector<AppearanceVector> vectors(detections.size(), AppearanceVector{});
    if (crops.empty()) return vectors;
    if (mModels.empty()) throw std::logic_error("Body encoding before any model was loaded");
    if (mModels.size() == 1)
        encodeInOnePass(crops, vectors);
    else
        encodeOnCopies(crops, vectors);
    return vectors;
}

void BodyEncoder::encodeInOnePass(const std::vector<cv::Mat>& crops, std::vector<AppearanceVector>& vectors) {
    const OutputsPerImage outputs = mModels.front().forwardEach(crops, INPUT, {});
    for (std::size_t i = 0; i < vectors.size(); ++i) copyVector(outputs[i][0], vectors[i]);
}

void BodyEncoder::encodeOnCopies(const std::vector<cv::Mat>& crops, std::vector<AppearanceVector>& vectors) {
    std::atomic<std::size_t> nextCrop{0};
    const std::size_t copies = std::min(mModels.size(), crops.size());
    analysis_threads::run([&] {
        tbb::parallel_for(std::size_t{0}, copies, [&](std::size_t copy) {
            for (std::size_t i = nextCrop++; i < crops.size(); i = nextCrop++)
                copyVector(mModels[copy].forwardEach({crops[i]}, INPUT, {})[0][0], vectors[i]);
        });
    });
}

}  // namespace lm
