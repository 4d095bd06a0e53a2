#pragma once
// A generated "faceverify" for the face detector's second look.

#include <string>

#include "real/ir_graph.h"
#include "real/real_models.h"

namespace lmtest {

// A second look that adds `logit` to the logit of every box it looks at, whatever the crop.
inline void writeConstantSecondLook(const std::string& dir, float logit) {
    namespace real = lm::models::real;
    const real::RealModel model{
        "faceverify", [logit](const real::WeightsDir&) {
            real::IrGraph g("faceverify");
            const real::Port image = g.parameter("image", {1, 3, 112, 112});
            const real::Port mean = g.reshape("mean", g.avgPool("pool", image, 112, 112, real::Padding::Valid), {1, 3});
            const real::Tensor kernel({3, 3}, 0.0f);
            const real::Tensor bias({3}, {0.0f, -60.0f, logit});
            g.result(g.softmax("model/face/Softmax", g.dense("model/face/logits", mean, kernel, bias), 1));
            return g;
        }};
    real::writeRealModel({""}, model, dir);
}

}  // namespace lmtest
