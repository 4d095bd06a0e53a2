// The face-mesh network converted from its TF.js graph (PReLU activations, channel pads):
// its mesh lands on a real face and its flag tells a face from other things.

#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "real/facemesh.h"
#include "real/ir_emit.h"
#include "support/real_media.h"
#include "util/ir_reader.h"

namespace {

namespace real = lm::models::real;
using namespace lmtest::real_media;

struct MeshResult {
    float flagLogit;
    cv::Rect2f pointsBox;  // the box around the mesh's (x, y) points, input pixels
};

class RealFaceMesh : public ::testing::Test {
protected:
    void SetUp() override {
        if (!weightsPresent()) GTEST_SKIP() << "pretrained weights missing in " << weightsRoot();
        if (!samplesPresent()) GTEST_SKIP() << "sample images missing (python3-skimage, opencv-doc)";
        real::IrGraph g("facemesh");
        const int side = real::FACE_MESH_INPUT;
        const real::FaceMeshHeads heads =
            real::faceMeshHeads(g, {weightsRoot()}, g.parameter("image", {1, 3, side, side}));
        g.result(heads.flagLogit);
        g.result(heads.mesh);
        const real::IrPair ir = real::emitIr(g, false);
        net = lm::dnn::readNetFromIR(ir.xml.data(), ir.xml.size(), ir.weights.data(), ir.weights.size());
        flagName = g.layer(heads.flagLogit).name;
        meshName = g.layer(heads.mesh).name;
    }

    MeshResult run(const cv::Mat& crop) {
        const int side = real::FACE_MESH_INPUT;
        net.setInput(cv::dnn::blobFromImage(crop, 1.0 / 255, {side, side}, {}, true, false, CV_32F));
        std::vector<cv::Mat> outs;
        net.forward(outs, std::vector<std::string>{flagName, meshName});
        const float* mesh = outs[1].ptr<float>();
        std::vector<cv::Point2f> points;
        for (int p = 0; p < real::FACE_MESH_POINTS; ++p) points.emplace_back(mesh[3 * p], mesh[3 * p + 1]);
        return {outs[0].ptr<float>()[0], cv::Rect2f(cv::boundingRect(points))};
    }

    cv::dnn::Net net;
    std::string flagName, meshName;
};

TEST_F(RealFaceMesh, MeshCoversTheFaceAndTheFlagTellsFacesFromOtherThings) {
    const MeshResult astronaut = run(image(SKIMAGE + "astronaut.png")(cv::Rect(143, 46, 160, 160)));
    // Her face fills the middle of the crop: forehead to chin, ear to ear.
    const cv::Rect2f middle(30, 30, 132, 150);
    EXPECT_GT((astronaut.pointsBox & middle).area(), 0.8f * astronaut.pointsBox.area());
    EXPECT_GT(astronaut.pointsBox.width, 80.0f);
    EXPECT_GT(astronaut.flagLogit, 5.0f);
    const struct {
        const char* image;
        cv::Rect crop;
    } notFaces[] = {{"coffee.png", {100, 100, 200, 200}},
                    {"chelsea.png", {50, 20, 200, 200}},
                    {"astronaut.png", {300, 200, 150, 150}}};
    for (const auto& c : notFaces) EXPECT_LT(run(image(SKIMAGE + c.image)(c.crop)).flagLogit, 0.0f) << c.image;
}

}  // namespace
