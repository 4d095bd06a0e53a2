#pragma once
// The face-mesh network of the human package (192 x 192 face crops, RGB in [0, 1]): a
// BlazeFace-like trunk with PReLU activations and three heads, 468 mesh points, 133 contour
// points and a face flag, the network's own belief that the crop holds a face (trained to
// tell a tracked face from a lost one).

#include "real/converters.h"
#include "real/ir_graph.h"

namespace lm::models::real {

constexpr int FACE_MESH_INPUT = 192;
constexpr int FACE_MESH_POINTS = 468;

struct FaceMeshHeads {
    Port flagLogit;  // [N, 1, 1, 1]: the face flag before its sigmoid
    Port mesh;       // [N, 1404, 1, 1]: (x, y, z) of each point, x and y in input pixels
};

// Builds the network onto `image` ([N, 3, 192, 192], RGB in [0, 1]).
FaceMeshHeads faceMeshHeads(IrGraph& g, const WeightsDir& weights, Port image);

}  // namespace lm::models::real
