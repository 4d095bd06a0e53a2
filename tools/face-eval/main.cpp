// face-eval: makes the labelled face scenes and scores the face networks on them.
//
//   face-eval make   --photos DIR [--labels DIR] [--count N] [--seed S]
//   face-eval render --photos DIR [--labels DIR] --out DIR [--scenes N] [--network a] [--threshold 0.5]
//   face-eval score  --photos DIR [--labels DIR] [--part tuning|heldout|all]
//                    [--networks a,b] [--thresholds 0.8,0.5] [--ranges REGULAR,LONG] [--weights DIR]
//                    [--by-class 1]   (also the recall of masked and of bare faces alone)
//                    [--list-false 1] (every false positive, with its scene)
//                    [--photo-candidates FILE] (also, at REGULAR, the judged Debian photographs of the part)
//                    a network name ending in +faceverify has the shipped second look beside it
//   face-eval verify --photos DIR [--labels DIR] [--part tuning|heldout] [--floor 0.2] [--look 0.2] [--features mean|halves|quarters|landmarks|flag|meshmap|a+b]
//                    [--detector weighed|offset] [--penalties 1,10,100,1000] [--masked-weight 1] [--mirror 1] [--gate mask] [--hidden N]
//                    [--cache DIR] [--weights DIR] [--photo-candidates FILE] [--write-readout FILE]
//   face-eval harvest --out FILE [--floor 0.5]   (the detector's candidates on Debian's photographs)
//   face-eval sheets --photo-candidates FILE --out DIR   (numbered crops for labelling them)
//   face-eval profile --network a [--range REGULAR|LONG] [--batch 1] [--threads 1] [--quantized 0|1]
//                     [--target cpu|opencl] [--layers 1]
//
// --labels defaults to this tool's data/ folder; --weights to the source tree's
// .cache/weights (scripts/fetch-weights).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include "candidates.h"
#include "lm_facedetector.h"
#include "photo_candidates.h"
#include "profile.h"
#include "real/real_models.h"
#include "scene_set.h"
#include "scene_truth.h"
#include "scoring.h"
#include "verifier_study.h"

namespace {

using namespace faceeval;
namespace fs = std::filesystem;

// Runs one face-eval subcommand, named by argv[1], with the --key value pairs after it collected
// into a map of strings. make draws scene specifications with a seed and writes them to the labels
// folder. render and score read the scenes back, render each one and work out its truth boxes,
// then write the named candidate network into a per-process model folder and build a library
// FaceDetector for each range and threshold. score prints one Markdown table row per network,
// range and threshold, optionally split into masked and bare faces and extended with the judged
// photographs. verify, harvest, sheets and profile fill a request from the options and pass it on.
// Argument errors print the usage and exit with 2; any other exception exits with 1.
const char* const USAGE =
    "usage: face-eval make|render|score --photos DIR [--labels DIR] [--out DIR] [--count N] [--seed S]\n"
    "       [--scenes N] [--part tuning|heldout|all] [--networks a,b] [--thresholds 0.8,0.5] [--ranges REGULAR,LONG]\n"
    "       [--weights DIR] [--by-class 1] [--list-false 1] [--photo-candidates FILE]\n"
    "       face-eval verify --photos DIR [--part tuning|heldout] [--floor 0.2] [--features "
    "mean|halves|quarters|landmarks|flag|meshmap, or several joined by +]\n"
    "       face-eval harvest --out FILE [--floor 0.5]\n"
    "       face-eval sheets --photo-candidates FILE --out DIR\n"
    "       face-eval profile --network a [--range REGULAR|LONG] [--batch N] [--threads N] [--quantized 0|1] "
    "[--target cpu|opencl] [--layers 1]\n";

// Each size should share its width with one of RANGES below. score files frames under their
// scene's width, and each range looks its frames up by its own width, so frames of any other width
// are rendered but never scored.
const std::vector<cv::Size> SCENE_SIZES = {{640, 480}, {1024, 768}};

// Reads argv from index 2 on as key-value pairs, so every key must start with -- and takes the
// next argument as its value, even if that also starts with --. A key given twice keeps its later
// value. For example, 'score --part all --networks a,b' gives {part: all, networks: a,b}.
std::map<std::string, std::string> parseOptions(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key.rfind("--", 0) != 0) throw std::invalid_argument("unexpected " + key);
        options[key.substr(2)] = argv[i + 1];
    }
    return options;
}

// An empty fallback marks the option as required, so no option can default to the empty string. A
// value given on the command line is returned as is, even if it is empty.
std::string option(const std::map<std::string, std::string>& options, const std::string& key,
                   const std::string& fallback) {
    const auto it = options.find(key);
    if (it != options.end()) return it->second;
    if (fallback.empty()) throw std::invalid_argument("--" + key + " is required");
    return fallback;
}

// Splits on commas and keeps empty items between them: 'a,,b' gives a, an empty item and b. An
// empty text gives no items, and a trailing comma adds none.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) items.push_back(item);
    return items;
}

// --photos is required; the other two photograph folders are the fixed SKIMAGE_DATA and
// OPENCV_DATA.
Sources sourcesFrom(const std::map<std::string, std::string>& options) {
    return {option(options, "photos", ""), SKIMAGE_DATA, OPENCV_DATA};
}

std::string labelsDir(const std::map<std::string, std::string>& options) {
    return option(options, "labels", FACE_EVAL_DATA_DIR);
}

int make(const std::map<std::string, std::string>& options) {
    // The scene count defaults to 200 and the seed to 20. The face total printed below is summed
    // over every drawn scene's faces.
    const int count = std::stoi(option(options, "count", "200"));
    const auto seed = static_cast<std::uint32_t>(std::stoul(option(options, "seed", "20")));
    const std::vector<SceneSpec> scenes = drawScenes(sourcesFrom(options), SCENE_SIZES, count, seed);
    writeScenes(scenes, labelsDir(options));
    std::size_t faces = 0;
    for (const SceneSpec& scene : scenes) faces += scene.faces.size();
    std::printf("%zu scenes, %zu faces written to %s\n", scenes.size(), faces, labelsDir(options).c_str());
    return 0;
}

// Ties a library detection range to the scene size it is scored on. The size also sets the input
// size of the candidate network written for that range.
struct Range {
    const char* name;
    lm::Settings::Range range;
    cv::Size size;
};
const Range RANGES[] = {{"REGULAR", lm::Settings::REGULAR, {640, 480}}, {"LONG", lm::Settings::LONG, {1024, 768}}};

// A network name ending in this has the shipped second look beside it.
const std::string WITH_SECOND_LOOK = "+faceverify";

// True only when the name is longer than the suffix and ends with it. So 'ssd-native+faceverify'
// asks for the second look over 'ssd-native', while a bare '+faceverify' is treated as an ordinary
// candidate name.
bool withSecondLook(const std::string& name) {
    return name.size() > WITH_SECOND_LOOK.size() &&
           name.compare(name.size() - WITH_SECOND_LOOK.size(), WITH_SECOND_LOOK.size(), WITH_SECOND_LOOK) == 0;
}

// Writes the candidate under both detector names, so the library's stage loads it as it
// loads the shipped networks, and the second look when its name asks for it (any left by
// the candidate before is removed).
void writeCandidate(const std::string& name, const lm::models::real::WeightsDir& weights, const std::string& dir) {
    const bool secondLook = withSecondLook(name);
    const Candidate candidate =
        candidateNamed(secondLook ? name.substr(0, name.size() - WITH_SECOND_LOOK.size()) : name);
    // Both verifier files are removed first because score writes every network into the same
    // folder in turn. Without this, a network without the suffix would run with the verifier left
    // by an earlier one.
    for (const char* file : {"faceverify.xml.enc", "faceverify_quantized.xml.enc"}) fs::remove(fs::path(dir) / file);
    if (secondLook) lm::models::real::writeRealModel(weights, lm::models::real::realModel("faceverify"), dir);
    // Writes one detector file per range, detect_regular or detect_long, each built for that
    // range's own width and height, for example 640x480 for REGULAR.
    for (const Range& range : RANGES) {
        const cv::Size size = range.size;
        const lm::models::real::RealModel model{
            range.range == lm::Settings::REGULAR ? "detect_regular" : "detect_long",
            [&](const lm::models::real::WeightsDir& w) { return candidate.build(w, size.width, size.height); }};
        lm::models::real::writeRealModel(weights, model, dir);
    }
}

// The recall of masked and of bare faces alone, over the same matching of the whole scene.
struct Result {
    Tally tally;
    Tally masked;
    Tally bare;
    // Mean detection time per frame; the time spent scoring the detections is not included.
    double milliseconds = 0;
};

// A rendered scene and what it is scored against.
struct ScoredFrame {
    cv::Mat image;
    // Points into the scenes read by the caller, which must stay alive while the frame is scored.
    // It is used only to name the scene when a false positive is listed.
    const SceneSpec* scene;
    SceneTruth truth;
};

// Takes the vector by value, so the caller's masked flags stay as they are. The copy's flags are
// inverted, which turns a per-face masked flag into a per-face bare flag.
std::vector<bool> negated(std::vector<bool> values) {
    values.flip();
    return values;
}

// With `listFalse`, every false positive is printed with its scene, for viewing.
Result scoreRange(lm::FaceDetector& detector, const std::vector<ScoredFrame>& frames, bool listFalse = false) {
    Result result;
    double total = 0;
    for (const ScoredFrame& frame : frames) {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<lm::Person> people = detector.detect(frame.image);
        // Only the detect call is timed, not the conversion or scoring of its result.
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::vector<Detection> detections;
        for (const lm::Person& person : people) detections.push_back({person.boundingBox, person.detectionConfidence});
        const SceneTruth& truth = frame.truth;
        // Each frame is matched once, and that one score feeds all three tallies. The masked and
        // bare tallies are given complementary per-face flags.
        const SceneScore score = scoreScene(truth.faces, detections, truth.ignored);
        if (listFalse)
            for (const Detection& d : score.falseDetections)
                std::printf("  false face: scene %d (%s) at (%d,%d) %dx%d, %.3f\n", frame.scene->id,
                            frame.scene->background.c_str(), d.box.x, d.box.y, d.box.width, d.box.height, d.confidence);
        result.tally.add(truth.faces, score);
        result.masked.add(truth.faces, score, truth.masked);
        result.bare.add(truth.faces, score, negated(truth.masked));
    }
    // The mean is per frame; with no frames it is 0 instead of a division by zero.
    result.milliseconds = frames.empty() ? 0 : total / frames.size();
    return result;
}

using PhotosByImage = std::map<std::string, std::vector<PhotoCandidate>>;

// An empty path yields an empty map, which score takes to mean no photographs. Grouping by image
// lets each photograph be loaded and detected once, however many candidates it has. With part
// 'all' every candidate is kept; otherwise only those whose image hashes to the named part are
// kept.
PhotosByImage photosOfPart(const std::string& path, const std::string& part) {
    PhotosByImage byImage;
    if (path.empty()) return byImage;
    for (const PhotoCandidate& candidate : readPhotoCandidates(path))
        if (part == "all" || part == partName(photoPart(candidate.image)))
            byImage[candidate.image].push_back(candidate);
    return byImage;
}

// Detects at whatever threshold the detector was built with and keeps only the boxes, dropping
// their confidence, before matching them against that image's judged candidates.
PhotoTally scorePhotos(lm::FaceDetector& detector, const PhotosByImage& photos) {
    PhotoTally tally;
    for (const auto& [image, candidates] : photos) {
        std::vector<cv::Rect> boxes;
        for (const lm::Person& person : detector.detect(loadPhoto(image))) boxes.push_back(person.boundingBox);
        tally.add(boxes, candidates);
    }
    return tally;
}

LabelExceptions labelExceptions() {
    // These files are always read from the tool's own data folder, even when --labels points
    // elsewhere.
    const std::string data = FACE_EVAL_DATA_DIR;
    return readLabelExceptions(data + "/not-single-tight-faces.csv", data + "/vtest-heads.csv");
}

// The folder is named after the process id, so runs in parallel do not overwrite each other's
// networks. It is removed when the object goes out of scope, including when an exception unwinds
// past it.
struct ModelDir {
    fs::path path = fs::temp_directory_path() / ("face-eval-" + std::to_string(::getpid()));
    ModelDir() { fs::create_directories(path); }
    ~ModelDir() { fs::remove_all(path); }
};

// Points the detector's settings at modelDir, which writeCandidate fills in render and score
// before this is called. The range and threshold reach the detector in the same settings, through
// onSettingsUpdate.
std::unique_ptr<lm::FaceDetector> detectorFor(const std::string& modelDir, const Range& range, float threshold) {
    lm::Settings settings;
    settings.neuralNetworksPath = modelDir;
    settings.detectionRange = range.range;
    settings.faceConfidenceThreshold = threshold;
    auto detector = std::make_unique<lm::FaceDetector>();
    detector->onSettingsUpdate(settings);
    return detector;
}

// The scenes with their labels in green, the regions left out of the scoring in yellow and,
// given --network, its detections at --threshold in red with their confidence.
int render(const std::map<std::string, std::string>& options) {
    const Sources sources = sourcesFrom(options);
    const std::string out = option(options, "out", "");
    fs::create_directories(out);
    const std::vector<SceneSpec> scenes = readScenes(labelsDir(options));
    const LabelExceptions exceptions = labelExceptions();
    const cv::Size vtestSize = vtestFrameSize(sources);
    // --scenes caps how many scenes are drawn and defaults to all of them.
    const auto limit = static_cast<std::size_t>(std::stoul(option(options, "scenes", std::to_string(scenes.size()))));
    const std::string network = option(options, "network", "-");
    const ModelDir modelDir;
    // Keyed by input width, which is how a rendered image finds the detector for its range below.
    std::map<int, std::unique_ptr<lm::FaceDetector>> detectors;
    if (network != "-") {
        writeCandidate(network, {option(options, "weights", FACE_EVAL_WEIGHTS_DIR)}, modelDir.path.string());
        for (const Range& range : RANGES)
            detectors[range.size.width] =
                detectorFor(modelDir.path.string(), range, std::stof(option(options, "threshold", "0.5")));
    }
    for (std::size_t i = 0; i < scenes.size() && i < limit; ++i) {
        cv::Mat image = renderScene(scenes[i], sources);
        std::vector<lm::Person> people;
        // An image whose width matches no range, or any image when no --network is given, is drawn
        // with labels only.
        if (detectors.count(image.cols)) people = detectors[image.cols]->detect(image);
        const SceneTruth truth = sceneTruth(scenes[i], exceptions, vtestSize);
        // Colours are in OpenCV's blue-green-red order: green for truth faces, yellow for ignored
        // regions and red for detections.
        for (const cv::Rect& face : truth.faces) cv::rectangle(image, face, {0, 255, 0}, 1);
        for (const cv::Rect& region : truth.ignored) cv::rectangle(image, region, {0, 255, 255}, 1);
        for (const lm::Person& person : people) {
            cv::rectangle(image, person.boundingBox, {0, 0, 255}, 1);
            cv::putText(image, cv::format("%.2f", person.detectionConfidence), person.boundingBox.tl(),
                        cv::FONT_HERSHEY_PLAIN, 0.8, {0, 0, 255});
        }
        // Files are named by scene id, so rendering the same scenes again overwrites the earlier
        // images.
        cv::imwrite(out + "/scene_" + std::to_string(scenes[i].id) + ".png", image);
    }
    return 0;
}

void printHeader() {
    // Prints three fixed columns, one recall column per band, then FP/frame and ms/frame. A
    // separator with the same number of columns follows, which Markdown needs to read the lines as
    // a table.
    std::printf("| network | range | threshold |");
    for (const Band& band : BANDS) std::printf(" recall %s |", band.name);
    std::printf(" FP/frame | ms/frame |\n|---|---|---|");
    for (std::size_t b = 0; b < BANDS.size(); ++b) std::printf("---|");
    std::printf("---|---|\n");
}

int score(const std::map<std::string, std::string>& options) {
    const Sources sources = sourcesFrom(options);
    // The part defaults to tuning; scenes of the other part are skipped before rendering.
    const std::string part = option(options, "part", "tuning");
    const std::vector<std::string> names = splitList(option(options, "networks", "ssd-native"));
    const std::vector<std::string> thresholds = splitList(option(options, "thresholds", "0.8,0.5"));
    const std::vector<std::string> ranges = splitList(option(options, "ranges", "REGULAR,LONG"));
    const lm::models::real::WeightsDir weights{option(options, "weights", FACE_EVAL_WEIGHTS_DIR)};
    const bool byClass = option(options, "by-class", "0") == "1";
    const bool listFalse = option(options, "list-false", "0") == "1";
    const PhotosByImage photos =
        photosOfPart(options.count("photo-candidates") ? options.at("photo-candidates") : "", part);

    // Frames are rendered once, here, and reused for every network and threshold. They are keyed
    // by width as text to match the range lookup below.
    std::map<std::string, std::vector<ScoredFrame>> framesBySize;
    const std::vector<SceneSpec> scenes = readScenes(labelsDir(options));
    const LabelExceptions exceptions = labelExceptions();
    const cv::Size vtestSize = vtestFrameSize(sources);
    int faces = 0;
    for (const SceneSpec& scene : scenes) {
        if (part != "all" && part != partName(scene.part)) continue;
        ScoredFrame frame{renderScene(scene, sources), &scene, sceneTruth(scene, exceptions, vtestSize)};
        faces += static_cast<int>(frame.truth.faces.size());
        framesBySize[std::to_string(scene.size.width)].push_back(std::move(frame));
    }
    std::printf("part %s: %d faces\n", part.c_str(), faces);

    const ModelDir modelDir;
    printHeader();
    for (const std::string& name : names) {
        writeCandidate(name, weights, modelDir.path.string());
        for (const Range& range : RANGES) {
            // A range not named in --ranges is skipped, and a name in --ranges that matches no
            // range is ignored without an error.
            if (std::find(ranges.begin(), ranges.end(), range.name) == ranges.end()) continue;
            // operator[] leaves an empty frame list when no scene has this width, so the row
            // scores no frames and reports 0 ms.
            const auto& frames = framesBySize[std::to_string(range.size.width)];
            for (const std::string& threshold : thresholds) {
                // A fresh detector is built for each threshold, since the threshold is fixed when
                // its settings are applied.
                const auto detector = detectorFor(modelDir.path.string(), range, std::stof(threshold));
                const Result result = scoreRange(*detector, frames, listFalse);
                std::printf("| %s | %s | %s |", name.c_str(), range.name, threshold.c_str());
                for (std::size_t b = 0; b < BANDS.size(); ++b)
                    std::printf(" %.3f (%d) |", result.tally.recall(b), result.tally.faces(b));
                std::printf(" %.3f | %.1f |\n", result.tally.falsePositivesPerFrame(), result.milliseconds);
                // The masked and bare rows repeat only the recall columns and leave FP/frame and
                // ms/frame blank, since a false positive belongs to no face class.
                if (byClass)
                    for (const auto& [label, tally] :
                         {std::pair{"masked faces", &result.masked}, std::pair{"bare faces", &result.bare}}) {
                        std::printf("| %s, %s | %s | %s |", name.c_str(), label, range.name, threshold.c_str());
                        for (std::size_t b = 0; b < BANDS.size(); ++b)
                            std::printf(" %.3f (%d) |", tally->recall(b), tally->faces(b));
                        std::printf(" | |\n");
                    }
                // Photographs are scored only at REGULAR, with the same detector and threshold as
                // the row above them.
                if (!photos.empty() && range.range == lm::Settings::REGULAR) {
                    const PhotoTally p = scorePhotos(*detector, photos);
                    std::printf(
                        "| %s, %zu photographs | %s | %s | faces found %d of %d, false faces %d, unjudged boxes %d |\n",
                        name.c_str(), photos.size(), range.name, threshold.c_str(), p.found, p.faces, p.falseFaces,
                        p.unjudged);
                }
                // Flushed after each threshold so that rows appear as each one finishes during a
                // long run.
                std::fflush(stdout);
            }
        }
    }
    return 0;
}

int verify(const std::map<std::string, std::string>& options) {
    VerifierStudy study;
    study.sources = sourcesFrom(options);
    study.labelsDir = labelsDir(options);
    study.weights = {option(options, "weights", FACE_EVAL_WEIGHTS_DIR)};
    study.part = option(options, "part", "tuning");
    // Unlike score, verify accepts no 'all' part.
    if (study.part != "tuning" && study.part != "heldout") throw std::invalid_argument("--part tuning|heldout");
    study.candidateFloor = std::stof(option(options, "floor", "0.2"));
    // The second-look floor never falls below the candidate floor. With --floor 0.2 and --look 0.1
    // it is 0.2, and with no --look it equals the floor.
    study.secondLook = std::max(study.candidateFloor, std::stof(option(options, "look", "0")));
    study.maskedWeight = std::stod(option(options, "masked-weight", "1"));
    study.hiddenUnits = std::stoi(option(options, "hidden", "0"));
    study.mirror = option(options, "mirror", "0") == "1";
    study.maskGate = option(options, "gate", "none") == "mask";
    study.features = option(options, "features", "halves");
    study.detectorOffset = option(options, "detector", "weighed") == "offset";
    // Penalties are replaced only when given; otherwise the study keeps its own list.
    if (options.count("penalties")) {
        study.penalties.clear();
        for (const std::string& penalty : splitList(options.at("penalties")))
            study.penalties.push_back(std::stod(penalty));
    }
    // Each optional path is set only when given, which leaves the study's own value in place
    // otherwise.
    if (options.count("cache")) study.cacheDir = options.at("cache");
    if (options.count("photo-candidates")) study.photoCandidates = options.at("photo-candidates");
    if (options.count("extra-labels")) study.extraLabelsDir = options.at("extra-labels");
    if (options.count("write-readout")) study.readoutSource = options.at("write-readout");
    studyVerifier(study, stdout);
    return 0;
}

int harvest(const std::map<std::string, std::string>& options) {
    VerifierStudy study;
    study.weights = {option(options, "weights", FACE_EVAL_WEIGHTS_DIR)};
    // The floor defaults to 0.5, higher than verify's 0.2; --out is required.
    study.candidateFloor = std::stof(option(options, "floor", "0.5"));
    harvestPhotoCandidates(study, option(options, "out", ""), stdout);
    return 0;
}

int sheets(const std::map<std::string, std::string>& options) {
    // Both --photo-candidates and --out are required.
    writeLabelSheets(readPhotoCandidates(option(options, "photo-candidates", "")), option(options, "out", ""));
    return 0;
}

int profile(const std::map<std::string, std::string>& options) {
    ProfileRequest request;
    // Any range other than LONG gives the 640x480 REGULAR size, matching RANGES.
    const bool isLong = option(options, "range", "REGULAR") == "LONG";
    request.width = isLong ? 1024 : 640;
    request.height = isLong ? 768 : 480;
    request.threads = std::stoi(option(options, "threads", "1"));
    request.batch = std::stoi(option(options, "batch", "1"));
    request.quantized = option(options, "quantized", "0") == "1";
    request.openCl = option(options, "target", "cpu") == "opencl";
    request.everyLayer = option(options, "layers", "0") == "1";
    // --network is required.
    printProfile(profiledNetwork(option(options, "network", "")), {option(options, "weights", FACE_EVAL_WEIGHTS_DIR)},
                 request);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // With no command there are no options to read, so this is reported as a usage error.
        if (argc < 2) throw std::invalid_argument("no command");
        const std::string command = argv[1];
        // Options are parsed before the command is checked, so a malformed option is reported even
        // for an unknown command.
        const auto options = parseOptions(argc, argv);
        if (command == "make") return make(options);
        if (command == "render") return render(options);
        if (command == "score") return score(options);
        if (command == "profile") return profile(options);
        if (command == "verify") return verify(options);
        if (command == "harvest") return harvest(options);
        if (command == "sheets") return sheets(options);
        throw std::invalid_argument("unknown command " + command);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "face-eval: %s\n%s", e.what(), USAGE);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "face-eval: %s\n", e.what());
        return 1;
    }
}
