/*
 * Builds the face-mesh network into the caller's graph by translating the stored TF.js graph under
 * the "facemesh/" prefix. The image is bound to its input, and the two built nodes fill flagLogit
 * and then mesh.
 */
#include "real/facemesh.h"

#include "real/tf_graph.h"
#include "real/tfjs.h"

namespace lm::models::real {

FaceMeshHeads faceMeshHeads(IrGraph& g, const WeightsDir& weights, Port image) {
    const GraphModel model = readGraphModel(weights.human("facemesh.json"));
    TfGraphTranslator translator(model, g, "facemesh/");
    translator.bind("input_1", image);
    return {translator.build("StatefulPartitionedCall/model_1/conv2d_31/BiasAdd"),
            translator.build("StatefulPartitionedCall/model_1/conv2d_21/BiasAdd")};
}

}  // namespace lm::models::real
