/*
 * Helpers for face detectors that run on several scaled copies of one frame. Each pass's input is
 * rescaled by downsampled, padded by padToMultiple and named with passPrefix. Once every pass's
 * outputs are gathered as PassDetections, detectAcrossPasses joins them into one DetectionOutput
 * and makes it the graph's result, so it runs once per graph, after all passes are built.
 */
#include "real/detector_passes.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace lm::models::real {

Port downsampled(IrGraph& g, const std::string& name, Port x, float factor) {
    if (!(factor > 0.25f)) throw std::invalid_argument("detector pass factor must exceed 1/4");
    const Shape& in = g.shape(x);
    const int whole = static_cast<int>(factor);
    // A whole factor takes the averaging path: 2 on 480 x 640 gives 240 x 320. A factor below 1
    // truncates to 0, fails this test and is resized, so the divisibility check never takes a
    // modulo by zero.
    if (static_cast<float>(whole) == factor) {
        if (in[2] % whole != 0 || in[3] % whole != 0)
            throw std::invalid_argument("detector pass factor must divide the input size");
        return whole == 1 ? x : g.avgPool(name, x, whole, whole, Padding::Valid);
    }
    return g.resizeBilinear(name, x, std::lround(in[2] / factor), std::lround(in[3] / factor), true);
}

Port padToMultiple(IrGraph& g, const std::string& name, Port x, int64_t multiple, float fill) {
    for (const int axis : {2, 3}) {
        Shape padding = g.shape(x);
        // The outer modulo leaves exact multiples unpadded: 300 rows with multiple 128 give (128 -
        // 44) % 128 = 84 rows of fill, reaching 384, while 256 rows give 128 % 128 = 0.
        padding[axis] = (multiple - padding[axis] % multiple) % multiple;
        if (padding[axis] == 0) continue;
        const std::string part = name + (axis == 2 ? "/rows" : "/columns");
        x = g.concat(part, {x, g.constant(part + "/fill", Tensor(padding, fill), false)}, axis);
    }
    return x;
}

std::string passPrefix(const std::vector<float>& factors, float factor) {
    // A lone pass gets no prefix, so its layer names match a single-pass graph.
    if (factors.size() < 2) return "";
    std::ostringstream name;
    name << "x" << factor << "/";
    return name.str();
}

void detectAcrossPasses(IrGraph& g, const std::vector<PassDetections>& passes, const std::string& codeType,
                        float nmsThreshold) {
    std::vector<Port> locs, confs;
    std::vector<float> priors, variances;
    for (const PassDetections& pass : passes) {
        locs.push_back(pass.loc);
        confs.push_back(pass.conf);
        priors.insert(priors.end(), pass.priors.begin(), pass.priors.end());
        variances.insert(variances.end(), pass.variances.begin(), pass.variances.end());
    }
    if (passes.empty() || variances.size() != priors.size())
        throw std::invalid_argument("detector passes need four variances for each prior");
    const Port loc = locs.size() > 1 ? g.concat("loc", locs, 1) : locs[0];
    const Port conf = confs.size() > 1 ? g.concat("conf", confs, 1) : confs[0];
    const auto values = static_cast<int64_t>(priors.size());
    // The constant is [1, 2, values]: all passes' priors in its first row and their variances in
    // the second. Both rows are in the same pass order as the concatenated loc and conf.
    priors.insert(priors.end(), variances.begin(), variances.end());
    const Port prior = g.constant("priors", Tensor({1, 2, values}, std::move(priors)), false);
    g.result(g.detectionOutput("detection_out", loc, conf, prior, codeType, 0.05f, 200, nmsThreshold));
}

}  // namespace lm::models::real
