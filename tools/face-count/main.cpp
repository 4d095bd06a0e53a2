// lumora-face-count: draws a labelled face video and counts its faces as harbix does.
//
//   lumora-face-count draw --photos DIR --seed N --out PREFIX [--seconds S]
//   lumora-face-count run --models DIR --video FILE --labels FILE [--threads N]
//                         [--face-fps dynamic|30|10|5] [--range regular|long] [--tracks FILE]
//
// `draw` writes PREFIX.avi (Motion JPEG, 640 x 480, 10 fps) and PREFIX.csv (the labels).
// `run` analyses every frame of the video on the file's clock, as harbix's engine does with
// processAllFrames, feeds a face aggregator as the data manager does, and prints the face
// tracks counted against the labelled passages, the ids each passage takes and the duration
// each passage's summary gives against the time the face was in view.
// --tracks writes every tracked face as `frame,id,x,y,w,h`.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/videoio.hpp>

#include <lumora/lm_lumora.h>

#include "face_labels.h"
#include "face_run.h"
#include "face_scoring.h"
#include "face_video.h"
#include "options.h"
#include "people_count.h"
#include "scene_truth.h"

namespace {

using people_count::valueOr;

// Thrown as the message of std::invalid_argument, which main prints.
const char* const USAGE =
    "usage: lumora-face-count draw --photos DIR --seed N --out PREFIX [--seconds S]\n"
    "       lumora-face-count run --models DIR --video FILE --labels FILE [--threads N]\n"
    "                             [--face-fps dynamic|30|10|5] [--range regular|long] [--tracks FILE]";

// Face-eval's held-out photographs, but for those that are not one tight face.
std::vector<faceeval::Photo> heldOutFaces(const std::string& photoRoot) {
    // FACE_EVAL_DATA_DIR is joined with string literals, so it must expand to a string literal.
    // Only notSingleTightFaces is used here, matched on photo path.
    const faceeval::LabelExceptions exceptions = faceeval::readLabelExceptions(
        FACE_EVAL_DATA_DIR "/not-single-tight-faces.csv", FACE_EVAL_DATA_DIR "/vtest-heads.csv");
    std::vector<faceeval::Photo> pool;
    for (faceeval::Photo& photo : faceeval::photoPool(photoRoot, faceeval::Part::HeldOut))
        if (exceptions.notSingleTightFaces.count(photo.path) == 0) pool.push_back(std::move(photo));
    return pool;
}

// argv is shifted so that argv[0] is the subcommand. A missing required option throws with the
// usage text.
int draw(int argc, char** argv) {
    const auto args = people_count::parseOptions(argc, argv, {"--photos", "--seed", "--out", "--seconds"});
    const std::string photos = valueOr(args, "--photos");
    const std::string out = valueOr(args, "--out");
    if (photos.empty() || out.empty() || valueOr(args, "--seed").empty()) throw std::invalid_argument(USAGE);
    // std::stoul and std::stoi throw on text that is not a number, and main reports that.
    const auto seed = static_cast<std::uint32_t>(std::stoul(valueOr(args, "--seed")));
    const int seconds = std::stoi(valueOr(args, "--seconds", "150"));
    // Below 10 s there is little room for events, since events stop 4 s before the end.
    if (seconds < 10) throw std::invalid_argument("--seconds takes 10 or more");

    // Photos come from the given directory; the backgrounds come from the two stock image sets.
    const faceeval::Sources sources{photos, faceeval::SKIMAGE_DATA, faceeval::OPENCV_DATA};
    const face_count::VideoPlan plan =
        face_count::drawVideo(heldOutFaces(photos), faceeval::backgroundNames(), seed, seconds);
    face_count::writeVideo(plan, sources, out + ".avi", out + ".csv");
    fmt::print("{}.avi: {} frames on {}, {} faces in {} passages; labels in {}.csv\n", out, plan.frames,
               plan.background, plan.faces.size(), plan.passages.size(), out);
    return EXIT_SUCCESS;
}

struct RunOptions {
    std::string models, video, labels, tracks;
    int threads = 0;
    lm::Settings::TrackerFps faceFps = lm::Settings::DYNAMIC;
    lm::Settings::Range range = lm::Settings::REGULAR;
};

// --range is checked before the required options, so a bad range is reported even when those are
// missing.
RunOptions parseRun(int argc, char** argv) {
    const auto args = people_count::parseOptions(
        argc, argv, {"--models", "--video", "--labels", "--threads", "--face-fps", "--range", "--tracks"});
    RunOptions o;
    o.models = valueOr(args, "--models");
    o.video = valueOr(args, "--video");
    o.labels = valueOr(args, "--labels");
    o.tracks = valueOr(args, "--tracks");
    o.threads = std::stoi(valueOr(args, "--threads", "0"));
    // rateClass turns the spelled rate into the tracker setting, and is given the option name for
    // its messages.
    o.faceFps = people_count::rateClass(valueOr(args, "--face-fps", "dynamic"), "--face-fps");
    const std::string range = valueOr(args, "--range", "regular");
    if (range != "regular" && range != "long") throw std::invalid_argument("--range takes regular or long");
    o.range = range == "long" ? lm::Settings::LONG : lm::Settings::REGULAR;
    if (o.models.empty() || o.video.empty() || o.labels.empty()) throw std::invalid_argument(USAGE);
    return o;
}

// One line per tracked face per analysed frame. The stream state is checked once after all writes,
// which also catches a file that could not be opened.
void writeTracks(const std::string& path, const face_count::FaceRun& run) {
    std::ofstream out(path);
    for (const auto& [frame, faces] : run.facesByFrame)
        for (const lm::Person& face : faces)
            out << fmt::format("{},{},{},{},{},{}\n", frame, face.id, face.boundingBox.x, face.boundingBox.y,
                               face.boundingBox.width, face.boundingBox.height);
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Milliseconds to seconds with one decimal, e.g. 12345 ms gives "12.3".
std::string seconds(std::chrono::milliseconds duration) { return fmt::format("{:.1f}", duration.count() / 1000.0); }

void report(const face_count::FaceCountScore& score, const face_count::FaceRun& run) {
    fmt::print("frames analysed: {}\n", run.facesByFrame.size());
    fmt::print("analyze: {:.1f} ms per frame\n", run.msPerFrame);
    // A passage with no detection duration prints "no summary" in place of both durations.
    for (const face_count::PassageScore& p : score.passages) {
        const std::string summary =
            p.detectionDuration
                ? fmt::format("{} s (dwell {} s)", seconds(*p.detectionDuration), seconds(*p.dwellDuration))
                : std::string("no summary");
        fmt::print(
            "passage {} (face {}{}): in view {} s, {} of {} boxes matched (longest miss {}), {} id switches, ids {}; "
            "id {}: {}\n",
            p.passage, p.face, p.masked ? ", masked" : "", seconds(p.inView), p.track.matchedBoxes,
            p.track.labelledBoxes, p.track.longestMiss, p.track.idSwitches, fmt::join(p.track.ids, " "), p.mainId,
            summary);
    }
    fmt::print("boxes found: {} of {} bare, {} of {} masked; longest miss {} frames\n", score.bare.matched,
               score.bare.labelled, score.masked.matched, score.masked.labelled, score.longestMiss);
    fmt::print("labelled passages: {} (of {} faces)\n", score.passages.size(), score.faces);
    fmt::print("face tracks counted: {} ({} on no labelled face)\n", score.tracksCounted, score.tracksOnNoFace);
    fmt::print("distinct ids: {}\n", score.distinctIds);
    fmt::print("id switches per labelled passage: {:.2f}\n", score.switchesPerPassage);
    fmt::print("identity swaps (ids on two faces): {}\n", score.identitySwaps);
    fmt::print("ids over two passages of one face: {}\n", score.joinedPassages);
    fmt::print("passages with no summary of their own: {}; passages with two or more: {}\n", score.uncounted,
               score.split);
    // The same error figures, first against the time in view and then against the dwell duration.
    for (const bool dwell : {false, true}) {
        const face_count::DurationError error = face_count::durationError(score, dwell);
        fmt::print(
            "{} error per passage ({} with a summary): median {:+.2f} s, mean {:+.2f} s, mean absolute {:.2f} s\n",
            dwell ? "dwell duration" : "duration in view", error.passages, error.medianMs / 1000.0,
            error.meanMs / 1000.0, error.meanAbsoluteMs / 1000.0);
    }
}

int run(int argc, char** argv) {
    const RunOptions o = parseRun(argc, argv);
    const std::vector<face_count::FaceBox> labels = face_count::readFaceLabels(o.labels);
    cv::VideoCapture video(o.video);
    if (!video.isOpened()) throw std::runtime_error("cannot open " + o.video);
    // The video's own rate is passed to both counting and scoring, so label frames and run times
    // use one clock.
    const double fps = people_count::videoFps(video);

    lm::Settings settings;
    settings.neuralNetworksPath = o.models;
    settings.logLevel = lm::Settings::WARN;
    settings.numThreads = o.threads;
    settings.faceTrackFps = o.faceFps;
    settings.detectionRange = o.range;
    lm::Lumora lumora(settings);
    // The current time serves as the start of the run's clock.
    const face_count::FaceRun result = face_count::countFaces(lumora, video, fps, std::chrono::system_clock::now());
    if (!o.tracks.empty()) writeTracks(o.tracks, result);
    // Tracks are written before scoring, so they are kept even if the report fails.
    report(face_count::scoreFaceCount(labels, result.facesByFrame, result.summaries, fps), result);
    return EXIT_SUCCESS;
}

}  // namespace

// The first argument picks the subcommand. Any exception, including the usage text, goes to stderr
// with a failure exit code.
int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "draw") return draw(argc - 1, argv + 1);
        if (command == "run") return run(argc - 1, argv + 1);
        throw std::invalid_argument(USAGE);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return EXIT_FAILURE;
    }
}
