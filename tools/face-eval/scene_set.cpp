/*
 * Draws, renders and stores synthetic scenes made of face photographs pasted onto face-free
 * backgrounds. drawScenes chooses each scene's background, crop, JPEG quality and faces from one
 * seeded Draw. It splits both scenes and photographs into tuning and held-out parts, and held-out
 * scenes take faces only from held-out photographs. A SceneSpec only describes a scene:
 * renderScene rebuilds the image from it and the source folders, so writeScenes and readScenes
 * store only the specs, in two CSV files. Each face is drawn in size, rotation, gain, bias and
 * blur, and feathered into the scene; pastedRect derives the pasted photo's rectangle from the
 * labelled face box.
 */
#include "scene_set.h"

#include "draw.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace faceeval {
namespace {

// Sample images with no person in them (a face there would count as a false positive),
// some with faces of animals or face-like textures on purpose.
const char* const SKIMAGE_BACKGROUNDS[] = {"coffee.png", "chelsea.png", "rocket.jpg", "motorcycle_left.png",
                                           "brick.png",  "grass.png",   "gravel.png", "coins.png",
                                           "page.png",   "text.png",    "horse.png",  "hubble_deep_field.jpg",
                                           "retina.jpg", "ihc.png",     "color.png",  "logo.png"};
const char* const OPENCV_BACKGROUNDS[] = {
    "fruits.jpg",       "home.jpg",         "baboon.jpg",       "building.jpg",
    "board.jpg",        "stuff.jpg",        "aero1.jpg",        "aero3.jpg",
    "HappyFish.jpg",    "graf1.png",        "leuvenA.jpg",      "orange.jpg",
    "apple.jpg",        "starry_night.jpg", "sudoku.png",       "rubberwhale1.png",
    "squirrel_cls.jpg", "butterfly.jpg",    "blox.jpg",         "box_in_scene.png",
    "left01.jpg",       "smarties.png",     "ela_original.jpg", "licenseplate_motion.jpg",
    "pic1.png",         "right01.jpg"};
// vtest.avi: people walking, their faces far below the smallest labelled width.
constexpr int VTEST_FRAMES[] = {0, 120, 240, 360, 480, 600, 720};
// A background of the form "vtest.avi@<frame>" names a frame of the video rather than an image
// file; vtestFrame parses the number back.
const std::string VTEST = "vtest.avi@";

constexpr int MIN_FACE_WIDTH = 20;
constexpr int MAX_FACE_WIDTH = 200;
constexpr int MAX_FACES = 8;
// Position i goes to the held-out part when i % 4 == 3 (indices 3, 7, 11 and so on), both for
// photographs and for scenes.
constexpr int EVERY_NTH_HELD_OUT = 4;

// The tight single-face crops of the photo set. Past these indices each class holds
// wider photographs (head and shoulders, several people) whose face box is not the crop;
// the larger and the elongated images are wider shots too.
constexpr int LAST_TIGHT_INDEX_WITH_MASK = 1214;
constexpr int LAST_TIGHT_INDEX_WITHOUT_MASK = 1239;

bool isTightCrop(const cv::Size& size) {
    // A crop is tight when its longer side is under 250 px and width over height lies in (0.75,
    // 1.34). For example, 200 × 180 (aspect 1.11) qualifies and 200 × 140 (1.43) does not.
    const double aspect = static_cast<double>(size.width) / size.height;
    return std::max(size.width, size.height) < 250 && aspect > 0.75 && aspect < 1.34;
}

std::vector<Photo> tightPhotos(const std::string& root) {
    std::vector<Photo> photos;
    for (const auto& [folder, lastIndex] :
         {std::pair<std::string, int>{"with_mask", LAST_TIGHT_INDEX_WITH_MASK},
          std::pair<std::string, int>{"without_mask", LAST_TIGHT_INDEX_WITHOUT_MASK}}) {
        // Probes every numbered file from 0 up to the folder's last tight index and skips
        // unreadable files and non-tight sizes. The result's order, and so the positional split,
        // therefore depends on which files exist. No photograph at all throws.
        for (int index = 0; index <= lastIndex; ++index) {
            char name[64];
            // The stored path is relative to root and names the folder twice, once as directory
            // and once as file prefix.
            std::snprintf(name, sizeof name, "%s/%s_%04d.jpg", folder.c_str(), folder.c_str(), index);
            const cv::Mat image = cv::imread(root + "/" + name);
            if (!image.empty() && isTightCrop(image.size())) photos.push_back({name, image.size()});
        }
    }
    if (photos.empty()) throw std::runtime_error("no face photographs in " + root);
    return photos;
}

}  // namespace

std::vector<Photo> photoPool(const std::string& photoRoot, Part part) {
    const std::vector<Photo> photos = tightPhotos(photoRoot);
    std::vector<Photo> pool;
    for (std::size_t i = 0; i < photos.size(); ++i)
        if ((i % EVERY_NTH_HELD_OUT == EVERY_NTH_HELD_OUT - 1) == (part == Part::HeldOut)) pool.push_back(photos[i]);
    return pool;
}

std::vector<std::string> backgroundNames() {
    std::vector<std::string> names;
    for (const char* name : SKIMAGE_BACKGROUNDS) names.push_back(std::string("skimage/") + name);
    for (const char* name : OPENCV_BACKGROUNDS) names.push_back(std::string("opencv/") + name);
    for (const int frame : VTEST_FRAMES) names.push_back(VTEST + std::to_string(frame));
    return names;
}

cv::Rect2d drawBackgroundCrop(Draw& draw, const std::string& background) {
    // The video is shown whole, so that its walkers' faces stay far below 20 px.
    if (background.rfind(VTEST, 0) == 0) return {0, 0, 1, 1};
    const double share = draw.uniform(0.55, 1.0);
    // Other backgrounds get a crop of 55% to 100% of each side, placed to stay inside. For
    // example, a share of 0.7 lets x and y range over [0, 0.3].
    return {draw.uniform(0, 1 - share), draw.uniform(0, 1 - share), share, share};
}

namespace {

// The box of the pasted photo once rotated: it must stay inside the scene and clear of the others.
cv::Rect rotatedBounds(const cv::Rect& pasted, double angle) {
    // Rotates about the pasted rectangle's centre; the bounding box of the rotated corners is what
    // fits tests.
    const cv::RotatedRect rotated(cv::Point2f(pasted.x + pasted.width / 2.0f, pasted.y + pasted.height / 2.0f),
                                  cv::Size2f(pasted.size()), static_cast<float>(angle));
    return rotated.boundingRect();
}

bool fits(const cv::Rect& bounds, const cv::Size& scene, const std::vector<cv::Rect>& taken) {
    // The bounds must lie wholly inside the scene, meaning the intersection equals the bounds, and
    // must share no pixel with any earlier face's bounds.
    if ((bounds & cv::Rect(cv::Point(), scene)) != bounds) return false;
    return std::none_of(taken.begin(), taken.end(), [&](const cv::Rect& other) { return (bounds & other).area() > 0; });
}

// A face width drawn log-uniformly, so that each doubling of size gets as many faces.
int drawFaceWidth(Draw& draw) {
    // Draws ln(width) uniformly between ln 20 and ln 200, then rounds. For example, a draw
    // halfway, ln √4000 ≈ 4.15, gives 63 px.
    return static_cast<int>(std::round(std::exp(draw.uniform(std::log(MIN_FACE_WIDTH), std::log(MAX_FACE_WIDTH)))));
}

std::vector<FaceSpec> drawFaces(Draw& draw, const cv::Size& scene, const std::vector<Photo>& pool) {
    std::vector<FaceSpec> faces;
    std::vector<cv::Rect> taken;
    // With an 8% chance a scene gets no face and shows only background.
    const int wanted = draw.chance(0.08) ? 0 : draw.integer(1, MAX_FACES);
    // Placement is retried up to 60 × MAX_FACES times in all, so a crowded scene can end with
    // fewer faces than wanted.
    for (int attempt = 0; attempt < 60 * MAX_FACES && static_cast<int>(faces.size()) < wanted; ++attempt) {
        const Photo& photo = draw.pick(pool);
        FaceSpec face;
        face.photo = photo.path;
        const int width = drawFaceWidth(draw);
        // Height follows the photo's aspect. For example, a 180 × 200 photo at width 90 gives
        // height 100.
        const int height =
            static_cast<int>(std::round(width * static_cast<double>(photo.size.height) / photo.size.width));
        face.angle = draw.uniform(-15, 15);
        // This range keeps only the face box inside the scene; the larger rotated pasted area can
        // still fall outside, and fits then rejects it.
        cv::Point topLeft(draw.integer(0, scene.width - width), draw.integer(0, scene.height - height));
        // Some faces stand right beside one already placed, as people in a group do.
        if (!faces.empty() && draw.chance(0.4)) {
            const cv::Rect& neighbour = draw.pick(taken);
            const int gap = draw.integer(0, std::max(2, neighbour.width / 6));
            // The new face goes just right of a placed neighbour's right edge or just left of its
            // left edge. The gap is at most a sixth of the neighbour's width (with an upper limit
            // of at least 2 px), and the vertical shift is within a quarter of the new face's
            // height.
            topLeft = draw.chance(0.5)
                          ? cv::Point(neighbour.br().x + gap, neighbour.y + draw.integer(-height / 4, height / 4))
                          : cv::Point(neighbour.x - gap - width, neighbour.y + draw.integer(-height / 4, height / 4));
        }
        face.face = cv::Rect(topLeft, cv::Size(width, height));
        // The test uses the rotated pasted photo, not the face box, because that is the area
        // pasteFace overwrites.
        const cv::Rect bounds = rotatedBounds(pastedRect(face.face), face.angle);
        if (!fits(bounds, scene, taken)) continue;
        // These draws come only after the fit test passes, so changing the order of draws changes
        // every later scene for the same seed.
        face.gain = draw.uniform(0.55, 1.35);
        face.bias = draw.uniform(-25, 25);
        face.blurSigma = draw.chance(0.3) ? draw.uniform(0.5, 2.0) : 0.0;
        taken.push_back(bounds);
        faces.push_back(face);
    }
    return faces;
}

}  // namespace

int vtestFrame(const std::string& background) {
    // Returns the frame number for a video background and -1 otherwise; a name with the prefix but
    // no number makes stoi throw.
    return background.rfind(VTEST, 0) == 0 ? std::stoi(background.substr(VTEST.size())) : -1;
}

cv::Size vtestFrameSize(const Sources& sources) {
    cv::VideoCapture capture(sources.opencvData + "/vtest.avi");
    if (!capture.isOpened()) throw std::runtime_error("cannot open " + sources.opencvData + "/vtest.avi");
    // The size is read from the capture's properties without decoding a frame.
    return {static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
            static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT))};
}

cv::Mat loadBackground(const std::string& background, const Sources& sources) {
    if (const int frameNumber = vtestFrame(background); frameNumber >= 0) {
        cv::VideoCapture capture(sources.opencvData + "/vtest.avi");
        // Seeks to the named frame and reads one; if no frame comes back, the image is empty and
        // the call throws.
        capture.set(cv::CAP_PROP_POS_FRAMES, frameNumber);
        cv::Mat frame;
        capture >> frame;
        if (frame.empty()) throw std::runtime_error("cannot read " + background);
        return frame;
    }
    const auto slash = background.find('/');
    // The name's first path segment selects the folder: "skimage" means the skimage data, anything
    // else the OpenCV data.
    const std::string folder = background.substr(0, slash) == "skimage" ? sources.skimageData : sources.opencvData;
    cv::Mat image = cv::imread(folder + "/" + background.substr(slash + 1), cv::IMREAD_COLOR);
    if (image.empty()) throw std::runtime_error("cannot read background " + background);
    return image;
}

namespace {

// A weight that falls from 1 inside to 0 at the photo's border, so that no straight edge
// around the face gives its place away.
cv::Mat featherMask(const cv::Size& size) {
    cv::Mat mask(size, CV_32F);
    // The ramp is 5% of the shorter side, at least 2 px. For example, a 100 × 120 photo ramps over
    // 5 px: pixel centres 0.5, 1.5 and so on from the edge get weights 0.1, 0.3 and so on,
    // reaching 1 from 5 px in.
    const float ramp = std::max(2.0f, 0.05f * std::min(size.width, size.height));
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const float edge =
                static_cast<float>(std::min({x + 0.5, y + 0.5, size.width - x - 0.5, size.height - y - 0.5}));
            mask.at<float>(y, x) = std::min(1.0f, edge / ramp);
        }
    return mask;
}

cv::Mat readPhoto(const FaceSpec& face, const Sources& sources) {
    cv::Mat photo = cv::imread(sources.photoRoot + "/" + face.photo, cv::IMREAD_COLOR);
    if (photo.empty()) throw std::runtime_error("cannot read photo " + face.photo);
    return photo;
}

// Four fields x, y, width, height.
template <typename T>
cv::Rect_<T> rectFields(std::istringstream& line) {
    T values[4];
    // All four fields are parsed as double and then cast, so the same reader serves int
    // rectangles; a missing field makes stod throw.
    for (T& value : values) value = static_cast<T>(std::stod(csvField(line)));
    return {values[0], values[1], values[2], values[3]};
}

}  // namespace

void pasteFace(cv::Mat& scene, const FaceSpec& face, const cv::Mat& photo) {
    const cv::Rect pasted = pastedRect(face.face);
    cv::Mat resized;
    // Uses INTER_AREA when shrinking and INTER_LINEAR when enlarging, judged by width alone.
    cv::resize(photo, resized, pasted.size(), 0, 0, pasted.width < photo.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
    // Gain and bias are applied in float, so values outside 0..255 survive until the final 8-bit
    // conversion saturates them.
    resized.convertTo(resized, CV_32FC3, face.gain, face.bias);
    if (face.blurSigma > 0) cv::GaussianBlur(resized, resized, cv::Size(), face.blurSigma);
    cv::Mat mask = featherMask(pasted.size());

    // Rotate photo and mask into the scene's frame about the face centre.
    const cv::Rect bounds = rotatedBounds(pasted, face.angle) & cv::Rect(cv::Point(), scene.size());
    // A face lying wholly outside the scene leaves the scene unchanged.
    if (bounds.empty()) return;
    const cv::Point2f centre(pasted.x + pasted.width / 2.0f - bounds.x, pasted.y + pasted.height / 2.0f - bounds.y);
    cv::Mat toScene = cv::getRotationMatrix2D(cv::Point2f(pasted.width / 2.0f, pasted.height / 2.0f), face.angle, 1.0);
    toScene.at<double>(0, 2) += centre.x - pasted.width / 2.0;
    // The rotation is built about the photo's own centre, then shifted so that centre lands on the
    // face centre within the clipped bounds. For example, a 100 × 100 paste at (50, 40) with
    // bounds at (45, 35) has its centre at (55, 55), so the matrix is translated by (5, 5).
    toScene.at<double>(1, 2) += centre.y - pasted.height / 2.0;
    cv::Mat warped, warpedMask;
    cv::warpAffine(resized, warped, toScene, bounds.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    // Outside the photo the constant border is zero, so the warped mask is zero there and the
    // scene shows through.
    cv::warpAffine(mask, warpedMask, toScene, bounds.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);

    cv::Mat region;
    scene(bounds).convertTo(region, CV_32FC3);
    cv::Mat mask3;
    cv::merge(std::vector<cv::Mat>(3, warpedMask), mask3);
    // A mask value of 1 shows the photo, 0 the scene, and values between mix the two linearly.
    cv::Mat blended = warped.mul(mask3) + region.mul(cv::Scalar::all(1.0) - mask3);
    // Writing into the ROI changes the scene in place; converting to 8 bits rounds and saturates.
    blended.convertTo(scene(bounds), CV_8UC3);
}

std::string csvField(std::istringstream& line) {
    std::string field;
    // Reads up to the next comma or the end of the line, so a field holding a comma would be
    // split.
    std::getline(line, field, ',');
    return field;
}

const char* partName(Part part) { return part == Part::Tuning ? "tuning" : "heldout"; }

cv::Rect pastedRect(const cv::Rect& face) {
    const int width = static_cast<int>(std::round(face.width / FACE_SHARE));
    const int height = static_cast<int>(std::round(face.height / FACE_SHARE));
    // Keeps the centre, halving the size difference with integer division. For example, with a
    // share of 0.5, a 40 × 40 face at (100, 100) gives an 80 × 80 rectangle at (80, 80).
    return {face.x - (width - face.width) / 2, face.y - (height - face.height) / 2, width, height};
}

std::vector<SceneSpec> drawScenes(const Sources& sources, const std::vector<cv::Size>& sizes, int count,
                                  std::uint32_t seed) {
    // Both pools are built once here and shared by all scenes.
    const std::vector<Photo> tuningPool = photoPool(sources.photoRoot, Part::Tuning);
    const std::vector<Photo> heldOutPool = photoPool(sources.photoRoot, Part::HeldOut);
    const std::vector<std::string> backgrounds = backgroundNames();

    // One Draw drives every choice in a fixed order, so the same seed, sizes, count and photo set
    // reproduce the same scenes.
    Draw draw(seed);
    std::vector<SceneSpec> scenes;
    for (const cv::Size& size : sizes)
        for (int i = 0; i < count; ++i) {
            SceneSpec scene;
            // Ids run 0, 1, 2 and so on in order, which readScenes checks.
            scene.id = static_cast<int>(scenes.size());
            // The split is by position within each size, so each size has its own held-out
            // quarter.
            scene.part = i % EVERY_NTH_HELD_OUT == EVERY_NTH_HELD_OUT - 1 ? Part::HeldOut : Part::Tuning;
            scene.size = size;
            scene.background = draw.pick(backgrounds);
            scene.backgroundCrop = drawBackgroundCrop(draw, scene.background);
            scene.jpegQuality = draw.integer(35, 95);
            scene.faces = drawFaces(draw, size, scene.part == Part::Tuning ? tuningPool : heldOutPool);
            scenes.push_back(scene);
        }
    return scenes;
}

cv::Rect backgroundCropRect(const SceneSpec& scene, const cv::Size& backgroundSize) {
    const cv::Rect2d& c = scene.backgroundCrop;
    // Fractions become pixels by truncation, and the rectangle is then clipped to the image.
    const cv::Point corner(static_cast<int>(c.x * backgroundSize.width), static_cast<int>(c.y * backgroundSize.height));
    const cv::Size size(static_cast<int>(c.width * backgroundSize.width),
                        static_cast<int>(c.height * backgroundSize.height));
    return cv::Rect(corner, size) & cv::Rect(cv::Point(), backgroundSize);
}

cv::Mat renderScene(const SceneSpec& scene, const Sources& sources) {
    const cv::Mat background = loadBackground(scene.background, sources);
    cv::Mat canvas;
    cv::resize(background(backgroundCropRect(scene, background.size())), canvas, scene.size, 0, 0, cv::INTER_AREA);
    for (const FaceSpec& face : scene.faces) pasteFace(canvas, face, readPhoto(face, sources));
    std::vector<uchar> jpeg;
    // Encoding and decoding as JPEG at the drawn quality, from 35 to 95, lays compression
    // artefacts over faces and background alike.
    cv::imencode(".jpg", canvas, jpeg, {cv::IMWRITE_JPEG_QUALITY, scene.jpegQuality});
    return cv::imdecode(jpeg, cv::IMREAD_COLOR);
}

void writeScenes(const std::vector<SceneSpec>& scenes, const std::string& directory) {
    std::ofstream sceneFile(directory + "/scenes.csv"), faceFile(directory + "/faces.csv");
    sceneFile << "scene,part,width,height,background,crop_x,crop_y,crop_w,crop_h,jpeg_quality\n";
    faceFile << "scene,photo,face_x,face_y,face_w,face_h,angle,gain,bias,blur_sigma\n";
    char line[512];
    for (const SceneSpec& s : scenes) {
        std::snprintf(line, sizeof line, "%d,%s,%d,%d,%s,%.4f,%.4f,%.4f,%.4f,%d\n", s.id, partName(s.part),
                      s.size.width, s.size.height, s.background.c_str(), s.backgroundCrop.x, s.backgroundCrop.y,
                      s.backgroundCrop.width, s.backgroundCrop.height, s.jpegQuality);
        sceneFile << line;
        for (const FaceSpec& f : s.faces) {
            // Values are written at fixed precision (angle to 0.01°, gain to 0.001, bias to 0.1,
            // blur to 0.01), so a scene read back can render slightly differently from the one
            // drawn.
            std::snprintf(line, sizeof line, "%d,%s,%d,%d,%d,%d,%.2f,%.3f,%.1f,%.2f\n", s.id, f.photo.c_str(), f.face.x,
                          f.face.y, f.face.width, f.face.height, f.angle, f.gain, f.bias, f.blurSigma);
            faceFile << line;
        }
    }
    // Stream failure is checked only once, after all the writes.
    if (!sceneFile || !faceFile) throw std::runtime_error("cannot write the scene labels into " + directory);
}

std::vector<SceneSpec> readScenes(const std::string& directory) {
    std::ifstream sceneFile(directory + "/scenes.csv"), faceFile(directory + "/faces.csv");
    if (!sceneFile || !faceFile) throw std::runtime_error("no scenes.csv and faces.csv in " + directory);
    std::vector<SceneSpec> scenes;
    std::string text;
    std::getline(sceneFile, text);
    while (std::getline(sceneFile, text)) {
        std::istringstream line(text);
        SceneSpec s;
        s.id = std::stoi(csvField(line));
        s.part = csvField(line) == "heldout" ? Part::HeldOut : Part::Tuning;
        s.size.width = std::stoi(csvField(line));
        s.size.height = std::stoi(csvField(line));
        s.background = csvField(line);
        s.backgroundCrop = rectFields<double>(line);
        s.jpegQuality = std::stoi(csvField(line));
        // Faces refer to scenes by id used as an index, so ids must run 0, 1, 2 and so on in file
        // order.
        if (s.id != static_cast<int>(scenes.size())) throw std::runtime_error("scenes.csv: scenes out of order");
        scenes.push_back(s);
    }
    std::getline(faceFile, text);
    while (std::getline(faceFile, text)) {
        std::istringstream line(text);
        const int id = std::stoi(csvField(line));
        FaceSpec f;
        f.photo = csvField(line);
        f.face = rectFields<int>(line);
        f.angle = std::stod(csvField(line));
        f.gain = std::stod(csvField(line));
        f.bias = std::stod(csvField(line));
        f.blurSigma = std::stod(csvField(line));
        // at throws for a face whose scene id is not in scenes.csv.
        scenes.at(id).faces.push_back(f);
    }
    return scenes;
}

std::vector<bool> facesOfClass(const SceneSpec& scene, bool masked) {
    std::vector<bool> ofClass;
    // One flag per face, in scene order, true where the face's masked() state matches the
    // requested class.
    for (const FaceSpec& face : scene.faces) ofClass.push_back(face.masked() == masked);
    return ofClass;
}

}  // namespace faceeval
