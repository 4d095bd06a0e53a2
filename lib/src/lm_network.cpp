/*
 * Turns a model's directory, base name and network type into two encrypted files, reads and
 * decrypts them, and parses them into a cv::dnn::Net. StageModel keeps that net together with the
 * settings that produced it, so a stage reloads only when differs reports a change. forwardEach
 * splits a stage's crops into passes of equal size, batchFor picks each call's batch with a delay
 * before shrinking, and forwardBatch runs one blob, dropping for good to one pass per image when
 * the net rejects a batch. The free functions at the end guard the reading and conversion of raw
 * output values.
 */
#include "lm_network.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "util/crypt.h"
#include "util/filesystem.h"
#include "util/ir_reader.h"

namespace lm {

namespace {

constexpr const char* LOGGER_NAME = "LumoraLog";

void logError(const std::string& message) {
    // When no logger is registered under that name, the message is dropped without error.
    if (auto logger = spdlog::get(LOGGER_NAME)) logger->error(message);
}

// The cipher's messages name no file: which one failed is logged before them.
std::string decryptedModelFile(const std::string& path, const std::string& encrypted) {
    try {
        return crypt::decryptString(encrypted, crypt::DEFAULT_KEY, crypt::DEFAULT_IV);
    } catch (const std::runtime_error&) {
        logError("Model file " + path + " cannot be decrypted: it is damaged or cut short");
        throw;
    }
}

// The outputs of one pass over the blob; the network's last output when none is named.
// Copied, since the network reuses its buffers on the next pass.
std::vector<cv::Mat> forwardBlob(cv::dnn::Net& net, const cv::Mat& blob, const std::vector<std::string>& names) {
    net.setInput(blob);
    std::vector<cv::Mat> outputs;
    if (names.empty())
        outputs.push_back(net.forward());
    else
        net.forward(outputs, names);
    for (cv::Mat& output : outputs) output = output.clone();
    return outputs;
}

// Image `index` of a batched output, as an output of batch one sharing its values.
cv::Mat batchSlice(const cv::Mat& output, int index) {
    std::vector<cv::Range> ranges(static_cast<std::size_t>(output.dims), cv::Range::all());
    // Only the first dimension is narrowed: a 4x10 output with index 2 gives a 1x10 view of its
    // third row.
    ranges[0] = cv::Range(index, index + 1);
    return output(ranges);
}

bool holdsBatchOf(const std::vector<cv::Mat>& outputs, int count) {
    // An output with no dimensions makes the whole pass count as not holding the batch.
    return std::all_of(outputs.begin(), outputs.end(),
                       [count](const cv::Mat& output) { return output.dims >= 1 && output.size[0] == count; });
}

// Largest floats that still convert to the integer type without overflow.
constexpr float INT32_LOW = -2147483648.0f;
// 2^31 is itself a float but overflows the cast; the next float below it is 2^31 - 128.
constexpr float INT32_HIGH = 2147483520.0f;

}  // namespace

ModelFiles modelFiles(const std::string& directory, const std::string& baseName, Settings::NetworkType networkType) {
    // Directory "m", base "face" and QUANTIZED give "m/face_quantized.xml.enc" and
    // "m/face_quantized.bin.enc".
    const std::string stem = directory + "/" + baseName + (networkType == Settings::QUANTIZED ? "_quantized" : "");
    return {stem + ".xml.enc", stem + ".bin.enc"};
}

cv::dnn::Net loadModel(const ModelFiles& files) {
    std::string description;
    std::string weights;
    try {
        // Both files are read before either is decrypted, so a missing weights file fails before
        // any cipher work.
        const std::string encryptedDescription = fs::readFile(files.description);
        const std::string encryptedWeights = fs::readFile(files.weights);
        description = decryptedModelFile(files.description, encryptedDescription);
        weights = decryptedModelFile(files.weights, encryptedWeights);
    } catch (const std::runtime_error& e) {
        // For a decryption failure this comes after the line from decryptedModelFile that names
        // the file.
        logError(e.what());
        throw;
    }
    try {
        return dnn::readNetFromIR(description.data(), description.size(), weights.data(), weights.size());
    } catch (const cv::Exception& e) {
        // The reader's message says what is wrong, not in which network: the same exception,
        // its files named.
        throw cv::Exception(e.code, e.err + "; network files " + files.description + " and " + files.weights, e.func,
                            e.file, e.line);
    }
}

int dnnTargetFor(bool gpu) { return gpu ? cv::dnn::DNN_TARGET_OPENCL : cv::dnn::DNN_TARGET_CPU; }

bool StageModel::differs(const Settings& settings) const {
    // An empty net is tested first, so a stage that has never loaded always loads.
    return mNet.empty() || settings.gpuTargetEnabled() != mGpu || settings.neuralNetworksPath != mDirectory ||
           settings.networkType != mNetworkType;
}

void StageModel::load(const Settings& settings, const std::string& baseName) {
    // loadModel runs before any field is assigned, so a throw leaves the old net and its settings
    // in place. The batch state is then reset because the new net's shapes are unknown.
    mNet = loadModel(modelFiles(settings.neuralNetworksPath, baseName, settings.networkType));
    mDirectory = settings.neuralNetworksPath;
    mNetworkType = settings.networkType;
    mTakesBatches = true;
    mBatch = 0;
    mCallsWithRoomToSpare = 0;
}

void StageModel::setTarget(bool gpu) {
    mGpu = gpu;
    mNet.setPreferableTarget(dnnTargetFor(gpu));
}

OutputsPerImage StageModel::forwardEach(const std::vector<cv::Mat>& images, const BlobInput& input,
                                        const std::vector<std::string>& outputs) {
    OutputsPerImage perImage;
    if (images.empty()) return perImage;
    perImage.reserve(images.size());
    // Passes of equal size (eleven images: four, four and three filled up to four), so that
    // the network is not shaped again for a small remainder.
    const std::size_t passes = (images.size() + MAX_BATCH_IMAGES - 1) / MAX_BATCH_IMAGES;
    // Five images give passes = 2 and passImages = 3: passes of three and two images, both with
    // batch 3, the second filled with one copy.
    const std::size_t passImages = (images.size() + passes - 1) / passes;
    // Chosen once per call, so the shrinking counter advances once per call, not once per pass.
    const int batch = batchFor(static_cast<int>(passImages));
    for (std::size_t first = 0; first < images.size(); first += passImages) {
        const std::size_t last = std::min(images.size(), first + passImages);
        forwardBatch(
            {images.begin() + static_cast<std::ptrdiff_t>(first), images.begin() + static_cast<std::ptrdiff_t>(last)},
            batch, input, outputs, perImage);
    }
    return perImage;
}

int StageModel::batchFor(int images) {
    // With mBatch 4 and three images a call, calls one to three return 4, and the fourth returns
    // 3. The mBatch value of 0 before the first pass lets any count through. mBatch itself is set
    // only by forwardBatch.
    if (images >= mBatch || ++mCallsWithRoomToSpare >= CALLS_BEFORE_SHRINKING) {
        mCallsWithRoomToSpare = 0;
        return images;
    }
    return mBatch;
}

void StageModel::forwardBatch(const std::vector<cv::Mat>& images, int batch, const BlobInput& input,
                              const std::vector<std::string>& outputs, OutputsPerImage& perImage) {
    if (batch > 1 && mTakesBatches) {
        std::vector<cv::Mat> filled = images;
        // The copies' outputs are dropped, since only the first images.size() slices are appended.
        filled.resize(static_cast<std::size_t>(batch), images.back());
        const cv::Mat blob = cv::dnn::blobFromImages(filled, input.scale, input.size, input.mean, true, false, CV_32F);
        try {
            const std::vector<cv::Mat> batched = forwardBlob(mNet, blob, outputs);
            // A net that runs but gives another leading size, such as one fixed to a single image,
            // is treated like one that throws.
            if (holdsBatchOf(batched, batch)) {
                mBatch = batch;
                for (std::size_t i = 0; i < images.size(); ++i) {
                    std::vector<cv::Mat>& image = perImage.emplace_back();
                    for (const cv::Mat& output : batched) image.push_back(batchSlice(output, static_cast<int>(i)));
                }
                return;
            }
        } catch (const cv::Exception&) {
            // The network's shapes hold one image only; the passes below need no batch.
        }
        // Stays false until the next load, so later calls skip the batched attempt.
        mTakesBatches = false;
    }
    mBatch = 1;
    for (const cv::Mat& image : images)
        perImage.push_back(forwardBlob(
            mNet, cv::dnn::blobFromImage(image, input.scale, input.size, input.mean, true, false, CV_32F), outputs));
}

const float* outputValues(const cv::Mat& output, std::size_t count) {
    // A non-float or non-continuous output is rejected too, since the pointer is read as one flat
    // float array.
    if (output.type() != CV_32F || output.total() < count || !output.isContinuous())
        throw std::runtime_error("Network output holds fewer values than the stage reads: " +
                                 std::to_string(output.total()) + " < " + std::to_string(count));
    return output.ptr<float>();
}

std::int32_t truncateToInt32(float value) {
    if (std::isnan(value)) return 0;
    // The cast truncates toward zero after clamping: 3.9 gives 3 and -1e10 gives INT32_MIN.
    return static_cast<std::int32_t>(std::clamp(value, INT32_LOW, INT32_HIGH));
}

std::int16_t truncateToInt16(float value) {
    if (std::isnan(value)) return 0;
    // Both bounds are exact floats that fit the 16-bit type.
    return static_cast<std::int16_t>(std::clamp(value, -32768.0f, 32767.0f));
}

float clampScore(float value, float low, float high) {
    if (value < low) return low;
    // std::min returns its first argument unless high is smaller, so a NaN passes both tests
    // unchanged.
    return std::min(value, high);
}

}  // namespace lm
