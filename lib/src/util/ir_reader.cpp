/*
 * Turns an XML description and a weights buffer into a cv::dnn::Net. Custom layer types are
 * registered first, then an IrDescription parses both buffers and an IrNetworkBuilder maps its
 * layers onto the net. The two public entry points differ only in BuildOptions: the default ones,
 * or ownLayers switched off.
 */
#include "util/ir_reader.h"

#include <exception>
#include <string>

#include "util/custom_layers.h"
#include "util/ir_description.h"
#include "util/ir_network_builder.h"

namespace lm::dnn {

namespace {

cv::dnn::Net build(const char* xml, size_t xmlLength, const char* weights, size_t weightsLength,
                   const ir::BuildOptions& options) {
    registerCustomLayers();
    try {
        const ir::IrDescription description(xml, xmlLength, weights, weightsLength);
        return ir::IrNetworkBuilder(description, options).build();
    } catch (const cv::Exception&) {
        // A cv::Exception passes on unchanged, so its message is not wrapped a second time.
        throw;
    } catch (const std::exception& e) {
        // Keep one failure type for the callers: a bad model is always cv::Exception.
        ir::fail(std::string("cannot build the network: ") + e.what());
    }
}

}  // namespace

cv::dnn::Net readNetFromIR(const char* xml, size_t xmlLength, const char* weights, size_t weightsLength) {
    return build(xml, xmlLength, weights, weightsLength, {});
}

cv::dnn::Net readNetFromIRWithOpenCvLayers(const char* xml, size_t xmlLength, const char* weights,
                                           size_t weightsLength) {
    ir::BuildOptions options;
    options.ownLayers = false;
    return build(xml, xmlLength, weights, weightsLength, options);
}

}  // namespace lm::dnn
