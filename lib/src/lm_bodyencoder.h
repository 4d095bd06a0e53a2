#pragma once
// The body encoder: a 512-value appearance vector per detected body, from the image
// inside its box, for the body tracker's appearance term (see lm::Encoder::similarity).

#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "encoder.h"
#include "lm_network.h"
#include "lm_settings_observer.h"
#include "lumora/lm_records.h"

namespace lm {

class BodyEncoder : public ISettingsObserver, public Encoder {
public:
    BodyEncoder() = default;
    ~BodyEncoder() override = default;
    BodyEncoder(const BodyEncoder&) = delete;
    BodyEncoder& operator=(const BodyEncoder&) = delete;

    void onSettingsUpdate(const Settings& settings) override;
    // One vector per detection, in their order. On the CPU each body is a pass of its own,
    // up to four passes at once on copies of the network; on OpenCL one pass takes them all
    // (a crowd in passes of at most MAX_BATCH_IMAGES, StageModel::forwardEach). Throws
    // std::runtime_error when the network does not give exactly 512 values per body; then
    // nothing is returned.
    std::vector<AppearanceVector> encodeBodies(const cv::Mat& frame, const std::vector<Detection>& detections);

    int preferableTarget() const;

private:
    void encodeInOnePass(const std::vector<cv::Mat>& crops, std::vector<AppearanceVector>& vectors);
    // The crops shared out among the copies as each copy comes free, one task a copy in the
    // analysis threads. A batch pass spreads each layer of the small encoder over every
    // thread and waits for them all at each layer; passes side by side on one thread each do
    // not wait at all.
    void encodeOnCopies(const std::vector<cv::Mat>& crops, std::vector<AppearanceVector>& vectors);

    mutable std::mutex mMutex;
    std::vector<StageModel> mModels;  // one on OpenCL, which holds far more for each network
};

}  // namespace lm
