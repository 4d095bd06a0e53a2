/*
 * Turns one detector's box predictions into ranked detection rows for one foreground class.
 * supports() checks that the params fit this case, and the constructor asserts it before reading
 * the thresholds. getMemoryShapes() checks the three inputs and sizes the output to keep_top_k
 * rows per image. forward() handles each image in turn: it picks the priors whose foreground score
 * passes the threshold, sorts them by score, decodes only those boxes, suppresses overlaps
 * greedily and writes the kept rows in score order. Each image's rows follow the previous image's
 * directly, and the rows left unused at the end stay zero.
 */
#include "util/detection_output_layer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/utils/trace.hpp>
#include <opencv2/dnn/shape_utils.hpp>

namespace lm {

namespace {

// The arithmetic below is OpenCV's, step by step (its ".5" in double precision included),
// so that the boxes and their overlaps come out to the same bits.
struct Box {
    float xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    float size = 0;  // the area, 0 for a box turned inside out
};

// An inverted box has area 0, not a negative area: (0, 0, 2, 3) gives 6, while (2, 0, 1, 1) gives
// 0.
float areaOf(float xmin, float ymin, float xmax, float ymax) {
    if (xmax < xmin || ymax < ymin) return 0;
    return (xmax - xmin) * (ymax - ymin);
}

// A box from its prior (x1, y1, x2, y2), the prior's four variances and the four predicted
// values.
Box decode(const float* prior, const float* variance, const float* predicted, bool centerSize) {
    // Each variance scales its own predicted value before the value is applied to the prior.
    const float dx1 = variance[0] * predicted[0], dy1 = variance[1] * predicted[1];
    const float dx2 = variance[2] * predicted[2], dy2 = variance[3] * predicted[3];
    Box box;
    if (centerSize) {
        const float priorWidth = prior[2] - prior[0], priorHeight = prior[3] - prior[1];
        // With prior (0.2, 0.2, 0.6, 0.4) and zero predictions, the width is 0.4 and the height
        // 0.2, the centre is (0.4, 0.3), exp(0) is 1, and the decoded box equals the prior.
        const float priorCentreX = static_cast<float>(prior[0] + priorWidth * .5);
        const float priorCentreY = static_cast<float>(prior[1] + priorHeight * .5);
        const float centreX = dx1 * priorWidth + priorCentreX, centreY = dy1 * priorHeight + priorCentreY;
        const float width = std::exp(dx2) * priorWidth, height = std::exp(dy2) * priorHeight;
        box.xmin = static_cast<float>(centreX - width * .5);
        box.ymin = static_cast<float>(centreY - height * .5);
        box.xmax = static_cast<float>(centreX + width * .5);
        box.ymax = static_cast<float>(centreY + height * .5);
    } else {
        // In CORNER coding the scaled predictions are offsets added to the prior's corners
        // directly.
        box.xmin = prior[0] + dx1;
        box.ymin = prior[1] + dy1;
        box.xmax = prior[2] + dx2;
        box.ymax = prior[3] + dy2;
    }
    box.size = areaOf(box.xmin, box.ymin, box.xmax, box.ymax);
    return box;
}

float overlap(const Box& a, const Box& b) {
    const float shared =
        areaOf(std::max(a.xmin, b.xmin), std::max(a.ymin, b.ymin), std::min(a.xmax, b.xmax), std::min(a.ymax, b.ymax));
    // This is intersection over union, and the guard returns 0 without dividing when the boxes do
    // not overlap. For (0, 0, 2, 2) and (1, 0, 3, 2) the shared area is 2 and the union is 4 + 4 -
    // 2 = 6, so the result is 1/3.
    return shared > 0 ? shared / (a.size + b.size - shared) : 0.0f;
}

bool scoreDescending(const std::pair<float, int>& a, const std::pair<float, int>& b) { return a.first > b.first; }

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

bool ScoredDetectionOutputLayer::supports(const cv::dnn::LayerParams& p) {
    // code_type is compared case-insensitively. The defaults make any missing keep_top_k or
    // nms_threshold fail the check.
    const std::string code = upper(p.get<std::string>("code_type", ""));
    return p.get<int>("num_classes", 0) == 2 && p.get<int>("background_label_id", -1) == 0 &&
           p.get<bool>("share_location", false) && !p.get<bool>("variance_encoded_in_target", false) &&
           p.get<bool>("normalized_bbox", true) && !p.get<bool>("clip", false) &&
           !p.get<bool>("loc_pred_transposed", false) && !p.get<bool>("group_by_classes", false) &&
           (code == "CORNER" || code == "CENTER_SIZE") && p.get<int>("keep_top_k", -1) > 0 &&
           p.get<float>("nms_threshold", 0.0f) > 0;
}

ScoredDetectionOutputLayer::ScoredDetectionOutputLayer(const cv::dnn::LayerParams& params)
    : mCenterSize(upper(params.get<std::string>("code_type", "")) == "CENTER_SIZE"),
      mConfidenceThreshold(params.get<float>("confidence_threshold", 0.0f)),
      mNmsThreshold(params.get<float>("nms_threshold", 0.0f)),
      mTopK(params.get<int>("top_k", -1)),
      mKeepTopK(params.get<int>("keep_top_k", -1)) {
    // The constructor throws on unsupported params, so a caller must check supports() before
    // building this layer.
    CV_Assert(supports(params));
    setParamsFrom(params);
    type = "DetectionOutput";
}

bool ScoredDetectionOutputLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
                                                 std::vector<cv::dnn::MatShape>& outputs,
                                                 std::vector<cv::dnn::MatShape>& /*internals*/) const {
    CV_Assert(inputs.size() == 3 && inputs[2].size() >= 3 && inputs[2][1] == 2);
    const int images = inputs[0][0];
    // The priors input holds boxes and then variances, four values each. A last dimension of 21120
    // therefore means 5280 priors.
    const int priors = inputs[2][2] / 4;
    CV_Assert(inputs[1][0] == images);
    CV_Assert(cv::dnn::total(inputs[0], 1) == priors * 4 && cv::dnn::total(inputs[1], 1) == priors * 2);
    outputs.assign(1, cv::dnn::MatShape{1, 1, mKeepTopK * images, 7});
    // Returning false means the output never shares the input's memory.
    return false;
}

void ScoredDetectionOutputLayer::forward(std::vector<cv::Mat*>& inputs, std::vector<cv::Mat>& outputs,
                                         std::vector<cv::Mat>& /*internals*/) {
    CV_TRACE_FUNCTION();
    CV_TRACE_ARG_VALUE(name, "name", name.c_str());
    const int images = inputs[0]->size[0];
    const int priors = inputs[2]->size[2] / 4;
    const float* priorBoxes = inputs[2]->ptr<float>();
    const float* priorVariances = priorBoxes + static_cast<size_t>(priors) * 4;
    cv::Mat& output = outputs[0];
    // The output is zeroed first because each image may fill fewer than keep_top_k rows, and the
    // rows left unwritten must read as zeros.
    output.setTo(0);
    float* rows = output.ptr<float>();

    std::vector<std::pair<float, int>> ranked;
    std::vector<Box> boxes;
    std::vector<int> kept;
    for (int image = 0; image < images; ++image) {
        const float* locations = inputs[0]->ptr<float>() + static_cast<size_t>(image) * priors * 4;
        const float* scores = inputs[1]->ptr<float>() + static_cast<size_t>(image) * priors * 2;
        ranked.clear();
        for (int p = 0; p < priors; ++p)
            if (scores[2 * p + 1] > mConfidenceThreshold) ranked.emplace_back(scores[2 * p + 1], p);
        std::stable_sort(ranked.begin(), ranked.end(), scoreDescending);
        // A top_k of zero or less leaves the list uncut.
        if (mTopK > 0 && mTopK < static_cast<int>(ranked.size())) ranked.resize(mTopK);

        // Greedy suppression in score order, stopping at keep_top_k boxes.
        boxes.clear();
        kept.clear();
        for (const auto& [score, p] : ranked) {
            // Boxes are decoded in ranked order, so one index k addresses both `boxes` and
            // `ranked`, and `kept` stores such indices.
            boxes.push_back(decode(priorBoxes + 4 * p, priorVariances + 4 * p, locations + 4 * p, mCenterSize));
            const Box& box = boxes.back();
            // When `kept` is empty, all_of returns true, so the best box is always kept. A box is
            // suppressed only when its overlap with a kept box is greater than nms_threshold.
            const bool keep = std::all_of(kept.begin(), kept.end(), [&](int k) {
                return overlap(box, boxes[static_cast<size_t>(k)]) <= mNmsThreshold;
            });
            if (!keep) continue;
            kept.push_back(static_cast<int>(boxes.size()) - 1);
            // supports() ensures keep_top_k is positive, so this stop is always reached once
            // enough boxes are kept.
            if (static_cast<int>(kept.size()) >= mKeepTopK) break;
        }

        // OpenCV orders the kept rows by sorting them by score once more (std::sort, which may
        // swap equal scores): done the same way, so that ties come out in its order.
        std::vector<std::pair<float, int>> order;
        // The second member of each pair is a position in `kept`, not a prior index.
        for (size_t j = 0; j < kept.size(); ++j) order.emplace_back(ranked[kept[j]].first, static_cast<int>(j));
        std::sort(order.begin(), order.end(), scoreDescending);
        for (size_t position = 0; position < order.size(); ++position) {
            const int k = kept[static_cast<size_t>(order[position].second)];
            const Box& box = boxes[static_cast<size_t>(k)];
            float* row = rows + 7 * position;
            row[0] = static_cast<float>(image);
            row[1] = 1.0f;
            row[2] = ranked[static_cast<size_t>(k)].first;
            row[3] = box.xmin;
            row[4] = box.ymin;
            row[5] = box.xmax;
            row[6] = box.ymax;
        }
        // The pointer advances only by the rows written, so the next image's rows follow directly
        // with no gap.
        rows += 7 * kept.size();
    }
}

}  // namespace lm
