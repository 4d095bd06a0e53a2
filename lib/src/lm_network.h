#pragma once
// What the library's network stages share: where a model's two encrypted files lie, how a
// model is read from them, the model state every stage keeps with its reload rule, and the
// reading of network outputs into record fields.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "lumora/lm_settings.h"

namespace lm {

struct ModelFiles {
    std::string description;  // the encrypted IR XML
    std::string weights;      // the encrypted IR weights
};

// Plain concatenation, no normalisation: a directory ending in "/" gives "//", which
// the file system accepts.
ModelFiles modelFiles(const std::string& directory, const std::string& baseName, Settings::NetworkType networkType);

// Reads both files, decrypts them with the model files' key and builds the network.
// A std::runtime_error (missing, unreadable or undecryptable file) is logged at level
// error on "LumoraLog" with exactly its text and rethrown; the reader's cv::Exception for
// a text it cannot parse passes on unlogged. The network holds copies of every weight, so
// the decrypted texts go as soon as it is built: kept, they would double what a model
// holds (about 20 MB for the regular set).
cv::dnn::Net loadModel(const ModelFiles& files);

// cv::dnn::DNN_TARGET_OPENCL for the GPU targets, else cv::dnn::DNN_TARGET_CPU. No back end
// is chosen, so GPU and GPU_MT both mean OpenCL.
int dnnTargetFor(bool gpu);

// How a stage turns its crops into the network's input: each resized to `size`, red and
// blue swapped, `mean` subtracted and the result times `scale`, as 32-bit floats.
struct BlobInput {
    cv::Size size;
    cv::Scalar mean;
    double scale;
};

// What the face and body detectors' networks take: the frame as RGB with this mean
// subtracted, unscaled (their first layers scale it as their weights were trained).
const cv::Scalar DETECTOR_INPUT_MEAN(123, 117, 104, 0);

// Per image, its slice of every output asked for, in their order (batch dimension 1).
using OutputsPerImage = std::vector<std::vector<cv::Mat>>;

// The most images one pass takes. A pass keeps buffers in proportion to its images (1.4 to
// 4.8 MiB a crop for the crop networks) until the network's next pass of another size, so a
// crowd in one pass would hold hundreds of MiB. A crop costs hardly more time in a pass of
// four than of eight (bench/lib_network_memory_bench, rows NetworkBatch), and the body
// encoder holds 19 MiB for a pass of four against 39 for eight: a street scene's five to
// eight walkers took harbix to its memory goal with eight.
constexpr int MAX_BATCH_IMAGES = 4;

// How many calls in a row a network stays shaped for more images than it is given, its
// spare places filled with copies, before it is shaped for fewer. Every new batch size makes
// OpenCV allocate each layer's output again (5 MiB a crop for the body encoder), and harbix
// maps such blocks fresh from the system: a pass of the body encoder that follows one of
// another size took 14 ms where passes of one size took 9, while a pass of four crops costs
// hardly more than one of three. A crowd that only flickers keeps its shape; one that stays
// smaller gets it after a few frames.
constexpr int CALLS_BEFORE_SHRINKING = 4;

// The model state of one stage. The compared values (model directory, network type) are
// stored only by a load that succeeded, so a failed reload is tried again by the next
// update that asks for the same model instead of being taken for done. Not locked: the
// owning stage calls it under its own mutex.
class StageModel {
public:
    // True when the settings ask for another model or target than the one held, or when
    // no network has been loaded yet.
    bool differs(const Settings& settings) const;
    // Replaces the network, the directory and the network type together; a failure leaves
    // all of them as they were and propagates (see loadModel).
    void load(const Settings& settings, const std::string& baseName);
    // Stores the GPU flag and sets the network's preferable target accordingly.
    void setTarget(bool gpu);
    // The named outputs (the network's last output when none is named) of every image.
    // One forward pass over a blob holding them all, up to MAX_BATCH_IMAGES; more are split
    // into passes of equal size, the last filled up with copies of its last image. A pass
    // keeps the network's batch while that holds the images (see CALLS_BEFORE_SHRINKING).
    // Each image gives what one pass per image gives; a network that refuses a batch of
    // several images (a reshape fixed to one) is run once per image, and remembered as such
    // until the next load.
    OutputsPerImage forwardEach(const std::vector<cv::Mat>& images, const BlobInput& input,
                                const std::vector<std::string>& outputs);

    cv::dnn::Net& net() { return mNet; }
    bool empty() const { return mNet.empty(); }
    // The target last applied to the network (cv::dnn::Target).
    int target() const { return dnnTargetFor(mGpu); }

private:
    // The batch for passes of `images` images: the network's present one while it has room
    // and has not had room to spare for CALLS_BEFORE_SHRINKING calls in a row.
    int batchFor(int images);
    // One pass over the images (at most `batch`), the blob filled up to `batch` with copies of
    // the last one; the outputs of the images themselves appended.
    void forwardBatch(const std::vector<cv::Mat>& images, int batch, const BlobInput& input,
                      const std::vector<std::string>& outputs, OutputsPerImage& perImage);

    cv::dnn::Net mNet;
    std::string mDirectory;
    Settings::NetworkType mNetworkType = Settings::NORMAL;
    bool mGpu = false;
    bool mTakesBatches = true;
    int mBatch = 0;                 // the images the network is shaped for; 0 before its first pass
    int mCallsWithRoomToSpare = 0;  // calls in a row that left places of that batch spare
};

// The first `count` values of a network output. Throws std::runtime_error when the output
// holds fewer, so that a model with a smaller head than a stage reads fails instead of
// reading past the end of its output.
const float* outputValues(const cv::Mat& output, std::size_t count);

// Float to integer conversions that cannot overflow: truncated toward zero after the value
// is clamped to the target's range; NaN gives 0.
std::int32_t truncateToInt32(float value);
std::int16_t truncateToInt16(float value);

// A value clamped to [low, high]; NaN passes through unchanged.
float clampScore(float value, float low, float high);

}  // namespace lm
