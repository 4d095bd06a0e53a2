/*
 * Plans a synthetic video of face photographs moving over a background, then renders it frame by
 * frame with labels for each frame. drawVideo feeds a seeded Planner a run of event start times.
 * Each event adds faces and passages to one VideoPlan. A passage is a path of waypoints plus sine
 * sway settings. finish trims the passages, orders them and renumbers them. facesAt turns the plan
 * into paste specs for one frame by interpolating the waypoints and applying the sways, and
 * labelsOf derives the clipped boxes and their covered share from those same specs. writeVideo
 * runs both for every frame, paints onto a cropped, resized background, and writes the video and
 * the label file. Every random choice comes from the one Draw created from the seed, in call
 * order, so reordering the planning calls changes which value each choice gets.
 */
#include "face_video.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "draw.h"

namespace face_count {

namespace {

using faceeval::Draw;

constexpr double PI = 3.14159265358979;
// Face widths in pixels of the labelled face box; drawWidth picks between these two bounds.
constexpr double MIN_FACE_WIDTH = 50;
constexpr double MAX_FACE_WIDTH = 160;
// Half the pasted photo's width, turned, in labelled face widths: a face this far past the
// border is out of the picture.
constexpr double OUTSIDE = 0.75;

// Fractional frame count at VIDEO_FPS, e.g. 2.5 s gives 25 frames at 10 fps.
double frames(double seconds) { return seconds * VIDEO_FPS; }

// Takes the exponent of a value drawn between the two logarithms, so widths spread evenly by
// ratio: 50 to about 89 comes up about as often as 89 to 160.
double drawWidth(Draw& draw) { return std::exp(draw.uniform(std::log(MIN_FACE_WIDTH), std::log(MAX_FACE_WIDTH))); }

// Keeps the photo's aspect ratio, e.g. a 300 x 400 photo at width 90 gives height 120.
double faceHeight(const FacePlan& face, double width) { return width * face.photo.size.height / face.photo.size.width; }

// A height where the whole pasted photo stays in the picture.
double drawCentreY(Draw& draw, double height) {
    // The centre stays 0.7 of the face height plus 4 px from the top and bottom, e.g. height 120
    // gives a margin of 88 and y between 88 and 392.
    const double margin = 0.7 * height + 4;
    return draw.uniform(margin, VIDEO_SIZE.height - margin);
}

// Accumulates one VideoPlan event by event. Faces are numbered from 1 in creation order, and
// passages stay in creation order until finish sorts them. It holds a reference to the pool, so
// the pool must outlive the planner.
class Planner {
public:
    Planner(const std::vector<faceeval::Photo>& pool, std::uint32_t seed) : mDraw(seed), mPool(pool) {}

    Draw& draw() { return mDraw; }

    // Adds a face with its own photo and appearance, returning its number. The retry loop needs
    // the pool to hold more distinct paths than there are faces already planned, or it does not
    // end.
    int newFace() {
        FacePlan face;
        face.face = static_cast<int>(mPlan.faces.size()) + 1;
        // Each person a photograph of their own.
        do {
            face.photo = mDraw.pick(mPool);
        } while (std::any_of(mPlan.faces.begin(), mPlan.faces.end(),
                             [&](const FacePlan& f) { return f.photo.path == face.photo.path; }));
        // Gain, bias, blur and angle are fixed per face and shared by all its passages. Only about
        // a quarter of faces get any blur.
        face.gain = mDraw.uniform(0.65, 1.25);
        face.bias = mDraw.uniform(-20, 20);
        face.blurSigma = mDraw.chance(0.25) ? mDraw.uniform(0.5, 1.5) : 0.0;
        face.angle = mDraw.uniform(-8, 8);
        mPlan.faces.push_back(face);
        return face.face;
    }

    // Face numbers are 1-based; at() throws std::out_of_range for a number with no face.
    const FacePlan& face(int number) const { return mPlan.faces.at(static_cast<std::size_t>(number) - 1); }

    // The returned reference points into mPlan.passages and is invalidated by the next
    // emplace_back, so callers finish filling it before adding another passage. Sway periods are
    // in frames, e.g. a scale period of 6 to 16 frames.
    PassagePlan& newPassage(int face) {
        PassagePlan& p = mPlan.passages.emplace_back();
        p.face = face;
        p.scalePeriod = mDraw.uniform(6, 16);
        p.scalePhase = mDraw.uniform(0, 2 * PI);
        p.gainPeriod = mDraw.uniform(20, 60);
        p.gainPhase = mDraw.uniform(0, 2 * PI);
        p.anglePeriod = mDraw.uniform(15, 40);
        p.anglePhase = mDraw.uniform(0, 2 * PI);
        return p;
    }

    // From outside one side to outside the other at `speed` pixels a second, starting at
    // `start`, with a stop of `pauseSeconds` (0: none) on the way.
    void walk(int face, double start, int direction, double y, double width, double speed, double pauseSeconds) {
        // The end width and end height vary a little so the face seems to come nearer or go
        // farther while it walks.
        const double endWidth = width * mDraw.uniform(0.85, 1.2);
        // Start and end lie OUTSIDE widths beyond the border, so the face enters and leaves fully
        // out of view.
        const double fromX = direction > 0 ? -OUTSIDE * width : VIDEO_SIZE.width + OUTSIDE * width;
        const double toX = direction > 0 ? VIDEO_SIZE.width + OUTSIDE * endWidth : -OUTSIDE * endWidth;
        const double endY = std::clamp(y + mDraw.uniform(-30, 30), 0.7 * faceHeight(this->face(face), endWidth) + 4,
                                       VIDEO_SIZE.height - 0.7 * faceHeight(this->face(face), endWidth) - 4);
        // Duration covers only the horizontal distance. E.g. width and end width 100 going right:
        // from -75 to 715 is 790 px, which at 100 px/s takes 79 frames.
        const double walking = frames(std::abs(toX - fromX) / speed);
        PassagePlan& p = newPassage(face);
        p.path.push_back({start, {fromX, y}, width});
        double share = 0;  // of the way walked before the stop
        if (pauseSeconds > 0) {
            share = mDraw.uniform(0.3, 0.7);
            // The stop lies at `share` of the straight line between start and end, and is reached
            // at the same share of the walking time.
            const cv::Point2d stop(fromX + (toX - fromX) * share, y + (endY - y) * share);
            const double stopWidth = width + (endWidth - width) * share;
            const double arrive = start + walking * share;
            p.path.push_back({arrive, stop, stopWidth});
            // Standing still: after the pause the face has shifted a few pixels and its size
            // changed by up to 5%.
            p.path.push_back({arrive + frames(pauseSeconds),
                              stop + cv::Point2d(mDraw.uniform(-8, 8), mDraw.uniform(-5, 5)),
                              stopWidth * mDraw.uniform(0.95, 1.05)});
        }
        // Uses the last waypoint's frame, so the same line serves both with and without a stop,
        // adding only the walking left after the stop.
        p.path.push_back({p.path.back().frame + walking * (1 - share), {toX, endY}, endWidth});
    }

    // Comes into view where it stands (turns to the window), looks for a while, then turns
    // away or walks off to a side.
    void look(int face, double start) {
        const double width = drawWidth(mDraw);
        const double height = faceHeight(this->face(face), width);
        // The face starts already in view, at least one width from each side, instead of entering
        // from a border.
        const cv::Point2d at(mDraw.uniform(width, VIDEO_SIZE.width - width), drawCentreY(mDraw, height));
        // Stays 25 to 80 frames, drifting a little in place and size.
        const double staying = frames(mDraw.uniform(2.5, 8));
        PassagePlan& p = newPassage(face);
        p.path.push_back({start, at, width});
        const cv::Point2d drift(mDraw.uniform(-20, 20), mDraw.uniform(-8, 8));
        p.path.push_back({start + staying, at + drift, width * mDraw.uniform(0.9, 1.1)});
        // Half the time it then walks off at 80 to 200 px/s, timed from its drifted x, keeping its
        // height and width. Otherwise the passage just ends where it stood.
        if (mDraw.chance(0.5)) {
            const double toX = mDraw.chance(0.5) ? -OUTSIDE * width : VIDEO_SIZE.width + OUTSIDE * width;
            const double speed = mDraw.uniform(80, 200);
            p.path.push_back({start + staying + frames(std::abs(toX - p.path.back().centre.x) / speed),
                              {toX, p.path.back().centre.y},
                              p.path.back().width});
        }
    }

    // Two faces that walk in from opposite sides and pass each other at about the same height.
    void cross(double start) {
        const int a = newFace(), b = newFace();
        const double widthA = drawWidth(mDraw), widthB = drawWidth(mDraw);
        // Height is taken from the taller of the two faces so both fit at that y.
        const double y = drawCentreY(mDraw, std::max(faceHeight(face(a), widthA), faceHeight(face(b), widthB)));
        const double speedA = mDraw.uniform(70, 200), speedB = mDraw.uniform(70, 200);
        const double meetX = mDraw.uniform(0.35, 0.65) * VIDEO_SIZE.width;
        // Frames A needs from its start outside the left border to meetX, e.g. meetX 320, width
        // 100 and speed 100 px/s give (320 + 75) / 100 s = 39.5 frames. reachB does the same from
        // the right.
        const double reachA = frames((meetX + OUTSIDE * widthA) / speedA);
        const double reachB = frames((VIDEO_SIZE.width + OUTSIDE * widthB - meetX) / speedB);
        // The slower arrival sets the meeting time, so one walker starts at `start` and the other
        // starts later, and they reach meetX together. Each walk draws its own end height and
        // width, so the pass is only approximate.
        const double meet = start + std::max(reachA, reachB);
        const double offsetY = mDraw.uniform(-0.25, 0.25) * faceHeight(face(a), widthA);
        walk(a, meet - reachA, +1, y, widthA, speedA, 0);
        walk(b, meet - reachB, -1, y + offsetY, widthB, speedB, 0);
    }

    // Two faces that walk the same way one just behind the other.
    void together(double start) {
        const int a = newFace(), b = newFace();
        const double widthA = drawWidth(mDraw);
        // B is within 20% of A's width, clamped to the allowed range.
        const double widthB = std::clamp(widthA * mDraw.uniform(0.8, 1.2), MIN_FACE_WIDTH, MAX_FACE_WIDTH);
        const double y = drawCentreY(mDraw, std::max(faceHeight(face(a), widthA), faceHeight(face(b), widthB)));
        const int direction = mDraw.chance(0.5) ? 1 : -1;
        const double speed = mDraw.uniform(60, 160);
        // Spacing between the centres: the mean width divided by faceeval::FACE_SHARE and
        // stretched by 1.05 to 1.5. At the shared speed this becomes B's delay of gap / speed
        // seconds.
        const double gap = (widthA + widthB) / 2 / faceeval::FACE_SHARE * mDraw.uniform(1.05, 1.5);
        walk(a, start, direction, y, widthA, speed, 0);
        walk(b, start + frames(gap / speed), direction, y + mDraw.uniform(-0.2, 0.2) * faceHeight(face(a), widthA),
             widthB, speed, 0);
    }

    double lastFrameOf(int face) const {
        // Stays -1 for a face with no passage.
        double last = -1;
        for (const PassagePlan& p : mPlan.passages)
            if (p.face == face) last = std::max(last, p.path.back().frame);
        return last;
    }

    double widthOf(int face) const {
        // Searches from the back, so before finish this is the face's most recently added passage.
        // MIN_FACE_WIDTH is the fallback when none exists.
        for (auto p = mPlan.passages.rbegin(); p != mPlan.passages.rend(); ++p)
            if (p->face == face) return p->path.back().width;
        return MIN_FACE_WIDTH;
    }

    // A face seen once that left at least a second before `start`, or 0.
    int returning(double start) {
        // Only faces with exactly one passage qualify, and that passage must end more than 10
        // frames before start. 0 means none; faces start at 1, so callers can test the result as a
        // boolean.
        std::vector<int> candidates;
        for (const FacePlan& f : mPlan.faces) {
            const auto passages = std::count_if(mPlan.passages.begin(), mPlan.passages.end(),
                                                [&](const PassagePlan& p) { return p.face == f.face; });
            if (passages == 1 && lastFrameOf(f.face) < start - frames(1)) candidates.push_back(f.face);
        }
        return candidates.empty() ? 0 : mDraw.pick(candidates);
    }

    // Call once, after all events. Background, crop and JPEG quality are drawn last, so they
    // depend on how many draws the events used.
    VideoPlan finish(std::uint32_t seed, int frameCount, const std::vector<std::string>& backgrounds) {
        mPlan.seed = seed;
        mPlan.frames = frameCount;
        mPlan.background = mDraw.pick(backgrounds);
        mPlan.crop = faceeval::drawBackgroundCrop(mDraw, mPlan.background);
        mPlan.jpegQuality = mDraw.integer(50, 90);
        // Passages numbered in order of entry; none runs past the end of the video.
        auto& passages = mPlan.passages;
        // Removes whole passages whose last waypoint is at or past the final frame, even those
        // that started in view. A returning face whose second passage is cut keeps its first.
        passages.erase(std::remove_if(passages.begin(), passages.end(),
                                      [&](const PassagePlan& p) { return p.path.back().frame >= frameCount; }),
                       passages.end());
        // Ordered by entry frame; the stable sort keeps creation order for ties.
        std::stable_sort(passages.begin(), passages.end(),
                         [](const PassagePlan& a, const PassagePlan& b) { return a.path[0].frame < b.path[0].frame; });
        for (std::size_t i = 0; i < passages.size(); ++i) passages[i].passage = static_cast<int>(i) + 1;
        // Runs after passage numbering; it changes only face numbers.
        dropFacesNeverShown();
        return mPlan;
    }

private:
    // Faces numbered from 1 in order of drawing, those left without a passage taken out.
    void dropFacesNeverShown() {
        std::map<int, int> renumbered;
        std::vector<FacePlan> shown;
        for (const FacePlan& f : mPlan.faces) {
            const bool passes = std::any_of(mPlan.passages.begin(), mPlan.passages.end(),
                                            [&](const PassagePlan& p) { return p.face == f.face; });
            if (!passes) continue;
            renumbered[f.face] = static_cast<int>(shown.size()) + 1;
            shown.push_back(f);
            shown.back().face = renumbered[f.face];
        }
        for (PassagePlan& p : mPlan.passages) p.face = renumbered.at(p.face);
        mPlan.faces = std::move(shown);
    }

    Draw mDraw;
    const std::vector<faceeval::Photo>& mPool;
    VideoPlan mPlan;
};

// Linear between the waypoints around the frame.
Waypoint placeAt(const PassagePlan& p, double frame) {
    // Uses the first segment whose end frame is at or after `frame`; a segment of zero length
    // gives its end point. Past the last waypoint the last one is returned as is. E.g. waypoints
    // at frame 10 (x 0) and frame 30 (x 200) give x 150 at frame 25.
    for (std::size_t k = 1; k < p.path.size(); ++k) {
        const Waypoint& a = p.path[k - 1];
        const Waypoint& b = p.path[k];
        if (frame > b.frame) continue;
        const double share = b.frame > a.frame ? (frame - a.frame) / (b.frame - a.frame) : 1.0;
        return {frame, a.centre + (b.centre - a.centre) * share, a.width + (b.width - a.width) * share};
    }
    return p.path.back();
}

// Ranges from -1 to 1 over `period` frames.
double sway(double frame, double period, double phase) { return std::sin(2 * PI * frame / period + phase); }

}  // namespace

VideoPlan drawVideo(const std::vector<faceeval::Photo>& pool, const std::vector<std::string>& backgrounds,
                    std::uint32_t seed, int seconds) {
    // Both lists are drawn from with pick, so both must be non-empty.
    if (pool.empty() || backgrounds.empty())
        throw std::invalid_argument("no photographs or no backgrounds to draw from");
    // Truncated, so the video has a whole number of frames.
    const int frameCount = static_cast<int>(frames(seconds));
    Planner planner(pool, seed);
    Draw& draw = planner.draw();
    // Events start 0 to 2 s in and then every 2 to 8 s, stopping 4 s before the end. Later events
    // whose passages run past the end are dropped by finish.
    for (double start = frames(draw.uniform(0, 2)); start < frameCount - frames(4);
         start += frames(draw.uniform(2, 8))) {
        const double event = draw.uniform(0, 1);
        // Below 0.15 a returning face is tried; when there is none, the same value falls through
        // to the crossing band, so crossings then take the whole of 0 to 0.3. The remaining events
        // split as together 12%, look 15% and a single walk 43%.
        if (event < 0.15) {
            if (const int face = planner.returning(start)) {
                // A returning face keeps its size to within 15% of where it was last seen.
                const double width =
                    std::clamp(planner.widthOf(face) * draw.uniform(0.85, 1.15), MIN_FACE_WIDTH, MAX_FACE_WIDTH);
                planner.walk(face, start, draw.chance(0.5) ? 1 : -1,
                             drawCentreY(draw, faceHeight(planner.face(face), width)), width, draw.uniform(70, 200),
                             draw.chance(0.3) ? draw.uniform(1, 4) : 0);
                continue;
            }
        }
        if (event < 0.3) {
            planner.cross(start);
        } else if (event < 0.42) {
            planner.together(start);
        } else if (event < 0.57) {
            planner.look(planner.newFace(), start);
        } else {
            const int face = planner.newFace();
            const double width = drawWidth(draw);
            planner.walk(face, start, draw.chance(0.5) ? 1 : -1,
                         drawCentreY(draw, faceHeight(planner.face(face), width)), width, draw.uniform(70, 200),
                         draw.chance(0.35) ? draw.uniform(1, 4) : 0);
        }
    }
    return planner.finish(seed, frameCount, backgrounds);
}

// Only passages whose first to last waypoint frames include `frame` are shown. plan.faces is
// indexed by face number minus 1, which finish's renumbering makes hold.
std::vector<ShownFace> facesAt(const VideoPlan& plan, int frame) {
    std::vector<ShownFace> shown;
    for (const PassagePlan& p : plan.passages) {
        if (frame < p.path.front().frame || frame > p.path.back().frame) continue;
        const FacePlan& face = plan.faces.at(static_cast<std::size_t>(p.face) - 1);
        const Waypoint at = placeAt(p, frame);
        // Size sways 3% either way; the vertical bob is 2% of the width at twice the scale
        // frequency.
        const double width = at.width * (1 + 0.03 * sway(frame, p.scalePeriod, p.scalePhase));
        const double height = faceHeight(face, width);
        const double bob = 0.02 * width * sway(frame, p.scalePeriod / 2, p.scalePhase);
        ShownFace s;
        s.face = p.face;
        s.passage = p.passage;
        s.spec.photo = face.photo.path;
        // Rect is placed around the interpolated centre, rounded to whole pixels.
        s.spec.face = cv::Rect(static_cast<int>(std::lround(at.centre.x - width / 2)),
                               static_cast<int>(std::lround(at.centre.y + bob - height / 2)),
                               static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
        // A 3 degree sway is added on top of the face's fixed angle, and gain sways 8% around the
        // face's gain.
        s.spec.angle = face.angle + 3 * sway(frame, p.anglePeriod, p.anglePhase);
        s.spec.gain = face.gain * (1 + 0.08 * sway(frame, p.gainPeriod, p.gainPhase));
        s.spec.bias = face.bias;
        s.spec.blurSigma = face.blurSigma;
        shown.push_back(s);
    }
    // Nearer faces are larger and hide the far ones.
    std::stable_sort(shown.begin(), shown.end(),
                     [](const ShownFace& a, const ShownFace& b) { return a.spec.face.width < b.spec.face.width; });
    return shown;
}

// Expects `shown` in painting order as facesAt returns it, since only the faces after each one
// count as covering it.
std::vector<FaceBox> labelsOf(const std::vector<ShownFace>& shown, int frame) {
    const cv::Rect picture(cv::Point(), VIDEO_SIZE);
    std::vector<FaceBox> labels;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const cv::Rect face = shown[i].spec.face;
        const cv::Rect box = face & picture;
        // Kept when at least half the face is in the picture: a 100 x 100 face at x -40 keeps a 60
        // px box (6000 of 10000 px); at x -60 it is dropped.
        if (2 * box.area() < face.area()) continue;
        // A pixel mask, so a pixel covered by two later faces counts once in the share.
        cv::Mat1b hidden(box.size(), 0);
        for (std::size_t j = i + 1; j < shown.size(); ++j) {
            // Covering uses the area pastedRect gives for the later face, not its labelled box.
            const cv::Rect over = faceeval::pastedRect(shown[j].spec.face) & box;
            if (!over.empty()) hidden(over - box.tl()).setTo(1);
        }
        labels.push_back({shown[i].face, shown[i].passage, frame, box, shown[i].spec.masked(),
                          static_cast<double>(cv::countNonZero(hidden)) / static_cast<double>(box.area())});
    }
    return labels;
}

void writeVideo(const VideoPlan& plan, const faceeval::Sources& sources, const std::string& videoPath,
                const std::string& labelsPath) {
    // The background is cropped and resized once and then reused for every frame.
    const cv::Mat backgroundImage = faceeval::loadBackground(plan.background, sources);
    faceeval::SceneSpec scene;
    scene.backgroundCrop = plan.crop;
    cv::Mat background;
    cv::resize(backgroundImage(faceeval::backgroundCropRect(scene, backgroundImage.size())), background, VIDEO_SIZE, 0,
               0, cv::INTER_AREA);

    // Each photo is read once by path and looked up per frame; an unreadable one stops the run
    // before any frame is written.
    std::map<std::string, cv::Mat> photos;
    for (const FacePlan& face : plan.faces) {
        photos[face.photo.path] = cv::imread(sources.photoRoot + "/" + face.photo.path, cv::IMREAD_COLOR);
        if (photos[face.photo.path].empty()) throw std::runtime_error("cannot read photo " + face.photo.path);
    }

    cv::VideoWriter writer(videoPath, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), VIDEO_FPS,
                           VIDEO_SIZE, {cv::VIDEOWRITER_PROP_QUALITY, plan.jpegQuality});
    if (!writer.isOpened()) throw std::runtime_error("cannot write " + videoPath);
    std::vector<FaceBox> labels;
    // Labels are taken from the same shown list that was painted, so boxes match the pixels.
    for (int frame = 0; frame < plan.frames; ++frame) {
        cv::Mat canvas;
        // The camera's exposure breathes a little.
        background.convertTo(canvas, -1, 1 + 0.02 * sway(frame, 97, 0));
        const std::vector<ShownFace> shown = facesAt(plan, frame);
        for (const ShownFace& face : shown) faceeval::pasteFace(canvas, face.spec, photos.at(face.spec.photo));
        writer.write(canvas);
        for (FaceBox& label : labelsOf(shown, frame)) labels.push_back(label);
    }
    // Closes the video before the labels are written.
    writer.release();

    std::string comment = fmt::format(
        "A face video drawn by lumora-face-count draw --seed {}: {} frames of {} x {} at {} fps,\n"
        "background {}, {} faces in {} passages. Faces:",
        plan.seed, plan.frames, VIDEO_SIZE.width, VIDEO_SIZE.height, VIDEO_FPS, plan.background, plan.faces.size(),
        plan.passages.size());
    for (const FacePlan& face : plan.faces) comment += fmt::format("\nface {}: {}", face.face, face.photo.path);
    writeFaceLabels(labelsPath, labels, comment);
}

}  // namespace face_count
