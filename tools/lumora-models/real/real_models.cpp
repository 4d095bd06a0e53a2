/*
 * Maps each real model's base name to a converter that turns a weights directory into an IrGraph,
 * and writes models out as encrypted IR files. writeRealModel builds the graph once, emits it both
 * plain and quantized, and encrypts the XML and the weights into separate files under outDir. It
 * reports each written stem to the optional progress callback. realModel finds one entry by base
 * name.
 */
#include "real/real_models.h"

#include <stdexcept>

#include "real/ir_emit.h"
#include "util/crypt.h"
#include "util/filesystem.h"

namespace lm::models::real {

const std::vector<RealModel>& realModels() {
    // A function-local static, built on the first call and shared after it; writeRealModels writes
    // models in this order. Both detect entries use the same converter, one with the sizes 640,
    // 480 and one with 1024, 768.
    static const std::vector<RealModel> models = {
        {"detect_regular", [](const WeightsDir& w) { return convertBlazeFace(w, 640, 480, shippedBlazeFace()); }},
        {"detect_long", [](const WeightsDir& w) { return convertBlazeFace(w, 1024, 768, shippedBlazeFace()); }},
        {"agegender", convertAgeGender},
        {"headpose", convertHeadpose},
        {"smile", convertSmile},
        {"facemask", convertFacemask},
        {"faceverify", convertFaceVerifier},
        {"emotion", convertEmotion},
        {"bodydetect", [](const WeightsDir& w) { return convertBodyDetector(w); }},
        {"bodyencoder", [](const WeightsDir& w) { return convertBodyEncoder(w); }},
    };
    return models;
}

const RealModel& realModel(const std::string& base) {
    for (const RealModel& model : realModels())
        if (model.base == base) return model;
    // Names must match exactly; an unknown base throws instead of returning a default.
    throw std::invalid_argument("no real model is called " + base);
}

void writeRealModel(const WeightsDir& weights, const RealModel& model, const std::string& outDir,
                    const std::function<void(const std::string&)>& progress) {
    // The graph is built once and reused by both variants, so conversion errors surface before any
    // file for this model is written.
    const IrGraph graph = model.build(weights);
    for (const bool quantized : {false, true}) {
        const IrPair ir = emitIr(graph, quantized);
        // For base "smile" and outDir "out" the stems are "out/smile" and "out/smile_quantized";
        // each gets a .xml.enc and a .bin.enc file.
        const std::string stem = outDir + "/" + model.base + (quantized ? "_quantized" : "");
        lm::fs::writeFile(stem + ".xml.enc",
                          lm::crypt::encryptString(ir.xml, lm::crypt::DEFAULT_KEY, lm::crypt::DEFAULT_IV));
        lm::fs::writeFile(stem + ".bin.enc",
                          lm::crypt::encryptString(ir.weights, lm::crypt::DEFAULT_KEY, lm::crypt::DEFAULT_IV));
        // Called once per variant, after both of its files are written.
        if (progress) progress(stem);
    }
}

void writeRealModels(const WeightsDir& weights, const std::string& outDir,
                     const std::function<void(const std::string&)>& progress) {
    for (const RealModel& model : realModels()) writeRealModel(weights, model, outDir, progress);
}

}  // namespace lm::models::real
