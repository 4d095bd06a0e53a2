/*
 * Names the face-detector set-ups the tools can compare, and builds one from its name. Each
 * Candidate pairs a name and a description with a factory that takes a weights directory and the
 * input width and height, and calls the matching converter. candidates() builds the fixed list
 * once, on its first call. candidateNamed also accepts a "blazeface:", "faceboxes:" or "tinyface:"
 * prefix followed by "key=value+key=value" settings, which are parsed into that detector's
 * options. Unknown names, models and settings throw std::invalid_argument.
 */
#include "candidates.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace faceeval {

namespace real = lm::models::real;

namespace {

// The options are captured by value, so the factory keeps working after the caller's copy is gone.
auto blazeFace(real::BlazeFaceOptions options) {
    return [options](const real::WeightsDir& w, int width, int height) {
        return real::convertBlazeFace(w, width, height, options);
    };
}

auto faceBoxes(real::FaceBoxesOptions options) {
    return [options](const real::WeightsDir& w, int width, int height) {
        return real::convertFaceBoxes(w, width, height, options);
    };
}

auto tinyFace(real::TinyFaceOptions options) {
    return [options](const real::WeightsDir& w, int width, int height) {
        return real::convertTinyFaceDetector(w, width, height, options);
    };
}

// FaceBoxes calibrated as the shipped BlazeFace was: its logits shifted so that 0.8 keeps
// what rawThreshold keeps, the lowest raw threshold with at most 0.05 false faces a frame on
// the 640 x 480 tuning scenes (found with the raw "faceboxes:factors=..." variants).
real::FaceBoxesOptions calibratedFaceBoxes(std::vector<float> factors, float rawThreshold) {
    const auto logit = [](float p) { return std::log(p / (1.0f - p)); };
    real::FaceBoxesOptions options;
    options.factors = std::move(factors);
    // E.g. raw 0.275: logit(0.8) is about 1.386 and logit(0.275) about -0.969, so the shift is
    // about 2.356. A raw 0.275 then lands exactly at 0.8.
    options.logitShift = logit(0.8f) - logit(rawThreshold);
    return options;
}

// An empty text gives no parts, and a trailing separator adds no empty last part; a doubled
// separator gives an empty part in between.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
    return parts;
}

// "1/0.5" gives {1, 0.5}. std::stof throws on an empty or non-numeric part.
std::vector<float> factorList(const std::string& spelled) {
    std::vector<float> factors;
    for (const std::string& factor : split(spelled, '/')) factors.push_back(std::stof(factor));
    return factors;
}

// "key=value+key=value" as its pairs.
std::vector<std::pair<std::string, std::string>> settingsOf(const std::string& spelled) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (const std::string& setting : split(spelled, '+')) {
        // Splits at the first '=', so a value may itself contain '='. An empty spelling gives no
        // settings and leaves the defaults.
        const auto equals = setting.find('=');
        if (equals == std::string::npos) throw std::invalid_argument("no value in " + setting);
        settings.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
    }
    return settings;
}

// Sets the settings every multi-pass detector has (downsampling factors, logit shift,
// suppression IoU); false for a key it does not know.
template <typename Options>
bool setPassSetting(Options& options, const std::string& key, const std::string& value) {
    if (key == "factors") {
        options.factors = factorList(value);
    } else if (key == "shift") {
        options.logitShift = std::stof(value);
    } else if (key == "nms") {
        options.nmsThreshold = std::stof(value);
    } else {
        return false;
    }
    return true;
}

real::BlazeFaceOptions blazeFaceOptions(const std::string& spelled) {
    real::BlazeFaceOptions options;
    for (const auto& [key, value] : settingsOf(spelled)) {
        if (setPassSetting(options, key, value)) continue;
        if (key == "model") {
            // Only "back" and "full" are model names.
            if (value != "back" && value != "full") throw std::invalid_argument("no BlazeFace model called " + value);
            options.model = value == "full" ? real::BlazeFaceModel::FullRange : real::BlazeFaceModel::Back;
        } else if (key == "scale") {
            options.boxScale = std::stof(value);
        } else {
            throw std::invalid_argument("no BlazeFace setting called " + key);
        }
    }
    return options;
}

real::FaceBoxesOptions faceBoxesOptions(const std::string& spelled) {
    real::FaceBoxesOptions options;
    for (const auto& [key, value] : settingsOf(spelled))
        if (!setPassSetting(options, key, value)) throw std::invalid_argument("no FaceBoxes setting called " + key);
    return options;
}

real::TinyFaceOptions tinyFaceOptions(const std::string& spelled) {
    real::TinyFaceOptions options;
    for (const auto& [key, value] : settingsOf(spelled)) {
        if (setPassSetting(options, key, value)) continue;
        // The tiny face detector takes the shared settings plus "scale".
        if (key != "scale") throw std::invalid_argument("no tiny face detector setting called " + key);
        options.boxScale = std::stof(value);
    }
    return options;
}

}  // namespace

const std::vector<Candidate>& candidates() {
    // A function-local static, so it is built on first use. The factors are downsampling: 2/3
    // enlarges the frame 1.5 times and 0.5 enlarges it twice.
    static const std::vector<Candidate> list = {
        {"ssd-native", "SSD on the frame as it comes, anchors regenerated for the input size",
         [](const real::WeightsDir& w, int width, int height) {
             return real::convertFaceDetector(w, width, height, real::DetectorInput::Native);
         }},
        {"ssd-512", "SSD letterboxed to its trained 512 x 512 input inside the network, trained anchors",
         [](const real::WeightsDir& w, int width, int height) {
             return real::convertFaceDetector(w, width, height, real::DetectorInput::Letterbox512);
         }},
        {"blazeface", "BlazeFace on the frame as it comes", blazeFace({real::BlazeFaceModel::Back, {1}})},
        {"blazeface-2", "BlazeFace on the frame and on the frame at half size",
         blazeFace({real::BlazeFaceModel::Back, {1, 2}})},
        {"blazeface-full", "full-range BlazeFace on the frame as it comes",
         blazeFace({real::BlazeFaceModel::FullRange, {1}})},
        {"blazeface-shipped", "BlazeFace as shipped for both ranges: two scales, calibrated for 0.8",
         blazeFace(real::shippedBlazeFace())},
        {"faceboxes", "FaceBoxes on the frame as it comes, calibrated for 0.8 (raw 0.275)",
         faceBoxes(calibratedFaceBoxes({1}, 0.275f))},
        {"faceboxes-1.5", "FaceBoxes on the frame and on the frame enlarged 1.5 times, calibrated for 0.8 (raw 0.466)",
         faceBoxes(calibratedFaceBoxes({1, 2.0f / 3.0f}, 0.466f))},
        {"faceboxes-2", "FaceBoxes on the frame enlarged twice alone, calibrated for 0.8 (raw 0.52)",
         faceBoxes(calibratedFaceBoxes({0.5f}, 0.52f))},
        {"tinyface", "face-api's tiny face detector on the frame as it comes, raw scores", tinyFace({})},
    };
    return list;
}

}  // namespace faceeval

namespace faceeval {

Candidate candidateNamed(const std::string& name) {
    const std::string variant = "blazeface:";
    // Starts-with test: rfind at position 0 can only match there. Prefixed names are checked
    // before the fixed list, and the returned name is the full spelling, e.g.
    // "faceboxes:factors=1/0.5+shift=2.3".
    if (name.rfind(variant, 0) == 0)
        return {name, "BlazeFace variant", blazeFace(blazeFaceOptions(name.substr(variant.size())))};
    const std::string faceBoxesVariant = "faceboxes:";
    if (name.rfind(faceBoxesVariant, 0) == 0)
        return {name, "FaceBoxes variant", faceBoxes(faceBoxesOptions(name.substr(faceBoxesVariant.size())))};
    const std::string tinyFaceVariant = "tinyface:";
    if (name.rfind(tinyFaceVariant, 0) == 0)
        return {name, "tiny face detector variant", tinyFace(tinyFaceOptions(name.substr(tinyFaceVariant.size())))};
    const auto candidate =
        std::find_if(candidates().begin(), candidates().end(), [&](const Candidate& c) { return c.name == name; });
    if (candidate == candidates().end()) throw std::invalid_argument("no face network called " + name);
    // Returns a copy of the list entry.
    return *candidate;
}

}  // namespace faceeval
