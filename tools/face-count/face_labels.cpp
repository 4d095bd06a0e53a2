/*
 * Reads and writes the face label files and turns their boxes into people-counter labels.
 * writeFaceLabels puts each comment line behind "# ", then the header, then one line per box.
 * readFaceLabels drops comments, carriage returns, blank lines and the header, and hands each
 * remaining line to parseBox, so a written file reads back with `covered` rounded to two decimals.
 * passageLabels then groups the boxes by passage for the track scoring.
 */
#include "face_labels.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace face_count {

namespace {

// Matched exactly, after comment and carriage-return stripping; a header with added spaces is
// parsed as a box and fails.
constexpr const char* HEADER = "face,passage,frame,x,y,width,height,masked,covered";

// Needs nine comma-separated fields; std::stoi throws on a non-number but reads "12x" as 12, and a
// NaN `covered` fails the range test because every comparison with NaN is false.
FaceBox parseBox(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, ',');) fields.push_back(field);
    if (fields.size() != 9) throw std::invalid_argument("not nine fields");
    FaceBox b;
    b.face = std::stoi(fields[0]);
    b.passage = std::stoi(fields[1]);
    b.frame = std::stoi(fields[2]);
    b.box = cv::Rect(std::stoi(fields[3]), std::stoi(fields[4]), std::stoi(fields[5]), std::stoi(fields[6]));
    if (fields[7] != "0" && fields[7] != "1") throw std::invalid_argument("masked is 0 or 1");
    b.masked = fields[7] == "1";
    b.covered = std::stod(fields[8]);
    if (!(b.covered >= 0.0 && b.covered <= 1.0)) throw std::invalid_argument("covered is a share");
    return b;
}

}  // namespace

// An empty comment writes no comment lines; `masked` is written as 0 or 1 and `covered` with two
// decimals, so 0.333 becomes 0.33. The stream is checked only at the end, so a file that cannot be
// opened throws after nothing was written.
void writeFaceLabels(const std::string& path, const std::vector<FaceBox>& boxes, const std::string& comment) {
    std::ofstream out(path);
    std::istringstream lines(comment);
    for (std::string line; std::getline(lines, line);) out << "# " << line << "\n";
    out << HEADER << "\n";
    for (const FaceBox& b : boxes)
        out << fmt::format("{},{},{},{},{},{},{},{:d},{:.2f}\n", b.face, b.passage, b.frame, b.box.x, b.box.y,
                           b.box.width, b.box.height, b.masked, b.covered);
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<FaceBox> readFaceLabels(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read label file " + path);
    std::vector<FaceBox> boxes;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        // A '#' anywhere cuts off the rest of the line, not only at its start.
        const auto comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank and header lines are skipped wherever they stand, so a second header further down
        // is not an error.
        if (line.find_first_not_of(" \t") == std::string::npos || line == HEADER) continue;
        try {
            boxes.push_back(parseBox(line));
        } catch (const std::exception&) {
            // `number` counts every physical line, skipped ones too, so the message names the line
            // as it stands in the file, as in "labels.csv:7: cannot read ...".
            throw std::runtime_error(path + ":" + std::to_string(number) + ": cannot read \"" + line + "\"");
        }
    }
    return boxes;
}

// Each passage's span starts at its first box's frame and widens to the smallest and largest frame
// of all its boxes, covered ones included; only boxes covered at most MAX_SCORED_COVER are scored.
// Frames 10, 12 and 15 with frame 15 covered 0.5 give a span of 10 to 15 and two boxes.
people_count::WalkerLabels passageLabels(const std::vector<FaceBox>& boxes) {
    people_count::WalkerLabels labels;
    for (const FaceBox& b : boxes) {
        const auto [at, added] = labels.passages.try_emplace(b.passage, people_count::Passage{b.frame, b.frame});
        at->second.entryFrame = std::min(at->second.entryFrame, b.frame);
        at->second.exitFrame = std::max(at->second.exitFrame, b.frame);
        if (b.covered <= MAX_SCORED_COVER) labels.boxes.push_back({b.passage, b.frame, b.box});
    }
    return labels;
}

}  // namespace face_count
