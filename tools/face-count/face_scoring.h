#pragma once
// How the face tracks of a run compare with the labelled passages of a drawn face video:
// the tracks harbix counts (one summary each, the lines of the aggregated CSV and of the
// content reports), the ids each passage takes, the ids that two faces share or that one
// face keeps over two passages, and per passage how long its summary says it was in view.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <lumora/lm_records.h>

#include "face_labels.h"
#include "track_scoring.h"

namespace face_count {

struct PassageScore {
    int passage = 0;
    int face = 0;
    bool masked = false;
    std::chrono::milliseconds inView{0};  // from its first to its last labelled frame
    people_count::WalkerScore track;      // the ids its boxes took
    std::uint32_t mainId = 0;             // the id most of its boxes took; 0 when none did
    // The summary of the main id: none when it has none (a track under a second).
    std::optional<std::chrono::milliseconds> detectionDuration;
    std::optional<std::chrono::milliseconds> dwellDuration;
};

// Labelled boxes (those scored) and the ones a tracked face matched: the detector's recall.
struct BoxesFound {
    int labelled = 0;
    int matched = 0;
};

struct FaceCountScore {
    int faces = 0;
    std::size_t tracksCounted = 0;   // summaries: finished tracks plus those open at the end
    std::size_t tracksOnNoFace = 0;  // summaries whose id matched no labelled box
    std::size_t distinctIds = 0;     // ids in the analysed frames, counted or not
    double switchesPerPassage = 0.0;
    int identitySwaps = 0;   // ids that matched boxes of two faces or more
    int joinedPassages = 0;  // ids that matched two passages (or more) of one face
    // Summarised ids belong to the passage most of their boxes are of: passages with none
    // are not counted, passages with two or more are counted more than once.
    int uncounted = 0;
    int split = 0;
    BoxesFound bare, masked;  // by the class of the face
    int longestMiss = 0;      // most frames in a row in which a passage's face was not found
    std::vector<PassageScore> passages;
};

// `facesByFrame`: the tracked faces of every analysed frame; `summaries`: the aggregator's
// finished summaries and, at the end, its open ones; `fps`: the video's frame rate.
FaceCountScore scoreFaceCount(const std::vector<FaceBox>& labels,
                              const std::map<int, std::vector<lm::Person>>& facesByFrame,
                              const std::vector<lm::AggregatedPerson>& summaries, double fps);

// (summary - time in view) over the passages with a summary, in milliseconds: its median, its
// mean and the mean of its absolute value; `dwell` takes the dwell durations, else the
// detection durations. The median is that of a passage that kept its own id.
struct DurationError {
    int passages = 0;
    double medianMs = 0.0;
    double meanMs = 0.0;
    double meanAbsoluteMs = 0.0;
};
DurationError durationError(const FaceCountScore& score, bool dwell);

}  // namespace face_count
