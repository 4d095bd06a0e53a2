/*
 * Scores a face run against the labels of a drawn face video. scoreFaceCount turns the labels into
 * passages, has people_count::scoreTracks match the tracked faces to them, and builds one
 * PassageScore per scored passage. It then adds up recall by face class, the summaries and ids,
 * and lets countOwnSummaries and countSharedIds attribute ids to passages and faces. The summaries
 * are first merged by id, and durationError later reads the per-passage durations taken from them.
 */
#include "face_scoring.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace face_count {

namespace {

// Strict `>` keeps the first id in map order on a tie, the lowest one: {5: 3, 9: 3} gives 5. An
// empty map gives 0, which scorePassage reads as no id.
std::uint32_t mostMatchedId(const people_count::WalkerScore& track) {
    std::uint32_t best = 0;
    int most = 0;
    for (const auto& [id, boxes] : track.boxesById)
        if (boxes > most) {
            most = boxes;
            best = id;
        }
    return best;
}

// Counts every id in every analysed frame, whether or not it ever matched a labelled box.
std::size_t distinctIds(const std::map<int, std::vector<lm::Person>>& facesByFrame) {
    std::set<std::uint32_t> ids;
    for (const auto& [frame, faces] : facesByFrame)
        for (const lm::Person& face : faces) ids.insert(face.id);
    return ids.size();
}

// Summaries by id: an id is summarised once, but a sum keeps a repeated one whole.
std::map<std::uint32_t, lm::AggregatedPerson> summariesById(const std::vector<lm::AggregatedPerson>& summaries) {
    std::map<std::uint32_t, lm::AggregatedPerson> byId;
    for (const lm::AggregatedPerson& s : summaries) {
        // The first summary of an id is copied whole; later ones add only their two durations, and
        // every other field keeps the first one's value.
        auto [at, added] = byId.try_emplace(s.id, s);
        if (added) continue;
        at->second.totalDetectionDuration += s.totalDetectionDuration;
        at->second.totalDwellDuration += s.totalDwellDuration;
    }
    return byId;
}

// A passage's ids, its time in view and the summary of the id most of its boxes took.
PassageScore scorePassage(const people_count::WalkerScore& track, const FaceBox& firstBox,
                          const people_count::Passage& span, double fps,
                          const std::map<std::uint32_t, lm::AggregatedPerson>& summaryById) {
    PassageScore p;
    p.passage = track.walker;
    p.face = firstBox.face;
    p.masked = firstBox.masked;
    // From first to last labelled frame: frames 10 to 40 at 30 fps give 1000 ms, and a passage
    // labelled in one frame gives 0.
    p.inView = std::chrono::milliseconds(std::lround((span.exitFrame - span.entryFrame) * 1000.0 / fps));
    p.track = track;
    p.mainId = mostMatchedId(track);
    // The durations are set only when the main id is nonzero and was summarised; otherwise they
    // stay empty and durationError leaves the passage out.
    if (const auto summary = summaryById.find(p.mainId); p.mainId != 0 && summary != summaryById.end()) {
        p.detectionDuration = summary->second.totalDetectionDuration;
        p.dwellDuration = summary->second.totalDwellDuration;
    }
    return p;
}

// The ids that matched the boxes of two faces, and those that matched two passages of one.
void countSharedIds(FaceCountScore& score) {
    std::map<std::uint32_t, std::set<int>> facesById;
    std::map<std::uint32_t, std::map<int, std::set<int>>> passagesByIdAndFace;
    for (const PassageScore& p : score.passages)
        for (const auto& [id, boxes] : p.track.boxesById) {
            facesById[id].insert(p.face);
            passagesByIdAndFace[id][p.face].insert(p.passage);
        }
    // Counts ids, not passages: an id that matched three faces adds one.
    for (const auto& [id, faces] : facesById)
        if (faces.size() > 1) ++score.identitySwaps;
    // An id adds one when any single face has two or more of its passages under that id, however
    // many such faces there are.
    for (const auto& [id, byFace] : passagesByIdAndFace)
        if (std::any_of(byFace.begin(), byFace.end(), [](const auto& face) { return face.second.size() > 1; }))
            ++score.joinedPassages;
}

// Each summarised id belongs to the passage that most of its boxes are of: a passage with
// none of its own is not counted, one with two or more is counted more than once.
void countOwnSummaries(FaceCountScore& score, const std::map<std::uint32_t, lm::AggregatedPerson>& summaryById) {
    // A tie keeps the passage that came first in score.passages, since replacing needs strictly
    // more boxes.
    std::map<std::uint32_t, std::pair<int, int>> ownerById;  // passage, boxes
    for (const PassageScore& p : score.passages)
        for (const auto& [id, boxes] : p.track.boxesById) {
            auto [at, added] = ownerById.try_emplace(id, p.passage, boxes);
            if (!added && boxes > at->second.second) at->second = {p.passage, boxes};
        }
    std::map<int, int> ownSummaries;
    // Only ids that have a summary count toward their owning passage.
    for (const auto& [id, owner] : ownerById)
        if (summaryById.count(id) > 0) ++ownSummaries[owner.first];
    for (const PassageScore& p : score.passages) {
        // operator[] gives 0 for a passage that owns no summarised id. A passage owning summarised
        // ids 4 and 7 adds one to `split`; one owning none adds one to `uncounted`.
        const int own = ownSummaries[p.passage];
        score.uncounted += own == 0 ? 1 : 0;
        score.split += own > 1 ? 1 : 0;
    }
}

}  // namespace

FaceCountScore scoreFaceCount(const std::vector<FaceBox>& labels,
                              const std::map<int, std::vector<lm::Person>>& facesByFrame,
                              const std::vector<lm::AggregatedPerson>& summaries, double fps) {
    const people_count::WalkerLabels passages = passageLabels(labels);
    const people_count::TrackScore tracks = people_count::scoreTracks(passages, facesByFrame);
    std::map<int, const FaceBox*> firstBoxOfPassage;
    // try_emplace keeps each passage's first box in label order, which supplies its face and its
    // masked class. These are pointers into `labels`, used only within this call.
    for (const FaceBox& b : labels) firstBoxOfPassage.try_emplace(b.passage, &b);
    const std::map<std::uint32_t, lm::AggregatedPerson> summaryById = summariesById(summaries);

    FaceCountScore score;
    std::set<int> faces;
    std::set<std::uint32_t> matchedIds;
    for (const people_count::WalkerScore& track : tracks.walkers) {
        const PassageScore& p = score.passages.emplace_back(scorePassage(
            track, *firstBoxOfPassage.at(track.walker), passages.passages.at(track.walker), fps, summaryById));
        faces.insert(p.face);
        // Recall is split by the masked flag of the passage's first box.
        BoxesFound& ofClass = p.masked ? score.masked : score.bare;
        ofClass.labelled += track.labelledBoxes;
        ofClass.matched += track.matchedBoxes;
        score.longestMiss = std::max(score.longestMiss, track.longestMiss);
        // Every id that matched any scored labelled box; tracksOnNoFace counts the summaries whose
        // id is not among them.
        for (const auto& [id, boxes] : track.boxesById) matchedIds.insert(id);
    }
    countOwnSummaries(score, summaryById);
    score.faces = static_cast<int>(faces.size());
    // Counted before merging by id, so an id summarised twice counts twice here, and also twice in
    // tracksOnNoFace when it matched no box.
    score.tracksCounted = summaries.size();
    score.tracksOnNoFace =
        static_cast<std::size_t>(std::count_if(summaries.begin(), summaries.end(), [&](const lm::AggregatedPerson& s) {
            return matchedIds.count(s.id) == 0;
        }));
    score.distinctIds = distinctIds(facesByFrame);
    score.switchesPerPassage = people_count::switchesPerWalker(tracks);
    countSharedIds(score);
    return score;
}

// Each difference is summary minus time in view, so it is positive when the summary is longer.
// Differences -200, 100 and 400 give a mean of 100, a mean absolute of about 233.3 and a median of
// 100; with an even count the median is the average of the two middle values.
DurationError durationError(const FaceCountScore& score, bool dwell) {
    std::vector<double> differences;
    for (const PassageScore& p : score.passages) {
        const auto& summary = dwell ? p.dwellDuration : p.detectionDuration;
        if (summary) differences.push_back(static_cast<double>((*summary - p.inView).count()));
    }
    DurationError error;
    error.passages = static_cast<int>(differences.size());
    // With no passage that has a summary, every field but `passages` (0) stays 0.
    if (differences.empty()) return error;
    for (const double difference : differences) {
        error.meanMs += difference;
        error.meanAbsoluteMs += std::abs(difference);
    }
    error.meanMs /= error.passages;
    error.meanAbsoluteMs /= error.passages;
    std::sort(differences.begin(), differences.end());
    const std::size_t middle = differences.size() / 2;
    error.medianMs =
        differences.size() % 2 == 1 ? differences[middle] : (differences[middle - 1] + differences[middle]) / 2;
    return error;
}

}  // namespace face_count
