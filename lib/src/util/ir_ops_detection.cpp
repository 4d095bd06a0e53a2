// SSD detection: PriorBox and PriorBoxClustered are evaluated at load time into the
// [2, 4N] constant of boxes and variances; DetectionOutput maps onto OpenCV's layer of the
// same name, which cv::dnn::DetectionModel needs as the last layer of the network.

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "util/detection_output_layer.h"
#include "util/ir_network_builder.h"
#include "util/ir_ops.h"

namespace lm::dnn::ir {

namespace {

// OpenCV reads any code_type it does not recognise as CORNER, silently: the IR's prefix
// must go.
constexpr std::string_view CODE_TYPE_PREFIX = "caffe.PriorBoxParameter.";

// The feature map that a prior generator covers and the image its boxes are relative to.
struct PriorGrid {
    // These are the cell counts of the feature map. Each generator emits its boxes for every one
    // of height * width cells.
    int64_t height = 0;
    int64_t width = 0;
    // This is the image size in pixels. addBox divides by it to make the coordinates relative.
    double imageHeight = 0;
    double imageWidth = 0;
};

// The two spatial sizes that a prior generator reads from its inputs: [H, W].
std::pair<int64_t, int64_t> readSize(const Constant& c, const IrLayer& layer, const char* what) {
    // There must be exactly two values, each in [1, MAX_DIM]. They are truncated to integers by
    // the cast.
    if (c.values.size() != 2 || c.values[0] < 1 || c.values[1] < 1 || c.values[0] > MAX_DIM || c.values[1] > MAX_DIM)
        fail(layer.what() + " needs a [height, width] " + what);
    return {static_cast<int64_t>(c.values[0]), static_cast<int64_t>(c.values[1])};
}

PriorGrid readGrid(IrNetworkBuilder& builder, const IrLayer& layer) {
    // Both sizes must be constants at load time, because the boxes are computed here.
    requireInputs(layer, 2, 2);
    const auto featureSize = readSize(builder.constantInput(layer, 0, "output size"), layer, "output size");
    const auto imageSize = readSize(builder.constantInput(layer, 1, "image size"), layer, "image size");
    return {featureSize.first, featureSize.second, static_cast<double>(imageSize.first),
            static_cast<double>(imageSize.second)};
}

std::vector<double> readVariances(const IrLayer& layer) {
    // With no variance listed, all four are 0.1, and a single value is repeated four times. A list
    // of two or three values fails.
    std::vector<double> variance = attrList<double>(layer, "variance", std::vector<double>{});
    if (variance.empty()) variance = {0.1};
    if (variance.size() == 1) variance.assign(4, variance[0]);
    if (variance.size() != 4) fail(layer.what() + " needs one or four variances");
    return variance;
}

// The aspect ratios of a PriorBox: 1 first, then the listed ones (and their inverses when
// flipped), each once.
std::vector<double> aspectRatios(const IrLayer& layer, bool flip) {
    // For aspect_ratio {2, 0.5} with flip set: 2 is added, then 0.5 as its inverse. The listed 0.5
    // and its inverse 2 are then already known, so the result is {1, 2, 0.5}.
    std::vector<double> ratios = {1.0};
    for (double r : attrList<double>(layer, "aspect_ratio", std::vector<double>{})) {
        auto known = [&](double v) {
            return std::any_of(ratios.begin(), ratios.end(), [v](double x) { return std::fabs(x - v) < 1e-6; });
        };
        // This check runs before 1.0 / r, so a zero ratio never reaches the division.
        if (r <= 0) fail(layer.what() + " has a non-positive aspect ratio");
        if (!known(r)) ratios.push_back(r);
        if (flip && !known(1.0 / r)) ratios.push_back(1.0 / r);
    }
    return ratios;
}

// Appends a box of the given centre and size, in coordinates relative to the image.
void addBox(std::vector<double>& boxes, const PriorGrid& grid, double cx, double cy, double bw, double bh) {
    // The coordinates are pushed in the order xmin, ymin, xmax, ymax. For cx = 8, bw = 16 and an
    // image width of 300, xmin is 0 and xmax is 16/300.
    boxes.push_back((cx - bw / 2) / grid.imageWidth);
    boxes.push_back((cy - bh / 2) / grid.imageHeight);
    boxes.push_back((cx + bw / 2) / grid.imageWidth);
    boxes.push_back((cy + bh / 2) / grid.imageHeight);
}

// Fills the [2, 4N] output: boxes in the first row, variances in the second.
Constant priorsConstant(const std::vector<double>& boxes, const std::vector<double>& variance, bool clip) {
    Constant priors;
    // boxes holds four values per box, so the shape is [2, 4N].
    priors.shape = {2, static_cast<int64_t>(boxes.size())};
    priors.values = boxes;
    // Clipping to [0, 1] affects only the box row, because the variances are appended after it.
    if (clip)
        for (double& v : priors.values) v = std::min(1.0, std::max(0.0, v));
    // Taking i % 4 gives each box the four variances in the same order as its coordinates.
    for (size_t i = 0; i < boxes.size(); ++i) priors.values.push_back(variance[i % 4]);
    return priors;
}

}  // namespace

void onPriorBoxClustered(IrNetworkBuilder& builder, const IrLayer& layer) {
    // Each cell gets one box per width and height pair, with the widths and heights in pixels.
    const PriorGrid grid = readGrid(builder, layer);
    const std::vector<double> widths = attrList<double>(layer, "width");
    const std::vector<double> heights = attrList<double>(layer, "height");
    if (widths.empty() || widths.size() != heights.size()) fail(layer.what() + " needs as many widths as heights");
    double stepW = attrNumber<double>(layer, "step_w", 0.0);
    double stepH = attrNumber<double>(layer, "step_h", 0.0);
    const double step = attrNumber<double>(layer, "step", 0.0);
    // A zero step_w and step_h fall back to step. Whatever is still zero becomes the image size
    // divided by the cell count, so an image 300 wide over 19 cells gives a step of about 15.79.
    if (stepW == 0 && stepH == 0) stepW = stepH = step;
    if (stepW == 0) stepW = grid.imageWidth / grid.width;
    if (stepH == 0) stepH = grid.imageHeight / grid.height;
    const double offset = attrNumber<double>(layer, "offset", 0.5);
    // The last factor, 8, is the four coordinates plus the four variances that priorsConstant
    // stores for each box.
    requireFoldable(layer, {grid.height, grid.width, static_cast<int64_t>(widths.size()), 8});

    std::vector<double> boxes;
    for (int64_t h = 0; h < grid.height; ++h)
        for (int64_t w = 0; w < grid.width; ++w) {
            // With an offset of 0.5, the centre sits in the middle of cell (w, h), scaled by the
            // step.
            const double cx = (w + offset) * stepW, cy = (h + offset) * stepH;
            for (size_t s = 0; s < widths.size(); ++s) addBox(boxes, grid, cx, cy, widths[s], heights[s]);
        }
    builder.setConstant(layer, priorsConstant(boxes, readVariances(layer), attrBool(layer, "clip", false)));
}

void onPriorBox(IrNetworkBuilder& builder, const IrLayer& layer) {
    // For each min size, a cell gets a square of that size, then a square of sqrt(min * max) when
    // max sizes are given, then one box per aspect ratio other than 1.
    const PriorGrid grid = readGrid(builder, layer);
    const std::vector<double> minSizes = attrList<double>(layer, "min_size");
    const std::vector<double> maxSizes = attrList<double>(layer, "max_size", std::vector<double>{});
    const bool flip = attrBool(layer, "flip", false);
    const bool scaleAllSizes = attrBool(layer, "scale_all_sizes", true);
    // These attributes are rejected only when they are present and non-empty.
    for (const char* key : {"fixed_size", "fixed_ratio", "density"})
        if (!attrList<double>(layer, key, std::vector<double>{}).empty())
            fail(layer.what() + " with " + key + " is not supported");
    const std::vector<double> ratios = aspectRatios(layer, flip);
    if (minSizes.empty() || (!maxSizes.empty() && maxSizes.size() != minSizes.size()))
        fail(layer.what() + " needs min sizes (and as many max sizes)");
    const double step = attrNumber<double>(layer, "step", 0.0);
    const double offset = attrNumber<double>(layer, "offset", 0.5);
    // One step serves both axes. Without a step, each axis uses the image size divided by its cell
    // count.
    const double stepW = step == 0 ? grid.imageWidth / grid.width : step;
    const double stepH = step == 0 ? grid.imageHeight / grid.height : step;
    // The count per cell is taken as if max sizes were given. Without max sizes, fewer boxes are
    // actually emitted per cell.
    requireFoldable(layer, {grid.height, grid.width, static_cast<int64_t>(minSizes.size() * (ratios.size() + 1)), 8});

    std::vector<double> boxes;
    for (int64_t h = 0; h < grid.height; ++h)
        for (int64_t w = 0; w < grid.width; ++w) {
            const double cx = (w + offset) * stepW, cy = (h + offset) * stepH;
            for (size_t s = 0; s < minSizes.size(); ++s) {
                const double minSize = minSizes[s];
                addBox(boxes, grid, cx, cy, minSize, minSize);
                if (!maxSizes.empty()) {
                    // For min 30 and max 60, the side is sqrt(1800), about 42.43.
                    const double side = std::sqrt(minSize * maxSizes[s]);
                    addBox(boxes, grid, cx, cy, side, side);
                }
                for (double r : ratios) {
                    // Ratio 1 is skipped because the min-size square already covers it.
                    if (std::fabs(r - 1.0) < 1e-6) continue;
                    // With scale_all_sizes false, every min size uses minSizes[0] as the base of
                    // its ratio boxes.
                    const double sizeBase = scaleAllSizes || s == 0 ? minSize : minSizes[0];
                    // Width and height are scaled by sqrt(r) in opposite directions, so the area
                    // stays that of the base square. For r = 2 and base 30 the box is about 42.43
                    // by 21.21.
                    addBox(boxes, grid, cx, cy, sizeBase * std::sqrt(r), sizeBase / std::sqrt(r));
                }
            }
        }
    builder.setConstant(layer, priorsConstant(boxes, readVariances(layer), attrBool(layer, "clip", false)));
}

void onDetectionOutput(IrNetworkBuilder& builder, const IrLayer& layer) {
    // num_classes and nms_threshold have no default, while the other attributes fall back to the
    // values given here.
    requireInputs(layer, 3, 3);
    cv::dnn::LayerParams params;
    params.set("num_classes", attrNumber<int>(layer, "num_classes"));
    params.set("background_label_id", attrNumber<int>(layer, "background_label_id", 0));
    params.set("share_location", attrBool(layer, "share_location", true));
    params.set("variance_encoded_in_target", attrBool(layer, "variance_encoded_in_target", false));
    params.set("nms_threshold", attrNumber<float>(layer, "nms_threshold"));
    params.set("confidence_threshold", attrNumber<float>(layer, "confidence_threshold", 0.f));
    params.set("top_k", attrNumber<int>(layer, "top_k", -1));
    // keep_top_k is a list in the IR; OpenCV takes one number.
    const std::vector<int> keepTopK = attrList<int>(layer, "keep_top_k");
    if (keepTopK.empty()) fail(layer.what() + " has an empty keep_top_k");
    // Only the first entry of keep_top_k is used.
    params.set("keep_top_k", keepTopK[0]);
    params.set("normalized_bbox", attrBool(layer, "normalized", true));
    // Setting either clip attribute turns on OpenCV's single clip flag.
    params.set("clip", attrBool(layer, "clip_after_nms", false) || attrBool(layer, "clip_before_nms", false));
    std::string codeType = attrString(layer, "code_type", std::string("caffe.PriorBoxParameter.CORNER"));
    // For example, "caffe.PriorBoxParameter.CENTER_SIZE" becomes "CENTER_SIZE". A bare name passes
    // through unchanged and is then checked against the three accepted names.
    if (codeType.compare(0, CODE_TYPE_PREFIX.size(), CODE_TYPE_PREFIX) == 0)
        codeType = codeType.substr(CODE_TYPE_PREFIX.size());
    if (codeType != "CORNER" && codeType != "CENTER_SIZE" && codeType != "CORNER_SIZE")
        fail(layer.what() + " has the unknown code_type '" + codeType + "'");
    params.set("code_type", codeType);
    // Both values are read back from params after they have been set, and are checked there.
    if (params.get<int>("num_classes") < 1 || params.get<float>("nms_threshold") <= 0)
        fail(layer.what() + " needs a positive class count and NMS threshold");

    std::vector<PortRef> inputs;
    // builder.input accepts a constant as well as a runtime value, such as the folded PriorBox
    // output. refOf gives a port for either kind.
    for (size_t i = 0; i < 3; ++i) inputs.push_back(builder.refOf(builder.input(layer, i)));
    // The project's layer is used only when the ownLayers option is on and
    // ScoredDetectionOutputLayer::supports accepts these params. Otherwise OpenCV's
    // DetectionOutput is used.
    const bool own = builder.options().ownLayers && ScoredDetectionOutputLayer::supports(params);
    const int index = builder.addLayer(layer, own ? "ScoredDetectionOutput" : "DetectionOutput", params, inputs);
    builder.pendingLayer(index).checkShape = false;  // OpenCV sizes its output by keep_top_k
}

}  // namespace lm::dnn::ir
