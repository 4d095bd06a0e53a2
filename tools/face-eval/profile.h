#pragma once
// Where a network spends its forward time: OpenCV's own per-layer timings of the network as
// the project's IR reader builds it, summed by layer type. The network is a face detector
// candidate or one of the library's networks by its model name ("agegender", "bodyencoder").

#include <string>

#include "candidates.h"

namespace faceeval {

struct ProfileRequest {
    int width = 640;
    int height = 480;
    int threads = 1;  // 0 keeps OpenCV's default pool
    int batch = 1;    // images in the blob
    int passes = 10;  // timed forwards after one that allocates
    bool quantized = false;
    bool openCl = false;      // DNN_TARGET_OPENCL instead of DNN_TARGET_CPU
    bool everyLayer = false;  // also list every layer with its input and output shapes
};

// The face detector candidate of that name (candidateNamed), or the library's network of that
// model name, which takes the input its converter gives it.
Candidate profiledNetwork(const std::string& name);

// Prints the mean forward time, the time per layer type and the slowest layers.
void printProfile(const Candidate& candidate, const lm::models::real::WeightsDir& weights,
                  const ProfileRequest& request);

}  // namespace faceeval
