/*
 * Handles the judged photographs. Each one is named by a folder prefix and its file name; pathOf
 * resolves that name back to a path, and loadPhoto loads the photograph scaled to PHOTO_WIDTH.
 * debianPhotos lists the usable photographs, and photoPart assigns each to tuning or held-out by a
 * hash of its name. Candidate boxes, each with a score and a label of 1, 0 or unknown, are written
 * to and read from a CSV here. writeLabelSheets draws them as numbered crops for labelling, and
 * PhotoTally::add counts found faces, false faces and unjudged boxes against them. Boxes are in
 * the coordinates of the photograph as loadPhoto scales it, which the sheets and the tally both
 * rely on.
 */
#include "photo_candidates.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "scoring.h"
#include "training/split.h"

namespace faceeval {

namespace {

namespace fs = std::filesystem;

struct PhotoFolder {
    const char* prefix;
    const char* path;
};
// Each image name's prefix selects one of these folders; debianPhotos also lists them in this
// order.
const PhotoFolder FOLDERS[] = {{"opencv-html", OPENCV_HTML}, {"opencv", OPENCV_DATA}, {"skimage", SKIMAGE_DATA}};
// Photographs narrower or shorter than this are left out of the list.
const cv::Size SMALLEST_PHOTO(240, 180);
// One name hash in every three goes to the held-out part.
constexpr int PARTS = 3;

// The slash is kept, so 'opencv/a.jpg' becomes OPENCV_DATA followed by '/a.jpg'. The text before
// the first slash must equal one folder prefix exactly.
std::string pathOf(const std::string& image) {
    const auto slash = image.find('/');
    for (const PhotoFolder& folder : FOLDERS)
        if (image.compare(0, slash, folder.prefix) == 0) return std::string(folder.path) + image.substr(slash);
    throw std::invalid_argument("no photo folder for " + image);
}

// The extension is compared in lower case, so .JPG and .Png are accepted too.
bool isPhotoFile(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
    return extension == ".jpg" || extension == ".jpeg" || extension == ".png";
}

// Any label other than 1 or 0, such as the -1 from readPhotoCandidates, is written as '?'.
const char* labelText(int label) { return label == 1 ? "1" : label == 0 ? "0" : "?"; }

constexpr double PHOTO_MATCH_IOU = 0.5;

// Returns the candidate with the highest overlap of at least 0.5, or null if there is none. An
// equal overlap also replaces the best, so of two candidates both at 0.6 the later one is
// returned.
const PhotoCandidate* candidateUnder(const cv::Rect& box, const std::vector<PhotoCandidate>& candidates) {
    const PhotoCandidate* best = nullptr;
    double bestIou = PHOTO_MATCH_IOU;
    for (const PhotoCandidate& candidate : candidates) {
        const double overlap = iou(box, candidate.box);
        if (overlap >= bestIou) {
            best = &candidate;
            bestIou = overlap;
        }
    }
    return best;
}

}  // namespace

// Each folder's names are sorted, so the list does not depend on directory order. Every image is
// decoded to check its size, and one that cannot be read has no columns and is dropped. A missing
// folder throws.
std::vector<std::string> debianPhotos() {
    std::vector<std::string> photos;
    for (const PhotoFolder& folder : FOLDERS) {
        if (!fs::is_directory(folder.path)) throw std::runtime_error(std::string("no folder ") + folder.path);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path))
            if (entry.is_regular_file() && isPhotoFile(entry.path())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const cv::Mat image = cv::imread(std::string(folder.path) + "/" + name, cv::IMREAD_COLOR);
            if (image.cols >= SMALLEST_PHOTO.width && image.rows >= SMALLEST_PHOTO.height)
                photos.push_back(std::string(folder.prefix) + "/" + name);
        }
    }
    return photos;
}

cv::Mat loadPhoto(const std::string& image) {
    const cv::Mat photo = cv::imread(pathOf(image), cv::IMREAD_COLOR);
    if (photo.empty()) throw std::runtime_error("cannot read " + image);
    cv::Mat scaled;
    // Scales to exactly PHOTO_WIDTH wide while keeping the aspect ratio, rounding the height to
    // the nearest pixel with a minimum of 1. Area interpolation is used when shrinking.
    const double scale = static_cast<double>(PHOTO_WIDTH) / photo.cols;
    cv::resize(photo, scaled, cv::Size(PHOTO_WIDTH, std::max(1, static_cast<int>(photo.rows * scale + 0.5))), 0, 0,
               scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return scaled;
}

Part photoPart(const std::string& image) {
    // The split depends only on the name, so a photograph stays in the same part across runs as
    // long as nameHash gives the same value.
    return lm::models::training::nameHash(image) % PARTS == 0 ? Part::HeldOut : Part::Tuning;
}

void writePhotoCandidates(const std::vector<PhotoCandidate>& candidates, const std::string& path) {
    std::ofstream out(path);
    out << "image,x,y,w,h,score,label\n";
    for (const PhotoCandidate& c : candidates)
        out << c.image << ',' << c.box.x << ',' << c.box.y << ',' << c.box.width << ',' << c.box.height << ','
            << c.score << ',' << labelText(c.label) << '\n';
    // The stream is checked once after all rows are written, which catches a failure to open as
    // well as a failure to write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<PhotoCandidate> readPhotoCandidates(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<PhotoCandidate> candidates;
    std::string text;
    // The header line is skipped without being checked.
    std::getline(in, text);
    // Rows count from 2 so that error messages give the file's own line numbers.
    for (int row = 2; std::getline(in, text); ++row) {
        if (text.empty()) continue;
        std::istringstream line(text);
        PhotoCandidate c;
        try {
            c.image = csvField(line);
            int v[4];
            for (int& value : v) value = std::stoi(csvField(line));
            c.box = {v[0], v[1], v[2], v[3]};
            c.score = std::stof(csvField(line));
        } catch (const std::logic_error&) {
            throw std::runtime_error(path + ":" + std::to_string(row) + ": not image,x,y,w,h,score,label");
        }
        const std::string label = csvField(line);
        if (label != "1" && label != "0" && label != "?")
            throw std::runtime_error(path + ":" + std::to_string(row) + ": label is 1, 0 or ?, not '" + label + "'");
        // '?' is stored as -1.
        c.label = label == "1" ? 1 : label == "0" ? 0 : -1;
        candidates.push_back(c);
    }
    return candidates;
}

void writeLabelSheets(const std::vector<PhotoCandidate>& candidates, const std::string& directory) {
    // Each sheet holds 10 by 8 tiles of 120 pixels. Candidate i lands on sheet i/80 in slot i%80
    // and is numbered with i itself, its position in the list.
    constexpr int TILE = 120, COLUMNS = 10, ROWS = 8;
    fs::create_directories(directory);
    std::string loadedName;
    cv::Mat photo;
    cv::Mat sheet;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const int slot = static_cast<int>(i % (COLUMNS * ROWS));
        if (slot == 0) sheet = cv::Mat(ROWS * TILE, COLUMNS * TILE, CV_8UC3, cv::Scalar::all(40));
        const PhotoCandidate& c = candidates[i];
        // A photograph is loaded again only when the image name changes, so candidates of one
        // image kept together cause a single load.
        if (c.image != loadedName) {
            photo = loadPhoto(c.image);
            loadedName = c.image;
        }
        // A square of twice the box's larger side around its centre (grey beyond the photo),
        // so that a face is told from a face-like patch, with the box drawn after scaling.
        const int side = 2 * std::max(c.box.width, c.box.height);
        cv::Mat padded;
        cv::copyMakeBorder(photo, padded, side, side, side, side, cv::BORDER_CONSTANT, cv::Scalar::all(128));
        // The padding shifts photo coordinates by side, which keeps the square inside the padded
        // image even for a box at the edge. A 50x40 box at (0,0) gives side 100, centre (125,120)
        // and the square (75,70,100,100).
        const cv::Point centre(c.box.x + c.box.width / 2 + side, c.box.y + c.box.height / 2 + side);
        const cv::Rect context(centre.x - side / 2, centre.y - side / 2, side, side);
        cv::Mat tile;
        cv::resize(padded(context), tile, cv::Size(TILE - 16, TILE - 16));
        const double scale = static_cast<double>(TILE - 16) / side;
        // Maps the box into the tile. Continuing the example, the scale is 104/100, so the box is
        // drawn at (26,31) with size 52x41.
        const cv::Rect drawn(cv::Point(static_cast<int>((c.box.x + side - context.x) * scale),
                                       static_cast<int>((c.box.y + side - context.y) * scale)),
                             cv::Size(static_cast<int>(c.box.width * scale), static_cast<int>(c.box.height * scale)));
        cv::rectangle(tile, drawn, {0, 255, 0}, 1);
        // The 8-pixel inset and 14-pixel top margin leave room for the number written just above
        // each tile.
        const cv::Rect cell((slot % COLUMNS) * TILE + 8, (slot / COLUMNS) * TILE + 14, TILE - 16, TILE - 16);
        tile.copyTo(sheet(cell));
        cv::putText(sheet, std::to_string(i), {cell.x, cell.y - 3}, cv::FONT_HERSHEY_PLAIN, 0.9, {0, 255, 255});
        // A sheet is written when its last slot is filled or at the last candidate, so the final
        // sheet may be partly empty.
        if (slot == COLUMNS * ROWS - 1 || i + 1 == candidates.size())
            cv::imwrite(directory + "/sheet_" + std::to_string(i / (COLUMNS * ROWS)) + ".png", sheet);
    }
}

void PhotoTally::add(const std::vector<cv::Rect>& boxes, const std::vector<PhotoCandidate>& candidates) {
    // Recall counts only candidates labelled 1. Each one is found when any box overlaps it by at
    // least 0.5, so one box can find several faces.
    for (const PhotoCandidate& candidate : candidates) {
        if (candidate.label != 1) continue;
        ++faces;
        if (std::any_of(boxes.begin(), boxes.end(),
                        [&](const cv::Rect& box) { return iou(box, candidate.box) >= PHOTO_MATCH_IOU; }))
            ++found;
    }
    // Each box is judged by its best-overlapping candidate. No candidate, or a '?' one, makes the
    // box unjudged; a 0 makes it a false face; a match to a face adds nothing here.
    for (const cv::Rect& box : boxes) {
        const PhotoCandidate* judged = candidateUnder(box, candidates);
        if (!judged || judged->label < 0)
            ++unjudged;
        else if (judged->label == 0)
            ++falseFaces;
    }
}

}  // namespace faceeval
