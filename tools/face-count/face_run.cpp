#include "face_run.h"

#include <chrono>

#include <lumora/lm_aggregator.h>

#include "people_count.h"

namespace face_count {

FaceRun countFaces(lm::Lumora& lumora, cv::VideoCapture& video, double fps, lm::TimePoint start) {
    lm::Aggregator aggregator;
    FaceRun run;
    std::chrono::steady_clock::duration analysing{};
    cv::Mat frame;
    int index = 0;
    for (; video.read(frame); ++index) {
        const lm::TimePoint frameTime = people_count::frameTimeOf(start, static_cast<std::size_t>(index), fps);
        const auto before = std::chrono::steady_clock::now();
        std::vector<lm::Person> faces = lumora.analyze(frame, frameTime);
        analysing += std::chrono::steady_clock::now() - before;
        // Every frame, an empty one too: that is what lets the last faces' tracks finish.
        aggregator.newDetections(faces, frameTime);
        for (lm::AggregatedPerson& finished : aggregator.getFinalizedAggregations(true))
            run.summaries.push_back(std::move(finished));
        run.facesByFrame[index] = std::move(faces);
    }
    // As harbix at the end of a file: the tracks still open are written too.
    for (lm::AggregatedPerson& open : aggregator.getAllAggregations()) run.summaries.push_back(std::move(open));
    if (index > 0) run.msPerFrame = std::chrono::duration<double, std::milli>(analysing).count() / index;
    return run;
}

}  // namespace face_count
